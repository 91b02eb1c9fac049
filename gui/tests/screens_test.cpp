/*
 * Drives the login screen, the log view and the main screen through their real widgets, checking
 * what they show, store and log. The screens get their token services from a recording fake, and
 * the tests that need a live session talk to a simulated server process. One log queue is made at
 * the start and shared by the main screens, so tests empty it before the step whose messages they
 * want to judge. Results that arrive later, from a login check or a session, are awaited with a
 * time limit while the event loop keeps turning.
 */
#include "agent/constants.h"
#include "gui/log_view.h"
#include "gui/login_frame.h"
#include "gui/main_frame.h"
#include "gui/widgets.h"
#include "test_support.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace velmora;
using namespace velmora::gui;
using velmora::gui::testing::messages;
using velmora::gui::testing::SimServerProcess;
using velmora::gui::testing::wait_until;

namespace {

// Records what the login screen asked the server and answers as told.
struct FakeServerAnswer {
    // Held by verify_token while it records a call and by login_outcomes while it reads the
    // records, so the two can be on different threads.
    std::mutex mutex;
    std::vector<std::tuple<std::string, bool, std::string>> calls;
    std::string refuse_with;  // empty: accept
};

// The lambdas hold the shared pointer by value, which keeps the record alive for as long as a
// screen or a check still owns the services.
TokenServices services_for(std::shared_ptr<FakeServerAnswer> answer, bool admin = true) {
    TokenServices services;
    services.verify_token = [answer](const std::string& server, bool ssl,
                                     const std::string& token) {
        std::lock_guard lock(answer->mutex);
        // Recorded before the refusal is thrown, so a refused login still counts as one call.
        answer->calls.emplace_back(server, ssl, token);
        if (!answer->refuse_with.empty()) throw std::runtime_error(answer->refuse_with);
    };
    services.is_user_an_admin = [admin](const std::string& token) {
        // One fixed token makes the admin question fail, which lets a test reach that path just by
        // changing the token setting.
        if (token == "not-a-jwt") throw std::runtime_error("Invalid token: not a JSON Web Token");
        return admin;
    };
    return services;
}

// These values add nothing to the command line except --design-mode, which the expected lines in
// the setup tests therefore contain. The empty root folder keeps Start disabled until a test names
// a usable one. A misspelt key would throw UnknownSettingsKey here.
void fill_defaults(SettingsTable& settings) {
    settings.set("serverName", "localhost");
    settings.set("ssl", "1");
    settings.set("token", "");
    settings.set("connectionName", "");
    settings.set("designMode", "1");
    settings.set("driveExec", QString::fromUtf8(agent::DEFAULT_VELDRIVE_EXECUTABLE.data()));
    settings.set("port", "5400");
    settings.set("xqTGUI", "1");
    settings.set("debug", "");
    settings.set("cleanXqt", "");
    settings.set("suiteRootFolder", "");
}

}  // namespace

// Qt Test runs the private slots that return nothing and take no arguments, in the order of their
// declaration, with initTestCase before the others. The helpers in the private section are not
// slots and are only called by the tests.
class ScreensTest : public QObject {
    Q_OBJECT

private:
    std::shared_ptr<agent::LogQueue> log_;

    struct Main {
        SettingsTable settings;
        std::shared_ptr<agent::LogQueue> queue;
        // Declared after the settings and the queue so that it is destroyed before them; the
        // screen is built on both.
        std::unique_ptr<MainFrame> frame;
        int logouts = 0;
    };

    std::unique_ptr<Main> make_main(bool admin = true, std::vector<std::string> args = {}) {
        auto main = std::make_unique<Main>();
        main->queue = log_;  // what the program logs reaches the screen
        // The queue outlives each test, so lines left by an earlier one are thrown away before the
        // new screen can show them.
        main->queue->pop_all();
        fill_defaults(main->settings);
        MainFrame::Options options;
        options.program_args = std::move(args);
        // The logout callback needs an address that survives the return. Moving the unique_ptr out
        // does not move the object, so this pointer stays good as long as the caller keeps the
        // result.
        Main* raw = main.get();
        main->frame = std::make_unique<MainFrame>(
            main->settings, main->queue, [raw] { ++raw->logouts; },
            services_for(std::make_shared<FakeServerAnswer>(), admin), options);
        return main;
    }

    static QStringList shown_lines(const MainFrame& frame) {
        // A text that ends in a line break splits into one extra empty entry: "A\nB\n" gives "A",
        // "B" and "", and the last is dropped. An empty log likewise becomes an empty list, not a
        // list with one blank line.
        QStringList lines = frame.log_view()->toPlainText().split('\n');
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
        return lines;
    }

    // The controls that Start disables, with the state expected while idle.
    static std::vector<QWidget*> start_disabled(const MainFrame& f) {
        // The Run radio button is left out because its idle state depends on whether the user is
        // an administrator; the server entry is left out because it is disabled while idle as
        // well.
        return {f.connection_name_entry(), f.design_radio(),     f.drive_entry(), f.port_entry(),
                f.xqtgui_check(),          f.debug_check(),      f.clean_check(), f.logout_button(),
                f.choose_button(),         f.root_folder_entry()};
    }

private slots:
    // Has to run before the first make_main, which empties this queue and hands it to the screen.
    void initTestCase() { log_ = velmora::gui::testing::setup_test_logging(); }

    // ------------------------------------------------------------------ login screen

    void server_address_functions() {
        QCOMPARE(construct_server_address_string("h", "81"), QString("h:81"));
        struct Case {
            QString server;
            std::optional<QString> host;
            std::optional<QString> port;
        };
        const Case cases[] = {
            {"", std::nullopt, std::nullopt},       {"myhost", "myhost", std::nullopt},
            {"myhost:abc", "myhost", std::nullopt}, {"myhost:81", "myhost", "81"},
            {"myhost:81:extra", "myhost", "81"},    {":90", "", "90"},
            {"myhost:", "myhost", std::nullopt},
        };
        // The optionals tell a missing part from an empty one: "" has no host at all, while ":90"
        // has a host that is the empty string. A port that is not a number counts as missing, so
        // "myhost:abc" yields just the host.
        for (const auto& c : cases) {
            QCOMPARE(extract_ip_address_from_server_string(c.server), c.host);
            QCOMPARE(extract_port_from_server_string(c.server), c.port);
        }
        // Only the digits matter, not the range: 99999 passes although TCP ports end at 65535, and
        // leading zeros are accepted. A sign or a blank anywhere is enough to refuse the text.
        for (const char* valid : {"0", "99999", "8000", "007"})
            QVERIFY(is_server_port_valid(valid));
        for (const char* invalid : {"", "80a", "-1", " 80", "8 0"}) {
            QVERIFY(!is_server_port_valid(invalid));
        }
    }

    void login_fields_and_button_state() {
        struct Case {
            QString server;
            QString token;
            QString host;
            QString port;
            bool enabled;
        };
        const Case cases[] = {
            {"localhost", "", "localhost", "8000", true},  // first start: host alone enables
            {"myhost", "t", "myhost", "8000", true},
            {"myhost:abc", "t", "myhost", "8000", true},
            {"myhost:81", "t", "myhost", "81", true},
            {"", "t", "", "8000", false},
        };
        for (const auto& c : cases) {
            // The screen receives pointers to these values, so they are declared first and outlive
            // it.
            ObservableString server(c.server), ssl("1"), token(c.token);
            LoginFrame frame(
                &server, &ssl, &token, [] {}, services_for(std::make_shared<FakeServerAnswer>()));
            QCOMPARE(frame.host_entry()->text(), c.host);
            // When the server setting holds no usable port, as in "myhost" or "myhost:abc", the
            // field falls back to 8000.
            QCOMPARE(frame.port().get(), c.port);
            QCOMPARE(frame.login_button()->isEnabled(), c.enabled);
            QCOMPARE(frame.token_entry()->echoMode(), QLineEdit::Password);
            QVERIFY(frame.ssl_check()->isChecked());
        }

        ObservableString server("h:81"), ssl("0"), token("tok");
        LoginFrame frame(
            &server, &ssl, &token, [] {}, services_for(std::make_shared<FakeServerAnswer>()));
        QVERIFY(!frame.ssl_check()->isChecked());
        frame.port().set("80a");
        QVERIFY(!frame.login_button()->isEnabled());
        frame.port().set("99999");  // the arrows' range does not limit typed text
        QVERIFY(frame.login_button()->isEnabled());
        // From here on the host is "h", and emptying the token disables the button, whereas the
        // first row above starts enabled with an empty token and the host localhost.
        token.set("");
        QVERIFY(!frame.login_button()->isEnabled());
        // The token is filled again first, so that the empty host alone can be the reason for the
        // disabled button below.
        token.set("x");
        frame.host().set("");
        QVERIFY(!frame.login_button()->isEnabled());
    }

    void login_refuses_bad_fields_with_a_message() {
        struct Case {
            QString host;
            QString port;
            QString message;
        };
        const Case cases[] = {
            {"h", "80a", "Invalid port entered"},
            {"", "80a", "Invalid port entered"},  // the port is tested first
            {"", "", "Invalid port entered"},
            {"", "81", "No host entered"},
        };
        for (const auto& c : cases) {
            auto answer = std::make_shared<FakeServerAnswer>();
            // A recognisable old address: had the refused login written the fields back, it would
            // no longer read "before:1".
            ObservableString server("before:1"), ssl("1"), token("t");
            LoginFrame frame(
                &server, &ssl, &token, [] {}, services_for(answer));
            frame.host().set(c.host);
            frame.port().set(c.port);
            frame.show();
            frame.setFocus();
            // Return on the screen itself logs in, whatever the button's state.
            QTest::keyClick(&frame, Qt::Key_Return);
            QCOMPARE(frame.message_label()->text(), c.message);
            QCOMPARE(server.get(), QString("before:1"));
            // A check started by mistake might reach the fake only a little later, so the test
            // gives it time before it looks for calls.
            QTest::qWait(50);
            QVERIFY(answer->calls.empty());
        }
    }

    void login_outcomes() {
        struct Case {
            const char* name;
            std::string refuse_with;
            bool callback_throws;
            QString message;
            int callbacks;
        };
        // The last row has the server accept the token and the callback fail afterwards. The
        // callback is therefore counted once, and its exception text is shown behind the same
        // "Failed to login: " prefix as a refusal by the server.
        const Case cases[] = {
            {"accepted", "", false, "", 1},
            {"refused", "Invalid token", false, "Failed to login: Invalid token", 0},
            {"unreachable", "Unable to connect to server at http://h:81", false,
             "Failed to login: Unable to connect to server at http://h:81", 0},
            {"hook fails", "", true, "Failed to login: Invalid token: not a JSON Web Token", 1},
        };
        for (const auto& c : cases) {
            auto answer = std::make_shared<FakeServerAnswer>();
            answer->refuse_with = c.refuse_with;
            ObservableString server("old"), ssl("0"), token("secret");
            int callbacks = 0;
            LoginFrame frame(
                &server, &ssl, &token,
                [&] {
                    // Counted before the throw, so that the failing callback is seen to have been
                    // reached.
                    ++callbacks;
                    if (c.callback_throws) {
                        throw std::runtime_error("Invalid token: not a JSON Web Token");
                    }
                },
                services_for(answer));
            frame.host().set("h");
            frame.port().set("81");
            QTest::mouseClick(frame.login_button(), Qt::LeftButton);
            // Read straight after the click, before the event loop has turned again, so the
            // outcome has not yet replaced this text.
            QCOMPARE(frame.message_label()->text(), QString("Logging in..."));
            QCOMPARE(server.get(), QString("h:81"));  // written whatever the outcome
            // Waits in two steps. This one ends as soon as anything has happened, be it a new
            // message or a call of the callback; the next one waits for the final text, because
            // the callback may be counted before the message changes.
            QVERIFY2(wait_until([&] {
                         return frame.message_label()->text() != "Logging in..." || callbacks > 0;
                     }),
                     c.name);
            QVERIFY(wait_until([&] { return frame.message_label()->text() == c.message; }));
            QCOMPARE(callbacks, c.callbacks);
            std::lock_guard lock(answer->mutex);
            // Exactly one call: a single click must not ask the server twice.
            QCOMPARE(answer->calls.size(), 1u);
            QCOMPARE(std::get<0>(answer->calls[0]), std::string("h:81"));
            QCOMPARE(std::get<1>(answer->calls[0]), false);
            QCOMPARE(std::get<2>(answer->calls[0]), std::string("secret"));
        }
    }

    // ------------------------------------------------------------------ live log

    void colouring_rules() {
        struct Case {
            const char* line;
            const char* tag;
        };
        // Neighbouring rows mark the edges of the rules. "Error" and "ERROR" count but "error"
        // does not, and "[Errno 111]" counts but "Errno111" does not. A time stamp marks tool
        // output only at the start of the line, with one or two blanks after its comma.
        const Case cases[] = {
            {"Velmora AI server connection made", "connectionMade"},
            {"Starting Velmora Functional drive on port 5400", "xQtStarted"},
            {"WARNING low disk", "warning"},
            {"An Error happened", "error"},
            {"ERROR boom", "error"},
            {"[Errno 111] refused", "error"},
            {"Errno111", ""},
            {"Agent Stopped", "agentStopped"},
            {"Received from server \"Server ping\"", "ping"},
            {"executing on velDrive EndSession", "endStartSession"},
            {"executing on velDrive StartSession now", "endStartSession"},
            {"01/02/2021, 10:11:12 tool says hi", "xqtOutput"},
            {"x 01/02/2021, 10:11:12 not at the start", ""},
            {"plain line", ""},
            {"error in lower case", ""},
            // The last matching rule wins.
            {"Error then Agent Stopped", "agentStopped"},
            {"01/02/2021,  10:11:12 ERROR in tool output", "xqtOutput"},
            {"WARNING and Error", "error"},
        };
        for (const auto& c : cases) QCOMPARE(tagLine(c.line), QString(c.tag));
    }

    void log_lines_blank_lines_and_tags() {
        auto main = make_main();
        main->frame->show();
        // Lines that are empty or hold only blanks are dropped, so these four lines leave two. The
        // next call shows that blanks are cut from the front of a message but kept at its end.
        main->frame->writeToLog("A\n\n  \nB");
        main->frame->writeToLog("  Agent Stopped  \n01/02/2021, 10:11:12 out");
        QCOMPARE(shown_lines(*main->frame),
                 QStringList({"A", "B", "Agent Stopped  ", "01/02/2021, 10:11:12 out"}));
        QCOMPARE(main->frame->log_view()->tag_of_line(0), QString());
        // Counted over the lines that are shown: A is 0 and B is 1, which puts "Agent Stopped" at
        // 2 and the tool output at 3.
        QCOMPARE(main->frame->log_view()->tag_of_line(2), QString("agentStopped"));
        QCOMPARE(main->frame->log_view()->tag_of_line(3), QString("xqtOutput"));
        QCOMPARE(main->frame->log_view()->isReadOnly(),
                 agent::LOG_WIN_DISABLED == std::string_view("disabled"));

        main->frame->hide();  // the login screen is showing: dropped, not kept for later
        main->frame->writeToLog("while hidden");
        main->frame->show();
        // Still the four lines from before; the one written while hidden has not turned up after
        // showing the screen again.
        QCOMPARE(shown_lines(*main->frame).size(), 4);
    }

    void log_view_follows_the_end_only_from_the_bottom() {
        auto main = make_main();
        main->frame->resize(900, 700);
        main->frame->show();
        // The scroll bar gets its real range only when the view has been laid out, so the window
        // has to be on screen before the positions mean anything.
        QVERIFY(QTest::qWaitForWindowExposed(main->frame.get()));
        for (int i = 0; i < 300; ++i) main->frame->writeToLog(QString("line %1").arg(i));
        QScrollBar* bar = main->frame->log_view()->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // Stands for a user who has scrolled up to read. New text must leave the position alone
        // until the bar is back at its end.
        bar->setValue(10);
        main->frame->writeToLog("more");
        QCOMPARE(bar->value(), 10);
        bar->setValue(bar->maximum());
        main->frame->writeToLog("and more");
        QCOMPARE(bar->value(), bar->maximum());
    }

    void log_text_is_readable_on_light_and_dark_backgrounds() {
        // Contrast as screen readers rate it: from 1 (same colour) to 21 (black on white).
        auto luminance = [](const QColor& c) {
            auto channel = [](double v) {
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
                   0.0722 * channel(c.blueF());
        };
        auto contrast = [&](const QColor& a, const QColor& b) {
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        LogView view;
        for (const auto& [base, text] : {std::pair{QColor("white"), QColor("black")},
                                         std::pair{QColor("#232629"), QColor("#eff0f1")}}) {
            // Only the two roles that matter are changed on a copy of the palette. The view has to
            // derive its colours from the palette in force, since one fixed dark or light colour
            // would fail on one of the two backgrounds.
            QPalette palette = view.palette();
            palette.setColor(QPalette::Base, base);
            palette.setColor(QPalette::Text, text);
            view.setPalette(palette);
            for (const QString tag : {"", "xqtOutput"}) {
                // 4.5 is the WCAG minimum for text of normal size.
                QVERIFY2(contrast(view.colour_of(tag), base) >= 4.5,
                         qPrintable(tag + " on " + base.name()));
            }
        }
    }

    void log_view_keeps_the_newest_lines() {
        LogView view;
        QString chunk;
        // Writes 500 lines more than the view keeps, in a single message. Lines l0 to l499 must
        // go, which makes l500 the first one left and MAX_LINES + 499 the number of the last.
        for (int i = 0; i < LogView::MAX_LINES + 500; ++i) chunk += QString("l%1\n").arg(i);
        view.append_message(chunk);
        const QStringList lines = view.toPlainText().split('\n');
        QCOMPARE(lines.size(), LogView::MAX_LINES + 1);  // and the empty line after the last
        QCOMPARE(lines.front(), QString("l500"));
        // The text ends in a line break, so the final entry of the split is empty and the newest
        // line sits one before it.
        QCOMPARE(lines[lines.size() - 2], QString("l%1").arg(LogView::MAX_LINES + 499));
    }

    void poll_writes_info_and_debug_only_after_a_debug_start() {
        auto main = make_main(true, {"--no-start-xqt"});
        QTemporaryDir root;
        main->settings.set("suiteRootFolder", root.path());
        main->settings.set("serverName", "127.0.0.1:9");
        main->settings.set("ssl", "0");
        // The screen has to be visible, because lines written to a hidden one are dropped.
        main->frame->show();
        main->queue->push({spdlog::level::debug, "debug before start"});
        main->queue->push({spdlog::level::info, "info before start"});
        main->frame->periodicLogWrite();
        // Both messages went into the queue; the debug one is filtered out when the poll writes
        // them to the view.
        QCOMPARE(shown_lines(*main->frame), QStringList({"info before start"}));

        main->settings.set("debug", "1");
        // Changing the setting is not enough: the start is what picks it up. The session itself is
        // of no interest, so it is stopped at once and the test only waits for it to end.
        main->frame->startConnection();
        main->frame->stopConnection();
        QVERIFY(wait_until([&] { return !main->frame->is_running(); }));
        // Removes what the session logged, so that the poll below has just the test's own message
        // to deal with.
        main->queue->pop_all();
        main->queue->push({spdlog::level::debug, "debug after a debug start"});
        main->frame->periodicLogWrite();
        QVERIFY(shown_lines(*main->frame).contains("debug after a debug start"));

        // The way back matters too: a later start without debug has to switch the debug lines off
        // again.
        main->settings.set("debug", "0");
        main->frame->startConnection();
        main->frame->stopConnection();
        QVERIFY(wait_until([&] { return !main->frame->is_running(); }));
        main->queue->pop_all();
        main->queue->push({spdlog::level::debug, "debug after a plain start"});
        main->frame->periodicLogWrite();
        QVERIFY(!shown_lines(*main->frame).contains("debug after a plain start"));
    }

    // ------------------------------------------------------------------ main screen

    void setup_args_rows() {
        struct Case {
            const char* key;
            QString value;
            QString appended;  // after the defaults' own " --design-mode"
        };
        // Each row changes one setting from the defaults. Those that set a value to its default,
        // or the executable to nothing, expect no addition to the line.
        const Case cases[] = {
            {"serverName", "myhost:8000", " --server myhost:8000"},
            {"serverName", "localhost", ""},
            {"port", "5401", " --port 5401"},
            {"port", "5400", ""},
            {"driveExec", "/opt/tool/run", " --driveExec /opt/tool/run"},
            {"driveExec", "", ""},
            {"xqTGUI", "0", " --no-xqtgui"},
            {"ssl", "0", " --no-ssl"},
            {"connectionName", "lab-pc", " --name lab-pc"},
            {"debug", "1", " --debug"},
            {"cleanXqt", "1", " --clean-xqt"},
            {"suiteRootFolder", "/my suites", " --suite-root-folder \"/my suites\""},
            {"token", "s3cr3t", " --token"},
        };
        for (const auto& c : cases) {
            // A new screen for each row, so that no setting from the row before leaks into the
            // expected line.
            auto main = make_main();
            main->settings.set(c.key, c.value);
            const QString line = main->frame->setupArgs();
            QString expected = "velmoraAIagent";
            // Rows in table order; design mode comes after every row above except the folder
            // and the token.
            const bool after_mode =
                QString(c.key) == "suiteRootFolder" || QString(c.key) == "token";
            // For example, port 5401 gives "velmoraAIagent --port 5401 --design-mode", while the
            // token gives "velmoraAIagent --design-mode --token".
            expected += after_mode ? " --design-mode" + c.appended : c.appended + " --design-mode";
            QCOMPARE(line, expected);
            QVERIFY(!line.contains("s3cr3t"));
        }

        auto main = make_main();
        main->settings.set("port", "5401");
        main->settings.set("designMode", "0");
        main->settings.set("token", "s3cr3t");
        main->settings.set("ssl", "0");
        main->frame->setupArgs();
        // The rows above compare the printed line only; this part checks that the same settings
        // also reach the options that the session is given.
        const agent::AgentOptions& options = *main->frame->options();
        QCOMPARE(options.port, 5401);
        QVERIFY(!options.designMode);
        QVERIFY(!options.ssl);
        QCOMPARE(*options.token, std::string("s3cr3t"));
    }

    void setup_args_example_line_and_program_arguments() {
        // The "--" ends the agent's own options, and what follows it is passed on as extra
        // arguments. Neither these nor --no-start-xqt has a setting, so they must reach the
        // options yet stay out of the printed line.
        auto main = make_main(true, {"--no-start-xqt", "--", "-extra", "1"});
        main->settings.set("serverName", "myhost:8000");
        main->settings.set("connectionName", "lab-pc");
        main->settings.set("suiteRootFolder", "/suites");
        main->settings.set("token", "tkn");
        QCOMPARE(main->frame->setupArgs(),
                 QString("velmoraAIagent --server myhost:8000 --name lab-pc --design-mode "
                         "--suite-root-folder \"/suites\" --token"));
        const agent::AgentOptions& options = *main->frame->options();
        QVERIFY(!options.startxqt);
        QCOMPARE(options.extraXqtArgs, (std::vector<std::string>{"-extra", "1"}));
    }

    void start_fails_at_once_on_a_bad_port_or_command_line() {
        // Two ports that are no whole number, the second one empty, and one good port with an
        // option that the argument parser refuses.
        for (auto [port, args] : {std::pair<QString, std::vector<std::string>>{"54x", {}},
                                  {"", {}},
                                  {"5400", {"--no-such-option"}}}) {
            auto main = make_main(true, args);
            QTemporaryDir root;
            // A usable folder is needed for Start to be enabled at all; without it the button
            // check below would fail for a reason that has nothing to do with the port.
            main->settings.set("suiteRootFolder", root.path());
            main->settings.set("port", port);
            main->queue->pop_all();
            main->frame->startConnection();
            QVERIFY(!main->frame->is_running());
            QVERIFY(main->frame->start_button()->isEnabled());
            QVERIFY(!main->frame->stop_button()->isEnabled());
            // Closes whatever message boxes the failed start has opened, so that none stays on
            // screen for the next round.
            for (auto* box : main->frame->findChildren<QMessageBox*>()) box->close();
            for (const auto& message : messages(*main->queue)) {
                // The port and the command line have to be checked before the start is logged, so
                // a refused start must leave no such message.
                QVERIFY(message.find("Agent started") == std::string::npos);
            }
        }
    }

    void root_folder_rule() {
        QTemporaryDir scratch;
        // Creates both levels in one call: "suites" serves as the good folder and the ".run"
        // inside it as the forbidden one.
        QDir(scratch.path()).mkpath("suites/.run");
        QFile file(scratch.filePath("a-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        struct Case {
            QString value;
            bool usable;
        };
        // A trailing slash must not change the answer in either direction: "suites/" stays usable
        // and "suites/.run/" stays refused. The rest are a plain file, a path that does not exist
        // and an empty setting.
        const Case cases[] = {
            {scratch.filePath("suites"), true},
            {scratch.filePath("suites") + "/", true},
            {scratch.filePath("suites/.run"), false},
            {scratch.filePath("suites/.run/"), false},
            {scratch.filePath("a-file"), false},
            {scratch.filePath("missing"), false},
            {"", false},
        };
        auto main = make_main();
        for (const auto& c : cases) {
            main->settings.set("suiteRootFolder", c.value);
            // Checked directly after the setting changes, with no turn of the event loop between,
            // so the buttons have to follow the value at once.
            QCOMPARE(main->frame->start_button()->isEnabled(), c.usable);
            QCOMPARE(main->frame->manage_suites_button()->isEnabled(), c.usable);
        }
    }

    void labels_and_tooltips() {
        auto main = make_main();
        MainFrame& f = *main->frame;
        QVERIFY(!f.server_entry()->isEnabled());
        QCOMPARE(f.connection_name_entry()->max_length(), 50);
        QCOMPARE(f.tooltip_of(f.server_entry())->text(),
                 QString("The location of the Velmora AI server"));
        QVERIFY(f.tooltip_of(f.connection_name_entry())
                    ->text()
                    .startsWith("A unique name for the execution environment"));
        QVERIFY(f.tooltip_of(f.port_entry())->text().endsWith("(default 5400)"));
        QVERIFY(
            f.tooltip_of(f.root_folder_entry())->text().startsWith("The full path of a folder"));
        QStringList labels;
        // The captions have no accessors of their own, so the test gathers the text of each label
        // on the screen and looks for the expected ones among them.
        for (auto* label : f.findChildren<QLabel*>()) labels << label->text();
        for (const char* text :
             {"Connected to server", "Execution environment", "Execution environment mode",
              "Velmora Functional drive executable", "Port", "Suites root folder"}) {
            QVERIFY2(labels.contains(text), text);
        }
        QCOMPARE(f.manage_suites_button()->text(), QString("Manage Suites..."));
        QVERIFY(!f.stop_button()->isEnabled());
    }

    void login_hook_offers_run_mode_to_administrators_only() {
        auto user = make_main(false);
        user->settings.set("designMode", "0");  // a saved Run mode stays selected
        user->frame->on_logged_in();
        QVERIFY(!user->frame->run_radio()->isEnabled());
        // The button is disabled but keeps its mark: the login must not switch a saved Run mode to
        // design mode behind the user's back.
        QVERIFY(user->frame->run_radio()->isChecked());
        QCOMPARE(user->frame->run_mode_note()->text(),
                 QString("(You need to be an administrator to use the agent in Run mode)"));

        auto admin = make_main(true);
        admin->frame->on_logged_in();
        QVERIFY(admin->frame->run_radio()->isEnabled());
        QVERIFY(admin->frame->run_mode_note()->text().isEmpty());

        admin->settings.set("token", "not-a-jwt");
        // The failure has to leave on_logged_in as an exception, because the login screen turns an
        // exception from its callback into the message under the login fields.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, admin->frame->on_logged_in());
    }

    void start_and_stop_against_the_simulated_server() {
        SimServerProcess server;
        // The two rounds differ in the user's rights and also in who ends the session: the server
        // in the first, the Stop button in the second.
        for (bool admin : {false, true}) {
            auto main = make_main(admin, {"--no-start-xqt"});
            QTemporaryDir root;
            main->settings.set("suiteRootFolder", root.path());
            main->settings.set("serverName", QString("127.0.0.1:%1").arg(server.port()));
            main->settings.set("ssl", "0");
            main->settings.set("token", "tok-value");
            main->frame->on_logged_in();
            main->frame->show();
            MainFrame& f = *main->frame;

            // Drops the messages from the login and the setup, so that what is examined below
            // comes from this start.
            main->queue->pop_all();
            f.startConnection();
            QVERIFY(f.is_running());
            QVERIFY(f.stop_button()->isEnabled());
            QVERIFY(!f.start_button()->isEnabled());
            QVERIFY(!f.run_radio()->isEnabled());
            QVERIFY(!f.server_entry()->isEnabled());
            // Managing suites remains possible while an agent runs, unlike the settings next to
            // it.
            QVERIFY(f.manage_suites_button()->isEnabled());
            for (QWidget* w : start_disabled(f)) QVERIFY(!w->isEnabled());
            // Blocks until the simulated server has seen the agent register, so the log is read
            // and the session ended only once it is really connected.
            QCOMPARE(server.command("wait-register"), QString("registered"));

            const auto started = messages(*main->queue);
            bool logged = false;
            for (const auto& m : started) {
                // rfind with position 0 can match only at the front, which makes this a test for a
                // prefix.
                if (m.rfind("Agent started with command line \"velmoraAIagent --server", 0) == 0) {
                    logged = true;
                    // The quotation mark directly after the flag shows that the line ends there
                    // and that no value follows it.
                    QVERIFY(m.find("--token\"") != std::string::npos);
                }
                // Applied to each message, not just the start line, since the token must not
                // appear in the log in any form.
                QVERIFY(m.find("tok-value") == std::string::npos);
            }
            QVERIFY(logged);

            if (admin) {
                // Stop from the screen: the callback runs on the GUI thread.
                f.stopConnection();
            } else {
                // The server ends the session: the callback runs on the agent thread.
                QCOMPARE(server.command("error go away"), QString("sent"));
            }
            // Waits for the button, not for is_running, because the controls are what the lines
            // below examine.
            QVERIFY(wait_until([&] { return f.start_button()->isEnabled(); }, 20000));
            QVERIFY(!f.is_running());
            QVERIFY(!f.stop_button()->isEnabled());
            for (QWidget* w : start_disabled(f)) QVERIFY(w->isEnabled());
            QCOMPARE(f.run_radio()->isEnabled(), admin);
            // Moves the queued lines into the view by hand, so the check does not depend on when
            // the next regular poll comes.
            main->frame->periodicLogWrite();
            QVERIFY(shown_lines(f).contains("Agent Stopped"));
            if (!admin) QVERIFY(shown_lines(f).contains("ERROR go away"));
        }
    }

    // A started session whose asset controller sits in a download whose file request the
    // simulated asset service holds until released.
    std::unique_ptr<Main> main_with_a_held_download(SimServerProcess& server, QTemporaryDir& root,
                                                    QTemporaryDir& assets) {
        // Although it stands among the slots, this helper takes arguments and returns a value, so
        // Qt Test does not run it. The same return value rules out QVERIFY, which leaves by a
        // plain return; a failed step gives nullptr instead, and the caller checks for that.
        auto main = make_main(true, {"--no-start-xqt"});
        main->settings.set("suiteRootFolder", root.path());
        main->settings.set("serverName", server.address());
        main->settings.set("ssl", "0");
        main->settings.set("token", "held-test-token");
        main->frame->on_logged_in();
        main->frame->show();
        main->frame->startConnection();
        if (server.command("wait-register") != "registered") return nullptr;
        // Must come before the download command, or the file request could be answered before the
        // server knows to hold it.
        if (server.command("hang file") != "hanging") return nullptr;
        const QString seed =
            R"({"asset_name": "Held", "asset_type": "Generic", "files": {"a.txt": "a"}})";
        if (server.command("download " + assets.path() + " " + seed) != "sent") return nullptr;
        // Being told to download is not yet being stuck in it. Only when the server reports one
        // held request is the session in the state that the tests need.
        if (!wait_until([&] { return server.command("held") == "held 1"; }, 20000)) {
            return nullptr;
        }
        return main;
    }

    void stop_during_a_held_download_returns_at_once() {
        SimServerProcess server("held-test-token");
        QTemporaryDir root;
        QTemporaryDir assets;
        // The server and both folders are declared earlier and thus destroyed later, so the
        // session never outlives what it works with.
        auto main = main_with_a_held_download(server, root, assets);
        QVERIFY(main);
        MainFrame& f = *main->frame;

        // Were the close run here, this call would wait for the held request.
        f.stopConnection();
        // The stop has been asked for but cannot finish while the request is held, so the screen
        // must show neither a running nor an idle state: Start and Stop are both disabled.
        QVERIFY(f.is_running());
        QVERIFY(!f.stop_button()->isEnabled());  // no second Stop meanwhile
        QVERIFY(!f.start_button()->isEnabled());
        for (QWidget* w : start_disabled(f)) QVERIFY(!w->isEnabled());
        // The event loop goes on meanwhile.
        bool ticked = false;
        // A timer of zero length fires only when the event loop gets a turn. If the close were
        // blocking this thread, the flag would stay false.
        QTimer::singleShot(0, [&] { ticked = true; });
        QVERIFY(wait_until([&] { return ticked; }, 1000));

        // Letting the request go is what allows the close to finish; only after that may the
        // controls return to idle.
        QCOMPARE(server.command("release"), QString("released"));
        QVERIFY(wait_until([&] { return f.start_button()->isEnabled(); }, 30000));
        QVERIFY(!f.is_running());
        QVERIFY(!f.stop_button()->isEnabled());
        for (QWidget* w : start_disabled(f)) QVERIFY(w->isEnabled());
        f.periodicLogWrite();
        QVERIFY(shown_lines(f).contains("Agent Stopped"));
    }

    void destroying_the_screen_while_an_agent_runs() {
        SimServerProcess server("held-test-token");
        QTemporaryDir root;
        QTemporaryDir assets;
        auto main = main_with_a_held_download(server, root, assets);
        QVERIFY(main);
        // Clears the start-up messages, so that an "Agent Stopped" found below belongs to the end
        // of this session.
        main->queue->pop_all();
        // Returns without waiting for the session; nothing is delivered to the gone screen.
        main->frame.reset();
        // The rest of main, with the queue, is still there. With no screen left to show the log,
        // the end of the session is read from the queue itself.
        QCOMPARE(server.command("release"), QString("released"));
        bool stopped = false;
        QVERIFY(wait_until(
            [&] {
                // The flag is carried over from one poll to the next, so a message that has been
                // seen once counts even if a later poll does not return it again.
                for (const auto& m : messages(*main->queue))
                    stopped = stopped || m == "Agent Stopped";
                return stopped;
            },
            30000));
        QTest::qWait(300);  // a stray delivery to the gone screen would show here
    }

    void choose_root_folder_through_the_folder_chooser() {
        QTemporaryDir scratch;
        QVERIFY(QDir(scratch.path()).mkpath("suites/x/.run"));
        const QString suites = QDir(scratch.path()).filePath("suites");
        struct Case {
            QString chosen;   // what the chooser gives; empty: cancelled
            QString setting;  // the setting afterwards
            bool refused;
        };
        // The rows build on each other, since they share one screen. Cancelling keeps "suites";
        // the second choice is tidied from "/x/../x/./" to "/x" and stored; the two ".run" choices
        // are refused and leave that "/x" in place.
        const Case cases[] = {
            {"", suites, false},
            {suites + "/x/../x/./", suites + "/x", false},
            {suites + "//x/.run", suites + "/x", true},
            {suites + "/x/.run/", suites + "/x", true},
        };
        auto main = make_main();
        main->settings.set("suiteRootFolder", suites);
        QString asked_title;
        QString asked_initial;
        for (const auto& c : cases) {
            // Takes the place of the real folder dialog, which would wait for a user. It refers to
            // the current row, so it is set again on each round.
            main->frame->set_folder_chooser([&](const QString& title, const QString& initial) {
                asked_title = title;
                asked_initial = initial;
                return c.chosen;
            });
            // Read before the choice, because the chooser has to open at the old folder and the
            // setting may be different afterwards.
            const QString before = main->settings.get("suiteRootFolder");
            main->frame->choose_root_folder();
            QCOMPARE(asked_title, QString("Choose the folder that contains your XQT suites"));
            QCOMPARE(asked_initial, before);  // an existing folder
            QCOMPARE(main->settings.get("suiteRootFolder"), c.setting);
            auto boxes = main->frame->findChildren<QMessageBox*>();
            QCOMPARE(boxes.size(), c.refused ? 1 : 0);
            if (c.refused) {
                QCOMPARE(boxes.front()->windowTitle(), QString("Invalid root folder"));
                QCOMPARE(boxes.front()->text(),
                         QString(".run cannot be used as the suite root folder"));
                // Deleted and not just closed, so that the count of boxes starts from zero in the
                // next row.
                delete boxes.front();
            }
        }
        // A setting that names no folder lets the chooser start where it likes.
        main->settings.set("suiteRootFolder", suites + "/missing");
        main->frame->set_folder_chooser([&](const QString&, const QString& initial) {
            asked_initial = initial;
            return QString();
        });
        main->frame->choose_root_folder();
        // An empty start folder is how the screen leaves the choice of place to the dialog.
        QCOMPARE(asked_initial, QString());
    }

    void session_that_cannot_be_built_returns_to_idle() {
        auto main = make_main(true, {"--no-start-xqt"});
        QTemporaryDir root;
        main->settings.set("suiteRootFolder", root.path());
        // The identity cache cannot be made under a data folder that is a file.
        QTemporaryDir data;
        // No folder can be created below a path that is an ordinary file, whatever the rights of
        // the user running the tests.
        QFile blocker(data.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The environment belongs to the whole process, so the old value is kept and put back for
        // the tests that follow. If the variable was not set, it comes back empty, which the XDG
        // rules treat as unset.
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", data.filePath("file").toUtf8());
        main->frame->show();
        main->frame->startConnection();
        QVERIFY(wait_until([&] { return !main->frame->is_running(); }, 10000));
        // Put back only after the session has given up, since an earlier return could let it find
        // a usable folder after all.
        qputenv("XDG_DATA_HOME", saved);
        QVERIFY(wait_until([&] { return main->frame->start_button()->isEnabled(); }));
        QVERIFY(!main->frame->stop_button()->isEnabled());
        main->frame->periodicLogWrite();
        bool logged = false;
        for (const QString& line : shown_lines(*main->frame)) {
            // Just the prefix is compared; the rest of the line is the text of the error and
            // depends on the system.
            logged = logged || line.startsWith("Error running agent: ");
        }
        QVERIFY(logged);
    }

    void logout_calls_back() {
        auto main = make_main();
        QTest::mouseClick(main->frame->logout_button(), Qt::LeftButton);
        // The count is raised by the callback that make_main passed in, so a value of 1 means that
        // one click gives one logout.
        QCOMPARE(main->logouts, 1);
    }
};

// Supplies main with the application object that widgets need. The generated moc code is included
// below because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_MAIN(ScreensTest)
#include "screens_test.moc"
