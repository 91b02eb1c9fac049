// The window's settings and the token in the real credential store. Run by run_gui_test.sh
// --keyring: a private D-Bus session with an unlocked gnome-keyring serving the Secret Service.

#include "agent/version.h"
#include "common/settings_file.h"
#include "gui/agent_gui.h"
#include "gui/credential_store.h"
#include "gui/login_frame.h"
#include "gui/widgets.h"
#include "test_support.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace velmora;
using namespace velmora::gui;
using velmora::gui::testing::wait_until;

namespace fs = std::filesystem;

namespace {

// A platform without a usable credential store.
class UnavailableStore : public CredentialStore {
public:
    std::optional<QString> read_token() override {
        throw CredentialStoreError("No credential store available");
    }
    void write_token(const QString&) override {
        throw CredentialStoreError("No credential store available");
    }
};

// A locked or slow store: the read fails, the write works (into the real store).
class ReadFailsStore : public CredentialStore {
public:
    std::optional<QString> read_token() override {
        throw CredentialStoreError("The credential store did not answer");
    }
    void write_token(const QString& token) override {
        // The write goes to the real keyring, so a test can check what a save left there through a
        // KeychainCredentialStore of its own.
        KeychainCredentialStore().write_token(token);
    }
};

// A read that ends only when the test says so.
class HeldReadStore : public CredentialStore {
public:
    std::optional<QString> read_token() override { return std::nullopt; }
    // Keeps the callback instead of calling it, so the read stays pending until the test calls
    // `pending`. The context object is ignored here, so the test must make that call while the
    // window is still alive.
    void start_read(QObject*, std::function<void(TokenReadOutcome)> done) override {
        pending = std::move(done);
    }
    void write_token(const QString&) override {}
    // Empty until start_read has run; calling an empty std::function throws
    // std::bad_function_call.
    std::function<void(TokenReadOutcome)> pending;
};

// A token check accepts by returning without throwing, so the empty lambda lets every token
// through. With hook_fails the token still passes and the login fails one step later, in the admin
// check.
TokenServices accepting_services(bool hook_fails = false) {
    TokenServices services;
    services.verify_token = [](const std::string&, bool, const std::string&) {};
    // hook_fails is captured by value because the lambda outlives this function's parameter.
    services.is_user_an_admin = [hook_fails](const std::string&) {
        if (hook_fails) throw std::runtime_error("Invalid token: not a JSON Web Token");
        return true;
    };
    return services;
}

}  // namespace

// QtTest runs the private slots in the order they are declared, with initTestCase once at the
// start and init before each test. The tests share one settings file and one keyring entry, so
// each relies on init for a clean start and sets up what it needs itself.
class SettingsTest : public QObject {
    Q_OBJECT

private:
    // Handed to every window; a test drains it to see what a save logged.
    std::shared_ptr<agent::LogQueue> log_;
    // The settings file of a window whose Parts name no other path. The tests write it before a
    // start and read it back after a save.
    fs::path path_;

    // Builds a window the way a program start would and waits for the token read, so a caller can
    // look at the "token" setting straight away. A null store means the real keyring. The window
    // is not shown; tests that need it visible call show().
    std::unique_ptr<AgentGui> make_gui(std::unique_ptr<CredentialStore> store = nullptr,
                                       bool hook_fails = false) {
        AgentGui::Parts parts;
        parts.services = accepting_services(hook_fails);
        parts.credential_store =
            store ? std::move(store) : std::make_unique<KeychainCredentialStore>();
        auto gui = std::make_unique<AgentGui>(log_, std::move(parts));
        // The program reads the store once its window shows.
        gui->start_token_read();
        wait_until([&] { return !gui->token_read_pending(); }, 20000);
        return gui;
    }

    // Replaces the whole file, byte for byte. The stream closes on return, so the text is on disk
    // before a window is made to read it.
    void write_file(const std::string& text) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
    }

private slots:
    void initTestCase() {
        log_ = velmora::gui::testing::setup_test_logging();
        path_ = settings_file_path();
        // init() deletes this path before every test. A failure here stops QtTest from running any
        // test, so nothing is deleted when the path is not the expected one.
        QCOMPARE(QString::fromStdString(path_.string()), QDir::homePath() + "/.velmoraAIagent.ini");
    }

    // Puts both stores back to a first start: removing a missing file is no error, and writing an
    // empty token removes the keyring entry.
    void init() {
        fs::remove(path_);
        KeychainCredentialStore().write_token("");
    }

    void credential_store_round_trip() {
        KeychainCredentialStore store;
        QCOMPARE(store.read_token(), std::nullopt);
        // The non-ASCII letter shows that the text encoding survives the trip in both directions.
        store.write_token("tök-1.2.3");
        QCOMPARE(store.read_token(), std::optional<QString>("tök-1.2.3"));
        store.write_token("other");
        QCOMPARE(store.read_token(), std::optional<QString>("other"));
        store.write_token("");
        QCOMPARE(store.read_token(), std::nullopt);
        store.write_token("");  // removing what is not there is fine
    }

    // The store the program uses reaches the same entry, its library loaded on first use.
    void program_store_shares_the_entry() {
        auto store = platform_credential_store();
        store->write_token("from-the-program");
        QCOMPARE(KeychainCredentialStore().read_token(),
                 std::optional<QString>("from-the-program"));
        // Now the other way round: written by the test's class, read by the program's store. The
        // new value also rules out a match with the token written above.
        KeychainCredentialStore().write_token("from-the-test");
        std::optional<TokenReadOutcome> outcome;
        QObject context;
        store->start_read(&context, [&](TokenReadOutcome read) { outcome = std::move(read); });
        // The macro runs the event loop while it polls, which lets a result delivered through that
        // loop arrive.
        QTRY_VERIFY_WITH_TIMEOUT(outcome.has_value(), 15000);
        QCOMPARE(outcome->error, std::nullopt);
        QCOMPARE(outcome->token, std::optional<QString>("from-the-test"));
    }

    void first_start_takes_every_default() {
        auto gui = make_gui();
        SettingsTable& s = gui->settings();
        QCOMPARE(s.get("serverName"), QString("localhost"));
        QCOMPARE(s.get("ssl"), QString("1"));
        QCOMPARE(s.get("token"), QString());
        QCOMPARE(s.get("connectionName"), user_login_name());
        QVERIFY(!user_login_name().isEmpty());
        QCOMPARE(s.get("designMode"), QString("1"));
        QCOMPARE(s.get("port"), QString("5400"));
        QCOMPARE(s.get("xqTGUI"), QString("1"));
        QCOMPARE(s.get("debug"), QString());
        QCOMPARE(s.get("suiteRootFolder"), QString());
        QCOMPARE(gui->login_frame()->host_entry()->text(), QString("localhost"));
        // The server name "localhost" carries no port, so the login screen fills in 8000. The
        // "port" setting of 5400 checked above is a separate value and does not show up here.
        QCOMPARE(gui->login_frame()->port().get(), QString("8000"));
        // The window has not been shown, so isVisible() would be false for both frames.
        // isVisibleTo() tells which one would appear once it is.
        QVERIFY(gui->login_frame()->isVisibleTo(gui.get()));
        QVERIFY(!gui->main_frame()->isVisibleTo(gui.get()));
        QCOMPARE(gui->windowTitle(), QString("Velmora QRA Agent (%1 - %2)")
                                         .arg(QString::fromStdString(agent::versionOrBuild()))
                                         .arg(agent::velmoraAIAgentBuild));
        QCOMPARE(gui->minimumSize(), QSize(800, 768));
        QVERIFY(!gui->windowIcon().isNull());
    }

    void settings_and_token_survive_a_restart() {
        {
            // The inner scope destroys this window before the next one is made, so the values
            // checked later can only have come through the file and the keyring.
            auto gui = make_gui();
            // Saving drops the scheme and the path but keeps the port, leaving
            // "qra.example.com:8443". The next start splits that into the host "qra.example.com"
            // and the port "8443".
            gui->settings().set("serverName", "https://qra.example.com:8443/ai/home");
            // Only the outer spaces go at save; the one inside "lab pc" stays.
            gui->settings().set("connectionName", "  lab pc  ");
            gui->settings().set("suiteRootFolder", "/srv/My Suites/Ünïcødé");
            gui->settings().set("debug", "1");
            gui->settings().set("token", "secret-token");
            gui->savePersistentData();
        }
        const auto saved = read_settings_file(path_);
        QVERIFY(!saved.count("token"));
        QCOMPARE(saved.at("serverName"), std::string("qra.example.com:8443"));
        QCOMPARE(saved.at("connectionName"), std::string("lab pc"));
        QCOMPARE(KeychainCredentialStore().read_token(), std::optional<QString>("secret-token"));

        auto gui = make_gui();
        QCOMPARE(gui->settings().get("serverName"), QString("qra.example.com:8443"));
        QCOMPARE(gui->settings().get("suiteRootFolder"), QString("/srv/My Suites/Ünïcødé"));
        QCOMPARE(gui->settings().get("debug"), QString("1"));
        QCOMPARE(gui->settings().get("token"), QString("secret-token"));
        QCOMPARE(gui->login_frame()->host_entry()->text(), QString("qra.example.com"));
        QCOMPARE(gui->login_frame()->port().get(), QString("8443"));

        // An empty token removes the entry.
        gui->settings().set("token", "");
        gui->savePersistentData();
        QCOMPARE(KeychainCredentialStore().read_token(), std::nullopt);
    }

    void server_address_clean_up_at_save() {
        struct Case {
            const char* in;
            const char* out;
        };
        // The scheme and everything from the first slash after the host are cut, and a port is
        // kept when there is one. No port is added to "host", and an empty name stays empty rather
        // than turning into the default.
        const Case cases[] = {{"http://host:8000/path/x", "host:8000"},
                              {"https://host/", "host"},
                              {"host:8000", "host:8000"},
                              {"", ""}};
        auto gui = make_gui();
        for (const auto& c : cases) {
            gui->settings().set("serverName", c.in);
            gui->savePersistentData();
            QCOMPARE(read_settings_file(path_).at("serverName"), std::string(c.out));
        }
    }

    void earlier_release_token_moves_to_the_store() {
        // Both places hold a token, so the test shows which wins: the one in the file is used, and
        // the save then overwrites the one in the keyring and drops it from the file.
        KeychainCredentialStore().write_token("store-token");
        write_file("serverName=old:8000\ntoken=file-token\nunknownKey=ignored\n");
        {
            auto gui = make_gui();
            QCOMPARE(gui->settings().get("token"), QString("file-token"));
            QCOMPARE(gui->settings().get("serverName"), QString("old:8000"));
            QVERIFY(!gui->settings().contains("unknownKey"));
            gui->savePersistentData();
        }
        const auto saved = read_settings_file(path_);
        QVERIFY(!saved.count("token"));
        QVERIFY(!saved.count("unknownKey"));
        QCOMPARE(KeychainCredentialStore().read_token(), std::optional<QString>("file-token"));
    }

    void corrupt_file_is_deleted_and_replaced_at_close() {
        KeychainCredentialStore().write_token("kept");
        // One line without "=" spoils the whole file. The valid first line is not used either, so
        // the server name below is "localhost" and not "x".
        write_file("serverName=x\nthis line is broken\n");
        auto gui = make_gui();
        // The file is gone as soon as the window has loaded, before any save.
        QVERIFY(!fs::exists(path_));
        QCOMPARE(gui->settings().get("serverName"), QString("localhost"));
        QCOMPARE(gui->settings().get("token"), QString("kept"));  // from the store still
        gui->savePersistentData();
        QCOMPARE(read_settings_file(path_).at("serverName"), std::string("localhost"));
    }

    void no_credential_store_keeps_the_token_for_the_session() {
        auto gui = make_gui(std::make_unique<UnavailableStore>());
        QCOMPARE(gui->settings().get("token"), QString());
        gui->settings().set("token", "session-only");
        // Throws away what was logged during the start, so the loop below sees only records from
        // the save.
        log_->pop_all();
        gui->savePersistentData();  // warns, writes the file, never the token
        QVERIFY(!read_settings_file(path_).count("token"));
        bool warned = false;
        for (auto& record : log_->pop_all()) {
            warned = warned || (record.level == spdlog::level::warn &&
                                record.message.find("credential store") != std::string::npos);
            // Checked on every record, not just the warning: the token must not reach the log at
            // any level.
            QVERIFY(record.message.find("session-only") == std::string::npos);
        }
        QVERIFY(warned);
        QCOMPARE(gui->settings().get("token"), QString("session-only"));
    }

    void failed_store_read_leaves_the_stored_token_alone() {
        KeychainCredentialStore().write_token("stored");
        {
            auto gui = make_gui(std::make_unique<ReadFailsStore>());
            QCOMPARE(gui->settings().get("token"), QString());
            // An empty token at save normally removes the keyring entry. After a failed read it
            // only means the token is unknown, so the save must leave the entry as it is.
            gui->savePersistentData();
        }
        QCOMPARE(KeychainCredentialStore().read_token(), std::optional<QString>("stored"));
        // A token typed after a failed read is the user's and replaces the stored one.
        {
            auto gui = make_gui(std::make_unique<ReadFailsStore>());
            gui->settings().set("token", "typed");
            gui->savePersistentData();
        }
        QCOMPARE(KeychainCredentialStore().read_token(), std::optional<QString>("typed"));
    }

    void login_waits_for_the_store_read() {
        auto store = std::make_unique<HeldReadStore>();
        // Taken before the store is moved into the window, which owns it from then on; valid only
        // while the window lives.
        HeldReadStore* held = store.get();
        AgentGui::Parts parts;
        // Written by the login's worker thread.
        std::mutex mutex;
        std::vector<std::string> verified;
        auto checked = [&] {
            std::lock_guard lock(mutex);
            return verified;
        };
        parts.services = accepting_services();
        parts.services.verify_token = [&](const std::string&, bool, const std::string& token) {
            std::lock_guard lock(mutex);
            verified.push_back(token);
        };
        parts.credential_store = std::move(store);
        // Built by hand because make_gui would wait for a read that only this test can finish. The
        // window is declared after the mutex and the vector, so it is destroyed before the objects
        // its service refers to.
        AgentGui gui(log_, std::move(parts));
        gui.show();
        gui.start_token_read();
        QVERIFY(gui.token_read_pending());
        LoginFrame* login = gui.login_frame();
        login->login();
        QCOMPARE(login->message_label()->text(), QString("Reading the stored access token..."));
        // Gives a login that wrongly went ahead time to reach the token check; without the pause
        // the next line could pass too early.
        QTest::qWait(300);
        QVERIFY(checked().empty());

        // A token and no error. The waiting login goes on by itself from here, with no second call
        // to login().
        held->pending({QString("from-the-store"), std::nullopt});
        QCOMPARE(gui.settings().get("token"), QString("from-the-store"));
        QVERIFY(wait_until([&] { return gui.main_frame()->isVisible(); }));
        // Exactly one check, with the stored token: the login ran neither with an empty token nor
        // twice.
        QCOMPARE(checked(), std::vector<std::string>{"from-the-store"});
    }

    void closing_the_window_saves_and_asks_when_it_cannot() {
        // Answers the next "Close anyway?" question from inside its own wait.
        auto answer_next = [](QMessageBox::StandardButton button) {
            // Must be set up before close(), which blocks while the question is open. The timer
            // fires once an event loop runs, so the click comes from within that blocked call.
            QTimer::singleShot(0, [button] {
                QMessageBox* box = nullptr;
                wait_until([&] {
                    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    return box != nullptr;
                });
                if (box) box->button(button)->click();
            });
        };
        {
            auto gui = make_gui();
            gui->show();
            gui->settings().set("connectionName", "closing");
            // The save works here, so the window closes without asking; a question would block
            // this call, as nothing is set up to answer it.
            QVERIFY(gui->close());
        }
        QCOMPARE(read_settings_file(path_).at("connectionName"), std::string("closing"));

        QTemporaryDir scratch;
        AgentGui::Parts parts;
        parts.services = accepting_services();
        parts.credential_store = std::make_unique<UnavailableStore>();
        // The folder does not exist, so the settings file cannot be written and closing has to
        // ask.
        parts.settings_path = (scratch.path() + "/no-such-folder/settings.ini").toStdString();
        AgentGui gui(log_, std::move(parts));
        gui.show();
        answer_next(QMessageBox::No);
        QVERIFY(!gui.close());
        QVERIFY(gui.isVisible());
        answer_next(QMessageBox::Yes);
        QVERIFY(gui.close());
        QVERIFY(!gui.isVisible());
    }

    void login_switches_screens_and_a_failing_hook_keeps_the_login_screen() {
        for (bool hook_fails : {false, true}) {
            auto gui = make_gui(nullptr, hook_fails);
            gui->show();
            gui->settings().set("token", "t");
            QTest::mouseClick(gui->login_frame()->login_button(), Qt::LeftButton);
            // The login finishes later than the click. The label moving on from "Logging in..."
            // marks the end for success and failure alike, so the frames are compared only after
            // that.
            QVERIFY(wait_until(
                [&] { return gui->login_frame()->message_label()->text() != "Logging in..."; }));
            QCOMPARE(gui->main_frame()->isVisible(), !hook_fails);
            QCOMPARE(gui->login_frame()->isVisible(), hook_fails);
            if (hook_fails) {
                // The text of the hook's exception reaches the user behind a fixed prefix.
                QCOMPARE(gui->login_frame()->message_label()->text(),
                         QString("Failed to login: Invalid token: not a JSON Web Token"));
            } else {
                gui->main_frame()->logout();
                QVERIFY(gui->login_frame()->isVisible());
                QVERIFY(!gui->main_frame()->isVisible());
            }
        }
    }
};

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because a class with Q_OBJECT is defined in a source file rather than a header.
QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
