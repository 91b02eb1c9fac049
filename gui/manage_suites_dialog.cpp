/*
 * Shows the suites found under a root folder and on the server, and lets the user scan, upload or
 * download one of them. The dialog asks its SuiteManager for work, and the manager answers through
 * the SuiteDialog overrides: run_job() carries the work, busy() and not_busy() mark its span, and
 * the populate and information calls fill the widgets. run_job() tells scans and transfers from
 * other jobs by one-shot tags, next_job_scan_ and next_job_transfer_, so a tag has to be set
 * before the manager call that starts its job.
 */
#include "gui/manage_suites_dialog.h"

#include "common/log.h"
#include "gui/background_job.h"
#include "gui/existing_suite_dialog.h"
#include "gui/question_dialogs.h"
#include "gui/upload_dialog.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velmora::gui {

using suites::Folder;
using suites::Severity;
using suites::Suite;
using suites::SuiteState;

namespace {

QString busy_download_tip() {
    return "Cannot download while another download, upload or suite list update is in progress";
}
QString busy_upload_tip() {
    return "Cannot upload while another download, upload or suite list update is in progress";
}

}  // namespace

ManageSuitesDialog::ManageSuitesDialog(QWidget* parent,
                                       std::shared_ptr<suites::AssetManager> asset_manager,
                                       const QString& root_folder, const QString& title)
    : BaseDialog(parent, title) {
    // set_suite_information() looks the icon up with at(), which throws for a missing key, so each
    // severity passed to it needs an entry here.
    severity_icons_[Severity::ERROR] = load_image("resources/ERROR.png");
    severity_icons_[Severity::WARN] = load_image("resources/exclamation-triangle-solid_12.png");
    severity_icons_[Severity::INFO] = load_image("resources/info-circle-solid.png");
    // Virtual calls reach this class's body() and buttonbox() only once the base constructor has
    // finished, hence the call here. It also has to come before load_suites(), because the
    // manager's callbacks use the widgets.
    build();
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(MIN_WIDTH, MIN_HEIGHT);

    // Only set up here: start_transfer_display() starts the timer for a download, and
    // stop_transfer_display() stops it.
    progress_timer_.setInterval(PROGRESS_PERIOD_MS);
    connect(&progress_timer_, &QTimer::timeout, this, &ManageSuitesDialog::show_progress);

    manager_ = std::make_unique<suites::SuiteManager>(
        std::move(asset_manager), std::filesystem::path(root_folder.toStdString()), *this);
    // A separate step after the assignment, so that code reached from a callback during loading
    // already finds manager_ set.
    manager_->load_suites();
}

ManageSuitesDialog::~ManageSuitesDialog() = default;

// Stacks three boxes in the frame. titled() gives each a stretch of 1, and the information box is
// set back to 0 afterwards, so spare height goes to the suite list and the changed files.
QWidget* ManageSuitesDialog::body(QFrame* frame) {
    auto* layout = new QVBoxLayout(frame);
    auto titled = [&](const QString& title) {
        auto* box = new QGroupBox(title, frame);
        layout->addWidget(box, 1);
        return box;
    };

    // Select Suite.
    auto* select = titled("Select Suite");
    auto* select_layout = new QVBoxLayout(select);
    select_layout->setContentsMargins(padding_frame());
    suite_list_ =
        new SuiteListFrame(select, [this](const std::string& name) { on_suite_selected(name); });
    auto* table_cell = new QVBoxLayout();
    table_cell->setContentsMargins(padding({Side::Top, Side::Bottom}));
    table_cell->addWidget(suite_list_);
    select_layout->addLayout(table_cell, 1);
    auto* buttons = new QHBoxLayout();
    download_button_ = new QPushButton("Download", select);
    upload_button_ = new QPushButton("Upload", select);
    // Both start disabled because nothing has been scanned yet; populate_deltas() enables them.
    // With autoDefault on, a focused QPushButton would take Return as a click.
    for (QPushButton* button : {download_button_, upload_button_}) {
        button->setEnabled(false);
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    select_layout->addLayout(buttons);
    download_tip_ = new CreateToolTip(download_button_, "Select a suite to download");
    upload_tip_ = new CreateToolTip(upload_button_, "Select a suite to upload");
    connect(download_button_, &QPushButton::clicked, this, &ManageSuitesDialog::download);
    connect(upload_button_, &QPushButton::clicked, this, &ManageSuitesDialog::upload);

    // Suite Information.
    auto* information = titled("Suite Information");
    auto* information_layout = new QHBoxLayout(information);
    information_layout->setContentsMargins(padding_frame());
    severity_icon_ = new QLabel(information);
    severity_icon_->setFixedWidth(24);
    severity_icon_->setAlignment(Qt::AlignCenter);
    information_line_ = new QLabel(information);
    information_line_->setWordWrap(true);
    information_line_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The label follows information_text_, so code that changes the message writes the observable
    // and leaves the label alone.
    connect(&information_text_, &ObservableString::changed, information_line_, &QLabel::setText);
    information_layout->addWidget(severity_icon_);
    information_layout->addWidget(information_line_, 1);
    information->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->setStretchFactor(information, 0);

    // Updates.
    auto* updates = titled("Updates");
    auto* updates_layout = new QVBoxLayout(updates);
    updates_layout->setContentsMargins(padding_frame());
    changed_files_ = new ChangedFilesFrame(updates);
    updates_layout->addWidget(changed_files_);

    return suite_list_;
}

void ManageSuitesDialog::buttonbox() {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(FRAME_PADDING, 0, FRAME_PADDING, FRAME_PADDING);
    // A running upload or download shows its progress here, beside the busy cursor.
    progress_bar_ = new QProgressBar(this);
    progress_bar_->setTextVisible(false);
    progress_bar_->setFixedWidth(180);
    progress_line_ = new QLabel(this);
    progress_bar_->hide();
    progress_line_->hide();
    row->addWidget(progress_bar_);
    row->addWidget(progress_line_);
    row->addStretch(1);
    close_button_ = new QPushButton("Close", this);
    close_button_->setMinimumWidth(button_width(this, 10));
    close_button_->setAutoDefault(false);
    row->addWidget(close_button_);
    outer_layout()->addLayout(row);
    connect(close_button_, &QPushButton::clicked, this, &ManageSuitesDialog::cancel);
}

// Escape takes the same path as the Close button. Return and Enter stop here because QDialog's own
// handler would click a default button.
void ManageSuitesDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Escape:
            cancel();
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Return has no binding here.
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// Opens one busy period. Periods may overlap, and each needs its own not_busy(). With
// `keep_information` the current message and icon stay; otherwise both are emptied together with
// shown_severity_, which has to match the icon.
void ManageSuitesDialog::busy(bool keep_information) {
    ++running_jobs_;
    busy_ = true;
    // The table stays usable while a job runs: the pointer shows work in progress without
    // taking input away.
    setCursor(Qt::BusyCursor);
    upload_button_->setEnabled(false);
    download_button_->setEnabled(false);
    close_button_->setEnabled(false);
    if (!keep_information) {
        information_text_.set({});
        severity_icon_->clear();
        shown_severity_.reset();
    }
    download_tip_->set_text(busy_download_tip());
    upload_tip_->set_text(busy_upload_tip());
}

// Ends one busy period. With two jobs counted, the first call goes from 2 to 1 and returns; the
// second reaches 0 and restores the cursor and Close. The floor of 0 keeps a surplus call from
// upsetting the next count. Upload and Download stay disabled, since the choice between them
// depends on the suite's state. populate_deltas() makes that choice and has to run after this
// call, or its tips are replaced by the general ones set here.
void ManageSuitesDialog::not_busy() {
    // Another job is still under way: the first to end does not end the busy state.
    running_jobs_ = std::max(running_jobs_ - 1, 0);
    if (running_jobs_ > 0) return;
    busy_ = false;
    unsetCursor();
    close_button_->setEnabled(true);
    upload_tip_->set_text("Select a suite to upload");
    download_tip_->set_text("Select a suite to download");
}

void ManageSuitesDialog::set_suite_information(const std::string& message, Severity severity) {
    information_text_.set(text_of(message));
    severity_icon_->setPixmap(severity_icons_.at(severity));
    shown_severity_ = severity;
}

// A new list outdates the last scan's result, so both transfers are off until populate_deltas()
// runs again.
void ManageSuitesDialog::populate_suites(const std::vector<Suite>& suites) {
    upload_button_->setEnabled(false);
    download_button_->setEnabled(false);
    suite_list_->populate(suites);
}

// Turns a scan's result into the file tree, the message and the buttons. The suite's name is not
// needed, because run_job() has already dropped scans of suites that are no longer selected. At
// most one direction is offered: LOCAL_ONLY, for example, enables Upload and leaves Download
// disabled with a tip that points to the message.
void ManageSuitesDialog::populate_deltas(const std::string&, SuiteState state, const Folder& tree) {
    changed_files_->populate(tree);
    struct Row {
        bool upload;
        bool download;
        const char* message;
        Severity severity;
    };
    // The message starts out null, and a std::string cannot be built from null, so a state added
    // to SuiteState needs its own case below.
    Row row{};
    switch (state) {
        case SuiteState::REMOTE_ONLY:
            row = {false, true,
                   "The selected remote suite does not exist locally. Press download to fetch "
                   "the suite from the remote server",
                   Severity::INFO};
            break;
        case SuiteState::LOCAL_ONLY:
            row = {true, false,
                   "The suite is not currently in the remote suite server. Press upload to "
                   "upload the suite to the remote server.",
                   Severity::INFO};
            break;
        case SuiteState::LOCAL_OUT_OF_DATE:
            row = {false, true,
                   "The selected local suite is out of date with the remote version. Press "
                   "download to fetch the latest version from the server.",
                   Severity::WARN};
            break;
        case SuiteState::REMOTE_OUT_OF_DATE:
            row = {true, false,
                   "The selected local suite has been changed. Press upload to upload your "
                   "changes to the remote server",
                   Severity::INFO};
            break;
        case SuiteState::UP_TO_DATE:
            row = {false, false, "The selected local suite is up to date with the remote version.",
                   Severity::INFO};
            break;
    }
    set_suite_information(row.message, row.severity);
    upload_button_->setEnabled(row.upload);
    download_button_->setEnabled(row.download);
    upload_tip_->set_text(row.upload ? "Upload selected local suite to remote suite server"
                                     : "Upload not currently possible.\nSee message below for "
                                       "details");
    download_tip_->set_text(row.download ? "Download selected local suite from remote suite server"
                                         : "Download not currently possible.\nSee message below "
                                           "for details");
}

void ManageSuitesDialog::run_job(std::function<void()> work, std::function<void()> deliver) {
    // Taking a tag also resets it, so it marks this job alone and the next job starts untagged.
    const Transfer transfer = std::exchange(next_job_transfer_, Transfer::NONE);
    std::optional<std::string> scanned = std::exchange(next_job_scan_, std::nullopt);
    // The copied pointer identifies the transfer: the completion below hides the progress display
    // only if progress_ still points to the same counter, and so leaves a later transfer's display
    // alone.
    const std::shared_ptr<suites::DownloadProgressCounter> counter = progress_;
    run_background_job<bool>(
        this,
        [this, transfer, counter, scanned = std::move(scanned), deliver = std::move(deliver)](
            std::optional<bool> done, std::exception_ptr) {
            // A failure of `deliver` has been logged already; there is nothing more to show.
            if (!done) return;
            if (transfer != Transfer::NONE && counter == progress_) stop_transfer_display();
            // The scan of a suite that is no longer selected shows nothing: its tree, message
            // and buttons would be taken for the selected suite's.
            if (scanned && suite_list_->get_current_suite() != scanned) {
                // Example: suite A is picked, then B while A is still being scanned. A's result
                // arrives with B selected, so it is counted and dropped. The busy count is lowered
                // here because deliver() is skipped; otherwise Close would stay disabled.
                ++dropped_scans_;
                not_busy();
                return;
            }
            deliver();
        },
        [work = std::move(work)] {
            // The value only tells the completion that the work finished; its content is not
            // looked at.
            work();
            return true;
        });
}

void ManageSuitesDialog::on_suite_selected(const std::string& suite_name) {
    next_job_scan_ = suite_name;
    manager_->scan_suite(suite_name);
    // run_job() has already taken the tag if the scan started a job. If none was started, a
    // leftover tag would mark the next, unrelated job as a scan.
    next_job_scan_.reset();
}

void ManageSuitesDialog::upload() {
    const auto suite = suite_list_->get_current_suite();
    if (!suite) return;
    std::optional<QString> version;
    {
        // The inner scope destroys the dialog before the transfer starts. Only the chosen version
        // is kept, and an empty one ends the upload here.
        UploadDialog dialog(this, manager_->get_existing_version_names(*suite),
                            text_of(manager_->suggest_version_name(*suite)));
        dialog.exec();
        version = dialog.version_name();
    }
    if (!version) return;
    // Has to precede upload_suite(), since run_job() picks up the tag and the counter set here.
    start_transfer_display(Transfer::UPLOAD,
                           QString("Uploading %1 of suite %2").arg(*version, text_of(*suite)));
    manager_->upload_suite(*suite, version->toStdString());
}

void ManageSuitesDialog::download() {
    const auto suite = suite_list_->get_current_suite();
    if (!suite) return;
    const auto local = manager_->get_local_suite_names();
    // Stays true when no local suite has this name, as there are no local changes to ask about.
    // Otherwise the user decides both whether to go on and whether to overwrite.
    bool overwrite = true;
    if (std::find(local.begin(), local.end(), *suite) != local.end()) {
        ExistingSuiteDialog dialog(this);
        dialog.exec();
        if (!dialog.should_download()) return;
        overwrite = dialog.should_overwrite_local_changes();
    }
    start_transfer_display(Transfer::DOWNLOAD,
                           QString("Downloading suite %1").arg(text_of(*suite)));
    // The job gets the counter that start_transfer_display() has just made, which is the one
    // show_progress() reads.
    manager_->download_suite(*suite, overwrite, progress_);
}

// Prepares the bar and tags the next job. An upload gets a counter too, because run_job() compares
// counters to recognise its own transfer.
void ManageSuitesDialog::start_transfer_display(Transfer kind, const QString& text) {
    next_job_transfer_ = kind;
    // A fresh counter per transfer; an upload has no counts, so its bar only shows activity.
    progress_ = std::make_shared<suites::DownloadProgressCounter>();
    if (kind == Transfer::DOWNLOAD) {
        // A range of 0 to 1 at value 0 draws an empty bar until counts arrive. The upload's range
        // of 0 to 0 is QProgressBar's moving busy indicator.
        progress_bar_->setRange(0, 1);
        progress_bar_->setValue(0);
    } else {
        progress_bar_->setRange(0, 0);
    }
    progress_line_->setText(text);
    progress_bar_->show();
    progress_line_->show();
    if (kind == Transfer::DOWNLOAD) progress_timer_.start();
}

// Resetting progress_ gives up only the dialog's share of the counter; a job that holds it can
// still use it.
void ManageSuitesDialog::stop_transfer_display() {
    progress_timer_.stop();
    progress_.reset();
    progress_bar_->hide();
    progress_line_->hide();
}

void ManageSuitesDialog::show_progress() {
    if (!progress_) return;
    const suites::DownloadProgressSnapshot snap = progress_->snapshot();
    // Without a total the range would become 0 to 0 and turn the bar into a busy indicator.
    if (snap.files_total == 0) return;
    progress_bar_->setRange(0, static_cast<int>(snap.files_total));
    // QProgressBar ignores a value above its maximum, hence the clamp. With 3 of 8 files done the
    // range is 0 to 8, the value 3, and the text starts with "3/8 files".
    progress_bar_->setValue(static_cast<int>(std::min(snap.files_done, snap.files_total)));
    progress_line_->setText(
        text_of(fmt::format("{}/{} files, {}", snap.files_done, snap.files_total,
                            suites::format_bytes(static_cast<double>(snap.bytes_done)))));
}

// exec() blocks until the dialog is closed, so the dialog can live on the stack. With a null
// client nothing opens and a warning is logged.
void manage_suites(QWidget* parent, std::shared_ptr<suites::AssetManager> asset_manager,
                   const QString& root_folder) {
    if (!asset_manager) {
        log::root()->warn("Suites cannot be managed before a login");
        return;
    }
    ManageSuitesDialog dialog(parent, std::move(asset_manager), root_folder, "Suite Upload");
    dialog.exec();
}

}  // namespace velmora::gui
