/*
 * Keeps widgets and an ObservableString in step, in both directions. Writes to the widget answer
 * `changed`, while writes to the value answer signals that Qt sends for user input and not for
 * setText() or setChecked(), so the two directions do not feed each other endlessly. The receiver
 * is the context of each connection, so destroying either object ends the binding.
 */
#include "gui/observable.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QRadioButton>

namespace velmora::gui {

void bind_line_edit(QLineEdit* edit, ObservableString* value) {
    edit->setText(value->get());
    QObject::connect(value, &ObservableString::changed, edit, [edit](const QString& text) {
        // A typed character comes back here through `changed`. Setting the same text again would
        // move the cursor to the end, so equal text is skipped.
        if (edit->text() != text) edit->setText(text);
    });
    QObject::connect(edit, &QLineEdit::textEdited, value, [value](const QString& text) {
        if (value->get() != text) value->set(text);
    });
}

void bind_check_box(QAbstractButton* box, ObservableString* value) {
    box->setChecked(value->get() == "1");
    QObject::connect(value, &ObservableString::changed, box,
                     [box](const QString& text) { box->setChecked(text == "1"); });
    QObject::connect(box, &QAbstractButton::clicked, value,
                     [box, value](bool) { value->set(box->isChecked() ? "1" : "0"); });
}

void bind_radio_button(QRadioButton* button, ObservableString* value, const QString& on_value) {
    // Radio buttons of one value are grouped by the value, not by their parent widget.
    button->setAutoExclusive(false);
    button->setChecked(value->get() == on_value);
    QObject::connect(
        value, &ObservableString::changed, button,
        [button, on_value](const QString& text) { button->setChecked(text == on_value); });
    QObject::connect(button, &QAbstractButton::clicked, value, [button, value, on_value](bool) {
        // A click on the selected button keeps it selected.
        if (value->get() != on_value) value->set(on_value);
        // With autoExclusive off, clicking a selected button unchecks it. The value already equals
        // `on_value`, so no `changed` follows to check it again.
        button->setChecked(true);
    });
}

}  // namespace velmora::gui
