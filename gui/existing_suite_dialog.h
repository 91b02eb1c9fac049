/*
 * Declares a dialog that keeps two separate answers for its caller: whether to download, recorded
 * by apply(), and whether to overwrite, held in an observable string.
 */
#pragma once

#include "gui/observable.h"
#include "gui/widgets.h"

#include <QPixmap>
#include <QString>

class QCheckBox;
class QPushButton;

namespace velmora::gui {

// Asks before a download into a suite folder that already exists, and whether local changes
// are overwritten.
class ExistingSuiteDialog : public BaseDialog {
    Q_OBJECT
public:
    explicit ExistingSuiteDialog(QWidget* parent, const QString& title = {},
                                 bool overwrite = false);

    bool should_download() const { return download_; }
    // Independent of should_download(): a dialog constructed with overwrite = true holds "1" and
    // returns true here even if apply() never ran, so callers need to test should_download()
    // first.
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
    // Starts false and is set only in apply(), so without that call the answer stays no.
    bool download_ = false;
    QPixmap warning_image_;
    QCheckBox* overwrite_check_ = nullptr;
    QPushButton* download_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

}  // namespace velmora::gui
