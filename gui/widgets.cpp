/*
 * Supplies the padding, image loading, modal dialog base, text inputs and tooltip that the screens
 * are built from. Images are looked up under one root chosen from where the program runs. A dialog
 * is assembled by build(), which calls the overridable body() and buttonbox(); afterwards ok()
 * runs validate() and apply(), and both it and cancel() end in done(). The spin box shares its
 * text with an ObservableString in both directions. The tooltip follows its widget through an
 * event filter and a single-shot timer.
 */
#include "gui/widgets.h"

#include "gui/observable.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValidator>

namespace velmora::gui {

namespace fs = std::filesystem;

QMargins padding_frame() {
    return {FRAME_PADDING, FRAME_PADDING, FRAME_PADDING, FRAME_PADDING};
}

// Sides that are not listed stay 0, and naming one twice changes nothing.
QMargins padding(std::initializer_list<Side> sides) {
    QMargins margins;
    for (Side side : sides) {
        switch (side) {
            case Side::Left:
                margins.setLeft(WIDGET_PADDING);
                break;
            case Side::Right:
                margins.setRight(WIDGET_PADDING);
                break;
            case Side::Top:
                margins.setTop(WIDGET_PADDING);
                break;
            case Side::Bottom:
                margins.setBottom(WIDGET_PADDING);
                break;
        }
    }
    return margins;
}

// Returns the folder that contains "resources", not that folder itself. The first match wins, so
// images beside the program take precedence over installed ones.
fs::path resource_root() {
    const fs::path program_dir = QCoreApplication::applicationDirPath().toStdString();
#if defined(__APPLE__)
    const fs::path bundle = program_dir.parent_path() / "Resources";
    if (fs::is_directory(bundle / "resources")) return bundle;
#endif
    if (fs::is_directory(program_dir / "resources")) return program_dir;
    // An installed program: <prefix>/bin beside <prefix>/share/velmoraAIagent.
    const fs::path installed = program_dir.parent_path() / "share" / "velmoraAIagent";
    if (fs::is_directory(installed / "resources")) return installed;
    // A program in its build tree reads the images from its source tree; one elsewhere never
    // does, so that a package missing its images says so.
    std::error_code ec;
    // A program inside the build tree gives a path such as "gui", one elsewhere a path that starts
    // with "..", and an empty path means that none could be formed. The error code keeps a failed
    // lookup from throwing.
    const fs::path inside = fs::weakly_canonical(program_dir, ec)
                                .lexically_relative(fs::weakly_canonical(VELMORA_BINARY_DIR, ec));
    if (!inside.empty() && *inside.begin() != "..") return fs::path(VELMORA_SOURCE_DIR);
    // Returned although the folder was not found, so that the error from load_image() names the
    // installed place.
    return installed;
}

fs::path find_data_file(std::string_view name) {
    return resource_root() / fs::path(name);
}

// Throws ImageLoadError instead of returning a null pixmap. The name needs an extension, because
// substr(1) drops its dot and throws std::out_of_range when there is none.
QPixmap load_image(std::string_view name) {
    const fs::path path = find_data_file(name);
    // The format named by the file's extension: a reader left to guess loads every image
    // plugin to ask it, which costs the start-up several milliseconds.
    QImageReader reader(QString::fromStdString(path.string()),
                        QByteArray::fromStdString(path.extension().string().substr(1)));
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    if (image.isNull()) {
        throw ImageLoadError("cannot load image " + path.string() + ": " +
                             reader.errorString().toStdString());
    }
    return QPixmap::fromImage(image);
}

// ---------------------------------------------------------------------------------------------

BaseDialog::BaseDialog(QWidget* parent, const QString& title) : QDialog(parent), parent_(parent) {
    if (!title.isEmpty()) setWindowTitle(title);
    setWindowModality(Qt::ApplicationModal);
    // The object outlives its closing, so the caller can still read the result and the entered
    // values.
    setAttribute(Qt::WA_DeleteOnClose, false);
}

// To be called from the constructor of the derived class, where its body() and buttonbox() can be
// reached.
void BaseDialog::build() {
    outer_ = new QVBoxLayout(this);
    outer_->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(this);
    outer_->addWidget(frame, 1);
    initial_focus_ = body(frame);
    // Replaces margins that body() may have set; a body without a layout is left alone.
    if (frame->layout()) frame->layout()->setContentsMargins(padding_frame());
    // Comes after body(), so the buttons land below the frame and an override can use the widgets
    // made there.
    buttonbox();
    if (parent_) {
        // The parent may be a widget deep inside a window, so the position is taken from its
        // top-level window.
        const QWidget* top = parent_->window();
        move(top->frameGeometry().topLeft() + QPoint(50, 50));
    }
    // The dialog is not visible yet; Qt remembers the choice and gives the focus once the window
    // is active.
    if (initial_focus_) {
        initial_focus_->setFocus(Qt::OtherFocusReason);
    } else {
        setFocus(Qt::OtherFocusReason);
    }
}

QWidget* BaseDialog::body(QFrame*) {
    return nullptr;
}

void BaseDialog::buttonbox() {
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    // Room for ten digits plus 12 pixels: with a "0" 7 pixels wide, 82.
    const int width = fontMetrics().horizontalAdvance(QLatin1Char('0')) * 10 + 12;
    auto* ok_button = new QPushButton("OK", this);
    ok_button->setMinimumWidth(width);
    ok_button->setDefault(true);
    auto* cancel_button = new QPushButton("Cancel", this);
    cancel_button->setMinimumWidth(width);
    row->addWidget(ok_button);
    row->addSpacing(10);
    row->addWidget(cancel_button);
    row->addStretch(1);
    row->setContentsMargins(5, 5, 5, 5);
    outer_->addLayout(row);
    connect(ok_button, &QPushButton::clicked, this, &BaseDialog::ok);
    connect(cancel_button, &QPushButton::clicked, this, &BaseDialog::cancel);
}

void BaseDialog::ok() {
    if (!validate()) {
        // A refusal keeps the dialog open and puts the user back in the main field.
        if (initial_focus_) initial_focus_->setFocus(Qt::OtherFocusReason);
        return;
    }
    hide();
    // Lets the hidden window vanish from the screen before apply() runs. User input is held back,
    // so a further key or click cannot act in between.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    apply();
    // Must precede cancel(), which hands the current result to done().
    setResult(QDialog::Accepted);
    cancel();
}

// The shared way out: after ok() the result is Accepted, and on a new dialog that was not accepted
// it is still Rejected.
void BaseDialog::cancel() {
    if (parent_) parent_->setFocus(Qt::OtherFocusReason);
    done(result());
}

// The window's close box arrives here through QDialog, so it acts like the Cancel button.
void BaseDialog::reject() {
    cancel();
}

// Return and Enter call ok() directly instead of looking for a default button as QDialog does, so
// subclasses with their own button row get the same keys.
void BaseDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            ok();
            return;
        case Qt::Key_Escape:
            cancel();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Counts characters (code points), not UTF-16 units.
class MaxLengthValidator : public QValidator {
public:
    MaxLengthValidator(int max_length, QObject* parent)
        : QValidator(parent), max_length_(max_length) {}
    State validate(QString& input, int&) const override {
        // Invalid, unlike Intermediate, makes the line edit undo the whole edit.
        return input.toUcs4().size() <= max_length_ ? Acceptable : Invalid;
    }

private:
    int max_length_;
};

}  // namespace

ConstrainedEntry::ConstrainedEntry(int max_length, QWidget* parent)
    : QLineEdit(parent), max_length_(max_length) {
    // A validator is used because QLineEdit's own maximum length counts UTF-16 units and cuts a
    // long paste short. The entry owns it as its parent.
    setValidator(new MaxLengthValidator(max_length, this));
}

// ---------------------------------------------------------------------------------------------

Spinbox::Spinbox(QWidget* parent, ObservableString* value, int from, int to)
    : QAbstractSpinBox(parent), value_(value), from_(from), to_(to) {
    setKeyboardTracking(true);
    lineEdit()->setText(value->get());
    connect(value, &ObservableString::changed, this, [this](const QString& text) {
        // Skips equal text, since setText() would move the cursor to the end while the user types
        // in the middle.
        if (lineEdit()->text() != text) lineEdit()->setText(text);
    });
    // textEdited is sent for the user's edits but not for setText(), so the two connections do not
    // feed each other.
    connect(lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        if (value_->get() != text) value_->set(text);
    });
}

void Spinbox::set(const QString& text) {
    value_->set(text);
}

void Spinbox::stepBy(int steps) {
    bool ok = false;
    const long long current = value_->get().trimmed().toLongLong(&ok);
    // Text that is not a number goes to the lower bound whatever the step. With a range of 1 to
    // 65535, "80a" becomes 1, and 99999 stepped down by one is 99998, then clamped to 65535.
    long long next = ok ? current + steps : from_;
    if (next < from_) next = from_;
    if (next > to_) next = to_;
    set(QString::number(next));
}

// Both arrows stay on even at a bound, because the typed text may lie outside the range and a step
// brings it back.
QAbstractSpinBox::StepEnabled Spinbox::stepEnabled() const {
    if (!isEnabled()) return StepNone;
    return StepUpEnabled | StepDownEnabled;
}

// Accepts everything, so half-typed or wrong text stays in the field; only stepBy() applies the
// range.
QValidator::State Spinbox::validate(QString&, int&) const {
    return QValidator::Acceptable;
}

// ---------------------------------------------------------------------------------------------

CreateToolTip::CreateToolTip(QWidget* widget, const QString& text)
    : QObject(widget), widget_(widget), text_(text) {
    timer_.setSingleShot(true);
    timer_.setInterval(WAIT_TIME_MS);
    connect(&timer_, &QTimer::timeout, this, &CreateToolTip::showtip);
    widget->installEventFilter(this);
    // An entry's own child receives the clicks.
    for (QWidget* child : widget->findChildren<QWidget*>()) child->installEventFilter(this);
}

CreateToolTip::~CreateToolTip() {
    // The label has no parent widget, so it would not disappear along with this object.
    hidetip();
}

bool CreateToolTip::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::Enter:
            // Enter events of filtered children are ignored. A repeated start() begins the wait
            // anew.
            if (watched == widget_) timer_.start();
            break;
        case QEvent::Leave:
            if (watched == widget_) {
                timer_.stop();
                hidetip();
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            // Cancels a waiting tip as well as a visible one; only the next Enter starts the timer
            // again.
            timer_.stop();
            hidetip();
            break;
        default:
            break;
    }
    // The events are only observed, so the widget still receives them.
    return false;
}

void CreateToolTip::showtip() {
    if (!widget_) return;
    // Closes a tip that is still open, so there is one label at most.
    hidetip();
    QPoint position = widget_->mapToGlobal(QPoint(0, 0)) + QPoint(25, 20);
    if (auto* entry = qobject_cast<QLineEdit*>(widget_.data())) {
        position += entry->inputMethodQuery(Qt::ImCursorRectangle).toRect().topLeft();
    }
    auto* label = new QLabel(text_, nullptr,
                             Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    label->setAttribute(Qt::WA_DeleteOnClose);
    label->setAttribute(Qt::WA_ShowWithoutActivating);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setWordWrap(true);
    label->setStyleSheet(
        "QLabel { background-color: #ffff99; color: black; border: 0px; padding: 0px 1px; }");
    // Set before adjustSize(), so that the height is computed for the wrapped text.
    label->setMaximumWidth(WRAP_LENGTH);
    label->adjustSize();
    label->move(position);
    label->show();
    tip_ = label;
}

void CreateToolTip::hidetip() {
    if (tip_) {
        tip_->close();
        // Closing deletes the label later, from the event loop, so the pointer is cleared at once
        // for tip_window() to report no tip.
        tip_ = nullptr;
    }
}

}  // namespace velmora::gui
