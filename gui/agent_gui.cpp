#include "gui/agent_gui.h"

#include "agent/constants.h"
#include "agent/version.h"
#include "common/log.h"
#include "gui/login_frame.h"
#include "gui/widgets.h"
#include "suites/settings_file.h"

#include <pwd.h>
#include <unistd.h>

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QMenuBar>
#include <QMessageBox>

#include <cstdlib>
#include <iostream>

namespace velmora::gui {

namespace fs = std::filesystem;

const char* const SETTINGS_KEYS[11] = {
    "serverName", "ssl",    "token", "connectionName", "designMode",     "driveExec",
    "port",       "xqTGUI", "debug", "cleanXqt",       "suiteRootFolder"};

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
    return QString("Velmora QRA Agent (%1 - %2)")
        .arg(QString::fromUtf8(agent::velmoraAIAgentVersion.data(),
                               static_cast<qsizetype>(agent::velmoraAIAgentVersion.size())))
        .arg(agent::velmoraAIAgentBuild);
}

AgentGui::AgentGui(std::shared_ptr<agent::LogQueue> log_queue, Parts parts)
    : log_queue_(std::move(log_queue)),
      services_(std::move(parts.services)),
      credential_store_(std::move(parts.credential_store)),
      settings_path_(parts.settings_path.empty() ? suites::settings_file_path()
                                                 : parts.settings_path),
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

    fill_defaults();
    loadPersistentData();

    main_frame_ = new MainFrame(
        settings_, log_queue_, [this] { logout(); }, services_, parts.main_frame_options, content);
    login_frame_ = new LoginFrame(
        settings_["serverName"], settings_["ssl"], settings_["token"], [this] { login(); },
        services_, content);
    cell->addWidget(main_frame_, 0, 0);
    cell->addWidget(login_frame_, 0, 0);
    displayLoginFrame();
}

AgentGui::~AgentGui() = default;

void AgentGui::set_window_icon() {
    try {
        QIcon icon;
        if constexpr (agent::CURRENT_PLATFORM == agent::Platform::Linux) {
            icon = QIcon(load_image("resources/QRA-circle-64.png"));
        } else {
            icon = QIcon(
                QString::fromStdString(find_data_file("resources/ai_circle_x64-x16.ico").string()));
        }
        if (icon.isNull() || icon.availableSizes().isEmpty()) {
            throw ImageLoadError("no icon image");
        }
        setWindowIcon(icon);
    } catch (const std::exception&) {
        std::cout << "Could not load icon." << std::endl;
    }
}

void AgentGui::fill_defaults() {
    settings_.set("serverName", QString::fromUtf8(agent::DEFAULT_SERVER.data()));
    settings_.set("ssl", "1");
    settings_.set("token", "");
    settings_.set("connectionName", user_login_name());
    settings_.set("designMode", "1");
    settings_.set("driveExec", QString::fromUtf8(agent::DEFAULT_VELDRIVE_EXECUTABLE.data()));
    settings_.set("port", QString::number(agent::DEFAULT_VELDRIVE_PORT));
    settings_.set("xqTGUI", "1");
    settings_.set("debug", "");
    settings_.set("cleanXqt", "");
    settings_.set("suiteRootFolder", "");
}

void AgentGui::loadPersistentData() {
    std::cout << "Loading " << settings_path_.string() << std::endl;
    suites::SettingsMap loaded;
    std::error_code error;
    if (fs::exists(settings_path_, error)) {
        try {
            loaded = suites::read_settings_file(settings_path_);
        } catch (const std::exception& e) {
            log::root()->warn(
                "Settings file {} cannot be read ({}); it is deleted and the "
                "defaults apply",
                settings_path_.string(), e.what());
            fs::remove(settings_path_, error);
            loaded.clear();
        }
    }

    QString token;
    if (auto it = loaded.find("token"); it != loaded.end()) {
        token = QString::fromStdString(it->second);
    } else if (credential_store_) {
        try {
            token = credential_store_->read_token().value_or(QString());
        } catch (const std::exception& e) {
            log::root()->warn(
                "The access token could not be read from the credential "
                "store: {}",
                e.what());
        }
    }
    settings_.set("token", token);

    for (const char* key : SETTINGS_KEYS) {
        if (std::string_view(key) == "token") continue;
        if (auto it = loaded.find(key); it != loaded.end()) {
            settings_.set(key, QString::fromStdString(it->second));
        }
    }
}

void AgentGui::checkPersistentdata() {
    settings_.set("serverName", QString::fromStdString(suites::clean_server_address(
                                    settings_.get("serverName").toStdString())));
    settings_.set("connectionName", settings_.get("connectionName").trimmed());
}

void AgentGui::savePersistentData() {
    checkPersistentdata();
    const QString token = settings_.get("token");
    if (credential_store_) {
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
    suites::SettingsMap values;
    for (const char* key : SETTINGS_KEYS) {
        if (std::string_view(key) == "token") continue;
        values[key] = settings_.get(key).toStdString();
    }
    suites::write_settings_file(settings_path_, values);
}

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

int AgentGui::startGui() {
    show();
    activateWindow();
    setFocus();
    return QApplication::exec();
}

void AgentGui::displayLoginFrame() {
    main_frame_->hide();
    login_frame_->show();
    login_frame_->setFocus();
}

void AgentGui::displayMainFrame() {
    // What was logged while the login screen showed is dropped, not shown late.
    main_frame_->periodicLogWrite();
    login_frame_->hide();
    main_frame_->show();
}

void AgentGui::login() {
    main_frame_->on_logged_in();
    displayMainFrame();
}

void AgentGui::logout() {
    displayLoginFrame();
}

void AgentGui::do_about_dialog() {
    QMessageBox::information(this, "About Velmora QRA Agent",
                             QString("Velmora QRA Agent\n\nVersion: %1")
                                 .arg(QString::fromStdString(agent::versionOrBuild())));
}

}  // namespace velmora::gui
