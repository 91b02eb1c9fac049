/*
 * Runs the agent's main window, which switches between a login frame and a main frame laid in the
 * same grid cell. The constructor fills settings_ with defaults, overlays the settings file and
 * builds the login frame; startGui shows the window and then starts the token read and builds the
 * main frame. Both frames work with settings_, and closing the window writes it back. token_read_
 * records how far the stored token is known, which decides at saving whether an empty token may
 * replace it.
 */
#include "gui/agent_gui.h"

#include "agent/constants.h"
#include "agent/version.h"
#include "common/log.h"
#include "common/settings_file.h"
#include "gui/login_frame.h"
#include "gui/widgets.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>
#include <QTimer>

#include <cstdlib>
#include <iostream>

namespace velmora::gui {

namespace fs = std::filesystem;
namespace keys = settings_keys;

// Takes the first of the variables that is set and not empty, then the password database entry of
// the real user id. If that fails too the name is empty.
QString user_login_name() {
    for (const char* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
        if (const char* value = std::getenv(variable); value && *value) {
            return QString::fromLocal8Bit(value);
        }
    }
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) {
        return QString::fromLocal8Bit(pw->pw_name);
    }
    return {};
}

QString AgentGui::window_title() {
    // A development build says so here rather than showing a release number.
    return QString("Velmora QRA Agent (%1 - %2)")
        .arg(QString::fromStdString(agent::versionOrBuild()))
        .arg(agent::velmoraAIAgentBuild);
}

// The settings must be complete before the login frame is built, because it is given the server,
// SSL and token entries. The main frame is left to main_frame(), which needs the options and the
// cell stored here.
AgentGui::AgentGui(std::shared_ptr<agent::LogQueue> log_queue, Parts parts)
    : log_queue_(std::move(log_queue)),
      services_(std::move(parts.services)),
      credential_store_(std::move(parts.credential_store)),
      settings_path_(parts.settings_path.empty() ? settings_file_path() : parts.settings_path),
      settings_(this) {
    setWindowTitle(window_title());
    set_window_icon();

    auto* content = new QWidget(this);
    auto* cell = new QGridLayout(content);
    cell->setContentsMargins(0, 0, 0, 0);
    cell->setRowStretch(0, 1);
    cell->setColumnStretch(0, 1);
    setCentralWidget(content);
    setMinimumSize(800, 768);

#if defined(__APPLE__)
    QMenu* app_menu = menuBar()->addMenu("Velmora QRA Agent");
    QAction* about = app_menu->addAction("About Velmora QRA Agent");
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, &AgentGui::do_about_dialog);
    app_menu->addSeparator();
#endif

    // Defaults go first, so a key missing from the file keeps a usable value.
    fill_defaults();
    loadPersistentData();

    main_frame_options_ = std::move(parts.main_frame_options);
    cell_ = cell;
    login_frame_ = new LoginFrame(
        settings_[keys::SERVER_NAME], settings_[keys::SSL], settings_[keys::TOKEN],
        [this] { login(); }, services_, content);
    cell->addWidget(login_frame_, 0, 0);
    displayLoginFrame();
}

AgentGui::~AgentGui() = default;

// Builds the main frame on first use, whether that comes from the timer in startGui or from an
// early login, and returns the same one afterwards. As it creates widgets, it must run on the GUI
// thread.
MainFrame* AgentGui::main_frame() {
    if (!main_frame_) {
        main_frame_ = new MainFrame(
            settings_, log_queue_, [this] { logout(); }, services_, main_frame_options_,
            centralWidget());
        // Hidden explicitly before it joins the layout, since Qt would otherwise show a new child
        // of a visible window, here on top of the login frame.
        main_frame_->setVisible(false);
        cell_->addWidget(main_frame_, 0, 0);
    }
    return main_frame_;
}

// Without a main frame there is nothing to shut down, and one is not built just for that.
void AgentGui::shutdown_session(std::chrono::milliseconds timeout) {
    if (main_frame_) main_frame_->shutdown_session(timeout);
}

// A missing icon is not worth stopping the start for, so failures end in a console message.
void AgentGui::set_window_icon() {
    try {
        QIcon icon;
        // This is not a template, so both branches must compile on every platform.
        if constexpr (agent::CURRENT_PLATFORM == agent::Platform::Linux) {
            icon = QIcon(load_image("resources/QRA-circle-64.png"));
        } else {
            icon = QIcon(
                QString::fromStdString(find_data_file("resources/ai_circle_x64-x16.ico").string()));
        }
        // An icon made from an unreadable file need not be null, but it offers no sizes; hence
        // both tests.
        if (icon.isNull() || icon.availableSizes().isEmpty()) {
            throw ImageLoadError("no icon image");
        }
        setWindowIcon(icon);
    } catch (const std::exception&) {
        std::cout << "Could not load icon." << std::endl;
    }
}

void AgentGui::fill_defaults() {
    // Only the pointer is passed, without a length, so these constants must be NUL-terminated.
    settings_.set(keys::SERVER_NAME, QString::fromUtf8(agent::DEFAULT_SERVER.data()));
    settings_.set(keys::SSL, "1");
    settings_.set(keys::TOKEN, "");
    settings_.set(keys::CONNECTION_NAME, user_login_name());
    settings_.set(keys::DESIGN_MODE, "1");
    settings_.set(keys::DRIVE_EXEC, QString::fromUtf8(agent::DEFAULT_VELDRIVE_EXECUTABLE.data()));
    settings_.set(keys::PORT, QString::number(agent::DEFAULT_VELDRIVE_PORT));
    settings_.set(keys::XQT_GUI, "1");
    settings_.set(keys::DEBUG_MESSAGES, "");
    settings_.set(keys::CLEAN_XQT, "");
    settings_.set(keys::SUITE_ROOT_FOLDER, "");
}

// Overlays the file on the defaults: a key the file lacks keeps its default, and a key not in
// keys::ALL is ignored.
void AgentGui::loadPersistentData() {
    std::cout << "Loading " << settings_path_.string() << std::endl;
    SettingsMap loaded;
    std::error_code error;
    // With an error code, exists does not throw; a path that cannot be examined counts as absent.
    if (fs::exists(settings_path_, error)) {
        try {
            loaded = read_settings_file(settings_path_);
        } catch (const std::exception& e) {
            log::root()->warn(
                "Settings file {} cannot be read ({}); it is deleted and the "
                "defaults apply",
                settings_path_.string(), e.what());
            fs::remove(settings_path_, error);
            // Cleared so that nothing from the unreadable file gets past the defaults.
            loaded.clear();
        }
    }

    // A token in the file (an earlier release's) wins; otherwise the credential store's is read
    // in the background once the window shows.
    QString token;
    if (auto it = loaded.find(std::string(keys::TOKEN)); it != loaded.end()) {
        token = QString::fromStdString(it->second);
        token_read_ = TokenRead::NotNeeded;
    } else if (credential_store_) {
        token_read_ = TokenRead::Pending;
    }
    settings_.set(keys::TOKEN, token);

    for (std::string_view key : keys::ALL) {
        if (key == keys::TOKEN) continue;
        if (auto it = loaded.find(std::string(key)); it != loaded.end()) {
            settings_.set(key, QString::fromStdString(it->second));
        }
    }
}

// token_read_ stays Pending until the answer arrives, so a separate flag is needed to keep a
// second call from starting another read.
void AgentGui::start_token_read() {
    if (token_read_ != TokenRead::Pending || token_read_started_) return;
    token_read_started_ = true;
    // Set before the read begins, so that the false set by on_token_read comes last.
    login_frame_->set_token_pending(true);
    credential_store_->start_read(this,
                                  [this](TokenReadOutcome outcome) { on_token_read(outcome); });
}

void AgentGui::on_token_read(TokenReadOutcome outcome) {
    if (outcome.error) {
        token_read_ = TokenRead::Failed;
        log::root()->warn("The access token could not be read from the credential store: {}",
                          *outcome.error);
    } else {
        // Done also covers a store that holds no token; an empty token at saving is then known to
        // be real.
        token_read_ = TokenRead::Done;
        // A token typed meanwhile is the user's choice and stays.
        if (outcome.token && settings_.get(keys::TOKEN).isEmpty()) {
            settings_.set(keys::TOKEN, *outcome.token);
        }
    }
    login_frame_->set_token_pending(false);
}

// Cleans the two entries in settings_ itself, so the values in use and the values saved agree.
void AgentGui::checkPersistentdata() {
    settings_.set(keys::SERVER_NAME, QString::fromStdString(clean_server_address(
                                         settings_.get(keys::SERVER_NAME).toStdString())));
    settings_.set(keys::CONNECTION_NAME, settings_.get(keys::CONNECTION_NAME).trimmed());
}

// Saves the token first, then the other settings. A failed token write is only logged and the file
// is still written, while a failed file write throws to finish().
void AgentGui::savePersistentData() {
    checkPersistentdata();
    const QString token = settings_.get(keys::TOKEN);
    // An empty token removes the stored one only when the store was read: after a failed or
    // unfinished read it is empty because the stored token is unknown, not because the user
    // cleared it.
    const bool stored_token_known =
        token_read_ == TokenRead::NotNeeded || token_read_ == TokenRead::Done;
    // A token typed while the read was pending or after it failed is not empty, so it goes to the
    // branch below and is stored.
    if (credential_store_ && token.isEmpty() && !stored_token_known) {
        log::root()->info("The stored access token is left as it is: it could not be read");
    } else if (credential_store_) {
        try {
            credential_store_->write_token(token);
        } catch (const std::exception& e) {
            // The token is never written anywhere else.
            log::root()->warn(
                "The access token could not be saved in the credential "
                "store: {}",
                e.what());
        }
    }
    SettingsMap values;
    for (std::string_view key : keys::ALL) {
        // The token stays out of the file, so after a save the next start turns to the credential
        // store for it.
        if (key == keys::TOKEN) continue;
        values[std::string(key)] = settings_.get(key).toStdString();
    }
    write_settings_file(settings_path_, values);
}

// Returns false only if saving failed and the user chose not to close; the window then stays open
// with its settings.
bool AgentGui::finish() {
    try {
        savePersistentData();
    } catch (const std::exception& e) {
        const auto answer = QMessageBox::warning(
            this, "Settings not saved",
            QString("The settings could not be saved: %1\n\nClose anyway?").arg(e.what()),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes) return false;
    }
    // Set before quitting, so that a further close event is accepted without saving or asking
    // again.
    finished_ = true;
    QApplication::quit();
    return true;
}

void AgentGui::closeEvent(QCloseEvent* event) {
    if (finished_ || finish()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Shows the window and blocks in the event loop until the application quits, returning its exit
// code.
int AgentGui::startGui() {
    show();
    activateWindow();
    setFocus();
    // After the first paint: the window never waits for the credential store, and the hidden
    // main screen is built while the user reads the login screen.
    QTimer::singleShot(0, this, [this] {
        // Started before the main screen is built, so the read need not wait for that work.
        start_token_read();
        main_frame();
    });
    return QApplication::exec();
}

// Also called from the constructor, when no main frame exists yet. It tests the pointer because
// main_frame() would build one only to hide it.
void AgentGui::displayLoginFrame() {
    if (main_frame_) main_frame_->hide();
    login_frame_->show();
    login_frame_->setFocus();
}

// The call to main_frame() creates the frame if needed, which is why main_frame_ can be used
// directly below.
void AgentGui::displayMainFrame() {
    // What was logged while the login screen showed is dropped, not shown late.
    main_frame()->periodicLogWrite();
    login_frame_->hide();
    main_frame_->show();
}

// The main frame is told of the login before it is shown. This works even if the user logs in
// before the timer in startGui has built it.
void AgentGui::login() {
    main_frame()->on_logged_in();
    displayMainFrame();
}

// Only the visible frame changes: the main frame and settings_ are kept and serve the next login.
void AgentGui::logout() {
    displayLoginFrame();
}

void AgentGui::do_about_dialog() {
    QMessageBox::information(this, "About Velmora QRA Agent",
                             QString("Velmora QRA Agent\n\nVersion: %1")
                                 .arg(QString::fromStdString(agent::versionOrBuild())));
}

}  // namespace velmora::gui
