/*
 * Drives the suite dialogs, and finally the whole agent window, against a simulated server
 * process, and checks button states, messages and files on disk. The Qt Test runner calls the
 * private slots in the order of their declaration. They share one server, one token and one
 * temporary root folder, so what a slot seeds, downloads or uploads is still there for the slots
 * after it. Jobs run in the background, and the tests poll is_busy() and the displayed text
 * through wait_until before they check an outcome. A modal dialog blocks the click that opens it,
 * so its answer is queued with answer_next before that click.
 */
#include "gui/agent_gui.h"
#include "gui/existing_suite_dialog.h"
#include "gui/login_frame.h"
#include "gui/main_frame.h"
#include "gui/manage_suites_dialog.h"
#include "gui/upload_dialog.h"
#include "suites/access_tokens.h"
#include "suites/asset_controller.h"
#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::gui;
using suites::Folder;
using suites::Severity;
using suites::SuiteState;
using velmora::gui::testing::SimServerProcess;
using velmora::gui::testing::wait_until;

namespace {

// An unsigned administrator token, as the demo uses.
QString demo_token() {
    // Blocks for up to 20 seconds while the script runs. If the script cannot be started, the
    // result is an empty string; nothing is reported here, and initTestCase catches it by counting
    // the dots.
    QProcess process;
    process.start(QString(VELMORA_TEST_SOURCE_DIR) + "/scripts/demo_token.py");
    process.waitForFinished(20000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The visible window of type T, or nullptr.
template <typename T>
T* find_open() {
    // The list of top-level widgets also holds hidden windows, so visibility is tested as well as
    // type. With several visible windows of the type, the first in the list is returned.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible()) return found;
    }
    return nullptr;
}

// Answers the next modal dialog of type T from inside its own wait. Problems land in `failure`.
template <typename T>
void answer_next(std::function<void(T&)> answer, QString& failure) {
    // Call this before the click that opens the dialog. The zero timer fires at the next turn of
    // an event loop, which is the dialog's own loop when the click blocks in it. The failure
    // string is captured by reference and must outlive the timer, while the answer is moved into
    // the lambda and so may be a temporary.
    QTimer::singleShot(0, [answer = std::move(answer), &failure] {
        T* dialog = nullptr;
        // The dialog may not be visible yet at the first turn of the loop, so the search is
        // repeated. The predicate also stores the pointer it finds, for use after the wait.
        if (!wait_until([&] { return (dialog = find_open<T>()) != nullptr; })) {
            failure = "the expected dialog did not open";
            return;
        }
        answer(*dialog);
    });
}

bool write_file(const QString& path, const QByteArray& content) {
    // Creates the parent folders first, so a nested path such as beta/sub/c.csv needs one call
    // only. Opening with WriteOnly truncates an existing file, which lets a test replace a
    // downloaded script. The QFile destructor closes the file on return, so the content is on disk
    // before the next scan.
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(content);
    return true;
}

// Names of the rows of a tree level, with the images' presence: "name" or "name*" with image.
QStringList level(QTreeWidgetItem* parent) {
    // Looks at the direct children only and keeps their displayed order. A file m.txt beside a
    // folder B gives "m.txt*" and "B", because folder rows carry no icon.
    QStringList out;
    for (int i = 0; i < parent->childCount(); ++i) {
        QTreeWidgetItem* item = parent->child(i);
        out << item->text(0) + (item->icon(0).isNull() ? "" : "*");
    }
    return out;
}

}  // namespace

// Holds the fixtures that the slots share. A slot that changes a server delay or adds a suite
// meant only for itself has to undo that at its end, or later slots would run against the changed
// state.
class SuiteDialogsTest : public QObject {
    Q_OBJECT

private:
    // Receives the log records of the test process. The dropped-scan test reads it to learn when a
    // background scan has really begun.
    std::shared_ptr<agent::LogQueue> log_;
    // The server is started with this token, and asset managers use it unless a test passes
    // another.
    QString token_;
    std::unique_ptr<SimServerProcess> server_;
    // Serves as the local suites folder of the management dialogs. It starts with beta and .run,
    // gains alpha through the download test, and is deleted together with the test object.
    QTemporaryDir root_;

    // An empty argument means the shared token, so a test that wants to be refused must pass a
    // wrong token that is not empty. The server must already be running, because its address is
    // read here.
    std::shared_ptr<suites::AssetManager> asset_manager(const QString& token = {}) {
        return suites::create_asset_manager(server_->address().toStdString(), false,
                                            (token.isEmpty() ? token_ : token).toStdString());
    }

    // One line: the driver reads a command per line.
    void seed(const QString& json) {
        // simplified() turns each run of whitespace, line breaks included, into one space. That is
        // harmless between JSON tokens but would also shorten runs of spaces inside a file's
        // content. A failing QCOMPARE returns from this helper only: the test is marked as failed,
        // but the calling slot carries on.
        QCOMPARE(server_->command("seed " + json.simplified()), QString("seeded"));
    }

    // A dialog over the shared root folder whose first load has finished.
    std::unique_ptr<ManageSuitesDialog> loaded_dialog() {
        // The dialog is already busy when show() returns, so waiting for the end of the busy state
        // waits for the first load. On a timeout of 30 seconds the result is null, and callers
        // must check it before use. The caller owns the dialog, which is destroyed at the end of
        // the caller's scope.
        auto dialog = std::make_unique<ManageSuitesDialog>(nullptr, asset_manager(), root_.path());
        dialog->show();
        if (!wait_until([&] { return !dialog->is_busy(); }, 30000)) return nullptr;
        return dialog;
    }

    // Selects a suite as a user would and returns once its scan is over. The QVERIFY checks leave
    // only this helper when they fail, so the calling slot still runs on.
    static void select(ManageSuitesDialog& dialog, const std::string& name) {
        QTreeWidgetItem* row = dialog.suite_list()->row_of(name);
        QVERIFY(row != nullptr);
        // Selecting the selected row again is no change: select afresh.
        dialog.suite_list()->clearSelection();
        dialog.suite_list()->setCurrentItem(row);
        // The selection starts a scan for changes. The buttons, the message and the changed-files
        // tree describe the suite only after that scan has ended.
        QVERIFY(wait_until([&] { return !dialog.is_busy(); }, 30000));
    }

    // Column 1 holds the state text. A missing row gives an empty string instead of a null access,
    // so this can be polled while the table is being rebuilt after a job.
    static QString state_of(ManageSuitesDialog& dialog, const std::string& name) {
        QTreeWidgetItem* row = dialog.suite_list()->row_of(name);
        return row ? row->text(1) : QString();
    }

private slots:
    // The order matters: the server needs the token, and seeding needs the server. If a check
    // fails here, Qt Test does not run the test slots.
    void initTestCase() {
        log_ = velmora::gui::testing::setup_test_logging();
        token_ = demo_token();
        // Two dots mean three dot-separated parts. An empty string from a script that did not run
        // has none and stops the test here.
        QVERIFY(token_.count('.') == 2);
        server_ = std::make_unique<SimServerProcess>(token_);
        // alpha: only on the server; beta: only under the root (beside a ".run" folder, which
        // is no suite); Gamma: on the server, sorted after beta whatever the case.
        seed(
            R"({"asset_name": "alpha", "files": {"SuiteInfo": "\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); }", "a.script": "one", "data/d.csv": "x,y",
                 "data/deep/e.txt": "e"}})");
        seed(
            R"({"asset_name": "Gamma", "files": {"SuiteInfo": "\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); }", "g.script": "g"}})");
        // The two files lie at different depths, so the scan of beta later has to show both a file
        // and a folder.
        QVERIFY(write_file(root_.filePath("beta/b.script"), "b"));
        QVERIFY(write_file(root_.filePath("beta/sub/c.csv"), "c"));
        // The list test compares the complete set of rows, so it would fail if this folder were
        // taken for a suite.
        QVERIFY(QDir(root_.path()).mkpath(".run/leftover"));
    }

    // The dialogs are locals of their slots and are gone by now, so the server process outlives
    // them.
    void cleanupTestCase() { server_.reset(); }

    // ------------------------------------------------------------------ upload dialog

    void upload_dialog_name_check() {
        const std::vector<std::string> existing{"version-1", "version-2"};
        struct Case {
            QString proposed;
            QString message;
            bool enabled;
        };
        // A name is refused when it is empty or equal to an existing one. Case and trailing spaces
        // count as differences, so "Version-2" and "version-2 " are both accepted beside
        // version-2.
        const Case cases[] = {
            {"version-2", "Version version-2 already exists", false},
            {"version-3", "", true},
            {"", "Please enter a version name", false},
            // The comparison is exact.
            {"Version-2", "", true},
            {"version-2 ", "", true},
        };
        for (const auto& c : cases) {
            // The dialog is never shown or typed into, so the check of the proposed name must
            // already have run during construction.
            UploadDialog dialog(nullptr, existing, c.proposed);
            QCOMPARE(dialog.version_entry()->text(), c.proposed);
            QCOMPARE(dialog.message_line()->text(), c.message);
            QCOMPARE(dialog.upload_button()->isEnabled(), c.enabled);
            // Upload remains the default button when the name is refused; only its enabled state
            // changes.
            QVERIFY(dialog.upload_button()->isDefault());
        }
    }

    void upload_dialog_typing_return_and_escape() {
        {
            // Deleting the whole name refuses it, and Return then does nothing.
            UploadDialog dialog(nullptr, {"version-1"}, "version-2");
            dialog.show();
            // focusWidget() names the child that has the focus within this window, so the check
            // does not depend on the window being the active one on the desktop.
            QCOMPARE(dialog.focusWidget(), dialog.version_entry());
            dialog.version_entry()->selectAll();
            QTest::keyClick(dialog.version_entry(), Qt::Key_Backspace);
            QCOMPARE(dialog.message_line()->text(), QString("Please enter a version name"));
            QTest::keyClick(dialog.version_entry(), Qt::Key_Return);
            QVERIFY(dialog.isVisible());
            // The name is an optional that stays empty until the dialog is accepted, whatever the
            // entry contains.
            QVERIFY(!dialog.version_name());
            // Typing an existing name back refuses it; one more character accepts it.
            QTest::keyClicks(dialog.version_entry(), "version-1");
            QCOMPARE(dialog.message_line()->text(), QString("Version version-1 already exists"));
            // This makes version-10, which begins with the existing version-1. It is accepted
            // because whole names are compared, not prefixes.
            QTest::keyClicks(dialog.version_entry(), "0");
            QVERIFY(dialog.upload_button()->isEnabled());
            QTest::keyClick(dialog.version_entry(), Qt::Key_Return);
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.version_name(), std::optional<QString>("version-10"));
        }
        {
            // The 51st character is refused.
            const QString fifty(50, 'v');
            UploadDialog dialog(nullptr, {}, fifty);
            dialog.show();
            // Puts the cursor after the last character and drops any selection. If the text were
            // selected, the typed w would replace it and the length limit would not be reached.
            dialog.version_entry()->end(false);
            QTest::keyClicks(dialog.version_entry(), "w");
            QCOMPARE(dialog.version_text().get(), fifty);
        }
        // Escape and the close box give no name, even with Upload enabled.
        for (bool escape : {true, false}) {
            UploadDialog dialog(nullptr, {}, "version-1");
            dialog.show();
            QVERIFY(dialog.upload_button()->isEnabled());
            if (escape) {
                QTest::keyClick(dialog.version_entry(), Qt::Key_Escape);
            } else {
                dialog.close();
            }
            QVERIFY(!dialog.isVisible());
            QVERIFY(!dialog.version_name());
        }
    }

    // ------------------------------------------------------------------ existing-suite dialog

    void existing_suite_dialog_answers() {
        enum class Action { Return, DownloadButton, CheckThenDownload, Escape, Cancel, CloseBox };
        struct Case {
            Action action;
            bool download;
            bool overwrite;
        };
        // The two answers are separate. Return and the Download button both download without
        // overwriting, and overwriting needs the box ticked first. The three ways of leaving the
        // dialog give false for both.
        const Case cases[] = {
            {Action::Return, true, false},           {Action::DownloadButton, true, false},
            {Action::CheckThenDownload, true, true}, {Action::Escape, false, false},
            {Action::Cancel, false, false},          {Action::CloseBox, false, false},
        };
        for (const auto& c : cases) {
            // A new dialog for each case keeps a ticked box from carrying over into the next one.
            ExistingSuiteDialog dialog(nullptr);
            dialog.show();
            QVERIFY(!dialog.overwrite_check()->isChecked());
            QVERIFY(dialog.download_button()->isDefault());
            switch (c.action) {
                case Action::Return:
                    QTest::keyClick(&dialog, Qt::Key_Return);
                    break;
                case Action::DownloadButton:
                    QTest::mouseClick(dialog.download_button(), Qt::LeftButton);
                    break;
                case Action::CheckThenDownload:
                    QTest::mouseClick(dialog.overwrite_check(), Qt::LeftButton);
                    // The choice can also be read as text, where "1" stands for the ticked box.
                    QCOMPARE(dialog.overwrite_choice().get(), QString("1"));
                    QTest::mouseClick(dialog.download_button(), Qt::LeftButton);
                    break;
                case Action::Escape:
                    QTest::keyClick(&dialog, Qt::Key_Escape);
                    break;
                case Action::Cancel:
                    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
                    break;
                case Action::CloseBox:
                    dialog.close();
                    break;
            }
            QVERIFY(!dialog.isVisible());
            QCOMPARE(dialog.should_download(), c.download);
            QCOMPARE(dialog.should_overwrite_local_changes(), c.overwrite);
        }
        // The third constructor argument presets the box; without it the box starts unticked, as
        // the loop above checks.
        ExistingSuiteDialog checked(nullptr, {}, true);
        QVERIFY(checked.overwrite_check()->isChecked());
    }

    // ------------------------------------------------------------------ suite management dialog

    void manage_dialog_opens_busy_and_loads() {
        // Built here and not with loaded_dialog(), which would return only after the busy state
        // that has to be checked first. The rows expected below also need this slot to run before
        // the one that downloads alpha.
        ManageSuitesDialog dialog(nullptr, asset_manager(), root_.path(), "Suite Upload");
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QString("Suite Upload"));
        QVERIFY(dialog.minimumWidth() >= 700 && dialog.minimumHeight() >= 750);
        // From here to the wait the test does not run the event loop itself, so the checks see the
        // dialog with its first load still pending.
        QVERIFY(dialog.is_busy());
        QCOMPARE(dialog.cursor().shape(), Qt::BusyCursor);
        QVERIFY(!dialog.close_button()->isEnabled());
        QVERIFY(!dialog.upload_button()->isEnabled());
        QVERIFY(!dialog.download_button()->isEnabled());
        QCOMPARE(dialog.download_tooltip()->text(),
                 QString("Cannot download while another download, upload or suite list update "
                         "is in progress"));
        QCOMPARE(dialog.upload_tooltip()->text(),
                 QString("Cannot upload while another download, upload or suite list update is "
                         "in progress"));

        QVERIFY(wait_until([&] { return !dialog.is_busy(); }, 30000));
        QCOMPARE(dialog.cursor().shape(), Qt::ArrowCursor);
        QVERIFY(dialog.close_button()->isEnabled());
        // The end of the load does not enable the buttons, since nothing is selected yet. Only the
        // tooltips change, from naming the running job to asking for a selection.
        QVERIFY(!dialog.upload_button()->isEnabled());
        QVERIFY(!dialog.download_button()->isEnabled());
        QCOMPARE(dialog.upload_tooltip()->text(), QString("Select a suite to upload"));
        QCOMPARE(dialog.download_tooltip()->text(), QString("Select a suite to download"));
        QCOMPARE(dialog.suite_list()->selectedItems().size(), 0);

        QTreeWidget* table = dialog.suite_list();
        QCOMPARE(table->headerItem()->text(0), QString("Suite"));
        QCOMPARE(table->headerItem()->text(4), QString("Remote Version Created At"));
        QStringList rows;
        for (int i = 0; i < table->topLevelItemCount(); ++i) {
            QTreeWidgetItem* row = table->topLevelItem(i);
            QVERIFY(!row->icon(0).isNull());
            rows << QStringList{row->text(0), row->text(1), row->text(2), row->text(3),
                                row->text(5)}
                        .join('|');
        }
        // The order ignores case. By character codes G (71) comes before a (97) and b (98), which
        // would put Gamma first instead of last.
        QCOMPARE(rows, QStringList({"alpha|No local version||version-1|simuser",
                                    "beta|No remote version|||",
                                    "Gamma|No local version||version-1|simuser"}));
        // The creation time differs from run to run, so column 4 is left out of the row texts
        // above and is only required to be filled.
        QVERIFY(!table->topLevelItem(0)->text(4).isEmpty());
        // At the dialog's smallest size every heading fits its column, and no sideways scroll.
        QCOMPARE(dialog.size(), QSize(700, 750));
        for (int column = 0; column < table->columnCount(); ++column) {
            // sectionSizeHint() is the width the heading needs, so a smaller section would cut the
            // text off. On failure the message names the column.
            QVERIFY2(
                table->header()->sectionSize(column) >= table->header()->sectionSizeHint(column),
                qPrintable(table->headerItem()->text(column)));
        }
        QCOMPARE(table->horizontalScrollBar()->maximum(), 0);

        // Return has no binding; Escape closes.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(dialog.isVisible());
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    }

    void load_failure_is_shown_as_an_error() {
        // The server was started with another token, so this load is refused. The failure must
        // still end the busy state, otherwise the wait below times out.
        ManageSuitesDialog dialog(nullptr, asset_manager("not-the-token"), root_.path());
        dialog.show();
        QVERIFY(wait_until([&] { return !dialog.is_busy(); }, 30000));
        QVERIFY(dialog.information_line()->text().startsWith("Unable to load suites: "));
        // The prefix "Unable to load suites: " is 23 characters long, so a longer text means that
        // a reason follows it.
        QVERIFY(dialog.information_line()->text().size() > 23);
        QCOMPARE(dialog.shown_severity(), std::optional(Severity::ERROR));
        QVERIFY(!dialog.severity_icon()->pixmap().isNull());
        QCOMPARE(dialog.suite_list()->topLevelItemCount(), 0);
    }

    void populate_deltas_state_table() {
        // The outcomes are fed straight into populate_deltas, without a scan. The state passed in
        // decides what is shown, even where it does not match what alpha really is on the server.
        auto dialog = loaded_dialog();
        QVERIFY(dialog);
        const QString upload_on = "Upload selected local suite to remote suite server";
        const QString upload_off = "Upload not currently possible.\nSee message below for details";
        const QString download_on = "Download selected local suite from remote suite server";
        const QString download_off =
            "Download not currently possible.\nSee message below for details";
        struct Case {
            SuiteState state;
            bool upload;
            bool download;
            QString message;
            Severity severity;
        };
        // Upload is offered where the local side has something new, and download where the server
        // has. UP_TO_DATE offers neither, and only LOCAL_OUT_OF_DATE is a warning.
        const Case cases[] = {
            {SuiteState::REMOTE_ONLY, false, true,
             "The selected remote suite does not exist locally. Press download to fetch the "
             "suite from the remote server",
             Severity::INFO},
            {SuiteState::LOCAL_ONLY, true, false,
             "The suite is not currently in the remote suite server. Press upload to upload the "
             "suite to the remote server.",
             Severity::INFO},
            {SuiteState::LOCAL_OUT_OF_DATE, false, true,
             "The selected local suite is out of date with the remote version. Press download to "
             "fetch the latest version from the server.",
             Severity::WARN},
            {SuiteState::REMOTE_OUT_OF_DATE, true, false,
             "The selected local suite has been changed. Press upload to upload your changes to "
             "the remote server",
             Severity::INFO},
            {SuiteState::UP_TO_DATE, false, false,
             "The selected local suite is up to date with the remote version.", Severity::INFO},
        };
        Folder tree;
        suites::add_file_to_folder(tree, "x.script", "added");
        for (const auto& c : cases) {
            dialog->populate_deltas("alpha", c.state, tree);
            QCOMPARE(dialog->upload_button()->isEnabled(), c.upload);
            QCOMPARE(dialog->download_button()->isEnabled(), c.download);
            QCOMPARE(dialog->information_line()->text(), c.message);
            QCOMPARE(dialog->shown_severity(), std::optional(c.severity));
            QVERIFY(!dialog->severity_icon()->pixmap().isNull());
            QCOMPARE(dialog->upload_tooltip()->text(), c.upload ? upload_on : upload_off);
            QCOMPARE(dialog->download_tooltip()->text(), c.download ? download_on : download_off);
            // The same one-file tree is passed five times and the count stays at 1, so each call
            // replaces the old rows and does not add to them.
            QCOMPARE(dialog->changed_files()->topLevelItemCount(), 1);
        }
        // The warning icon differs from the information icon.
        dialog->populate_deltas("alpha", SuiteState::LOCAL_OUT_OF_DATE, tree);
        // The pixmaps are converted to images because QImage can be compared by content, while
        // QPixmap has no such comparison.
        const QImage warn = dialog->severity_icon()->pixmap().toImage();
        dialog->populate_deltas("alpha", SuiteState::UP_TO_DATE, tree);
        QVERIFY(warn != dialog->severity_icon()->pixmap().toImage());
    }

    void scan_outcome_of_a_suite_no_longer_selected_is_dropped() {
        // delta: a second local-only suite, so that both scans ask the server, held for a while.
        QVERIFY(write_file(root_.filePath("delta/d.script"), "d"));
        // The folder of delta is written before this load, so that the new suite has a row to
        // select.
        auto dialog = loaded_dialog();
        QVERIFY(dialog);
        // Slows the version request that both scans make, which leaves time to change the
        // selection while beta's scan is still under way.
        QCOMPARE(server_->command("delay get_latest_asset_version 2"), QString("delayed"));
        SuiteListFrame* list = dialog->suite_list();
        // beta's outcome (local only) would enable Upload and fill the tree. Its scan holds the
        // catalogue's operation lock before delta is selected, so delta's scan follows it.
        log_->pop_all();
        list->setCurrentItem(list->row_of("beta"));
        bool beta_scanning = false;
        // pop_all() removes the records it returns, so a match has to be remembered in the flag
        // across polls. The queue was emptied just before the selection, so an older record about
        // beta cannot end the wait early.
        QVERIFY(wait_until(
            [&] {
                for (const auto& record : log_->pop_all()) {
                    // rfind with position 0 can match only at the start of the text, which makes
                    // this a prefix test.
                    beta_scanning = beta_scanning ||
                                    record.message.rfind("Reporting changes to asset beta", 0) == 0;
                }
                return beta_scanning;
            },
            30000));
        list->setCurrentItem(list->row_of("delta"));
        // The counter reaches 1 when beta's outcome arrives and is discarded because delta is now
        // selected.
        QVERIFY(wait_until([&] { return dialog->dropped_scans() == 1; }, 30000));
        // The end of beta's scan must not end the busy state that delta's scan still needs. The
        // empty message and tree below show that nothing of beta's outcome was displayed.
        QVERIFY(dialog->is_busy());
        QVERIFY(!dialog->close_button()->isEnabled());
        QVERIFY(!dialog->upload_button()->isEnabled());
        QVERIFY(dialog->information_line()->text().isEmpty());
        QCOMPARE(dialog->changed_files()->topLevelItemCount(), 0);
        // delta's own outcome ends the busy state and shows.
        QVERIFY(wait_until([&] { return !dialog->is_busy(); }, 30000));
        QCOMPARE(dialog->dropped_scans(), 1);
        QVERIFY(dialog->upload_button()->isEnabled());
        // Only delta's file is listed. A b.script or sub here would have come from beta.
        QCOMPARE(level(dialog->changed_files()->invisibleRootItem()), QStringList{"d.script*"});
        // The server and the root folder are shared, so the delay is lifted and delta removed.
        // Otherwise later scans would be slow and later lists would have an extra row.
        QCOMPARE(server_->command("delay get_latest_asset_version 0"), QString("delayed"));
        QVERIFY(QDir(root_.filePath("delta")).removeRecursively());
    }

    void busy_and_not_busy_rules() {
        auto dialog = loaded_dialog();
        QVERIFY(dialog);
        Folder tree;
        // Gives the dialog a message, a severity and an enabled Download button, so that the
        // checks below can see what busy() keeps and what it takes away.
        dialog->populate_deltas("alpha", SuiteState::REMOTE_ONLY, tree);
        // The load after a successful change keeps its message; any other job clears it.
        dialog->busy(true);
        QVERIFY(!dialog->information_line()->text().isEmpty());
        QVERIFY(dialog->shown_severity().has_value());
        QVERIFY(!dialog->download_button()->isEnabled());
        QVERIFY(!dialog->close_button()->isEnabled());
        dialog->busy(false);
        QVERIFY(dialog->information_line()->text().isEmpty());
        QVERIFY(!dialog->shown_severity());
        QVERIFY(dialog->severity_icon()->pixmap().isNull());
        // Two jobs started: the first to end leaves the dialog busy for the other.
        dialog->not_busy();
        // Busy jobs are counted, not flagged: two busy() calls need two not_busy() calls. After
        // the first, one job is left and Close stays disabled.
        QVERIFY(dialog->is_busy());
        QVERIFY(!dialog->close_button()->isEnabled());
        dialog->not_busy();
        QVERIFY(!dialog->is_busy());
        QVERIFY(dialog->close_button()->isEnabled());
        // Download was enabled before the jobs began, but the end of the busy state does not bring
        // it back.
        QVERIFY(!dialog->download_button()->isEnabled());
        QVERIFY(!dialog->upload_button()->isEnabled());
        QCOMPARE(dialog->cursor().shape(), Qt::ArrowCursor);
        // A new table keeps the message and leaves nothing selected.
        dialog->set_suite_information("kept", Severity::WARN);
        dialog->populate_deltas("alpha", SuiteState::REMOTE_ONLY, tree);
        // populate_deltas has just written its own message over the first one, so the text is set
        // again. The call was needed to enable Download, which the empty table must then disable.
        dialog->set_suite_information("kept", Severity::WARN);
        dialog->populate_suites({});
        QCOMPARE(dialog->information_line()->text(), QString("kept"));
        QVERIFY(!dialog->download_button()->isEnabled());
    }

    void changed_files_tree_order() {
        // The frame is tested by itself, without a management dialog or a server.
        ChangedFilesFrame frame(nullptr);
        Folder tree;
        // Slashes in the path create the nested folders, here a, then b inside it, then c.txt. The
        // files are added in an unsorted order so that the order shown must come from the frame.
        suites::add_file_to_folder(tree, "a/b/c.txt", "added");
        suites::add_file_to_folder(tree, "z.txt", "modified");
        suites::add_file_to_folder(tree, "a/x.txt", "deleted");
        suites::add_file_to_folder(tree, "B/y.txt", "added");
        suites::add_file_to_folder(tree, "m.txt", "added");
        frame.populate(tree);
        QCOMPARE(frame.headerItem()->text(0), QString("Delta files"));
        QTreeWidgetItem* top = frame.invisibleRootItem();
        // Files first (by name), then folders (by character codes), folders without image.
        QCOMPARE(level(top), QStringList({"m.txt*", "z.txt*", "B", "a"}));
        // Index 3 is the folder a, after m.txt, z.txt and B. B comes before a because its code is
        // 66 and that of a is 97.
        QTreeWidgetItem* a = top->child(3);
        QVERIFY(a->isExpanded());
        QCOMPARE(level(a), QStringList({"x.txt*", "b"}));
        QCOMPARE(level(a->child(1)), QStringList({"c.txt*"}));
        // A file row keeps its kind of change as data under UserRole, apart from the text that is
        // shown.
        QCOMPARE(a->child(0)->data(0, Qt::UserRole).toString(), QString("deleted"));
        // A new tree replaces the old one.
        frame.populate(Folder());
        QCOMPARE(frame.topLevelItemCount(), 0);
    }

    void download_upload_and_the_questions_against_the_service() {
        // Declared outside the inner block because the answers queued in both halves write to it
        // by reference.
        QString failure;
        {
            auto dialog = loaded_dialog();
            QVERIFY(dialog);
            // A suite only on the server downloads without a question, overwriting.
            select(*dialog, "alpha");
            QVERIFY(dialog->download_button()->isEnabled());
            QCOMPARE(dialog->changed_files()->topLevelItemCount(), 0);
            // Slows the file transfers so that the progress line can be caught while the job is
            // still running.
            QCOMPARE(server_->command("delay file 0.4"), QString("delayed"));
            // Should the download ask after all, the question is cancelled and noted.
            bool asked = false;
            // If a question did open, the click below would block in it, and this timer would fire
            // inside that loop and cancel it. With the dialog as context object, the timer is
            // dropped if the dialog is destroyed first.
            QTimer::singleShot(1000, dialog.get(), [&asked] {
                if (auto* ask = find_open<ExistingSuiteDialog>()) {
                    asked = true;
                    ask->cancel();
                }
            });
            QTest::mouseClick(dialog->download_button(), Qt::LeftButton);
            QVERIFY(!asked);
            QVERIFY(dialog->is_busy());
            QVERIFY(dialog->progress_bar()->isVisible());
            QVERIFY(wait_until(
                [&] {
                    // The total must not be zero: "0/4 files, " matches, while "0/0 files, " does
                    // not.
                    return dialog->progress_line()->text().contains(
                        QRegularExpression("^\\d+/[1-9]\\d* files, "));
                },
                30000));
            // Both conditions are needed. The job must be over, and the table must have been
            // loaded again to show the new state.
            QVERIFY(wait_until(
                [&] { return !dialog->is_busy() && state_of(*dialog, "alpha") == "Up to date"; },
                60000));
            QCOMPARE(server_->command("delay file 0"), QString("delayed"));
            // The list is loaded again after the download, and that load must leave this message
            // in place.
            QCOMPARE(dialog->information_line()->text(),
                     QString("Downloaded version version-1 of suite alpha"));
            QCOMPARE(dialog->shown_severity(), std::optional(Severity::INFO));
            QVERIFY(!dialog->progress_bar()->isVisible());
            QCOMPARE(dialog->suite_list()->selectedItems().size(), 0);
            QVERIFY(!dialog->download_button()->isEnabled());
            QVERIFY(!dialog->upload_button()->isEnabled());
            QVERIFY(QFile::exists(root_.filePath("alpha/data/deep/e.txt")));
            // The download also puts .vam/index.json into the suite folder. The exact change list
            // further down shows that it is not reported as a change of the suite.
            QVERIFY(QFile::exists(root_.filePath("alpha/.vam/index.json")));

            // Up to date: nothing to do.
            select(*dialog, "alpha");
            QCOMPARE(dialog->information_line()->text(),
                     QString("The selected local suite is up to date with the remote version."));
            QVERIFY(!dialog->download_button()->isEnabled() &&
                    !dialog->upload_button()->isEnabled());

            // A local change is uploaded as the proposed next version.
            QVERIFY(write_file(root_.filePath("alpha/a.script"), "changed"));
            // The suite is selected again because its file was changed on disk after the last
            // scan. Only a new scan can find the change.
            select(*dialog, "alpha");
            QVERIFY(dialog->upload_button()->isEnabled());
            // The other downloaded files are unchanged and so do not appear; data has no row
            // either.
            QCOMPARE(level(dialog->changed_files()->invisibleRootItem()),
                     QStringList({"a.script*"}));
            // The server has version-1, so version-2 must be proposed. A wrong proposal is noted
            // in the string and checked after the click, since a check that returned from the
            // lambda would not leave the slot.
            answer_next<UploadDialog>(
                [&](UploadDialog& upload) {
                    if (upload.version_text().get() != "version-2") failure = "proposal";
                    QTest::mouseClick(upload.upload_button(), Qt::LeftButton);
                },
                failure);
            // Returns only after the modal dialog has closed, so the answer has run by the time
            // the string is compared.
            QTest::mouseClick(dialog->upload_button(), Qt::LeftButton);
            QCOMPARE(failure, QString());
            QVERIFY(wait_until(
                [&] {
                    // The row may be missing while the table is rebuilt, so it is tested before
                    // use. Column 3 holds the version on the server.
                    return !dialog->is_busy() && dialog->suite_list()->row_of("alpha") &&
                           dialog->suite_list()->row_of("alpha")->text(3) == "version-2";
                },
                60000));
            QCOMPARE(dialog->information_line()->text(), QString("Suite successfully uploaded"));

            // A suite only under the root proposes version-1; cancelling starts nothing.
            select(*dialog, "beta");
            QVERIFY(dialog->upload_button()->isEnabled());
            QCOMPARE(level(dialog->changed_files()->invisibleRootItem()),
                     QStringList({"b.script*", "sub"}));
            answer_next<UploadDialog>(
                [&](UploadDialog& upload) {
                    if (upload.version_text().get() != "version-1") failure = "proposal";
                    upload.cancel();
                },
                failure);
            QTest::mouseClick(dialog->upload_button(), Qt::LeftButton);
            QCOMPARE(failure, QString());
            // No job was started and the selection was not touched, so Upload can be pressed again
            // at once.
            QVERIFY(!dialog->is_busy());
            QVERIFY(dialog->upload_button()->isEnabled());
        }

        // A newer version on the server: the local copy is out of date; the download asks first.
        seed(R"({"asset_name": "alpha", "version_name": "version-3",
                 "files": {"SuiteInfo": "\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); }", "a.script": "three"}})");
        // The first dialog was destroyed with its block. A new one loads the list after version-3
        // was seeded, while the local copy is still at the uploaded version-2.
        auto dialog = loaded_dialog();
        QVERIFY(dialog);
        QCOMPARE(state_of(*dialog, "alpha"), QString("Out of date"));
        select(*dialog, "alpha");
        QCOMPARE(dialog->shown_severity(), std::optional(Severity::WARN));
        QVERIFY(dialog->download_button()->isEnabled() && !dialog->upload_button()->isEnabled());
        // Cancelling the question must start no job and leave Download available, which the second
        // attempt below depends on.
        answer_next<ExistingSuiteDialog>([](ExistingSuiteDialog& ask) { ask.cancel(); }, failure);
        QTest::mouseClick(dialog->download_button(), Qt::LeftButton);
        QCOMPARE(failure, QString());
        QVERIFY(!dialog->is_busy());
        QVERIFY(dialog->download_button()->isEnabled());

        answer_next<ExistingSuiteDialog>(
            [](ExistingSuiteDialog& ask) {
                // The box is ticked before Download is pressed, because pressing it closes the
                // dialog and fixes both answers.
                QTest::mouseClick(ask.overwrite_check(), Qt::LeftButton);
                QTest::mouseClick(ask.download_button(), Qt::LeftButton);
            },
            failure);
        QTest::mouseClick(dialog->download_button(), Qt::LeftButton);
        QCOMPARE(failure, QString());
        QVERIFY(wait_until(
            [&] { return !dialog->is_busy() && state_of(*dialog, "alpha") == "Up to date"; },
            60000));
        QCOMPARE(dialog->information_line()->text(),
                 QString("Downloaded version version-3 of suite alpha"));
        // The local file held "changed" before, so "three" proves that the content was replaced
        // and not just the state shown in the table.
        QFile script(root_.filePath("alpha/a.script"));
        QVERIFY(script.open(QIODevice::ReadOnly));
        QCOMPARE(script.readAll(), QByteArray("three"));
    }

    void closing_while_a_job_runs_drops_its_outcome() {
        // Holds back the suite list, so that the load is still running when the dialog is closed
        // and destroyed.
        QCOMPARE(server_->command("delay list_assets 1"), QString("delayed"));
        {
            ManageSuitesDialog dialog(nullptr, asset_manager(), root_.path());
            dialog.show();
            QVERIFY(dialog.is_busy());
            // The Close button is disabled while the dialog is busy, but Escape still closes it.
            QTest::keyClick(&dialog, Qt::Key_Escape);
            QVERIFY(!dialog.isVisible());
        }
        // The load ends after the dialog is gone; nothing is delivered to it.
        QTest::qWait(1500);
        // The delay applies to the whole server, and the next slot loads the suite list again.
        QCOMPARE(server_->command("delay list_assets 0"), QString("delayed"));
    }

    // ------------------------------------------------------------------ end to end

    void login_start_and_download_from_the_window() {
        seed(
            R"({"asset_name": "Demo Suite", "files": {"SuiteInfo": "\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); }", "Tests.suite/hello.script": "Log 1",
                 "data.csv": "name,value"}})");
        // The window gets its own settings file and suites folder, so this slot does not depend on
        // what the earlier ones left under the shared root.
        QTemporaryDir home;
        QTemporaryDir suites_root;
        QVERIFY(write_file(home.filePath("settings.ini"),
                           QString("serverName=%1\nssl=0\nsuiteRootFolder=%2\n")
                               .arg(server_->address(), suites_root.path())
                               .toUtf8()));
        AgentGui::Parts parts;
        // The window's services are bound to the suites functions, so the login below checks the
        // typed token for real, with the server named in the settings file.
        parts.services.verify_token = [](const std::string& server, bool ssl,
                                         const std::string& token) {
            suites::verify_token(server, ssl, token);
        };
        parts.services.is_user_an_admin = suites::is_user_an_admin;
        parts.settings_path = home.filePath("settings.ini").toStdString();
        parts.main_frame_options.program_args = {"--no-start-xqt"};
        auto log_queue = std::make_shared<agent::LogQueue>();
        // The parts are moved into the window, so they must be complete before this line and must
        // not be used after it.
        AgentGui window(log_queue, std::move(parts));
        window.show();

        // Log in with the token typed in.
        LoginFrame* login = window.login_frame();
        QVERIFY(login->isVisible());
        QTest::keyClicks(login->token_entry(), token_);
        QTest::mouseClick(login->login_button(), Qt::LeftButton);
        // The main frame exists before the login, hidden; a successful login is seen by its
        // becoming visible.
        MainFrame* main = window.main_frame();
        QVERIFY(wait_until([&] { return main->isVisible(); }, 30000));
        QCOMPARE(login->message_label()->text(), QString());

        // Start: the agent registers with the server.
        QVERIFY(main->start_button()->isEnabled());
        QTest::mouseClick(main->start_button(), Qt::LeftButton);
        // The answer comes from the server process, so it confirms the registration from the other
        // side and not just the state of a button.
        QCOMPARE(server_->command("wait-register"), QString("registered"));

        // Manage Suites stays usable while the agent runs; download the demo suite.
        QVERIFY(main->manage_suites_button()->isEnabled());
        QString failure;
        QString title;
        QString message;
        // The whole download takes place inside this answer, because the click on Manage Suites
        // does not return until the dialog is closed. The title and message are copied out so that
        // they can be compared afterwards.
        answer_next<ManageSuitesDialog>(
            [&](ManageSuitesDialog& dialog) {
                title = dialog.windowTitle();
                if (dialog.parentWidget() != main) failure = "parent";
                // The rows exist only after the first load, so the search for the suite has to
                // wait for it.
                if (!wait_until([&] { return !dialog.is_busy(); }, 30000)) failure = "load";
                if (QTreeWidgetItem* row = dialog.suite_list()->row_of("Demo Suite")) {
                    dialog.suite_list()->setCurrentItem(row);
                } else {
                    failure = "no demo suite row";
                }
                if (!wait_until([&] { return dialog.download_button()->isEnabled(); }, 30000)) {
                    failure = "download not offered";
                }
                QTest::mouseClick(dialog.download_button(), Qt::LeftButton);
                // Waits for the message as well as for the end of the busy state, and so also
                // covers the list load that follows the download.
                wait_until(
                    [&] {
                        return !dialog.is_busy() &&
                               dialog.information_line()->text().startsWith("Downloaded");
                    },
                    60000);
                message = dialog.information_line()->text();
                // Closing the dialog lets the blocked click on Manage Suites return. Close is
                // enabled only when no job runs, which is why the wait comes first.
                QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
            },
            failure);
        QTest::mouseClick(main->manage_suites_button(), Qt::LeftButton);
        QCOMPARE(failure, QString());
        QCOMPARE(title, QString("Suite Upload"));
        QCOMPARE(message, QString("Downloaded version version-1 of suite Demo Suite"));
        // The path lies under the folder written to settings.ini, so this also shows that the
        // window passed that setting on to the dialog.
        QVERIFY(QFile::exists(suites_root.filePath("Demo Suite/Tests.suite/hello.script")));

        // The agent is stopped and Start must come back before the slot ends, so that the window
        // is not destroyed with the agent still running.
        QTest::mouseClick(main->stop_button(), Qt::LeftButton);
        QVERIFY(wait_until([&] { return main->start_button()->isEnabled(); }, 30000));
    }
};

// Creates the QApplication that the widgets need and runs the slots. The class with Q_OBJECT is
// defined in a source file, not a header, so the generated moc code has to be included below it.
QTEST_MAIN(SuiteDialogsTest)
#include "suite_dialogs_test.moc"
