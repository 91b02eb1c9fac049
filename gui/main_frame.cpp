#include "gui/main_frame.h"

#include "agent/agent_id_cache.h"
#include "agent/arguments.h"
#include "agent/constants.h"
#include "common/log.h"
#include "gui/log_view.h"
#include "gui/suite_dialogs.h"
#include "gui/widgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QVBoxLayout>

#include <charconv>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::gui {

namespace fs = std::filesystem;

namespace {

constexpr const char* RUN_MODE_NOTE =
    "(You need to be an administrator to use the agent in Run mode)";

// The drive port as the settings hold it: a whole number in decimal, blanks around it allowed.
int parse_port(const QString& text) {
    const std::string digits = text.trimmed().toStdString();
    std::string_view view(digits);
    if (!view.empty() && view.front() == '+') view.remove_prefix(1);
    int value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (view.empty() || error != std::errc() || end != view.data() + view.size()) {
        throw std::invalid_argument("The drive port \"" + digits + "\" is not a whole number");
    }
    return value;
}

bool on_gui_thread() {
    return QCoreApplication::instance() &&
           QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

// What the agent thread and the stop callback share with the screen. `frame` is cleared when
// the screen goes, so nothing is posted to it afterwards.
struct MainFrame::AgentControl {
    struct Session {
        explicit Session(agent::AgentIDCache id_cache) : cache(std::move(id_cache)) {}
        agent::AgentIDCache cache;
        std::unique_ptr<agent::Top> top;
    };

    std::mutex mutex;
    std::shared_ptr<Session> session;
    bool agent_thread = false;
    // Stop was pressed before the session existed: it is closed as soon as it does.
    bool stop_requested = false;
    MainFrame* frame = nullptr;

    std::shared_ptr<Session> current() {
        std::lock_guard lock(mutex);
        return session;
    }

    // Runs `action` on the GUI thread with the screen, unless the screen is gone by then.
    void on_frame(std::function<void(MainFrame&)> action) {
        if (on_gui_thread()) {
            MainFrame* target = nullptr;
            {
                std::lock_guard lock(mutex);
                target = frame;
            }
            if (target) action(*target);
            return;
        }
        std::lock_guard lock(mutex);
        if (!frame) return;
        MainFrame* target = frame;
        QMetaObject::invokeMethod(
            target, [target, action = std::move(action)] { action(*target); },
            Qt::QueuedConnection);
    }

    static void stopped(const std::shared_ptr<AgentControl>& control) {
        std::shared_ptr<Session> ended;
        {
            std::lock_guard lock(control->mutex);
            ended = std::move(control->session);
            control->agent_thread = false;
        }
        log::root()->info("Agent Stopped");
        control->on_frame([](MainFrame& frame) { frame.set_running_controls(false); });
    }
};

MainFrame::MainFrame(SettingsTable& settings, std::shared_ptr<agent::LogQueue> log_queue,
                     std::function<void()> logout_callback, TokenServices services, Options options,
                     QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      log_queue_(std::move(log_queue)),
      logout_callback_(std::move(logout_callback)),
      services_(std::move(services)),
      program_args_(options.program_args),
      control_(std::make_shared<AgentControl>()) {
    control_->frame = this;
    manage_suites_action_ = [this] {
        manage_suites(this, asset_manager_, settings_["suiteRootFolder"]->get());
    };
    build(options);
    connect(settings_["suiteRootFolder"], &ObservableString::changed, this,
            &MainFrame::on_suite_root_folder_changed);
    on_suite_root_folder_changed();

    log_timer_.setInterval(options.log_check_period);
    connect(&log_timer_, &QTimer::timeout, this, &MainFrame::periodicLogWrite);
    log_timer_.start();
}

MainFrame::~MainFrame() {
    std::shared_ptr<AgentControl::Session> session;
    {
        std::lock_guard lock(control_->mutex);
        control_->frame = nullptr;
        session = control_->session;
    }
    if (session) {
        log::root()->info("Stopping agent");
        try {
            session->top->close();
        } catch (const std::exception& e) {
            log::root()->error("Unable to stop agent: {}", e.what());
        }
    }
}

void MainFrame::build(const Options& options) {
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int entry_width = char_width * options.entry_width + 8;
    auto titled_section = [&](const QString& title) {
        auto* box = new QGroupBox(title, this);
        box->setStyleSheet(
            QString("QGroupBox { border: %1px groove palette(mid); margin-top: 1.1em; "
                    "padding-top: 2px; }"
                    "QGroupBox::title { subcontrol-origin: margin; left: 8px; "
                    "padding: 0 3px; }")
                .arg(options.section_border_width));
        box->setContentsMargins(options.section_border_width, options.section_border_width,
                                options.section_border_width, options.section_border_width);
        return box;
    };
    auto add_tooltip = [&](QWidget* widget, const QString& text) {
        tooltips_.push_back(new CreateToolTip(widget, text));
    };
    auto entry = [&](QWidget* parent, const QString& key, int width) {
        auto* edit = new QLineEdit(parent);
        edit->setFixedWidth(width);
        bind_line_edit(edit, settings_[key]);
        return edit;
    };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(padding_frame());
    outer->setSpacing(WIDGET_PADDING * 2);

    // Execution environment.
    auto* environment = titled_section("Execution environment");
    auto* environment_layout = new QVBoxLayout(environment);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(WIDGET_PADDING * 2);
    grid->setVerticalSpacing(WIDGET_PADDING * 2);
    grid->setColumnStretch(2, 1);
    environment_layout->addLayout(grid);

    grid->addWidget(new QLabel("Connected to server", environment), 1, 0);
    server_entry_ = entry(environment, "serverName", entry_width);
    server_entry_->setEnabled(false);
    grid->addWidget(server_entry_, 1, 1);
    add_tooltip(server_entry_, "The location of the Velmora AI server");

    grid->addWidget(new QLabel("Execution environment", environment), 2, 0);
    connection_name_entry_ = new ConstrainedEntry(50, environment);
    connection_name_entry_->setFixedWidth(entry_width);
    bind_line_edit(connection_name_entry_, settings_["connectionName"]);
    grid->addWidget(connection_name_entry_, 2, 1);
    add_tooltip(connection_name_entry_,
                "A unique name for the execution environment, this will be referred to in the "
                "Manage Execution Environments settings in Velmora AI");

    grid->addWidget(new QLabel("Execution environment mode", environment), 3, 0);
    auto* mode_row = new QHBoxLayout();
    design_radio_ = new QRadioButton("Design", environment);
    run_radio_ = new QRadioButton("Run", environment);
    bind_radio_button(design_radio_, settings_["designMode"], "1");
    bind_radio_button(run_radio_, settings_["designMode"], "0");
    run_mode_note_ = new QLabel(environment);
    mode_row->addWidget(design_radio_);
    mode_row->addWidget(run_radio_);
    mode_row->addWidget(run_mode_note_);
    mode_row->addStretch(1);
    grid->addLayout(mode_row, 3, 1, 1, 4);

    grid->addWidget(new QLabel("Velmora Functional drive executable", environment), 4, 0);
    drive_entry_ = entry(environment, "driveExec", entry_width);
    grid->addWidget(drive_entry_, 4, 1);
    add_tooltip(drive_entry_,
                "The location of the Velmora Functional drive executable (only required when "
                "Velmora Functional is not installed in the default location)");
    grid->addWidget(new QLabel("Port", environment), 4, 3);
    port_entry_ = entry(environment, "port", char_width * 10 + 8);
    grid->addWidget(port_entry_, 4, 4);
    add_tooltip(port_entry_,
                "The port for Velmora Function drive executable to communicate on (default 5400)");

    auto* checks = new QHBoxLayout();
    xqtgui_check_ = new QCheckBox("Start Velmora Functional GUI", environment);
    debug_check_ = new QCheckBox("Extra debug messages", environment);
    clean_check_ = new QCheckBox("Clean Velmora Functional executables", environment);
    bind_check_box(xqtgui_check_, settings_["xqTGUI"]);
    bind_check_box(debug_check_, settings_["debug"]);
    bind_check_box(clean_check_, settings_["cleanXqt"]);
    checks->addWidget(xqtgui_check_);
    checks->addWidget(debug_check_);
    checks->addWidget(clean_check_);
    checks->addStretch(1);
    environment_layout->addLayout(checks);

    auto* buttons = new QHBoxLayout();
    start_button_ = new QPushButton("Start", environment);
    stop_button_ = new QPushButton("Stop", environment);
    stop_button_->setEnabled(false);
    buttons->addStretch(1);
    buttons->addWidget(start_button_);
    buttons->addWidget(stop_button_);
    buttons->addStretch(1);
    environment_layout->addLayout(buttons);
    outer->addWidget(environment);

    // Suites.
    auto* suites = titled_section("Suites");
    auto* suites_grid = new QGridLayout(suites);
    suites_grid->setHorizontalSpacing(WIDGET_PADDING * 2);
    suites_grid->setColumnStretch(2, 1);
    suites_grid->addWidget(new QLabel("Suites root folder", suites), 1, 0);
    root_folder_entry_ = entry(suites, "suiteRootFolder", entry_width);
    suites_grid->addWidget(root_folder_entry_, 1, 1);
    add_tooltip(root_folder_entry_,
                "The full path of a folder - suites will be uploaded from and downloaded to "
                "subfolders in this directory");
    choose_button_ = new QPushButton("Choose...", suites);
    suites_grid->addWidget(choose_button_, 1, 3, Qt::AlignRight);
    manage_suites_button_ = new QPushButton("Manage Suites...", suites);
    suites_grid->addWidget(manage_suites_button_, 2, 2, Qt::AlignLeft);
    outer->addWidget(suites);

    // Log output.
    auto* log_section = titled_section("Log output");
    auto* log_layout = new QVBoxLayout(log_section);
    log_view_ = new LogView(log_section);
    log_layout->addWidget(log_view_);
    outer->addWidget(log_section, 1);

    auto* bottom = new QHBoxLayout();
    bottom->addStretch(1);
    logout_button_ = new QPushButton("Logout", this);
    bottom->addWidget(logout_button_);
    outer->addLayout(bottom);

    connect(start_button_, &QPushButton::clicked, this, &MainFrame::startConnection);
    connect(stop_button_, &QPushButton::clicked, this, &MainFrame::stopConnection);
    connect(choose_button_, &QPushButton::clicked, this, &MainFrame::choose_root_folder);
    connect(logout_button_, &QPushButton::clicked, this, &MainFrame::logout);
    connect(manage_suites_button_, &QPushButton::clicked, this, [this] {
        if (manage_suites_action_) manage_suites_action_();
    });
}

CreateToolTip* MainFrame::tooltip_of(QWidget* widget) const {
    for (CreateToolTip* tip : tooltips_) {
        if (tip->parent() == widget) return tip;
    }
    return nullptr;
}

bool MainFrame::is_running() const {
    std::lock_guard lock(control_->mutex);
    return control_->agent_thread;
}

bool MainFrame::root_folder_usable() const {
    const QString value = settings_["suiteRootFolder"]->get();
    if (value.isEmpty()) return false;
    const fs::path path(value.toStdString());
    std::error_code error;
    if (!fs::is_directory(path, error)) return false;
    return !assets::is_run_folder(path);
}

void MainFrame::on_suite_root_folder_changed() {
    const bool usable = root_folder_usable();
    if (!is_running()) start_button_->setEnabled(usable);
    manage_suites_button_->setEnabled(usable);
}

void MainFrame::on_logged_in() {
    asset_manager_ = suites::create_asset_manager(settings_["serverName"]->get().toStdString(),
                                                  settings_["ssl"]->get() == "1",
                                                  settings_["token"]->get().toStdString());
    const bool admin = services_.is_user_an_admin(settings_["token"]->get().toStdString());
    is_admin_ = admin;
    if (admin) {
        run_radio_->setEnabled(!is_running());
        run_mode_note_->clear();
    } else {
        run_radio_->setEnabled(false);
        run_mode_note_->setText(RUN_MODE_NOTE);
    }
}

QString MainFrame::setupArgs() {
    agent::AgentOptions args;
    try {
        args = agent::Arguments().parse_args(program_args_);
    } catch (const agent::ArgumentsExit& exit) {
        throw std::invalid_argument(exit.output);
    }
    auto value = [this](const char* key) { return settings_[key]->get(); };

    QString line = QString::fromUtf8(agent::COMMAND_LINE_EXE.data(),
                                     static_cast<qsizetype>(agent::COMMAND_LINE_EXE.size()));
    const QString server = value("serverName");
    if (server.toStdString() != agent::DEFAULT_SERVER) {
        line += " --server " + server;
        args.server = server.toStdString();
    }
    const int port = parse_port(value("port"));
    if (port != agent::DEFAULT_VELDRIVE_PORT) {
        line += " --port " + QString::number(port);
        args.port = port;
    }
    const QString drive = value("driveExec");
    if (drive.toStdString() != agent::DEFAULT_VELDRIVE_EXECUTABLE && !drive.isEmpty()) {
        line += " --driveExec " + drive;
        args.driveExec = drive.toStdString();
    }
    args.xqtgui = value("xqTGUI") == "1";
    if (!args.xqtgui) line += " --no-xqtgui";
    args.ssl = value("ssl") == "1";
    if (!args.ssl) line += " --no-ssl";
    const QString name = value("connectionName");
    if (!name.isEmpty()) {
        line += " --name " + name;
        args.name = name.toStdString();
    }
    args.debug = value("debug") == "1";
    if (args.debug) line += " --debug";
    args.cleanxqt = value("cleanXqt") == "1";
    if (args.cleanxqt) line += " --clean-xqt";
    args.designMode = value("designMode") == "1";
    if (args.designMode) line += " --design-mode";
    const QString root = value("suiteRootFolder");
    if (!root.isEmpty()) {
        line += " --suite-root-folder \"" + root + "\"";
        args.suiteRootFolder = root.toStdString();
    }
    const QString token = value("token");
    if (!token.isEmpty()) {
        line += " --token";
        args.token = token.toStdString();
    }
    args_ = std::move(args);
    return line;
}

void MainFrame::startConnection() {
    QString line;
    try {
        line = setupArgs();
    } catch (const std::exception& e) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Unable to start agent",
                                    QString::fromStdString(e.what()), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    {
        std::lock_guard lock(control_->mutex);
        control_->agent_thread = true;
        control_->stop_requested = false;
    }
    std::thread([control = control_, options = *args_, asset_manager = asset_manager_] {
        using Session = AgentControl::Session;
        std::shared_ptr<Session> session;
        try {
            // The server's asset actions download through the asset service of this login.
            std::shared_ptr<suites::AssetController> asset_controller;
            if (asset_manager) {
                asset_controller = std::make_shared<suites::AssetController>(asset_manager);
            }
            session = std::make_shared<Session>(agent::create_agent_id_cache());
            std::weak_ptr<AgentControl> weak = control;
            session->top =
                std::make_unique<agent::Top>(options, asset_controller, session->cache, [weak] {
                    if (auto strong = weak.lock()) AgentControl::stopped(strong);
                });
            bool close_now = false;
            {
                std::lock_guard lock(control->mutex);
                close_now = control->frame == nullptr || control->stop_requested;
                control->session = session;
            }
            // Stop was pressed, or the screen closed, while the session was being built.
            if (close_now) session->top->close();
            session->top->run();
        } catch (const std::exception& e) {
            log::log_failure(*log::root(), spdlog::level::err,
                             fmt::format("Error running agent: {}", e.what()), e);
            if (!session || !session->top) {
                // No session to stop: the screen goes back to idle by itself.
                {
                    std::lock_guard lock(control->mutex);
                    control->agent_thread = false;
                }
                control->on_frame([](MainFrame& frame) { frame.set_running_controls(false); });
            }
        }
    }).detach();

    log::root()->info("Agent started with command line \"{}\"", line.toStdString());
    set_running_controls(true);
}

void MainFrame::set_running_controls(bool running) {
    stop_button_->setEnabled(running);
    start_button_->setEnabled(!running && root_folder_usable());
    for (QWidget* widget : std::initializer_list<QWidget*>{
             connection_name_entry_, design_radio_, drive_entry_, port_entry_, xqtgui_check_,
             debug_check_, clean_check_, logout_button_, choose_button_, root_folder_entry_}) {
        widget->setEnabled(!running);
    }
    run_radio_->setEnabled(!running && is_admin_);
}

void MainFrame::stopConnection() {
    log::root()->info("Stopping agent");
    std::shared_ptr<AgentControl::Session> session;
    {
        std::lock_guard lock(control_->mutex);
        session = control_->session;
        if (!session && control_->agent_thread) control_->stop_requested = true;
    }
    if (session) {
        try {
            session->top->close();
        } catch (const std::exception& e) {
            log::root()->error("Unable to stop agent: {}", e.what());
        }
    }
}

void MainFrame::on_connection_stop() {
    AgentControl::stopped(control_);
}

void MainFrame::shutdown_session(std::chrono::milliseconds timeout) {
    auto session = control_->current();
    if (!session) return;
    stopConnection();
    session->top->wait_for_drive_close(timeout);
}

void MainFrame::logout() {
    if (logout_callback_) logout_callback_();
}

void MainFrame::choose_root_folder() {
    const QString current = settings_["suiteRootFolder"]->get();
    const QString initial = QDir(current).exists() && !current.isEmpty() ? current : QString();
    const QString chosen =
        QFileDialog::getExistingDirectory(this, "Choose the folder that contains your XQT suites",
                                          initial, QFileDialog::ShowDirsOnly);
    if (chosen.isEmpty()) return;
    const QString clean = QDir::cleanPath(QDir(chosen).absolutePath());
    if (assets::is_run_folder(fs::path(clean.toStdString()))) {
        QMessageBox::critical(this, "Invalid root folder",
                              QString("%1 cannot be used as the suite root folder").arg(".run"));
        return;
    }
    settings_["suiteRootFolder"]->set(QDir::toNativeSeparators(clean));
}

void MainFrame::periodicLogWrite() {
    const bool debug = args_ && args_->debug;
    QStringList messages;
    for (agent::LogRecord& record : log_queue_->pop_all()) {
        if (record.level >= spdlog::level::info || debug) {
            messages.push_back(QString::fromStdString(record.message).trimmed());
        }
    }
    if (!messages.isEmpty()) writeToLog(messages.join('\n'));
}

void MainFrame::writeToLog(const QString& message) {
    if (isHidden()) return;
    log_view_->append_message(message);
}

}  // namespace velmora::gui
