#pragma once

#include "gui/observable.h"
#include "gui/widgets.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

class QLabel;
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

}  // namespace velmora::gui
