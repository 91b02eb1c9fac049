#include "agent/session.h"

#include "agent/agent_id_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// What one fake connection does when run: open or not, deliver some texts, then close.
struct LinkScript {
    // With the default false, run() goes straight to the closed callback, which is how a refused
    // connection looks to the session.
    bool opens = false;
    std::vector<std::string> texts;
};

// Shared record of every fake link the session made.
struct LinkLog {
    std::deque<LinkScript> scripts;  // consumed one per link; a link without a script refuses
    std::vector<Json> sent;          // as the server would see them: identity merged in
    // Counts links built, while runs counts run() calls. The two differ when a session is closed
    // before it runs: in CloseSequenceRunsOnce the link is built and closed, yet runs stays 0.
    int made = 0;
    int runs = 0;
    // Counts repeated calls too, so a close sequence that runs twice shows up as 2.
    int closes = 0;
};

// Plays its script synchronously: run() makes every callback on the caller's thread and returns
// only after the closed callback, so tests need no waiting to see the results.
class FakeLink final : public ServerLink {
public:
    FakeLink(std::shared_ptr<LinkLog> log, std::shared_ptr<const Json> ident,
             MessageCallback on_message, EventCallback on_open, EventCallback on_closed)
        : log_(std::move(log)),
          ident_(std::move(ident)),
          on_message_(std::move(on_message)),
          on_open_(std::move(on_open)),
          on_closed_(std::move(on_closed)) {}

    void run() override {
        ++log_->runs;
        LinkScript script;
        // The script is taken when the link runs, not when it is built, so a link that never runs
        // leaves the queue for the next one.
        if (!log_->scripts.empty()) {
            script = std::move(log_->scripts.front());
            log_->scripts.pop_front();
        }
        // A close() that came before run() suppresses the opening, but the closed callback below
        // still fires, so the session hears about the end either way.
        if (script.opens && !closed_) {
            open_ = true;
            on_open_();
            for (const auto& text : script.texts) {
                // Checked before each text, because the handler may have closed the link while it
                // dealt with the previous one.
                if (closed_) break;
                on_message_(text);
            }
        }
        // Cleared before the callback, so a send() made from the closed callback throws.
        open_ = false;
        on_closed_();
    }
    void send(const Json& message) override {
        // The real link also throws std::runtime_error when asked to send after its connection has
        // ended.
        if (!open_) throw std::runtime_error("not open");
        log_->sent.push_back(merge_identity(message, *ident_));
    }
    void close() override {
        ++log_->closes;
        // Leaves open_ alone: a send() between close() and the end of run() is still recorded.
        closed_ = true;
    }
    // Lets tests route messages without running the link.
    void force_open() { open_ = true; }

private:
    std::shared_ptr<LinkLog> log_;
    std::shared_ptr<const Json> ident_;
    MessageCallback on_message_;
    EventCallback on_open_;
    EventCallback on_closed_;
    bool open_ = false;
    // Atomic because CloseFromAnotherThreadEndsTheWaitWithoutNewAttempt closes the session on a
    // different thread from the one in run().
    std::atomic<bool> closed_{false};
};

// Records what the session asks of the bridge. close_calls is atomic, and tests call
// wait_for_drive_close() before they read it, so the close may happen on another thread.
struct FakeDrive final : DriveBridge {
    int init_calls = 0;
    bool cloud = false;
    std::vector<std::pair<Json, Json>> relayed;  // message, ident
    // Handed out for every relayed command until a test changes it. While it is empty the command
    // has no answer, and the session must send nothing.
    std::optional<Json> reply;
    std::atomic<int> close_calls{0};

    void set_cloud_sut_enabled() override { cloud = true; }
    void init_ed() override { ++init_calls; }
    std::optional<Json> relayCommand(const Json& message, const Json& ident) override {
        relayed.emplace_back(message, ident);
        return reply;
    }
    void close() override { ++close_calls; }
};

// Records the back-off waits and returns at once; `during_wait` runs without the lock held.
struct FakeWaiter final : ReconnectWaiter {
    std::vector<int> delays;
    std::function<void(int wait_number)> during_wait;

    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable&,
              std::chrono::seconds delay, const std::function<bool()>&) override {
        delays.push_back(static_cast<int>(delay.count()));
        if (during_wait) {
            // Tests call Top::close() from the callback. Keeping the lock would deadlock if
            // close() takes the same mutex, and it is taken again afterwards because the caller
            // expects to own it when wait() returns.
            lock.unlock();
            // The delay was pushed first, so the wait number starts at 1.
            during_wait(static_cast<int>(delays.size()));
            lock.lock();
        }
    }
};

// Only starts and stops matter to these tests; the other overrides satisfy the interface and do
// nothing.
struct FakeController final : suites::AssetControllerBase {
    int starts = 0;
    int stops = 0;
    void start() override { ++starts; }
    void stop() override { ++stops; }
    void download_asset(const std::filesystem::path&, const std::string&) override {}
    void cancel_download() override {}
    Json get_result() const override { return Json::object(); }
};

// Keeps shared ownership of the fakes it gives to the session, so their records can be read after
// the session has closed. Tests adjust options_ first and call make_top() or make_routing_top()
// afterwards.
class TopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep tests running in parallel from sharing one id cache.
        dir_ = fs::temp_directory_path() /
               ("session_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A directory left by an earlier process with the same id would otherwise supply old
        // cached ids.
        fs::remove_all(dir_);
        cache_ = std::make_unique<AgentIDCache>(dir_);
        options_.server = "qra.test:8443";
        options_.port = 5411;
        options_.name = "lab-pc";
        options_.ssl = false;
    }
    void TearDown() override { fs::remove_all(dir_); }

    TestReplacements parts() {
        TestReplacements p;
        // The log is captured by shared pointer, but last_link_ is reached through the fixture
        // itself, so a session must not outlive its fixture.
        p.make_link = [log = links_, this](std::shared_ptr<const Json> ident, MessageCallback m,
                                           EventCallback o, EventCallback c) {
            ++log->made;
            auto link = std::make_unique<FakeLink>(log, std::move(ident), std::move(m),
                                                   std::move(o), std::move(c));
            // Not an owning pointer: the session owns the link, and each newly built link replaces
            // the value here. Use it only while that link is known to be alive.
            last_link_ = link.get();
            return link;
        };
        p.waiter = waiter_;
        p.make_drive = [drive = drive_](const AgentOptions&, const std::string&) { return drive; };
        // Fixed answers keep the identity tests independent of the machine's own network setup.
        p.discover_address = [] { return HostAddress{"10.1.2.3", "lab.example.com"}; };
        return p;
    }

    std::unique_ptr<Top> make_top() {
        auto top = std::make_unique<Top>(
            options_, controller_, *cache_, [this] { ++stops_; }, parts());
        return top;
    }

    // A session whose current link accepts sends, for routing tests.
    std::unique_ptr<Top> make_routing_top() {
        auto top = make_top();
        // Relies on Top asking make_link for its first link during construction; otherwise
        // last_link_ would still be null. Since run() is never called, no back-off or scripted
        // text interferes with the routing under test.
        last_link_->force_open();
        return top;
    }

    fs::path dir_;
    std::unique_ptr<AgentIDCache> cache_;
    AgentOptions options_;
    std::shared_ptr<LinkLog> links_ = std::make_shared<LinkLog>();
    std::shared_ptr<FakeDrive> drive_ = std::make_shared<FakeDrive>();
    std::shared_ptr<FakeWaiter> waiter_ = std::make_shared<FakeWaiter>();
    std::shared_ptr<FakeController> controller_ = std::make_shared<FakeController>();
    FakeLink* last_link_ = nullptr;
    int stops_ = 0;
};

// ---- identity ----

TEST_F(TopTest, IdentityWithNameHasKeysInOrderAndCachedUuid) {
    options_.designMode = true;
    options_.ssl = true;
    options_.suiteRootFolder = "/suites";
    auto top = make_top();
    const Json& ident = top->xQTIdent();

    std::vector<std::string> keys;
    for (const auto& [key, value] : ident.items()) keys.push_back(key);
    // The expected order is not alphabetical, so this also pins that Json keeps keys in insertion
    // order and that the identity is filled in this sequence.
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "executionMode", "suiteRootFolder",
                                              "protocol", "agentName", "uuid"}));
    EXPECT_EQ(ident["host"], "qra.test:8443");
    EXPECT_EQ(ident["port"], 5411);
    EXPECT_EQ(ident["executionMode"], "DESIGN");
    EXPECT_EQ(ident["suiteRootFolder"], "/suites");
    EXPECT_EQ(ident["protocol"], "wss://");
    EXPECT_EQ(ident["agentName"], "lab-pc");
    // The uuid is stored under the agent name. value() throws if the session cached nothing, so a
    // missing entry fails the test as well.
    EXPECT_EQ(ident["uuid"], cache_->load("lab-pc").value());
}

TEST_F(TopTest, IdentityWithoutNameCarriesAddressAndUuidKeyedByAddress) {
    options_.name.clear();
    auto top = make_top();
    const Json& ident = top->xQTIdent();

    std::vector<std::string> keys;
    for (const auto& [key, value] : ident.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "port", "executionMode", "suiteRootFolder",
                                              "protocol", "myIPAddr", "myFQDName", "uuid"}));
    EXPECT_EQ(ident["executionMode"], "RUN");
    EXPECT_EQ(ident["protocol"], "ws://");
    EXPECT_EQ(ident["myIPAddr"], "10.1.2.3");
    EXPECT_EQ(ident["myFQDName"], "lab.example.com");
    // Without a name the cache key is the IP address, not the host's domain name.
    EXPECT_EQ(ident["uuid"], cache_->load("10.1.2.3").value());
}

TEST(AddressChoice, PicksFirstNonLoopbackThenDefaultRouteThenLoopback) {
    const auto probe = [] { return std::string("192.168.7.9"); };
    using Resolved = std::optional<std::vector<std::string>>;
    EXPECT_EQ(choose_ipv4_address(Resolved({"127.0.1.1", "10.0.0.5", "10.0.0.6"}), probe),
              "10.0.0.5");
    EXPECT_EQ(choose_ipv4_address(Resolved({"127.0.1.1"}), probe), "192.168.7.9");
    EXPECT_EQ(choose_ipv4_address(Resolved(std::vector<std::string>{}), probe), "192.168.7.9");
    EXPECT_EQ(choose_ipv4_address(std::nullopt, probe), "127.0.0.1");
}

// ---- reconnection ----

TEST_F(TopTest, RefusedConnectionsBackOffUpToMaximum) {
    auto top = make_top();
    // Set after construction because the callback needs the session. It runs inside run(), on the
    // same thread.
    waiter_->during_wait = [&](int n) {
        if (n == 8) top->close();
    };
    top->run();

    // No scripts are queued, so every link refuses. The delay doubles from 1 to 32 over six waits
    // and then stays at 32 for the seventh and eighth.
    EXPECT_EQ(waiter_->delays, (std::vector<int>{1, 2, 4, 8, 16, 32, 32, 32}));
    // The close during the eighth wait ends run without another attempt.
    EXPECT_EQ(links_->runs, 8);
    // One start for eight attempts: the controller follows the life of the session, not of each
    // connection.
    EXPECT_EQ(controller_->starts, 1);
    EXPECT_EQ(controller_->stops, 1);
    EXPECT_EQ(stops_, 1);
}

TEST_F(TopTest, SuccessfulOpenResetsBackOff) {
    // Two refusals give waits of 1 and 2. The third link opens and then closes, so its wait is 1
    // again, and the refusal after it gives 2. Without the reset the last two would be 4 and 8.
    links_->scripts = {{false, {}}, {false, {}}, {true, {}}, {false, {}}};
    auto top = make_top();
    waiter_->during_wait = [&](int n) {
        if (n == 4) top->close();
    };
    top->run();
    EXPECT_EQ(waiter_->delays, (std::vector<int>{1, 2, 1, 2}));
    // Each open sent nothing itself: the register message is the link's own.
    EXPECT_TRUE(links_->sent.empty());
}

// A waiter that only returns when woken with the interruption set: run() can only end if
// close() wakes the wait.
struct BlockingWaiter final : ReconnectWaiter {
    std::atomic<bool> waiting{false};
    void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
              std::chrono::seconds, const std::function<bool()>& interrupted) override {
        // Set while the lock is still held, just before the wait releases it. The predicate is
        // tested before sleeping, so an interruption that is already set ends the wait even if its
        // notification came early.
        waiting = true;
        waiting.notify_all();
        wake.wait(lock, interrupted);
    }
};

TEST_F(TopTest, CloseFromAnotherThreadEndsTheWaitWithoutNewAttempt) {
    auto blocking = std::make_shared<BlockingWaiter>();
    auto p = parts();
    p.waiter = blocking;
    Top top(
        options_, controller_, *cache_, [this] { ++stops_; }, std::move(p));

    std::thread agent([&] { top.run(); });
    // Blocks until the first attempt has been refused and run() is in its back-off wait; closing
    // sooner would exercise a different path.
    blocking->waiting.wait(false);
    top.close();
    agent.join();

    EXPECT_EQ(links_->runs, 1);
    // Still the link built with the session: no replacement is made before the wait is over.
    EXPECT_EQ(links_->made, 1);
    // The thirty seconds are an upper limit, not a delay. Only after this wait is the bridge's
    // close count read.
    EXPECT_TRUE(top.wait_for_drive_close(std::chrono::seconds(30)));
    EXPECT_EQ(drive_->close_calls, 1);
}

TEST_F(TopTest, CloseSequenceRunsOnce) {
    auto top = make_top();
    top->close();
    top->close();
    EXPECT_TRUE(top->shutting_down());
    EXPECT_EQ(links_->closes, 1);
    EXPECT_TRUE(top->wait_for_drive_close(std::chrono::seconds(30)));
    EXPECT_EQ(drive_->close_calls, 1);
    // The controller is stopped even though it was never started, so its stop() has to cope with
    // that.
    EXPECT_EQ(controller_->stops, 1);
    EXPECT_EQ(stops_, 1);

    // A closed session does not run again.
    top->run();
    EXPECT_EQ(links_->runs, 0);
    EXPECT_EQ(controller_->starts, 0);
}

TEST_F(TopTest, ErrorMessageClosesWithoutReconnecting) {
    // The error text makes the session close the link, and FakeLink checks for that before the
    // second text, so "late" is not delivered. run() then returns without a single back-off wait.
    links_->scripts = {{true, {R"({"error": "agent replaced"})", R"({"action": "late"})"}}};
    auto top = make_top();
    top->run();
    EXPECT_TRUE(waiter_->delays.empty());
    EXPECT_EQ(links_->made, 1);
    EXPECT_EQ(stops_, 1);
    EXPECT_TRUE(links_->sent.empty());
}

// ---- routing ----

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& param) {
    // Becomes part of the test's name, so names must be unique within a suite and hold only
    // characters gtest accepts, such as letters and digits.
    return param.param.name;
}

// The outcome a text should have. The test turns it into the expected count for each fake.
enum class Route { Ignored, Relay, Action, Registration, Close };

struct RoutingCase {
    const char* name;
    std::string text;
    Route route;
};

// Test names carry the case; keep gtest from dumping the bytes of each case into them.
void PrintTo(const RoutingCase& c, std::ostream* os) {
    *os << c.name;
}

class Routing : public TopTest, public ::testing::WithParamInterface<RoutingCase> {};

// Each counter is checked for zero as well as for one, so a text that takes two branches fails
// even when the right branch was among them.
TEST_P(Routing, FirstMatchWins) {
    const RoutingCase& c = GetParam();
    drive_->reply = Json{{"msg", "done"}};
    auto top = make_routing_top();
    top->wsMessageReceived(c.text);

    // The relay count is what tells a command from an action here, since both end in one sent
    // message.
    EXPECT_EQ(drive_->relayed.size(), c.route == Route::Relay ? 1u : 0u);
    EXPECT_EQ(drive_->init_calls, c.route == Route::Registration ? 1 : 0);
    EXPECT_EQ(stops_, c.route == Route::Close ? 1 : 0);
    // Only a relayed command (its reply) or an action with "deferred" answers here.
    EXPECT_EQ(links_->sent.size(), c.route == Route::Relay || c.route == Route::Action ? 1u : 0u);
    if (c.route == Route::Action) {
        EXPECT_TRUE(links_->sent.at(0).contains("results"));
    }
}

// The cases fix the precedence: error, then registered, then command, then action, with later keys
// ignored once one matches. "arg" settles the overlap: "cmd" beside "action" is a command with
// "arg" and an action without it. A "cmd" alone needs "arg" too, except script and scriptFile,
// which are relayed without one.
INSTANTIATE_TEST_SUITE_P(
    Messages, Routing,
    ::testing::Values(
        RoutingCase{"NotJson", "this is not json", Route::Ignored},
        RoutingCase{"JsonList", R"([{"action": "x", "deferred": 1}])", Route::Ignored},
        RoutingCase{"JsonNumber", "42", Route::Ignored},
        // Hostile nesting is refused before parsing instead of overflowing the stack.
        RoutingCase{"TooDeep",
                    "{\"action\": \"x\", \"deferred\": " + std::string(200000, '[') +
                        std::string(200000, ']') + "}",
                    Route::Ignored},
        RoutingCase{"Unknown", R"({"hello": 1})", Route::Ignored},
        RoutingCase{"Error", R"({"error": "bad", "registered": true, "cmd": "script"})",
                    Route::Close},
        RoutingCase{"Registered",
                    R"({"registered": true, "flags": {"ENABLE_QRA_CLOUD_SUT": false},
                        "action": "x", "deferred": 1})",
                    Route::Registration},
        RoutingCase{"CmdWithArg", R"({"cmd": "ExecuteWithTimeout", "arg": "eA=="})", Route::Relay},
        RoutingCase{"ScriptWithoutArg", R"({"cmd": "script"})", Route::Relay},
        RoutingCase{"ScriptFileWithoutArg", R"({"cmd": "scriptFile"})", Route::Relay},
        RoutingCase{"CmdAndActionWithArgIsCommand",
                    R"({"cmd": "ExecuteWithTimeout", "action": "x", "arg": "eA==",
                        "deferred": 1})",
                    Route::Relay},
        RoutingCase{"CmdAndActionWithoutArgIsAction",
                    R"({"cmd": "ExecuteWithTimeout", "action": "x", "deferred": 1})",
                    Route::Action},
        RoutingCase{"CmdWithoutArgIgnored", R"({"cmd": "ExecuteWithTimeout"})", Route::Ignored}),
    case_name<RoutingCase>);

TEST_F(TopTest, CommandGetsIdentAndItsReplyIsSent) {
    drive_->reply = Json{{"msg", "ok"}, {"velDriveMsgIdent", 12}};
    auto top = make_routing_top();
    top->wsMessageReceived(R"({"cmd": "script", "velDriveMsgIdent": 12})");
    top->wsMessageReceived(R"({"cmd": "script"})");
    ASSERT_EQ(drive_->relayed.size(), 2u);
    EXPECT_EQ(drive_->relayed[0].second, 12);
    // The second command has no velDriveMsgIdent, so the bridge is given 0 instead.
    EXPECT_EQ(drive_->relayed[1].second, 0);
    ASSERT_EQ(links_->sent.size(), 2u);
    EXPECT_EQ(links_->sent[0]["msg"], "ok");
    EXPECT_EQ(links_->sent[0]["agentName"], "lab-pc");

    drive_->reply.reset();
    top->wsMessageReceived(R"({"cmd": "script"})");
    // The third command is relayed as well, but with no reply from the bridge the count stays at
    // 2.
    EXPECT_EQ(links_->sent.size(), 2u);
}

// ---- registration ----

struct RegistrationCase {
    bool flag;
    bool design;
    bool xqtgui;
    // The expected result; the other three fields are inputs.
    bool cloud;
};

void PrintTo(const RegistrationCase& c, std::ostream* os) {
    *os << "flag=" << c.flag << " design=" << c.design << " xqtgui=" << c.xqtgui;
}

class Registration : public TopTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(Registration, CloudSutNeedsFlagDesignAndGui) {
    const auto& c = GetParam();
    options_.designMode = c.design;
    options_.xqtgui = c.xqtgui;
    auto top = make_routing_top();
    top->wsMessageReceived(
        Json{{"registered", true}, {"flags", {{"ENABLE_QRA_CLOUD_SUT", c.flag}}}}.dump());
    // The same registration again, as a server would send after a reconnect, to show that the
    // bridge is asked each time.
    top->wsMessageReceived(
        Json{{"registered", true}, {"flags", {{"ENABLE_QRA_CLOUD_SUT", c.flag}}}}.dump());
    EXPECT_EQ(drive_->cloud, c.cloud);
    // Every registration asks the bridge; the bridge itself launches only once.
    EXPECT_EQ(drive_->init_calls, 2);
}

// One case with all three conditions met, then one for each condition switched off alone, which
// proves each of them necessary.
INSTANTIATE_TEST_SUITE_P(Flags, Registration,
                         ::testing::Values(RegistrationCase{true, true, true, true},
                                           RegistrationCase{true, false, true, false},
                                           RegistrationCase{true, true, false, false},
                                           RegistrationCase{false, true, true, false}));

TEST_F(TopTest, RegisteredWithoutFlagsFailsAndLaunchesNothing) {
    auto top = make_routing_top();
    for (const char* text : {R"({"registered": true})", R"({"registered": true, "flags": {}})",
                             R"({"registered": true, "flags": true})"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(top->wsMessageReceived(text), MissingKeyError);
    }
    // The flag has to be read before the bridge is started: a missing "flags", an empty one and
    // one that is not an object all throw first.
    EXPECT_EQ(drive_->init_calls, 0);
    EXPECT_TRUE(links_->sent.empty());
}

// ---- actions ----

struct ActionCase {
    const char* name;
    std::string text;
    // Empty means that the action must send nothing at all.
    std::optional<Json> expected;  // the reply before the identity is merged in
};

void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.name;
}

class Actions : public TopTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, ReplyFollowsDeferredAndEmptiness) {
    const auto& c = GetParam();
    auto top = make_routing_top();
    // The handlers cover each kind of empty result and its non-empty counterpart, and echoPath
    // shows that the handler receives the whole message.
    top->actions()["list"] = [](const Json&) { return Json::array({"a.script"}); };
    top->actions()["emptyList"] = [](const Json&) { return Json::array(); };
    top->actions()["emptyObject"] = [](const Json&) { return Json::object(); };
    top->actions()["emptyText"] = [](const Json&) { return Json(""); };
    top->actions()["text"] = [](const Json&) { return Json("contents"); };
    top->actions()["echoPath"] = [](const Json& m) { return Json{{"path", m["path"]}}; };

    top->wsMessageReceived(c.text);
    if (!c.expected) {
        EXPECT_TRUE(links_->sent.empty());
        return;
    }
    ASSERT_EQ(links_->sent.size(), 1u);
    EXPECT_EQ(links_->sent[0], merge_identity(*c.expected, top->xQTIdent()));
}

// The presence of "deferred" decides the form, even when its value is null: the reply echoes it
// and carries "results", however empty, and an unknown action gives []. Without it, a non-empty
// result goes out as "msg" and an empty list, object or text sends nothing. A missing
// velDriveMsgIdent becomes 0, while 5 or "x1" is passed back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Results, Actions,
    ::testing::Values(
        ActionCase{
            "UnknownDeferred",
            R"({"action": "nope", "deferred": {"k": [1]}, "velDriveMsgIdent": 5})",
            Json::parse(R"({"deferred": {"k": [1]}, "velDriveMsgIdent": 5, "results": []})")},
        ActionCase{"UnknownNotDeferred", R"({"action": "nope", "velDriveMsgIdent": 5})",
                   std::nullopt},
        ActionCase{"EmptyListNotDeferred", R"({"action": "emptyList"})", std::nullopt},
        ActionCase{"EmptyObjectNotDeferred", R"({"action": "emptyObject"})", std::nullopt},
        ActionCase{"EmptyTextNotDeferred", R"({"action": "emptyText"})", std::nullopt},
        ActionCase{"EmptyObjectDeferred", R"({"action": "emptyObject", "deferred": null})",
                   Json::parse(R"({"deferred": null, "velDriveMsgIdent": 0, "results": {}})")},
        ActionCase{"ListNotDeferred", R"({"action": "list", "velDriveMsgIdent": 9})",
                   Json::parse(R"({"msg": ["a.script"], "velDriveMsgIdent": 9})")},
        ActionCase{"TextNotDeferredNoIdent", R"({"action": "text"})",
                   Json::parse(R"({"msg": "contents", "velDriveMsgIdent": 0})")},
        ActionCase{
            "HandlerSeesMessage",
            R"({"action": "echoPath", "path": "/s/a", "deferred": "d", "velDriveMsgIdent": "x1"})",
            Json::parse(
                R"({"deferred": "d", "velDriveMsgIdent": "x1", "results": {"path": "/s/a"}})")}),
    case_name<ActionCase>);

TEST_F(TopTest, FailingActionSendsNothing) {
    auto top = make_routing_top();
    top->actions()["boom"] = [](const Json&) -> Json { throw std::runtime_error("disk gone"); };
    // The handler's exception leaves wsMessageReceived() before any reply is built, so the server
    // is not told of the failure.
    EXPECT_THROW(top->wsMessageReceived(R"({"action": "boom", "deferred": 1})"),
                 std::runtime_error);
    EXPECT_TRUE(links_->sent.empty());
}

}  // namespace
}  // namespace velmora::agent
