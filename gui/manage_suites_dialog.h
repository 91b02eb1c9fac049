#pragma once

#include "gui/changed_files_frame.h"
#include "gui/observable.h"
#include "gui/suite_list_frame.h"
#include "gui/widgets.h"
#include "suites/download_progress.h"
#include "suites/suite_dialog.h"
#include "suites/suite_manager.h"

#include <QPixmap>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::gui {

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
    // Scan outcomes dropped because their suite was no longer the selected one.
    int dropped_scans() const { return dropped_scans_; }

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
    // Jobs started and not yet ended: the dialog is busy until the last one ends.
    int running_jobs_ = 0;
    // The suite that the next job started scans, while on_suite_selected starts it.
    std::optional<std::string> next_job_scan_;
    int dropped_scans_ = 0;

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
