#pragma once

// Pieces that the small question dialogs share: a heading line and the bottom-right row of
// "Cancel" and the dialog's own action button.

#include <QString>

#include <string>
#include <utility>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace velmora::gui {

QString text_of(const std::string& text);

// The width of a button or entry that holds `characters` digits.
int button_width(const QWidget* widget, int characters);

// A heading line at the top of a small dialog's body.
QLabel* heading(const QString& text, QWidget* parent);

// The bottom-right row of "Cancel" and the dialog's own action button, added to `outer`.
std::pair<QPushButton*, QPushButton*> cancel_and_action_row(QDialog* dialog, QVBoxLayout* outer,
                                                            const QString& action);

}  // namespace velmora::gui
