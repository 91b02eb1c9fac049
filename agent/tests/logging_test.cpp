/*
 * Checks that setup_logging sends the program's loggers to a log file and, when one is passed, to
 * a LogQueue. A typical test calls setup_logging, logs through log::root or log::named, then reads
 * the file back, splits it into lines and parses each into level and message. Environment
 * variables and spdlog's loggers are shared by the whole process, so the fixture saves them and
 * puts them back around each test. Two small tests at the end cover waiting on the queue and the
 * version text.
 */
#include "agent/logging.h"
#include "agent/version.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty text, which shows up in the callers as a wrong
// number of lines.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line feed that ends the text does not produce an extra empty line, so the number of lines
// equals the number of line feeds in a complete log.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Sets environment variables for one test and puts them back afterwards.
class EnvGuard {
public:
    // The guard keeps the name pointer, not a copy, so names must outlive it; the tests pass
    // literals. An empty optional removes the variable, which is not the same as setting it to an
    // empty text.
    void set(const char* name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name);
        // The old value is copied before the change, since setenv may invalidate the pointer that
        // getenv returned.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? (void)setenv(name, value->c_str(), 1) : (void)unsetenv(name);
    }
    ~EnvGuard() {
        // Goes backwards because a variable may be set twice: SetUp sets AGENT_LOG_FILE and some
        // tests then remove it. Undoing the latest change first ends with the value from before
        // the test.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
            it->second ? (void)setenv(it->first, it->second->c_str(), 1)
                       : (void)unsetenv(it->first);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Each test logs into a file of its own temporary folder; the loggers get their former sinks
// back afterwards so that other tests of this program do not write into a removed file.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        tmp_ = fs::temp_directory_path() / ("logging_test_" + std::to_string(rd()));
        // Neither of the two folders is created here, so setup_logging has to make both.
        log_file_ = tmp_ / "missing" / "folder" / "agent.log";
        env_.set("AGENT_LOG_FILE", log_file_.string());
        // Takes a copy of the sink list, because setup_logging changes the logger's own list.
        former_sinks_ = spdlog::default_logger()->sinks();
        former_level_ = spdlog::default_logger()->level();
    }
    void TearDown() override {
        auto restore = [&](const std::shared_ptr<spdlog::logger>& logger) {
            logger->sinks() = former_sinks_;
            logger->set_level(former_level_);
        };
        restore(spdlog::default_logger());
        // Visits the registered loggers, including those first made during the test. Without this
        // they would keep writing to the sinks of the removed file.
        spdlog::apply_all(restore);
        // With an error code remove_all reports failure without throwing, so a failed cleanup does
        // not fail the test.
        std::error_code ignored;
        fs::remove_all(tmp_, ignored);
    }

    std::vector<std::string> file_lines() const { return lines_of(read_file(log_file_)); }

    fs::path tmp_;
    fs::path log_file_;
    // Destroyed with the fixture, after TearDown, so the variables still hold the test's values
    // while the loggers are restored.
    EnvGuard env_;
    std::vector<spdlog::sink_ptr> former_sinks_;
    spdlog::level::level_enum former_level_{};
};

struct Record {
    std::string level;
    std::string message;
};

// "2021-03-04 10:11:12,345 [INFO ] message" (std::regex alone would recurse per character of
// a long message).
std::optional<Record> parse_record(const std::string& line) {
    static const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[)");
    // The length check comes first and keeps the two index reads in range. The stamp with its
    // opening bracket fills positions 0 to 24, the level 25 to 29, the bracket and the space 30
    // and 31, and the message starts at 32. A line of exactly 32 characters is a record with an
    // empty message.
    if (line.size() < 32 || !std::regex_match(line.substr(0, 25), stamp) || line[30] != ']' ||
        line[31] != ' ')
        return std::nullopt;
    return Record{line.substr(25, 5), line.substr(32)};
}

TEST_F(LoggingTest, LogFileInAMissingFolderIsCreatedThenAppendedOnTheNextStart) {
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->info("first start");
    // A second setup stands in for the next program start. Two lines in the file afterwards show
    // that it was opened for appending; truncating would leave one.
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->info("second start");

    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 2u) << read_file(log_file_);
    std::optional<Record> r;
    ASSERT_TRUE((r = parse_record(lines[0]))) << lines[0];
    EXPECT_EQ(r->level, "INFO ");
    EXPECT_EQ(r->message, "first start");
    ASSERT_TRUE((r = parse_record(lines[1]))) << lines[1];
    EXPECT_EQ(r->message, "second start");
}

// The log holds suite file contents: folders it makes and files it creates are the user's
// alone, whatever the umask allows; a folder that was there already keeps its permissions.
TEST_F(LoggingTest, LogFoldersAndFilesAreTheUsersAlone) {
    constexpr auto others = fs::perms::group_all | fs::perms::others_all;
    // Under this umask ordinary calls would create folders as 0755 and files as 0644, so the
    // narrower permissions must be set on purpose. The umask belongs to the process: leaving the
    // test before it is put back would change the files of later tests.
    const mode_t former_umask = ::umask(022);
    fs::create_directories(tmp_);
    fs::permissions(tmp_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->info("private");

    EXPECT_EQ(fs::status(tmp_ / "missing").permissions() & others, fs::perms::none);
    EXPECT_EQ(fs::status(tmp_ / "missing" / "folder").permissions() & others, fs::perms::none);
    EXPECT_EQ(fs::status(log_file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(fs::status(tmp_).permissions() & others, fs::perms::none);

    // Without AGENT_LOG_FILE: the per-user log folder, an existing one narrowed too.
    const fs::path cache = tmp_ / "cache";
    fs::create_directories(cache / "agent" / "log");
    // Opens the folder to others first, so that the check for owner_all below proves it was
    // narrowed. This is the opposite of tmp_, which lies above a path chosen through
    // AGENT_LOG_FILE and keeps its permissions.
    fs::permissions(cache / "agent" / "log", fs::perms::owner_all | fs::perms::others_read);
    env_.set("AGENT_LOG_FILE", std::nullopt);
    env_.set("XDG_CACHE_HOME", cache.string());
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->info("private too");
    ::umask(former_umask);

    EXPECT_EQ(fs::status(cache / "agent" / "log").permissions(), fs::perms::owner_all);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(cache / "agent" / "log")) {
        ++files;
        EXPECT_EQ(entry.status().permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_EQ(files, 1);
}

TEST_F(LoggingTest, LevelNamesAreFiveCharactersAndTheLevelFilters) {
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->trace("hidden");
    log::root()->debug("d");
    log::root()->info("i");
    log::root()->warn("w");
    log::root()->error("e");
    log::root()->critical("c");

    std::vector<std::string> names;
    for (const auto& line : file_lines()) {
        std::optional<Record> r;
        ASSERT_TRUE((r = parse_record(line))) << line;
        names.push_back(r->level + r->message);
    }
    // Names are padded or cut to five characters, and here each is joined to its message: "INFO "
    // plus "i" gives "INFO i", and the warning level becomes "WARNI". The trace record is missing
    // because it lies below the debug level.
    EXPECT_EQ(names, (std::vector<std::string>{"DEBUGd", "INFO i", "WARNIw", "ERRORe", "CRITIc"}));
}

TEST_F(LoggingTest, LongMessageIsCutInTheFileAndWholeInTheQueue) {
    auto queue = std::make_shared<LogQueue>();
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, queue);
    // Two-byte characters: the cut counts characters, not bytes.
    const std::string message = repeat("\xc3\xa9", 11999) + "!";
    log::root()->warn("{}", message);

    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), 1u);
    std::optional<Record> r;
    ASSERT_TRUE((r = parse_record(lines[0])));
    EXPECT_EQ(r->message, repeat("\xc3\xa9", 10000));
    EXPECT_EQ(queue->pop_all(), (std::vector<LogRecord>{{spdlog::level::warn, message}}));
}

TEST_F(LoggingTest, FailureTraceFollowsTheCutMessageWhole) {
    auto queue = std::make_shared<LogQueue>();
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, queue);
    // Longer than the message limit, so it shows that the limit applies to the message and not to
    // the trace below it.
    const std::string long_cause = repeat("x", 12000);
    try {
        try {
            throw std::logic_error(long_cause);
        } catch (...) {
            // throw_with_nested attaches the exception being handled at that moment, so it has to
            // be called inside this handler for the logic_error to become the cause.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        log::log_failure(*log::root(), spdlog::level::err, repeat("m", 12000), e);
        log::log_failure(*log::named(log::XQT_LOGGER), spdlog::level::err, "short", e);
    }

    const auto lines = file_lines();
    // Each of the two failures takes three lines: the record, the outer exception and its cause.
    // The trace lines carry no stamp, so parse_record does not apply to them.
    ASSERT_EQ(lines.size(), 6u);
    std::optional<Record> r;
    ASSERT_TRUE((r = parse_record(lines[0])));
    EXPECT_EQ(r->message, repeat("m", 10000));
    EXPECT_EQ(lines[1], "std::runtime_error: outer");
    EXPECT_EQ(lines[2], "caused by std::logic_error: " + long_cause);
    ASSERT_TRUE((r = parse_record(lines[3])));
    EXPECT_EQ(r->message, "short");
    EXPECT_EQ(lines[4], "std::runtime_error: outer");

    // The queue receives the uncut message without the trace.
    EXPECT_EQ(queue->pop_all(), (std::vector<LogRecord>{{spdlog::level::err, repeat("m", 12000)},
                                                        {spdlog::level::err, "short"}}));
}

TEST_F(LoggingTest, NamedLoggersShareTheSinksIncludingOnesMadeBefore) {
    // This logger exists before setup runs, so setup has to reach loggers already made as well as
    // those made later.
    auto early = log::named("made-before-setup");
    auto queue = std::make_shared<LogQueue>();
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, queue);
    log::named(log::XQT_LOGGER)->debug("tool output");
    log::named(log::VAM_LOGGER)->info("asset");
    early->info("early");
    log::named("made-after-setup")->info("late");

    std::vector<std::string> messages;
    for (const auto& line : file_lines()) {
        std::optional<Record> r;
        ASSERT_TRUE((r = parse_record(line)));
        messages.push_back(r->message);
    }
    // One shared file keeps the order of the calls across loggers, and each message appears once.
    // A sink attached twice to a logger would double its line.
    EXPECT_EQ(messages, (std::vector<std::string>{"tool output", "asset", "early", "late"}));
    EXPECT_EQ(queue->pop_all().size(), 4u);
}

TEST_F(LoggingTest, ConcurrentWritersProduceWholeLines) {
    auto queue = std::make_shared<LogQueue>();
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, queue);
    constexpr int THREADS = 6;
    constexpr int RECORDS = 300;
    // Long lines of 400 extra characters make it likelier that writers without a common lock would
    // mix their output.
    const std::string filler = repeat("abcdefghij", 40);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t) {
        // The number t is captured by value, because the loop changes it while the threads run.
        writers.emplace_back([&, t] {
            // Odd writers use a named logger and even ones the root, so two different loggers
            // compete for the same sinks.
            auto logger = t % 2 ? log::named(log::XQT_LOGGER) : log::root();
            for (int i = 0; i < RECORDS; ++i) logger->info("writer {} record {} {}", t, i, filler);
        });
    }
    // The file and the queue are complete once all writers have ended, so the reading must wait
    // for this.
    for (auto& w : writers) w.join();

    const std::regex body(R"(writer (\d+) record (\d+) (.*))");
    std::vector<int> next(THREADS, 0);
    const auto lines = file_lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(THREADS * RECORDS));
    for (const auto& line : lines) {
        std::optional<Record> r;
        std::smatch b;
        ASSERT_TRUE((r = parse_record(line))) << line;
        // The match results point into this text, so it must stay alive and unchanged while b is
        // in use.
        const std::string text = r->message;
        ASSERT_TRUE(std::regex_match(text, b, body)) << line;
        const int t = std::stoi(b[1]);
        EXPECT_EQ(std::stoi(b[2]), next[t]++);  // each writer's records in its own order
        EXPECT_EQ(b[3], filler);
    }
    EXPECT_EQ(queue->pop_all().size(), static_cast<std::size_t>(THREADS * RECORDS));
}

TEST_F(LoggingTest, LogPathThatCannotBeCreatedThrows) {
    fs::create_directories(tmp_);
    // A regular file stands where a folder is needed, so creating "sub" below it fails even for
    // root. Setup must report that by throwing.
    std::ofstream(tmp_ / "plain-file") << "x";
    env_.set("AGENT_LOG_FILE", (tmp_ / "plain-file" / "sub" / "agent.log").string());
    EXPECT_ANY_THROW(setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr));
}

TEST_F(LoggingTest, WithoutAgentLogFileEachStartGetsAFileNamedAfterItsStartTime) {
    env_.set("AGENT_LOG_FILE", std::nullopt);
    env_.set("XDG_CACHE_HOME", tmp_.string());
    setup_logging(spdlog::level::debug, DEFAULT_LOG_PATTERN, nullptr);
    log::root()->info("default place");

    const fs::path folder = tmp_ / "agent" / "log";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    // The name holds eight digits and then six, as in log_20210304_101112.txt.
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(), std::regex(R"(log_\d{8}_\d{6}\.txt)")))
        << files[0];
    EXPECT_NE(read_file(files[0]).find("default place"), std::string::npos);
}

TEST(LogQueue, WaitsForARecordFromAnotherThread) {
    LogQueue queue;
    // On an empty queue try_pop returns at once without a record, whereas pop_for below waits for
    // one up to its time limit.
    EXPECT_EQ(queue.try_pop(), std::nullopt);
    std::thread writer([&] { queue.push({spdlog::level::info, "hello"}); });
    // Generous bound: this only guards against a hang, it does not time anything.
    const auto record = queue.pop_for(std::chrono::seconds(30));
    writer.join();
    EXPECT_EQ(record, (LogRecord{spdlog::level::info, "hello"}));
}

TEST(Version, DevelopmentVersionsShowTheBuild) {
    // The call without arguments uses the built-in version, so this text has to change together
    // with it.
    EXPECT_EQ(versionOrBuild(), "5.2.1-2");
    // "0.0.0", "trunk" and "develop" are treated as development versions and show the build
    // number; another version is returned as it is and the build number is ignored.
    EXPECT_EQ(version_or_build("0.0.0", 42), "dev build 42");
    EXPECT_EQ(version_or_build("trunk", 42), "dev build 42");
    EXPECT_EQ(version_or_build("develop", 42), "dev build 42");
    EXPECT_EQ(version_or_build("5.3.0", 42), "5.3.0");
}

}  // namespace
}  // namespace velmora::agent
