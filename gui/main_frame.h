#pragma once

#include "agent/logging.h"
#include "agent/options.h"
#include "gui/agent_runner.h"
#include "gui/settings_table.h"
#include "gui/token_services.h"
#include "suites/asset_controller.h"

#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace velmora::gui {

class ConstrainedEntry;
class CreateToolTip;
class LogView;

// The screen after login: the execution environment's settings, Start and Stop, the suite root
// folder, and the coloured live log.
class MainFrame : public QWidget {
    Q_OBJECT
public:
    struct Options {
        int section_border_width = 2;
        int entry_width = 30;  // characters
        std::chrono::milliseconds log_check_period{200};
        // The command line the program was started with, without the program's name; parsed
        // again at every Start.
        std::vector<std::string> program_args;
    };

    MainFrame(SettingsTable& settings, std::shared_ptr<agent::LogQueue> log_queue,
              std::function<void()> logout_callback, TokenServices services, Options options,
              QWidget* parent = nullptr);
    ~MainFrame() override;

    // Login hook: decides whether Run mode is offered. Throws for a token that cannot be read.
    void on_logged_in();

    void startConnection();
    void stopConnection();
    void logout();
    void choose_root_folder();
    // The stop callback handed to the session; callable from any thread.
    void on_connection_stop();

    // Builds the option set of a Start and returns the command line to log (the token's value
    // never appears in it). Throws when the drive port or the program's command line is invalid.
    QString setupArgs();

    void periodicLogWrite();
    void writeToLog(const QString& message);
    void on_suite_root_folder_changed();

    // For program exit, once the window is gone: closes a running session and waits up to
    // `timeout` in all for it to end and for the functional tool to be quit.
    void shutdown_session(std::chrono::milliseconds timeout);

    // From Start until the session has ended (also while a Stop is under way).
    bool is_running() const;
    bool is_admin() const { return is_admin_; }
    const std::optional<agent::AgentOptions>& options() const { return args_; }

    // Widgets, for the window and for checks.
    QLineEdit* server_entry() const { return server_entry_; }
    ConstrainedEntry* connection_name_entry() const { return connection_name_entry_; }
    QRadioButton* design_radio() const { return design_radio_; }
    QRadioButton* run_radio() const { return run_radio_; }
    QLabel* run_mode_note() const { return run_mode_note_; }
    QLineEdit* drive_entry() const { return drive_entry_; }
    QLineEdit* port_entry() const { return port_entry_; }
    QCheckBox* xqtgui_check() const { return xqtgui_check_; }
    QCheckBox* debug_check() const { return debug_check_; }
    QCheckBox* clean_check() const { return clean_check_; }
    QPushButton* start_button() const { return start_button_; }
    QPushButton* stop_button() const { return stop_button_; }
    QLineEdit* root_folder_entry() const { return root_folder_entry_; }
    QPushButton* choose_button() const { return choose_button_; }
    QPushButton* manage_suites_button() const { return manage_suites_button_; }
    QPushButton* logout_button() const { return logout_button_; }
    LogView* log_view() const { return log_view_; }
    CreateToolTip* tooltip_of(QWidget* widget) const;

    // The asset service client of the current login, or null before the first login.
    const std::shared_ptr<suites::AssetManager>& asset_manager() const { return asset_manager_; }

    // The action of "Manage Suites..."; by default it opens the suite management dialog and
    // returns once that is closed.
    void set_manage_suites_action(std::function<void()> action) {
        manage_suites_action_ = std::move(action);
    }

    // The folder chooser of Choose...: given the title and the initial folder (empty: the
    // chooser's own choice), returns the chosen folder or an empty text when cancelled. By
    // default the toolkit's modal folder chooser over this screen.
    using FolderChooser = std::function<QString(const QString& title, const QString& initial)>;
    void set_folder_chooser(FolderChooser chooser) { folder_chooser_ = std::move(chooser); }

private:
    void build(const Options& options);
    bool root_folder_usable() const;
    void set_running_controls(bool running);

    SettingsTable& settings_;
    std::shared_ptr<agent::LogQueue> log_queue_;
    std::function<void()> logout_callback_;
    TokenServices services_;
    std::vector<std::string> program_args_;
    std::function<void()> manage_suites_action_;
    FolderChooser folder_chooser_;

    std::optional<agent::AgentOptions> args_;
    // The asset service client of the current login; each Start's asset controller uses it.
    std::shared_ptr<suites::AssetManager> asset_manager_;
    bool is_admin_ = false;
    QTimer log_timer_;

    QLineEdit* server_entry_ = nullptr;
    ConstrainedEntry* connection_name_entry_ = nullptr;
    QRadioButton* design_radio_ = nullptr;
    QRadioButton* run_radio_ = nullptr;
    QLabel* run_mode_note_ = nullptr;
    QLineEdit* drive_entry_ = nullptr;
    QLineEdit* port_entry_ = nullptr;
    QCheckBox* xqtgui_check_ = nullptr;
    QCheckBox* debug_check_ = nullptr;
    QCheckBox* clean_check_ = nullptr;
    QPushButton* start_button_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QLineEdit* root_folder_entry_ = nullptr;
    QPushButton* choose_button_ = nullptr;
    QPushButton* manage_suites_button_ = nullptr;
    QPushButton* logout_button_ = nullptr;
    LogView* log_view_ = nullptr;
    std::vector<CreateToolTip*> tooltips_;
    // Last, so that it goes first: a session that outlives the screen calls nothing here.
    AgentRunner runner_;
};

}  // namespace velmora::gui
