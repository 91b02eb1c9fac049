#pragma once

#include "agent/logging.h"
#include "gui/credential_store.h"
#include "gui/main_frame.h"
#include "gui/settings_table.h"
#include "gui/token_services.h"

#include <QGridLayout>
#include <QMainWindow>

#include <chrono>

#include <filesystem>
#include <memory>

namespace velmora::gui {

class LoginFrame;

// The login name of the user running the program.
QString user_login_name();

// The application window: owns the settings, loads them at start and saves them at close,
// and switches between the login screen and the main screen.
class AgentGui : public QMainWindow {
    Q_OBJECT
public:
    struct Parts {
        TokenServices services;
        std::unique_ptr<CredentialStore> credential_store;
        std::filesystem::path settings_path;
        MainFrame::Options main_frame_options;
    };

    AgentGui(std::shared_ptr<agent::LogQueue> log_queue, Parts parts);
    ~AgentGui() override;

    // Shows the window and runs the event loop until the window is closed.
    int startGui();
    // Saves the settings and ends the event loop; false when the user chose to keep the window
    // open after the settings could not be written.
    bool finish();

    void displayLoginFrame();
    void displayMainFrame();
    void login();
    void logout();

    void loadPersistentData();
    // Reads the stored token without blocking; the token field fills when the read has ended,
    // and a Login asked meanwhile waits for it. startGui() calls it once the window shows.
    void start_token_read();
    bool token_read_pending() const { return token_read_ == TokenRead::Pending; }
    void savePersistentData();
    void checkPersistentdata();
    void do_about_dialog();

    SettingsTable& settings() { return settings_; }
    LoginFrame* login_frame() const { return login_frame_; }
    // The main screen; built just after the window first shows (or here, when asked first).
    MainFrame* main_frame();
    // For program exit: closes a running session and waits up to `timeout` in all for it to end.
    void shutdown_session(std::chrono::milliseconds timeout);
    const std::filesystem::path& settings_path() const { return settings_path_; }

    // The window's title text.
    static QString window_title();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Where the token of this run came from, as far as the credential store is concerned.
    enum class TokenRead {
        NotNeeded,  // taken from an earlier release's settings file, or there is no store
        Pending,    // the store is being read, or will be
        Done,
        Failed,  // the stored token is unknown: it is left alone at close
    };

    void set_window_icon();
    void fill_defaults();
    void on_token_read(TokenReadOutcome outcome);

    std::shared_ptr<agent::LogQueue> log_queue_;
    TokenServices services_;
    std::unique_ptr<CredentialStore> credential_store_;
    std::filesystem::path settings_path_;
    SettingsTable settings_;
    MainFrame::Options main_frame_options_;
    QGridLayout* cell_ = nullptr;
    LoginFrame* login_frame_ = nullptr;
    MainFrame* main_frame_ = nullptr;
    bool finished_ = false;
    TokenRead token_read_ = TokenRead::NotNeeded;
    bool token_read_started_ = false;
};

}  // namespace velmora::gui
