#pragma once

#include "agent/logging.h"
#include "gui/credential_store.h"
#include "gui/main_frame.h"
#include "gui/settings_table.h"
#include "gui/token_services.h"

#include <QMainWindow>

#include <filesystem>
#include <memory>

namespace velmora::gui {

class LoginFrame;

// Keys of the settings table, in the order they are documented.
extern const char* const SETTINGS_KEYS[11];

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
    void savePersistentData();
    void checkPersistentdata();
    void do_about_dialog();

    SettingsTable& settings() { return settings_; }
    LoginFrame* login_frame() const { return login_frame_; }
    MainFrame* main_frame() const { return main_frame_; }
    const std::filesystem::path& settings_path() const { return settings_path_; }

    // The window's title text.
    static QString window_title();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_window_icon();
    void fill_defaults();

    std::shared_ptr<agent::LogQueue> log_queue_;
    TokenServices services_;
    std::unique_ptr<CredentialStore> credential_store_;
    std::filesystem::path settings_path_;
    SettingsTable settings_;
    LoginFrame* login_frame_ = nullptr;
    MainFrame* main_frame_ = nullptr;
    bool finished_ = false;
};

}  // namespace velmora::gui
