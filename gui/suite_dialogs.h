#pragma once

// The suite dialogs: the version-name question before an upload, the overwrite question before
// a download into an existing suite folder, and the suite management dialog over the suite
// catalogue.

#include "gui/observable.h"
#include "gui/widgets.h"
#include "suites/download_progress.h"
#include "suites/suite_dialog.h"
#include "suites/suite_manager.h"

#include <QPixmap>
#include <QString>
#include <QTimer>
#include <QTreeWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::gui {

// Asks for the name of the new version before a suite is uploaded. Refuses an empty name and
// the names the server already has for the suite (compared exactly).
class UploadDialog : public BaseDialog {
    Q_OBJECT
public:
    static constexpr int MAX_VERSION_LENGTH = 50;

    UploadDialog(QWidget* parent, std::vector<std::string> existing_version_names,
                 const QString& proposed_name, const QString& title = {});

    // The accepted name; absent until Upload closed the dialog.
    const std::optional<QString>& version_name() const { return version_name_; }

    ObservableString& version_text() { return version_text_; }
    ConstrainedEntry* version_entry() const { return version_entry_; }
    QLabel* message_line() const { return message_line_; }
    QPushButton* upload_button() const { return upload_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

protected:
    QWidget* body(QFrame* frame) override;
    void buttonbox() override;
    bool validate() override;
    void apply() override;

private:
    void on_version_changed();

    std::vector<std::string> existing_;
    ObservableString version_text_;
    std::optional<QString> version_name_;
    ConstrainedEntry* version_entry_ = nullptr;
    QLabel* message_line_ = nullptr;
    QPushButton* upload_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// Asks before a download into a suite folder that already exists, and whether local changes
// are overwritten.
class ExistingSuiteDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit ExistingSuiteDialog(QWidget* parent, const QString& title = {},
                                 bool overwrite = false);

    bool should_download() const { return download_; }
    bool should_overwrite_local_changes() const { return overwrite_choice_.get() == "1"; }

    ObservableString& overwrite_choice() { return overwrite_choice_; }
    QCheckBox* overwrite_check() const { return overwrite_check_; }
    QPushButton* download_button() const { return download_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

protected:
    QWidget* body(QFrame* frame) override;
    void buttonbox() override;
    void apply() override { download_ = true; }

private:
    ObservableString overwrite_choice_;
    bool download_ = false;
    QPixmap warning_image_;
    QCheckBox* overwrite_check_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// The suite table: one row per suite with its state image, state and versions.
class SuiteListFrame : public QTreeWidget {
    Q_OBJECT
public:
    SuiteListFrame(QWidget* parent, std::function<void(const std::string&)> on_selected);

    void populate(const std::vector<suites::Suite>& suites);
    std::optional<std::string> get_current_suite() const;
    // The row of a suite, or nullptr.
    QTreeWidgetItem* row_of(const std::string& name) const;

private:
    std::function<void(const std::string&)> on_selected_;
    std::map<suites::Suite::State, QPixmap> images_;
};

// The tree of one suite's changed files: at each level the files, then the sub-folders.
class ChangedFilesFrame : public QTreeWidget {
    Q_OBJECT
public:
    explicit ChangedFilesFrame(QWidget* parent);

    void populate(const suites::Folder& tree);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fit_column();
    void fill(QTreeWidgetItem* parent, const suites::Folder& folder);

    std::map<std::string, QPixmap> images_;
};

// Compares the suites under the root folder with the server's, shows one suite's changed files,
// and uploads or downloads a suite. The suite catalogue does the work and calls back here.
class ManageSuitesDialog : public BaseDialog, public suites::SuiteDialog {
    Q_OBJECT
public:
    static constexpr int MIN_WIDTH = 700;
    static constexpr int MIN_HEIGHT = 750;
    // How often a running download's counts are shown.
    static constexpr int PROGRESS_PERIOD_MS = 200;

    ManageSuitesDialog(QWidget* parent, std::shared_ptr<suites::AssetManager> asset_manager,
                       const QString& root_folder, const QString& title = {});
    ~ManageSuitesDialog() override;

    // The catalogue's view.
    void busy(bool keep_information) override;
    void not_busy() override;
    void set_suite_information(const std::string& message, suites::Severity severity) override;
    void populate_suites(const std::vector<suites::Suite>& suites) override;
    void populate_deltas(const std::string& suite_name, suites::SuiteState state,
                         const suites::Folder& tree) override;
    void run_job(std::function<void()> work, std::function<void()> deliver) override;

    void on_suite_selected(const std::string& suite_name);
    void upload();
    void download();

    suites::SuiteManager& manager() { return *manager_; }
    SuiteListFrame* suite_list() const { return suite_list_; }
    ChangedFilesFrame* changed_files() const { return changed_files_; }
    QPushButton* upload_button() const { return upload_button_; }
    QPushButton* download_button() const { return download_button_; }
    QPushButton* close_button() const { return close_button_; }
    CreateToolTip* upload_tooltip() const { return upload_tip_; }
    CreateToolTip* download_tooltip() const { return download_tip_; }
    QLabel* information_line() const { return information_line_; }
    QLabel* severity_icon() const { return severity_icon_; }
    // The severity whose icon is shown, or none.
    std::optional<suites::Severity> shown_severity() const { return shown_severity_; }
    QProgressBar* progress_bar() const { return progress_bar_; }
    QLabel* progress_line() const { return progress_line_; }
    bool is_busy() const { return busy_; }

protected:
    QWidget* body(QFrame* frame) override;
    void buttonbox() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    enum class Transfer { NONE, UPLOAD, DOWNLOAD };

    void start_transfer_display(Transfer kind, const QString& text);
    void stop_transfer_display();
    void show_progress();

    ObservableString information_text_;
    std::map<suites::Severity, QPixmap> severity_icons_;
    std::optional<suites::Severity> shown_severity_;
    std::unique_ptr<suites::SuiteManager> manager_;
    bool busy_ = false;

    // The transfer that the next job started belongs to, and the one running.
    Transfer next_job_transfer_ = Transfer::NONE;
    std::shared_ptr<suites::DownloadProgressCounter> progress_;
    QTimer progress_timer_;

    SuiteListFrame* suite_list_ = nullptr;
    ChangedFilesFrame* changed_files_ = nullptr;
    QLabel* severity_icon_ = nullptr;
    QLabel* information_line_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QPushButton* upload_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
    CreateToolTip* download_tip_ = nullptr;
    CreateToolTip* upload_tip_ = nullptr;
    QProgressBar* progress_bar_ = nullptr;
    QLabel* progress_line_ = nullptr;
};

// The "Manage Suites..." action: opens the suite management dialog over `parent` and returns
// once it is closed.
void manage_suites(QWidget* parent, std::shared_ptr<suites::AssetManager> asset_manager,
                   const QString& root_folder);

}  // namespace velmora::gui
