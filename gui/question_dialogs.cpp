/*
 * Small helpers for dialogs: text conversion, font-based button widths, headings and a closing row
 * of two buttons.
 */
#include "gui/question_dialogs.h"

#include "gui/widgets.h"

#include <QDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmora::gui {

QString text_of(const std::string& text) {
    return QString::fromStdString(text);
}

// Scales with the widget's font: if a "0" is 8 pixels wide, 10 characters give 8 * 10 + 12 = 92
// pixels.
int button_width(const QWidget* widget, int characters) {
    return widget->fontMetrics().horizontalAdvance(QLatin1Char('0')) * characters + 12;
}

QLabel* heading(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.2);
    label->setFont(font);
    label->setContentsMargins(padding({Side::Top, Side::Bottom}));
    return label;
}

// Returns the buttons unconnected, Cancel first, so the caller has to wire up both. The action is
// the dialog's default button, and Cancel has autoDefault off so that it does not take over that
// role when focused.
std::pair<QPushButton*, QPushButton*> cancel_and_action_row(QDialog* dialog, QVBoxLayout* outer,
                                                            const QString& action) {
    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, WIDGET_PADDING, WIDGET_PADDING);
    row->addStretch(1);
    auto* cancel = new QPushButton("Cancel", dialog);
    auto* act = new QPushButton(action, dialog);
    cancel->setAutoDefault(false);
    act->setDefault(true);
    row->addWidget(cancel);
    row->addWidget(act);
    outer->addLayout(row);
    return {cancel, act};
}

}  // namespace velmora::gui
