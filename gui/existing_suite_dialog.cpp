/*
 * Builds the question shown when a suite is already on disk. The overwrite answer lives in a
 * string of "1" or "0" bound to the check box, while the two buttons lead to ok() and cancel().
 */
#include "gui/existing_suite_dialog.h"

#include "gui/question_dialogs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include <tuple>

namespace velmora::gui {

ExistingSuiteDialog::ExistingSuiteDialog(QWidget* parent, const QString& title, bool overwrite)
    : BaseDialog(parent, title), overwrite_choice_(overwrite ? "1" : "0") {
    // Called here because virtual calls made in the base constructor would not yet reach this
    // class's overrides.
    build();
    // Ties the dialog to its size hint, so the user cannot resize it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
}

QWidget* ExistingSuiteDialog::body(QFrame* frame) {
    auto* grid = new QGridLayout(frame);
    grid->addWidget(heading("Existing Suite", frame), 0, 0, 1, 2, Qt::AlignLeft);
    warning_image_ = load_image("resources/exclamation-triangle-solid.png");
    auto* image = new QLabel(frame);
    image->setPixmap(warning_image_);
    image->setContentsMargins(padding({Side::Left, Side::Right, Side::Top, Side::Bottom}));
    grid->addWidget(image, 1, 0);
    grid->addWidget(new QLabel("The Suite already exists on your local disk.\n"
                               "Choose to keep or replace local changes.",
                               frame),
                    1, 1);
    overwrite_check_ = new QCheckBox("Overwrite local changes", frame);
    bind_check_box(overwrite_check_, &overwrite_choice_);
    grid->addWidget(overwrite_check_, 2, 1, Qt::AlignLeft);
    return nullptr;
}

void ExistingSuiteDialog::buttonbox() {
    // The cancel button comes first in the returned pair; swapping the two names would make
    // Download cancel the dialog.
    std::tie(cancel_button_, download_button_) =
        cancel_and_action_row(this, outer_layout(), "Download");
    connect(download_button_, &QPushButton::clicked, this, &ExistingSuiteDialog::ok);
    connect(cancel_button_, &QPushButton::clicked, this, &ExistingSuiteDialog::cancel);
}

}  // namespace velmora::gui
