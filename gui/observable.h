#pragma once

#include <QObject>
#include <QString>

class QAbstractButton;
class QAbstractSpinBox;
class QLineEdit;
class QRadioButton;

namespace velmora::gui {

// A string value that widgets bind to two-way; `changed` follows every write, also one that
// keeps the value.
class ObservableString : public QObject {
    Q_OBJECT
public:
    explicit ObservableString(QString value = {}, QObject* parent = nullptr)
        : QObject(parent), value_(std::move(value)) {}

    const QString& get() const { return value_; }
    void set(const QString& value) {
        value_ = value;
        emit changed(value_);
    }

signals:
    void changed(const QString& value);

private:
    QString value_;
};

// Two-way bindings. The widget shows the value at once and follows every later write; user
// edits write the value.
void bind_line_edit(QLineEdit* edit, ObservableString* value);
// Checked exactly when the value is "1"; the user's clicks write "1" or "0".
void bind_check_box(QAbstractButton* box, ObservableString* value);
// Selected exactly when the value equals `on_value`; selecting it writes `on_value`.
void bind_radio_button(QRadioButton* button, ObservableString* value, const QString& on_value);

}  // namespace velmora::gui
