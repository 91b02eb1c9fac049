/*
 * Asks for a version name and lets the upload go ahead only while that name passes the check. Each
 * change of the bound text runs the check, which sets the message and switches the Upload button.
 * The button's state then decides in validate(), and apply() stores the name.
 */
#include "gui/upload_dialog.h"

#include "gui/question_dialogs.h"
#include "suites/suite_manager.h"

#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <tuple>

namespace velmora::gui {

UploadDialog::UploadDialog(QWidget* parent, std::vector<std::string> existing_version_names,
                           const QString& proposed_name, const QString& title)
    : BaseDialog(parent, title), existing_(std::move(existing_version_names)) {
    // Creates the label and button that on_version_changed() uses, so it must precede the
    // connection.
    build();
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    connect(&version_text_, &ObservableString::changed, this, &UploadDialog::on_version_changed);
    // Set after connecting, so that the proposed name is checked like typed text.
    version_text_.set(proposed_name);
}

QWidget* UploadDialog::body(QFrame* frame) {
    auto* grid = new QGridLayout(frame);
    grid->addWidget(heading("Upload Local Suite", frame), 0, 0, 1, 2, Qt::AlignLeft);
    grid->addWidget(new QLabel("Version:", frame), 1, 0);
    version_entry_ = new ConstrainedEntry(MAX_VERSION_LENGTH, frame);
    version_entry_->setMinimumWidth(button_width(version_entry_, 30));
    bind_line_edit(version_entry_, &version_text_);
    grid->addWidget(version_entry_, 1, 1);
    message_line_ = new QLabel(frame);
    grid->addWidget(message_line_, 2, 0, 1, 2);
    return version_entry_;
}

void UploadDialog::buttonbox() {
    std::tie(cancel_button_, upload_button_) =
        cancel_and_action_row(this, outer_layout(), "Upload");
    // Off until a check has passed.
    upload_button_->setEnabled(false);
    connect(upload_button_, &QPushButton::clicked, this, &UploadDialog::ok);
    connect(cancel_button_, &QPushButton::clicked, this, &UploadDialog::cancel);
}

void UploadDialog::on_version_changed() {
    const auto problem = suites::version_name_problem(version_text_.get().toStdString(), existing_);
    message_line_->setText(problem ? text_of(*problem) : QString());
    upload_button_->setEnabled(!problem);
}

bool UploadDialog::validate() {
    // Return reaches ok() without the button, so its state must be tested here too.
    return upload_button_->isEnabled();
}

void UploadDialog::apply() {
    version_name_ = version_text_.get();
}

}  // namespace velmora::gui
