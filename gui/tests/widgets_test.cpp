/*
 * Runs the dialog, entry, spin box, tooltip and background job code in a live Qt event loop and
 * checks what a user or caller would observe. The tests share one log queue that pop_all()
 * empties, so those that count log lines drain it before they start a job. Input comes from
 * simulated keys and clicks or from events sent straight to a widget. Results that arrive later
 * are awaited with wait_until(), which keeps the event loop turning, while a fixed qWait() gives
 * time for something that must not happen.
 */
#include "gui/widgets.h"
#include "gui/background_job.h"
#include "gui/observable.h"
#include "test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <stdexcept>

using namespace velmora;
using namespace velmora::gui;
using velmora::gui::testing::messages;
using velmora::gui::testing::wait_until;

namespace {

// One call of a job's callback. The exception is kept as its text so that it can be compared; an
// empty text stands for a call without an error.
struct Delivery {
    std::optional<int> value;
    QString error;
};

// Needs a non-null pointer, since rethrowing a null one is undefined; the callers test it first.
// Only exceptions derived from std::exception are turned into text, others pass through.
QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Counts whole-line matches, each comparison adding 0 or 1; a line that merely contains the text
// does not count.
int count_of(const std::vector<std::string>& lines, const std::string& text) {
    int n = 0;
    for (const auto& line : lines) n += line == text;
    return n;
}

// A dialog with one entry whose validate() answer the test sets.
class EntryDialog : public BaseDialog {
public:
    // build() is called here and not by the base constructor, because during base construction a
    // virtual call would not reach this class's body(). By now the member initializers have also
    // run, so the pointers that body() sets are not reset to null afterwards.
    EntryDialog(QWidget* parent, bool valid) : BaseDialog(parent, "Entry"), valid_(valid) {
        build();
    }
    QLineEdit* entry = nullptr;
    QLineEdit* other = nullptr;
    bool applied = false;
    bool valid_;

protected:
    // Returns the second field of the layout, so that a focus on it proves that the returned
    // widget is used and not simply the first one.
    QWidget* body(QFrame* frame) override {
        auto* layout = new QVBoxLayout(frame);
        other = new QLineEdit(frame);
        entry = new QLineEdit(frame);
        layout->addWidget(other);
        layout->addWidget(entry);
        return entry;
    }
    bool validate() override { return valid_; }
    void apply() override { applied = true; }
};

}  // namespace

// Qt Test runs the private slots in order of declaration on one object, with initTestCase() first,
// so log_ is set before a test reads it.
class WidgetsTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<agent::LogQueue> log_;

private slots:
    void initTestCase() { log_ = velmora::gui::testing::setup_test_logging(); }

    void background_job_delivers_value_or_error_once() {
        QWidget owner;
        std::vector<Delivery> ok_calls;
        std::vector<Delivery> failed_calls;
        // Makes a callback that appends to the given vector. It holds a reference, so the vector
        // must outlive the job's delivery.
        auto record = [](std::vector<Delivery>& calls) {
            return [&calls](std::optional<int> value, std::exception_ptr error) {
                // Exactly one of value and error must be present. A failure here leaves only the
                // callback, so the missing entry would then also make the wait below time out.
                QVERIFY(value.has_value() != static_cast<bool>(error));
                calls.push_back({value, error ? error_text(error) : QString()});
            };
        };
        log_->pop_all();
        run_background_job<int>(&owner, record(ok_calls), [] { return 42; });
        run_background_job<int>(&owner, record(failed_calls),
                                []() -> int { throw std::runtime_error("disk on fire"); });
        QVERIFY(wait_until([&] { return ok_calls.size() == 1 && failed_calls.size() == 1; }));
        // Leaves time for a wrong second delivery to arrive before the sizes are compared again.
        QTest::qWait(50);
        QCOMPARE(ok_calls.size(), 1u);
        QCOMPARE(*ok_calls[0].value, 42);
        QCOMPARE(failed_calls.size(), 1u);
        QVERIFY(!failed_calls[0].value);
        QCOMPARE(failed_calls[0].error, QString("disk on fire"));
        // Two jobs ran but only the throwing one may log, hence one line.
        QCOMPARE(count_of(messages(*log_), "Background job failed"), 1);
    }

    // An exception thrown by the callback comes back to the same callback as an error: first the
    // value 7, then "callback broke".
    void background_job_callback_failure_is_delivered_as_a_second_call() {
        QWidget owner;
        std::vector<Delivery> calls;
        log_->pop_all();
        run_background_job<int>(
            &owner,
            [&](std::optional<int> value, std::exception_ptr error) {
                calls.push_back({value, error ? error_text(error) : QString()});
                // Throws for the value only; the second call carries no value and so ends
                // normally.
                if (value) throw std::runtime_error("callback broke");
            },
            [] { return 7; });
        QVERIFY(wait_until([&] { return calls.size() == 2; }));
        QCOMPARE(*calls[0].value, 7);
        QVERIFY(!calls[1].value);
        QCOMPARE(calls[1].error, QString("callback broke"));
        QCOMPARE(count_of(messages(*log_), "Background job failed"), 1);
    }

    // The job is held on a condition variable until its owner has been destroyed, which fixes the
    // order that would otherwise depend on thread timing.
    void background_job_is_dropped_when_its_owner_goes() {
        auto owner = std::make_unique<QWidget>();
        std::mutex mutex;
        std::condition_variable cv;
        bool release = false;
        std::atomic<bool> finished{false};
        bool delivered = false;
        run_background_job<int>(
            owner.get(), [&](std::optional<int>, std::exception_ptr) { delivered = true; },
            [&] {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return release; });
                finished = true;
                return 1;
            });
        // Must come before the release, or the job could finish while the owner still exists and
        // deliver rightly.
        owner.reset();
        {
            // The flag is changed under the mutex the job waits with, so the wake-up cannot slip
            // in between its check of the flag and its sleep.
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
        QVERIFY(wait_until([&] { return finished.load(); }));
        // finished is set before the job function returns, so a wrong delivery could still be on
        // its way at that moment.
        QTest::qWait(100);
        QVERIFY(!delivered);
    }

    void background_job_get_result_does_not_wait() {
        std::mutex mutex;
        // Held by the test so that the job cannot produce its result yet.
        mutex.lock();
        BackgroundJob<int> job([&] {
            std::lock_guard lock(mutex);
            return 5;
        });
        std::atomic<bool> done{false};
        job.start([&] { done = true; });
        // A get_result() that waited would hang here, as the unlock that lets the job go on comes
        // after it.
        QVERIFY(!job.get_result());
        mutex.unlock();
        QVERIFY(wait_until([&] { return done.load(); }));
        QCOMPARE(*job.get_result(), 5);
        QVERIFY(!job.get_result());  // delivered once
    }

    // The limit is 50 characters. Pasting "xyz" after 48 would make 51, so nothing of it is
    // inserted, not even the two that fit.
    void constrained_entry_refuses_edits_beyond_the_limit_whole() {
        ConstrainedEntry entry(50);
        entry.show();
        entry.setText(QString(48, 'a'));
        entry.setCursorPosition(48);
        QApplication::clipboard()->setText("xyz");
        entry.paste();
        QCOMPARE(entry.text(), QString(48, 'a'));
        // Typed keys are separate edits: "b" makes 49, "c" makes 50, and "d" is refused.
        QTest::keyClicks(&entry, "bcd");
        QCOMPARE(entry.text(), QString(48, 'a') + "bc");
        // Characters, not UTF-16 units: 49 + one character outside the basic plane fits.
        entry.setText(QString(49, 'a'));
        entry.setCursorPosition(49);
        QApplication::clipboard()->setText(QString::fromUtf8("\xF0\x9F\x98\x80"));
        entry.paste();
        // The emoji takes two UTF-16 units, so text().size() would be 51 here; toUcs4() counts it
        // once.
        QCOMPARE(entry.text().toUcs4().size(), 50);
        // The program may write more.
        entry.setText(QString(60, 'z'));
        QCOMPARE(entry.text().size(), 60);
        // Text that is already over the limit can still be shortened by the user, though 59
        // remains above 50.
        QTest::keyClick(&entry, Qt::Key_Backspace);
        QCOMPARE(entry.text().size(), 59);
    }

    // Steps are clamped to 1..65535: 65535 + 1 stays 65535, and 1 - 3 = -2 becomes 1. Typed text
    // is passed on as it is.
    void spinbox_steps_within_bounds_and_keeps_typed_text() {
        ObservableString value("8000");
        Spinbox box(nullptr, &value, 1, 65535);
        box.stepBy(1);
        QCOMPARE(value.get(), QString("8001"));
        value.set("65535");
        box.stepBy(1);
        QCOMPARE(value.get(), QString("65535"));
        value.set("1");
        box.stepBy(-3);
        QCOMPARE(value.get(), QString("1"));
        QCOMPARE(box.text(), QString("1"));
        box.show();
        // With everything selected, the first key replaces the old text instead of adding to it.
        box.selectAll();
        QTest::keyClicks(&box, "80a");
        QCOMPARE(value.get(), QString("80a"));
        box.selectAll();
        // Above the upper bound of 65535, yet kept, because the range applies to steps and not to
        // typing.
        QTest::keyClicks(&box, "99999");
        QCOMPARE(value.get(), QString("99999"));
        box.set("12");
        QCOMPARE(box.text(), QString("12"));
    }

    void tooltip_shows_after_the_wait_and_closes_on_click() {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* entry = new QLineEdit(&window);
        layout->addWidget(entry);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        CreateToolTip tip(entry, "first text");

        // The events are built by hand and sent directly, so the test does not depend on where the
        // real pointer is. sendEvent() returns after handling, which lets one event object be used
        // twice.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
        QCoreApplication::sendEvent(entry, &enter);
        QVERIFY(tip.is_pending());
        // Half of the wait has passed, so the tip must still be pending and not shown.
        QTest::qWait(CreateToolTip::WAIT_TIME_MS / 2);
        QVERIFY(!tip.tip_window());
        QVERIFY(wait_until([&] { return tip.tip_window() != nullptr; }, 2000));
        QLabel* shown = tip.tip_window();
        QCOMPARE(shown->text(), QString("first text"));
        QVERIFY(shown->windowFlags() & Qt::ToolTip);
        QVERIFY(shown->windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(shown->styleSheet().contains("#ffff99"));
        QVERIFY(shown->width() <= CreateToolTip::WRAP_LENGTH);
        // The tip sits 25 right of and 20 below the entry's corner, moved further by the position
        // of the text cursor.
        const QPoint expected = entry->mapToGlobal(QPoint(0, 0)) + QPoint(25, 20) +
                                entry->inputMethodQuery(Qt::ImCursorRectangle).toRect().topLeft();
        QCOMPARE(shown->pos(), expected);

        // A new text is used at the next showing only.
        tip.set_text("second text");
        QCOMPARE(shown->text(), QString("first text"));

        QTest::mouseClick(entry, Qt::LeftButton);
        QVERIFY(!tip.tip_window());
        // Waits longer than a full delay, so a timer that was still running after the click would
        // have shown the tip again.
        QTest::qWait(CreateToolTip::WAIT_TIME_MS + 200);
        QVERIFY(!tip.tip_window());  // not again until the pointer comes back

        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(entry, &leave);
        QCoreApplication::sendEvent(entry, &enter);
        QVERIFY(wait_until([&] { return tip.tip_window() != nullptr; }, 2000));
        QCOMPARE(tip.tip_window()->text(), QString("second text"));
        QCoreApplication::sendEvent(entry, &leave);
        QVERIFY(!tip.tip_window());
    }

    void dialog_ok_validates_applies_and_closes() {
        QWidget parent;
        parent.setGeometry(100, 120, 400, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));

        EntryDialog refused(&parent, false);
        // The offset is taken from the parent's frame, title bar included, not from its client
        // area.
        QCOMPARE(refused.pos(), parent.frameGeometry().topLeft() + QPoint(50, 50));
        QCOMPARE(refused.windowModality(), Qt::ApplicationModal);
        refused.show();
        QVERIFY(QTest::qWaitForWindowExposed(&refused));
        // Moves the focus away first; otherwise its return to entry after the refusal could not be
        // seen.
        refused.other->setFocus();
        QTest::keyClick(&refused, Qt::Key_Return);
        QVERIFY(refused.isVisible());
        QVERIFY(!refused.applied);
        QVERIFY(wait_until([&] { return refused.entry->hasFocus(); }, 1000));
        QTest::keyClick(&refused, Qt::Key_Escape);
        QVERIFY(!refused.isVisible());
        QVERIFY(!refused.applied);

        EntryDialog accepted(&parent, true);
        accepted.show();
        QVERIFY(QTest::qWaitForWindowExposed(&accepted));
        QTest::keyClick(&accepted, Qt::Key_Return);
        QVERIFY(accepted.applied);
        QVERIFY(!accepted.isVisible());
        // Accepted must survive cancel(), which ok() also goes through to close the dialog.
        QCOMPARE(accepted.result(), int(QDialog::Accepted));

        // validate() would say yes here, so an unset applied shows that closing the window does
        // not go through ok().
        EntryDialog closed(&parent, true);
        closed.show();
        closed.close();  // the close box cancels
        QVERIFY(!closed.applied);
        auto buttons = closed.findChildren<QPushButton*>();
        // Child widgets are listed in order of creation, which puts OK at index 0 and Cancel at 1.
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(buttons[0]->text(), QString("OK"));
        QVERIFY(buttons[0]->isDefault());
        QCOMPARE(buttons[1]->text(), QString("Cancel"));
    }

    // QMargins takes left, top, right, bottom, so Left and Top give (3, 3, 0, 0).
    void padding_rules() {
        QCOMPARE(padding_frame(), QMargins(9, 9, 9, 9));
        QCOMPARE(padding({Side::Left, Side::Top}), QMargins(3, 3, 0, 0));
        QCOMPARE(padding({Side::Right, Side::Bottom}), QMargins(0, 0, 3, 3));
        QCOMPARE(padding({}), QMargins());
    }

    void every_resource_loads() {
        const char* const pngs[] = {
            "resources/QRA_Agent_Logo.png",
            "resources/QRA-circle-64.png",
            "resources/exclamation-triangle-solid.png",
            "resources/ERROR.png",
            "resources/exclamation-triangle-solid_12.png",
            "resources/info-circle-solid.png",
            "resources/suite-missing.png",
            "resources/suite-out-of-date.png",
            "resources/suite-up-to-date.png",
            "resources/file-added.png",
            "resources/file-modified.png",
            "resources/file-deleted.png",
        };
        for (const char* name : pngs) {
            QVERIFY2(!load_image(name).isNull(), name);
        }
        // QIcon does not throw for a file it cannot read; it then has no sizes, so the size checks
        // below also prove the loading.
        const QIcon icon(
            QString::fromStdString(find_data_file("resources/ai_circle_x64-x16.ico").string()));
        QVERIFY(icon.availableSizes().contains(QSize(16, 16)));
        QVERIFY(icon.availableSizes().contains(QSize(64, 64)));
        QVERIFY_THROWS_EXCEPTION(ImageLoadError, load_image("resources/no-such-image.png"));
    }
};

// Creates the application object that widgets need before the first one is constructed, then runs
// the tests.
QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
