// The bridge against real processes: the simulated functional tool from sim/ and small socket
// servers on 127.0.0.1 that misbehave on purpose.
#include "drive/result_text.h"
#include "drive/vel_drive_starter.h"

#include "common/base64.h"
#include "common/log.h"
#include "drive/process_table.h"
#include "drive/xmlrpc_client.h"
#include "drive/xmlrpc_codec.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <nlohmann/json.hpp>
#include "common/tests/loopback_port.h"
#include "common/tests/temp_tree.h"
#include "drive/tests/canned_drive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// Runs VelDriveStarter through launch, commands, transport failures and shutdown, and checks each
// outcome from outside the class. The evidence comes from three places: log records caught by one
// process-wide sink, files the simulated tool leaves in its state directory, and process states in
// /proc. The fixture gives every test its own directory tree, points the tool at it through
// environment variables, and kills leftovers afterwards. Output, signals and process starts arrive
// asynchronously, so checks on them poll through eventually(). A test that counts records or calls
// depends on the log being cleared or on an earlier count being subtracted.
extern char** environ;

namespace velmora::drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using xmlrpc::Array;
using xmlrpc::Binary;
using xmlrpc::Struct;
using xmlrpc::Value;

// ---------------------------------------------------------------- log capture

struct Record {
    std::string logger;
    spdlog::level::level_enum level;
    std::string text;
};

// Keeps every record in memory for the tests to search. base_sink holds mutex_ around sink_it_,
// and records() and clear() take the same mutex, so a test can read while other threads are
// logging.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy, so callers can loop over it without holding the lock while new records keep
    // arriving.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    // Runs with mutex_ already held by base_sink; locking it here again would deadlock. The logger
    // name and payload are views into memory that belongs to the logging call, hence the string
    // copies.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                            std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

// Attaches one static sink to both loggers. The search before push_back makes repeated calls
// harmless: without it each call would add the sink again and every record would be counted
// several times. Debug level is needed because many expected lines, the tool's own output among
// them, are logged at that level. SetUp calls this before a test creates a drive, so the sinks are
// in place before the first launch.
std::shared_ptr<CaptureSink> capture() {
    static const auto sink = std::make_shared<CaptureSink>();
    for (const auto& logger : {log::root(), log::named(log::XQT_LOGGER)}) {
        auto& sinks = logger->sinks();
        if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
        logger->set_level(spdlog::level::debug);
    }
    return sink;
}

std::string root_name() {
    return log::root()->name();
}

// Polls every 20 ms until the predicate holds or the limit passes. The predicate is tested before
// the deadline, so a condition that already holds returns at once, and one that becomes true
// during the last sleep still counts. The result is returned rather than asserted, which lets the
// caller choose between EXPECT and ASSERT.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Records whose text starts with `prefix` (a record with a trace continues on the next lines).
std::vector<Record> logged(const std::string& prefix) {
    std::vector<Record> out;
    for (auto& r : capture()->records())
        if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
}

// Compares the whole text, so a record followed by a trace does not match; use logged() with a
// prefix for those. It looks once and does not wait: wrap it in eventually() for lines that come
// from the tool.
bool has_record(const std::string& logger, spdlog::level::level_enum level,
                const std::string& text) {
    for (auto& r : capture()->records())
        if (r.logger == logger && r.level == level && r.text == text) return true;
    return false;
}

// ---------------------------------------------------------------- processes and ports

// Running means present and not a zombie.
bool running(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // The stat line reads "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the last ')' is the reliable mark. In "12 (a) b) Z 1" it sits at index 8,
    // and index 10 holds the state 'Z', which counts as not running.
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// A file that does not exist gives an empty string, not an error. The polling checks and TearDown
// rely on that, because the tool may not have written its files yet, or may not have run.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// 0 stands for "not written yet", which lets callers poll until the value is non-zero. Text that
// does not start with a number makes std::stoi throw.
int read_pid(const fs::path& p) {
    const auto text = read_text(p);
    return text.empty() ? 0 : std::stoi(text);
}

// A loopback listener that either drops every connection after reading the request or keeps
// it open without answering.
class BadDrive {
public:
    enum class Mode { Drop, Hang };
    // The socket is bound and listening before the thread starts, so a client can connect as soon
    // as the constructor returns, even if accept() has not been reached yet.
    explicit BadDrive(Mode mode) : mode_(mode) {
        fd_ = velmora::testing::bind_loopback(port_);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. stop_ is set first, then shutdown() wakes a thread blocked in accept(),
    // which close() alone does not do on Linux. The join comes before the loop over held_, because
    // serve() appends to that vector without a lock. Held connections stay open until this point,
    // so a hanging client sees silence and not a closed connection.
    ~BadDrive() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }

private:
    void serve() {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (mode_ == Mode::Hang) {
                held_.push_back(c);
                continue;
            }
            // The request is read before the close because a TCP socket closed with unread bytes
            // sends a reset. Reading first gives the client an orderly end of stream where it
            // expected an answer.
            testing::read_method_call(c);
            ::close(c);
        }
    }
    Mode mode_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> held_;
    std::thread thread_;
};

// ---------------------------------------------------------------- fixture

const fs::path SIM_TOOL = fs::path(VELMORA_SOURCE_DIR) / "sim" / "functional_tool.py";

// Shared setting for tests that need the tool. A test writes the configuration, creates a drive,
// calls init_ed() and then reads what the tool left under state_: argv.json for its arguments,
// calls.jsonl for the calls it received, and .pid files for its processes. make_drive() must come
// before any use of port_, since it picks the port.
class DriveProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The sink outlives each test, so records of the previous test would otherwise be counted
        // in this one.
        capture()->clear();
        state_ = dir_ / "state";
        config_ = dir_ / "config.json";
        suite_ = dir_ / "suite";
        fs::create_directories(state_);
        fs::create_directories(suite_);
        ::setenv("SIM_TOOL_STATE", state_.c_str(), 1);
        ::setenv("SIM_TOOL_CONFIG", config_.c_str(), 1);
    }

    void TearDown() override {
        // Whatever the tool left running (its children, or the tool itself) goes.
        std::istringstream pids(read_text(state_ / "all.pids"));
        // These processes were not started by the fixture itself, so they are signalled but not
        // waited for. The loop ends at the first text that is not a number, and a missing file
        // means no iterations.
        for (int pid; pids >> pid;) ::kill(pid, SIGKILL);
        // Direct children are reaped as well, so no zombies pile up during the run. Ids of
        // grandchildren may also be in spawned_; waitpid() fails for them at once and the result
        // is ignored. A test that has already reaped a process must take its id out of spawned_,
        // since the system may have given that id to another process.
        for (int pid : spawned_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::unsetenv("SIM_TOOL_STATE");
        ::unsetenv("SIM_TOOL_CONFIG");
    }

    // Replaces the whole configuration, so settings from an earlier call are gone. The temporary
    // stream is closed at the end of the statement, which means the file is complete when this
    // returns.
    void configure(const nlohmann::json& config) { std::ofstream(config_) << config.dump(); }

    // Builds a drive without starting the tool; that is left to init_ed(). Each call picks a new
    // free port and stores it in port_. A token of nullopt serves the failed-start test, and
    // startxqt=false gives a drive with no tool behind it.
    std::unique_ptr<VelDriveStarter> make_drive(std::optional<std::string> token = "t0k3n-value",
                                                std::string exec = SIM_TOOL.string(),
                                                bool cleanxqt = false, bool startxqt = true) {
        port_ = velmora::testing::free_loopback_port();
        return std::make_unique<VelDriveStarter>(VelDriveSettings{.driveExec = std::move(exec),
                                                                  .port = port_,
                                                                  .uuid = "agent-uuid",
                                                                  .server = "127.0.0.1:9",
                                                                  .token = std::move(token),
                                                                  .cleanxqt = cleanxqt,
                                                                  .startxqt = startxqt});
    }

    // Launches the tool and waits until its drive listens.
    std::unique_ptr<VelDriveStarter> launched(const nlohmann::json& config = {}) {
        // The default argument {} makes a null JSON value, which would be written as "null"; an
        // empty object is written in its place.
        configure(config.is_null() ? nlohmann::json::object() : config);
        auto drive = make_drive();
        drive->init_ed();
        const auto ready = "Drive listening on 127.0.0.1:" + std::to_string(port_);
        EXPECT_TRUE(eventually([&] { return has_record("xqt", spdlog::level::debug, ready); }));
        return drive;
    }

    // One JSON object per line, in the order the tool received the calls. The file grows for as
    // long as the test runs, so indexes count from the first call of the test and not from the
    // latest send().
    std::vector<nlohmann::json> calls() {
        std::vector<nlohmann::json> out;
        std::istringstream lines(read_text(state_ / "calls.jsonl"));
        for (std::string line; std::getline(lines, line);)
            out.push_back(nlohmann::json::parse(line));
        return out;
    }

    std::vector<std::string> call_methods() {
        std::vector<std::string> out;
        for (const auto& c : calls()) out.push_back(c["method"]);
        return out;
    }

    // Copies /bin/sleep under the wanted name, because a process takes its name from the file it
    // was started from. The copy overwrites an earlier one, so a process still running from the
    // same file must have ended first: Linux refuses to write to an executable in use. The id goes
    // into spawned_ for TearDown.
    int spawn_named(const std::string& name) {
        const auto exe = dir_ / name;
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        std::string arg = "3600";
        char* argv[] = {const_cast<char*>(exe.c_str()), arg.data(), nullptr};
        pid_t pid = 0;
        EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        spawned_.push_back(pid);
        return pid;
    }

    velmora::testing::TempTree dir_;
    fs::path state_, config_, suite_;
    int port_ = 0;
    std::vector<int> spawned_;
};

// ---------------------------------------------------------------- launch and close

TEST_F(DriveProcess, LaunchesOncePipesOutputAndQuitsWithoutKilling) {
    auto drive = launched();
    drive->init_ed();  // a re-registration while running
    ASSERT_TRUE(drive->velDriveProcess());
    const int tool = *drive->velDriveProcess();
    EXPECT_EQ(read_pid(state_ / "tool.pid"), tool);

    // The tool got the launch list; stdout and stderr both reach the "xqt" log, stripped.
    EXPECT_EQ(nlohmann::json::parse(read_text(state_ / "argv.json")),
              nlohmann::json(drive->velDriveCommand()));
    // launched() waited for a different line, so this one may still be on its way.
    EXPECT_TRUE(eventually(
        [&] { return has_record("xqt", spdlog::level::debug, "sim tool stderr: ready"); }));
    ASSERT_EQ(logged("Starting Velmora Functional with command: ").size(), 1u);
    // No captured record may contain the token, whichever logger or level it came from; that
    // includes the record of the start command.
    for (const auto& r : capture()->records())
        EXPECT_EQ(r.text.find("t0k3n-value"), std::string::npos) << r.text;

    // The ready line says nothing about the tool's own children, so their id files are awaited
    // separately.
    ASSERT_TRUE(eventually([&] { return read_pid(state_ / "grandchild.pid") != 0; }));
    const int child = read_pid(state_ / "child.pid");
    const int grandchild = read_pid(state_ / "grandchild.pid");

    // The tool accepts the quit request here, so close() must leave its descendants alone. They
    // outlive the tool, and TearDown removes them through all.pids.
    drive->close();
    EXPECT_TRUE(has_record(root_name(), spdlog::level::info, "Quitting Velmora Functional"));
    EXPECT_TRUE(logged("Killing Children").empty());
    EXPECT_TRUE(eventually([&] { return !running(tool); }));
    EXPECT_TRUE(running(child));
    EXPECT_TRUE(running(grandchild));

    // A tool that ended is not launched again by a later registration.
    drive->init_ed();
    // The id stays set after the tool has ended. A set value therefore means "was launched", not
    // "is running", and it is what a later registration finds.
    EXPECT_EQ(drive->velDriveProcess(), tool);
    EXPECT_EQ(logged("Starting Velmora Functional with command: ").size(), 1u);
}

// With any answer the drive does not take as a successful quit, close() falls back to killing the
// descendants. The tool itself must survive that, and is left for TearDown.
TEST_F(DriveProcess, AnyOtherQuitAnswerKillsEveryDescendantButNotTheTool) {
    auto drive = launched({{"quit_answer", "still busy"}});
    ASSERT_TRUE(eventually([&] { return read_pid(state_ / "grandchild.pid") != 0; }));
    const int tool = *drive->velDriveProcess();
    const int child = read_pid(state_ / "child.pid");
    const int grandchild = read_pid(state_ / "grandchild.pid");

    drive->close();
    EXPECT_TRUE(eventually([&] { return !running(child) && !running(grandchild); }));
    EXPECT_TRUE(running(tool));
    EXPECT_TRUE(has_record(root_name(), spdlog::level::info,
                           "Killing Children of process " + std::to_string(tool)));
    for (int pid : {child, grandchild}) {
        EXPECT_TRUE(has_record(root_name(), spdlog::level::debug,
                               "Killing Child process " + std::to_string(pid)));
        // The two counts must add up to 1: a process may be gone before its signal is sent, so
        // either outcome is accepted, but not both and not neither.
        EXPECT_EQ(logged("Killed Child process " + std::to_string(pid)).size() +
                      logged("Failed to kill process " + std::to_string(pid)).size(),
                  1u);
    }
}

TEST_F(DriveProcess, OutputLinesAreDecodedSplitAndStripped) {
    const auto tool = dir_ / "noisy-tool";
    std::ofstream(tool) << "#!/bin/sh\n"
                           "printf 'crlf\\r\\ncr\\rlf\\n  padded \\t\\n\\n'\n"
                           "printf 'cut \\342\\202x \\300\\257 end\\n' >&2\n"
                           "printf 'no newline at the end'\n";
    // The script must be executable to be launched directly through its "#!" line.
    fs::permissions(tool, fs::perms::owner_all);
    auto drive = make_drive("tok", tool.string());
    drive->init_ed();
    // This line is written last, so once it is logged the earlier ones can be compared as a
    // complete list.
    ASSERT_TRUE(eventually(
        [&] { return has_record("xqt", spdlog::level::debug, "no newline at the end"); }));
    std::vector<std::string> lines;
    for (const auto& r : capture()->records())
        if (r.logger == "xqt") lines.push_back(r.text);
    // Both "\r\n" and a lone "\r" end a line, blanks around a line go, and an empty line is kept
    // as an empty record. Invalid UTF-8 is replaced: the cut-off sequence E2 82 becomes one
    // U+FFFD, while C0 and AF become one each. The stderr line is expected between two stdout
    // lines, so the order of writing must hold across both streams.
    EXPECT_EQ(lines, (std::vector<std::string>{"crlf", "cr", "lf", "padded", "",
                                               "cut \xEF\xBF\xBDx \xEF\xBF\xBD\xEF\xBF\xBD end",
                                               "no newline at the end"}));
    EXPECT_TRUE(drive->velDriveProcess());
}

TEST_F(DriveProcess, FailedStartIsLoggedAndRetriedOnTheNextRegistration) {
    struct Case {
        const char* name;
        std::optional<std::string> token;
        std::string exec;
    };
    const Case cases[] = {
        {"missing executable", std::string("tok"), (fs::path("/nonexistent") / "xqt").string()},
        {"no token", std::nullopt, SIM_TOOL.string()},
    };
    for (const auto& c : cases) {
        capture()->clear();
        auto drive = make_drive(c.token, c.exec);
        // Both attempts use the same drive, which shows that a failed launch does not block the
        // next one. Waiting for launch_under_way() to turn false matters because the failure may
        // be logged shortly before the launch is over, and the next init_ed() has to count as a
        // new attempt.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            drive->init_ed();
            ASSERT_TRUE(eventually([&] {
                return logged("Unable to start XQT\n").size() ==
                           static_cast<std::size_t>(attempt) &&
                       !drive->launch_under_way();
            })) << c.name;
            EXPECT_FALSE(drive->velDriveProcess()) << c.name;
        }
        EXPECT_EQ(logged("Starting Velmora Functional with command: ").size(), 2u) << c.name;
    }
    // The tool writes argv.json when it runs, so its absence shows that the case without a token
    // stopped before the executable was started, although that executable exists.
    EXPECT_FALSE(fs::exists(state_ / "argv.json"));
}

// Starting is switched off so that cleaning is tested alone. Two rounds on one drive show that
// every registration cleans, not just the first.
TEST_F(DriveProcess, CleanUpKillsLeftOversOnEveryRegistration) {
    auto drive = make_drive("tok", SIM_TOOL.string(), /*cleanxqt=*/true, /*startxqt=*/false);
    for (int round = 0; round < 2; ++round) {
        capture()->clear();
        const int pid = spawn_named("gdnc.exe");
        ASSERT_TRUE(eventually([&] {
            for (const auto& [p, name] : VelDriveStarter::getXqtZombies())
                if (p == pid && name == "gdnc.exe") return true;
            return false;
        }));
        drive->init_ed();
        int status = 0;
        // waitpid() blocks until the process ends and gives its exit status, which proves that
        // SIGKILL ended it. It also reaps the process, so the id is then removed from spawned_ to
        // keep TearDown from signalling a reused id.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        spawned_.erase(std::find(spawned_.begin(), spawned_.end(), pid));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_TRUE(has_record(root_name(), spdlog::level::info,
                               "The following processes may be left over from a previous xQT "
                               "run and will be cleaned:"));
        const auto names = logged("    [");
        ASSERT_EQ(names.size(), 1u);
        EXPECT_NE(names[0].text.find("'gdnc.exe'"), std::string::npos);
    }
    EXPECT_FALSE(drive->velDriveProcess());
}

TEST_F(DriveProcess, KillsWithoutATargetAreLoggedNotThrown) {
    auto drive = make_drive();
    // Nothing was launched, so there is no process id to act on; the failure has to end up in the
    // log and not reach the caller.
    drive->killVelDrive();
    EXPECT_EQ(logged("Failure during ending of Velmora Functional processes\n").size(), 1u);
    // The number lies above the largest process id Linux hands out, so it cannot belong to a real
    // process.
    VelDriveStarter::killChildProcesses(999999999);
    EXPECT_TRUE(has_record(root_name(), spdlog::level::info, "No such process 999999999"));
}

// An id alone does not identify a process, so kill_child_processes() also compares the start time.
// With the parent started at time S, a call given S + 1 must leave the tree untouched, and a call
// given S must end the descendants. The shell's "wait" keeps it alive as the parent; without it
// the shell would exit and the sleep would no longer be its descendant.
TEST_F(DriveProcess, AReusedIdNeverLeadsToAnUnrelatedTree) {
    // A process with a child, standing in for whatever took over the launched tool's id.
    std::string script = "sleep 3600 & wait";
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, script.data(), nullptr};
    pid_t parent = 0;
    ASSERT_EQ(::posix_spawn(&parent, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    spawned_.push_back(parent);
    std::vector<int> children;
    // The shell needs a moment to start its background process, so the list of descendants is
    // empty at first.
    ASSERT_TRUE(eventually([&] {
        children = process_table::descendants(parent);
        return !children.empty();
    }));
    spawned_.insert(spawned_.end(), children.begin(), children.end());  // gone at the end
    const auto started_at = process_table::start_time(parent);
    ASSERT_TRUE(started_at);

    // Recorded at another start time: the tree is left alone.
    kill_child_processes(parent, SIGTERM, *started_at + 1);
    EXPECT_TRUE(has_record(root_name(), spdlog::level::info,
                           "Process " + std::to_string(parent) +
                               " is no longer the launched tool; its descendants are left alone"));
    EXPECT_TRUE(running(children.front()));
    EXPECT_TRUE(logged("Killing Child process").empty());

    // The same start time: the launched process itself, so its descendants go.
    kill_child_processes(parent, SIGTERM, *started_at);
    EXPECT_TRUE(eventually([&] { return !running(children.front()); }));
}

// ---------------------------------------------------------------- transport failures

TEST_F(DriveProcess, DriveNotListeningGivesTheFailureRecordAndQuitKillsNothing) {
    // startxqt is false and the port was just found free, so the connection is refused.
    auto drive = make_drive("tok", SIM_TOOL.string(), false, false);
    const auto [text, record] =
        drive->send("script", Value(Struct{{"path", Value("/x")}, {"script", Value("put 1")}}));
    const std::string message = "Failed to establish XMLRPC communication with Velmora Functional";
    EXPECT_EQ(text, failure_text(message));
    EXPECT_EQ(record, failure_record(message));
    EXPECT_FALSE(logged("Failed to connect to XQT:\n").empty());
    const auto failed = logged("Call to XQT failed: " + message + "\n");
    ASSERT_EQ(failed.size(), 1u);
    // The trace keeps the transport's own failure as the cause.
    EXPECT_NE(failed[0].text.find("\ncaused by velmora::drive::xmlrpc::ConnectionRefused: "),
              std::string::npos)
        << failed[0].text;

    // The quit call fails as well, but no process was launched, so there are no children to kill.
    drive->close();
    EXPECT_EQ(logged("Error quitting Velmora Functional\n").size(), 1u);
    EXPECT_TRUE(logged("Killing Children").empty());
}

TEST_F(DriveProcess, DroppedConnectionAndSilentDriveAreToldApart) {
    {
        // The server is declared before the drive and so outlives it, as locals are destroyed in
        // reverse order.
        BadDrive bad(BadDrive::Mode::Drop);
        VelDriveStarter drive({.driveExec = "x", .port = bad.port(), .token = "t"});
        try {
            drive.update(10);
            FAIL() << "no failure";
        } catch (const XqtCommunicationError& e) {
            EXPECT_STREQ(e.what(), "XMLRPC communication with Velmora Functional timed out");
        }
        EXPECT_EQ(logged("XMLRPC Connection timed out:\n").size(), 1u);
    }
    {
        BadDrive bad(BadDrive::Mode::Hang);
        VelDriveStarter drive({.driveExec = "x", .port = bad.port(), .token = "t"});
        // A short limit keeps the test quick, as the server will not answer at all.
        drive.set_xmlrpc_timeout(1s);
        // A silent server gives the transport's own TimedOut, unlike the dropped connection above,
        // which is turned into XqtCommunicationError although its message also says "timed out".
        EXPECT_THROW(drive.update(10), xmlrpc::TimedOut);
        EXPECT_EQ(logged("Unknown error occured sending xmlrpc:\n").size(), 1u);
        // send turns the same time-out into a failure record.
        const auto [text, record] = drive.send("Update", Value("ignored"));
        EXPECT_EQ(text.rfind("Status=Failure, Errors=1.0, Successes=0.0, faultString=", 0), 0u);
    }
}

// ---------------------------------------------------------------- commands against the tool

TEST_F(DriveProcess, ScriptRunsInAFreshSessionAndFiltersTheEcho) {
    auto drive = launched();
    const auto [text, record] =
        drive->send("script", Value(Struct{{"path", Value(suite_.string())},
                                           {"script", Value("put hello <you>\nreturn 5")}}));
    // The text is a filtered form of the record: lines starting with ">>>" or "<<<" are left out
    // and angle brackets are removed, so of the four lines of output only "hello you" remains. The
    // record and the log keep the output as it came.
    EXPECT_EQ(text.rfind("Output=hello you, Result=Status=Success, LogFile=", 0), 0u) << text;
    EXPECT_NE(text.find(", ReturnValue=5, "), std::string::npos) << text;
    ASSERT_TRUE(xmlrpc::find_member(record, "Output"));
    EXPECT_EQ(xmlrpc::find_member(record, "Output")->as<std::string>(),
              ">>> put hello <you>\nhello <you>\n>>> return 5\n<<< done");
    const auto* result = xmlrpc::find_member(record, "Result");
    ASSERT_TRUE(result && result->is<Struct>());
    EXPECT_TRUE(xmlrpc::find_member(result->as<Struct>(), "RunDate")->is<xmlrpc::DateTime>());
    EXPECT_TRUE(has_record(root_name(), spdlog::level::info,
                           ">>> put hello <you>\nhello <you>\n>>> return 5\n<<< done"));

    const auto all = calls();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(call_methods(),
              (std::vector<std::string>{"EndSession", "StartSession", "execute", "EndSession"}));
    EXPECT_EQ(all[1]["params"], nlohmann::json::array({suite_.string()}));

    // Without "path" the session starts with an empty path, which this tool refuses.
    const auto [text2, record2] = drive->send("script", Value(Struct{{"script", Value("put 1")}}));
    // The first script made calls 0 to 3. The second begins with EndSession at index 4, which puts
    // its StartSession at index 5.
    EXPECT_EQ(calls()[5]["params"], nlohmann::json::array({""}));
    EXPECT_EQ(text2, failure_text("Fault 1: 'Suite not found: '"));
}

TEST_F(DriveProcess, GenericCommandsPassTheirArguments) {
    auto drive = launched({{"faults", {{"EndSession", "no <session>"}}}});
    const auto [text, record] = drive->send("ExecuteWithTimeout", Value(Binary{"put via bytes"}));
    EXPECT_EQ(text.rfind("Output=via bytes, ", 0), 0u) << text;
    drive->send("Update", Value(Struct{{"anything", Value(1)}}));
    const auto [fault_text, fault_record] = drive->send("EndSession", Value("ignored"));
    const auto [unknown_text, unknown_record] = drive->send("Bogus", Value(""));

    // Four commands were sent but three calls arrived, since the unknown name is rejected before
    // anything goes out. Update and EndSession ignore the argument given to them and send fixed
    // ones.
    const auto all = calls();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0]["params"], nlohmann::json::parse(R"([10, {"base64": ")" +
                                                      base64_encode("put via bytes") + R"("}])"));
    EXPECT_EQ(all[1], nlohmann::json::parse(R"({"method": "Update", "params": [10]})"));
    EXPECT_EQ(all[2], nlohmann::json::parse(R"({"method": "EndSession", "params": [""]})"));
    EXPECT_EQ(fault_record, failure_record("Fault 1: 'no session'"));
    EXPECT_FALSE(logged("XMLRPC Fault error:\n").empty());
    EXPECT_TRUE(unknown_text.empty());
    EXPECT_TRUE(unknown_record.empty());
    EXPECT_TRUE(has_record(root_name(), spdlog::level::err, "Command Bogus not recognised"));

    // A null argument or an int beyond 32 bits fails the call, not the process.
    const auto [nil_text, nil_record] = drive->send("execute", Value(xmlrpc::Nil{}));
    EXPECT_EQ(nil_text.rfind("Status=Failure", 0), 0u);
    // 1 << 40 does not fit the 32-bit int of XML-RPC. Encoding fails before the request is sent,
    // so the number of calls below is still 3. xml_rpc_call() lets the exception through, whereas
    // send() turns the null argument's failure into a record.
    EXPECT_THROW(drive->xml_rpc_call("execute", {Value(std::int64_t{1} << 40)}),
                 xmlrpc::MarshalError);
    EXPECT_EQ(calls().size(), 3u);
}

TEST_F(DriveProcess, StartSessionNormalisesThePathAndChecksItExists) {
    auto drive = launched();
    fs::create_directories(suite_ / "a");
    // Backslashes become slashes and the "." and ".." parts are folded, so "\a\..\a\.\" ends up as
    // "/a" with no trailing separator.
    std::string windows_form = suite_.string() + "\\a\\..\\a\\.\\";
    const auto [text, record] = drive->send("StartSession", Value(windows_form));
    EXPECT_EQ(text, "Session started " + (suite_ / "a").string());
    EXPECT_TRUE(record.empty());

    // "x\.." cancels out by its text alone, although neither folder exists, leaving "nope". The
    // check then fails locally, so the list of calls shows just the first StartSession.
    const auto missing = suite_.string() + "\\nope\\x\\..";
    const auto [bad_text, bad_record] = drive->send("StartSession", Value(missing));
    EXPECT_EQ(bad_record, failure_record("Unable to StartSession: path " +
                                         (suite_ / "nope").string() + " does not exist"));
    EXPECT_EQ(call_methods(), std::vector<std::string>{"StartSession"});
}

TEST_F(DriveProcess, CaptureImageNamesTheImageWhenTheServerDidNot) {
    auto drive = launched();
    const auto [text, record] =
        drive->send("CaptureImage", Value(Struct{{"path", Value(suite_.string())}}));
    EXPECT_EQ(call_methods(), (std::vector<std::string>{"EndSession", "StartSession", "execute",
                                                        "execute", "CaptureImage", "EndSession"}));
    const auto all = calls();
    EXPECT_EQ(all[3]["params"][0], "connect \"SUT1\"");
    const std::string name = all[4]["params"][0]["imageName"];
    // The generated part has 36 characters and ".png" adds 4. The same name must appear in the
    // request, in the "Output" message and as the file on disk.
    EXPECT_EQ(name.size(), 36u + 4u);
    EXPECT_EQ(name.substr(36), ".png");
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0], (xmlrpc::Member{"Output", Value("Image captured " + name + ".")}));
    EXPECT_EQ(record[1].first, "Result");
    EXPECT_TRUE(fs::exists(suite_ / "Results" / "Captures" / name));
    EXPECT_NE(text.find(name), std::string::npos);
    // Its "Output" is not logged.
    EXPECT_TRUE(logged("Image captured").empty());
}

TEST_F(DriveProcess, GetScreenNeedsExactlyOneConnectedSystem) {
    auto drive = launched({{"screen", {4, 2}}});
    const Value arg(Struct{{"path", Value(suite_.string())}});
    const auto [text, record] = drive->send("GetScreen", arg);
    ASSERT_EQ(record.size(), 2u);
    EXPECT_EQ(record[0].second, Value("SUT SUT1 screen captured."));
    const auto& screen = record[1].second.as<Struct>();
    EXPECT_EQ(*xmlrpc::find_member(screen, "sutName"), Value("SUT1"));
    // Three bytes for each pixel: 4 x 2 pixels give 24 bytes.
    EXPECT_EQ(xmlrpc::find_member(screen, "data")->as<Binary>().bytes.size(), 4u * 2u * 3u);
    EXPECT_EQ(*xmlrpc::find_member(screen, "width"), Value(4));
    EXPECT_EQ(*xmlrpc::find_member(screen, "height"), Value(2));
    EXPECT_TRUE(has_record(root_name(), spdlog::level::debug, "Hosts=SUT1"));

    // The configuration is rewritten while the tool is running. With two systems connected there
    // is no single screen to pick, so the drive stops after the first execute, still ends the
    // session, and returns an empty text and record.
    configure({{"connected", {"SUT1", "SUT2"}}});
    // The tool's call file also holds the first GetScreen, so its length is noted here and the
    // comparison below starts after it.
    const auto before = calls().size();
    const auto [text2, record2] = drive->send("GetScreen", arg);
    EXPECT_TRUE(text2.empty());
    EXPECT_TRUE(record2.empty());
    const auto methods = call_methods();
    EXPECT_EQ(std::vector<std::string>(methods.begin() + static_cast<long>(before), methods.end()),
              (std::vector<std::string>{"EndSession", "StartSession", "execute", "EndSession"}));
}

}  // namespace
}  // namespace velmora::drive
