#pragma once

#include <QAbstractSpinBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMargins>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

class QDialogButtonBox;
class QFrame;
class QLabel;
class QVBoxLayout;

namespace velmora::gui {

class ObservableString;

// Layout spacing, in pixels.
inline constexpr int FRAME_PADDING = 9;
inline constexpr int WIDGET_PADDING = 3;
inline constexpr int PADDING = 6;

enum class Side { Left, Right, Top, Bottom };

// The inset of a framed region: FRAME_PADDING on all four sides.
QMargins padding_frame();
// WIDGET_PADDING on each named side, 0 on the others.
QMargins padding(std::initializer_list<Side> sides);

// A resource image that cannot be found or decoded.
class ImageLoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder that holds "resources/": the bundle's Resources folder on macOS or the program's
// own folder when the program was installed with its resources; otherwise the source tree the
// program was built from.
std::filesystem::path resource_root();
// The full path of a resource such as "resources/ERROR.png".
std::filesystem::path find_data_file(std::string_view name);
// The decoded image of a resource; throws ImageLoadError.
QPixmap load_image(std::string_view name);

// A modal dialog with a body, an OK/Cancel row, Return for OK and Escape for Cancel, placed
// 50 pixels right of and below its parent's top-left corner. Subclasses fill the body and call
// build() at the end of their constructor; the opener then calls exec() and reads the
// subclass's result fields.
class BaseDialog : public QDialog {
    Q_OBJECT
public:
    explicit BaseDialog(QWidget* parent, const QString& title = {});

    // Validates, then hides, applies and closes; stays open when validate() refuses.
    void ok();
    // Closes the dialog and gives the focus back to the parent.
    void cancel();

protected:
    void build();

    // Fills the body; returns the widget that gets the first keyboard focus, or nullptr.
    virtual QWidget* body(QFrame* frame);
    // Builds the button row below the body.
    virtual void buttonbox();
    virtual bool validate() { return true; }
    virtual void apply() {}

    QVBoxLayout* outer_layout() const { return outer_; }

    void keyPressEvent(QKeyEvent* event) override;
    void reject() override;

private:
    QPointer<QWidget> parent_;
    QVBoxLayout* outer_ = nullptr;
    QWidget* initial_focus_ = nullptr;
};

// A single-line entry that refuses any keyboard edit (typing, deleting, pasting) that would
// make its text longer than `max_length` characters. Text set by the program is not checked.
class ConstrainedEntry : public QLineEdit {
    Q_OBJECT
public:
    ConstrainedEntry(int max_length, QWidget* parent = nullptr);
    int max_length() const { return max_length_; }

private:
    int max_length_;
};

// A spin box whose text is free: the arrows step a whole number between `from` and `to`, but
// whatever the user types is kept (and checked by the owner). Bound two-way to a string value.
class Spinbox : public QAbstractSpinBox {
    Q_OBJECT
public:
    Spinbox(QWidget* parent, ObservableString* value, int from, int to);

    void set(const QString& text);
    void stepBy(int steps) override;

protected:
    StepEnabled stepEnabled() const override;
    QValidator::State validate(QString& input, int& pos) const override;

private:
    ObservableString* value_;
    int from_;
    int to_;
};

// A tooltip shown 500 ms after the pointer enters the widget, as a borderless pale-yellow
// pop-up 25 pixels right of and 20 pixels below the widget's corner (for an entry, offset by its
// insertion cursor). Leaving or clicking the widget closes it.
class CreateToolTip : public QObject {
    Q_OBJECT
public:
    static constexpr int WAIT_TIME_MS = 500;
    static constexpr int WRAP_LENGTH = 180;

    CreateToolTip(QWidget* widget, const QString& text = "widget info");
    ~CreateToolTip() override;

    void set_text(const QString& text) { text_ = text; }
    const QString& text() const { return text_; }
    bool is_pending() const { return timer_.isActive(); }
    // The pop-up while shown, else nullptr.
    QLabel* tip_window() const { return tip_; }

    void showtip();
    void hidetip();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> widget_;
    QString text_;
    QTimer timer_;
    QPointer<QLabel> tip_;
};

}  // namespace velmora::gui
