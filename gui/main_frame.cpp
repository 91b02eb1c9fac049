/*
 * Builds the agent's main screen over a shared settings table, starts and stops a session through
 * runner_, and shows the agent's log. Starting turns the settings into args_, hands them to the
 * runner together with the asset manager and locks the controls; the runner's callback unlocks
 * them. A timer moves records from the log queue to the log view. The Start and Manage Suites
 * buttons also depend on whether the suite root folder is usable, which is judged again when that
 * setting changes. After a login, on_logged_in creates the asset manager and settles who may use
 * Run mode.
 */
#include "gui/main_frame.h"

#include "agent/constants.h"
#include "common/log.h"
#include "gui/log_view.h"
#include "gui/manage_suites_dialog.h"
#include "gui/start_options.h"
#include "gui/widgets.h"

#include <QApplication>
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
#include <QVBoxLayout>

#include <filesystem>
#include <stdexcept>

namespace velmora::gui {

namespace fs = std::filesystem;
namespace keys = settings_keys;

namespace {

constexpr const char* RUN_MODE_NOTE =
    "(You need to be an administrator to use the agent in Run mode)";

}  // namespace

MainFrame::MainFrame(SettingsTable& settings, std::shared_ptr<agent::LogQueue> log_queue,
                     std::function<void()> logout_callback, TokenServices services, Options options,
                     QWidget* parent)
    : QWidget(parent),
      settings_(settings),
      log_queue_(std::move(log_queue)),
      logout_callback_(std::move(logout_callback)),
      services_(std::move(services)),
      program_args_(options.program_args),
      runner_(this, [this] { set_running_controls(false); }) {
    // Reads the asset manager and the folder when the action runs, not now, so it works with the
    // manager that a later on_logged_in creates.
    manage_suites_action_ = [this] {
        manage_suites(this, asset_manager_, settings_[keys::SUITE_ROOT_FOLDER]->get());
    };
    folder_chooser_ = [this](const QString& title, const QString& initial) {
        return QFileDialog::getExistingDirectory(this, title, initial, QFileDialog::ShowDirsOnly);
    };
    // Must come before the folder handler is connected or called, since that handler uses the
    // buttons created here.
    build(options);
    connect(settings_[keys::SUITE_ROOT_FOLDER], &ObservableString::changed, this,
            &MainFrame::on_suite_root_folder_changed);
    // The signal reports only later changes, so the folder already in the settings is judged once
    // by hand.
    on_suite_root_folder_changed();

    log_timer_.setInterval(options.log_check_period);
    connect(&log_timer_, &QTimer::timeout, this, &MainFrame::periodicLogWrite);
    log_timer_.start();
}

// The runner, destroyed first, asks a running session to close without waiting for it.
MainFrame::~MainFrame() = default;

void MainFrame::build(const Options& options) {
    // Entry widths are given in characters and turned into pixels by the width of a "0" plus 8 for
    // the edges: with 7-pixel digits, 40 characters become 7 * 40 + 8 = 288 pixels.
    const int char_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    const int entry_width = char_width * options.entry_width + 8;
    auto titled_section = [&](const QString& title) {
        auto* box = new QGroupBox(title, this);
        // The title sits in the top margin, above the frame line; the group box works out its
        // own content margins from this, so they are not set by hand.
        box->setStyleSheet(
            QString("QGroupBox { border: %1px groove palette(mid); border-radius: 3px; "
                    "margin-top: 1.4ex; padding: %2px; padding-top: 1.6ex; }"
                    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; "
                    "left: 8px; padding: 0 3px; }")
                .arg(options.section_border_width)
                .arg(WIDGET_PADDING));
        return box;
    };
    // tooltip_of finds a tip by its parent, so the widget passed here has to be the one that is
    // asked about later.
    auto add_tooltip = [&](QWidget* widget, const QString& text) {
        tooltips_.push_back(new CreateToolTip(widget, text));
    };
    auto entry = [&](QWidget* parent, std::string_view key, int width) {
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
    server_entry_ = entry(environment, keys::SERVER_NAME, entry_width);
    // For display only. It is left out of the list in set_running_controls, so the end of a
    // session does not make it editable.
    server_entry_->setEnabled(false);
    grid->addWidget(server_entry_, 1, 1);
    add_tooltip(server_entry_, "The location of the Velmora AI server");

    grid->addWidget(new QLabel("Execution environment", environment), 2, 0);
    connection_name_entry_ = new ConstrainedEntry(50, environment);
    connection_name_entry_->setFixedWidth(entry_width);
    bind_line_edit(connection_name_entry_, settings_[keys::CONNECTION_NAME]);
    grid->addWidget(connection_name_entry_, 2, 1);
    add_tooltip(connection_name_entry_,
                "A unique name for the execution environment, this will be referred to in the "
                "Manage Execution Environments settings in Velmora AI");

    grid->addWidget(new QLabel("Execution environment mode", environment), 3, 0);
    auto* mode_row = new QHBoxLayout();
    design_radio_ = new QRadioButton("Design", environment);
    run_radio_ = new QRadioButton("Run", environment);
    // Both radio buttons share one setting, "1" for Design and "0" for Run.
    bind_radio_button(design_radio_, settings_[keys::DESIGN_MODE], "1");
    bind_radio_button(run_radio_, settings_[keys::DESIGN_MODE], "0");
    run_mode_note_ = new QLabel(environment);
    mode_row->addWidget(design_radio_);
    mode_row->addWidget(run_radio_);
    mode_row->addWidget(run_mode_note_);
    mode_row->addStretch(1);
    grid->addLayout(mode_row, 3, 1, 1, 2);

    grid->addWidget(new QLabel("Velmora Functional drive executable", environment), 4, 0);
    drive_entry_ = entry(environment, keys::DRIVE_EXEC, entry_width);
    grid->addWidget(drive_entry_, 4, 1);
    add_tooltip(drive_entry_,
                "The location of the Velmora Functional drive executable (only required when "
                "Velmora Functional is not installed in the default location)");
    // The port belongs to the drive: it sits right beside the drive entry.
    auto* port_cell = new QHBoxLayout();
    port_cell->setSpacing(WIDGET_PADDING * 2);
    port_cell->addWidget(new QLabel("Port", environment));
    port_entry_ = entry(environment, keys::PORT, char_width * 10 + 8);
    port_cell->addWidget(port_entry_);
    port_cell->addStretch(1);
    grid->addLayout(port_cell, 4, 2);
    add_tooltip(port_entry_,
                "The port for Velmora Function drive executable to communicate on (default 5400)");

    auto* checks = new QHBoxLayout();
    xqtgui_check_ = new QCheckBox("Start Velmora Functional GUI", environment);
    debug_check_ = new QCheckBox("Extra debug messages", environment);
    clean_check_ = new QCheckBox("Clean Velmora Functional executables", environment);
    bind_check_box(xqtgui_check_, settings_[keys::XQT_GUI]);
    bind_check_box(debug_check_, settings_[keys::DEBUG_MESSAGES]);
    bind_check_box(clean_check_, settings_[keys::CLEAN_XQT]);
    checks->addWidget(xqtgui_check_);
    checks->addWidget(debug_check_);
    checks->addWidget(clean_check_);
    checks->addStretch(1);
    environment_layout->addLayout(checks);

    auto* buttons = new QHBoxLayout();
    start_button_ = new QPushButton("Start", environment);
    stop_button_ = new QPushButton("Stop", environment);
    // No session runs yet; set_running_controls enables Stop once one has started.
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
    // The two sections' entries line up: their label columns are equally wide.
    const int label_width = fontMetrics().horizontalAdvance("Velmora Functional drive executable");
    grid->setColumnMinimumWidth(0, label_width);
    suites_grid->setColumnMinimumWidth(0, label_width);
    suites_grid->addWidget(new QLabel("Suites root folder", suites), 1, 0);
    root_folder_entry_ = entry(suites, keys::SUITE_ROOT_FOLDER, entry_width);
    suites_grid->addWidget(root_folder_entry_, 1, 1);
    add_tooltip(root_folder_entry_,
                "The full path of a folder - suites will be uploaded from and downloaded to "
                "subfolders in this directory");
    // Choose... right of the entry it fills, and Manage Suites... below it in the same column.
    choose_button_ = new QPushButton("Choose...", suites);
    suites_grid->addWidget(choose_button_, 1, 2, Qt::AlignLeft);
    manage_suites_button_ = new QPushButton("Manage Suites...", suites);
    auto* manage_cell = new QHBoxLayout();
    manage_cell->setContentsMargins(padding({Side::Left, Side::Right, Side::Top}));
    manage_cell->addWidget(manage_suites_button_);
    manage_cell->addStretch(1);
    suites_grid->addLayout(manage_cell, 2, 2);
    outer->addWidget(suites);

    // Log output.
    auto* log_section = titled_section("Log output");
    auto* log_layout = new QVBoxLayout(log_section);
    log_view_ = new LogView(log_section);
    log_layout->addWidget(log_view_);
    // The stretch gives spare height to the log, so the sections above keep their natural size
    // when the window grows.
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
        // Calling an empty std::function throws, so an unset action makes the button do nothing.
        if (manage_suites_action_) manage_suites_action_();
    });
}

// Gives null for a widget that was given no tooltip, such as the Start button.
CreateToolTip* MainFrame::tooltip_of(QWidget* widget) const {
    for (CreateToolTip* tip : tooltips_) {
        if (tip->parent() == widget) return tip;
    }
    return nullptr;
}

bool MainFrame::is_running() const {
    return runner_.is_running();
}

bool MainFrame::root_folder_usable() const {
    const QString value = settings_[keys::SUITE_ROOT_FOLDER]->get();
    if (value.isEmpty()) return false;
    const fs::path path(value.toStdString());
    std::error_code error;
    // With the error code overload, a path that is missing or cannot be examined counts as
    // unusable instead of throwing.
    if (!fs::is_directory(path, error)) return false;
    // "/x/.run/" names the folder ".run" as well.
    fs::path normal = path.lexically_normal();
    // A trailing slash leaves the normalised path without a file name, which would never equal the
    // run folder's name; the parent path drops the slash.
    if (!normal.has_filename()) normal = normal.parent_path();
    return normal.filename() != agent::VAM_RUN_FOLDER;
}

void MainFrame::on_suite_root_folder_changed() {
    const bool usable = root_folder_usable();
    // During a session Start must stay disabled whatever the folder is; set_running_controls
    // judges the folder again when the session ends.
    if (!is_running()) start_button_->setEnabled(usable);
    manage_suites_button_->setEnabled(usable);
}

// Takes server, SSL and token as they are now, so it has to run again after a login with other
// values; the asset manager is not rebuilt when those settings change.
void MainFrame::on_logged_in() {
    asset_manager_ = suites::create_asset_manager(settings_[keys::SERVER_NAME]->get().toStdString(),
                                                  settings_[keys::SSL]->get() == "1",
                                                  settings_[keys::TOKEN]->get().toStdString());
    const bool admin = services_.is_user_an_admin(settings_[keys::TOKEN]->get().toStdString());
    // Kept because set_running_controls needs it to decide on the Run button when a session ends.
    is_admin_ = admin;
    if (admin) {
        run_radio_->setEnabled(!is_running());
        run_mode_note_->clear();
    } else {
        run_radio_->setEnabled(false);
        run_mode_note_->setText(RUN_MODE_NOTE);
    }
}

// Stores the options in args_ and returns the command line text for the log. If the settings
// cannot be turned into options, the exception leaves before args_ is touched, so the earlier
// options remain.
QString MainFrame::setupArgs() {
    StartOptions start = options_from_settings(settings_, program_args_);
    args_ = std::move(start.options);
    return start.logged_line;
}

void MainFrame::startConnection() {
    QString line;
    try {
        line = setupArgs();
    } catch (const std::exception& e) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Unable to start agent",
                                    QString::fromStdString(e.what()), QMessageBox::Ok, this);
        // open() returns at once, so the box must live on the heap and delete itself when closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    // args_ is certain to hold a value here, as setupArgs either filled it or threw.
    runner_.start(*args_, asset_manager_);
    log::root()->info("Agent started with command line \"{}\"", line.toStdString());
    set_running_controls(true);
}

// Switches the screen between idle and running. Two controls need more than "not running": Start
// also wants a usable root folder, and the Run button an administrator. Manage Suites is not
// touched, so it stays available during a session.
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
    // The close runs off this thread; the controls come back when the session has ended.
    runner_.stop();
    // Prevents a second press while the session closes. If the runner is not stopping, the button
    // keeps its state.
    if (runner_.is_stopping()) stop_button_->setEnabled(false);
}

void MainFrame::on_connection_stop() {
    runner_.session_stopped();
}

void MainFrame::shutdown_session(std::chrono::milliseconds timeout) {
    runner_.shutdown(timeout);
}

void MainFrame::logout() {
    if (logout_callback_) logout_callback_();
}

void MainFrame::choose_root_folder() {
    const QString current = settings_[keys::SUITE_ROOT_FOLDER]->get();
    // A stored folder that no longer exists is not offered as the starting point; the chooser gets
    // an empty path instead.
    const QString initial = !current.isEmpty() && QDir(current).exists() ? current : QString();
    const QString chosen =
        folder_chooser_("Choose the folder that contains your XQT suites", initial);
    // An empty answer means the dialog was cancelled, and the setting keeps its value.
    if (chosen.isEmpty()) return;
    // Cleaning removes ".." steps and the trailing slash: "/data/x/../.run/" becomes "/data/.run".
    // Without it the name after the last slash would be empty and the test below would miss the
    // run folder.
    const QString clean = QDir::cleanPath(QDir(chosen).absolutePath());
    if (QFileInfo(clean).fileName() == QString::fromUtf8(agent::VAM_RUN_FOLDER.data())) {
        auto* box =
            new QMessageBox(QMessageBox::Critical, "Invalid root folder",
                            QString("%1 cannot be used as the suite root folder").arg(".run"),
                            QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    // The change signal of this setting leads to on_suite_root_folder_changed, which updates the
    // buttons, so nothing is enabled here.
    settings_[keys::SUITE_ROOT_FOLDER]->set(QDir::toNativeSeparators(clean));
}

void MainFrame::periodicLogWrite() {
    // Before the first start args_ is empty and counts as no debug. Afterwards the options of the
    // latest start decide, also once that session has ended.
    const bool debug = args_ && args_->debug;
    QStringList messages;
    // Each tick empties the queue, so records left out by level are gone: switching on debug later
    // does not bring them back.
    for (agent::LogRecord& record : log_queue_->pop_all()) {
        if (record.level >= spdlog::level::info || debug) {
            messages.push_back(QString::fromStdString(record.message).trimmed());
        }
    }
    // One joined text per tick means one edit of the log view and one decision on whether to
    // follow its end, however many records arrived.
    if (!messages.isEmpty()) writeToLog(messages.join('\n'));
}

void MainFrame::writeToLog(const QString& message) {
    // A hidden frame adds nothing to the view, and as the records have already left the queue,
    // they do not appear when it is shown again.
    if (isHidden()) return;
    log_view_->append_message(message);
}

}  // namespace velmora::gui
