#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::agent {

// One record of the live log: the level and the whole message, without time stamp, level
// name or failure trace.
struct LogRecord {
    spdlog::level::level_enum level;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

// The live-log queue of the main screen: any number of threads push, the GUI thread pops.
class LogQueue {
public:
    void push(LogRecord record);
    std::optional<LogRecord> try_pop();
    // Waits up to `timeout` for a record.
    std::optional<LogRecord> pop_for(std::chrono::milliseconds timeout);
    // Everything queued so far, oldest first.
    std::vector<LogRecord> pop_all();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<LogRecord> records_;
};

// The record layout of the console and the log file:
// "2021-03-04 10:11:12,345 [INFO ] message". In any layout given to setup_logging, %l is the
// level name padded or cut to five characters and %v the message cut after 10000 characters
// (followed, for a record that carries a failure, by the whole trace on the next lines).
extern const char* const DEFAULT_LOG_PATTERN;

inline constexpr std::size_t MAX_LOGGED_MESSAGE_CHARS = 10000;

// AGENT_LOG_FILE when set, else a new file per start named after the local start time in the
// per-user log folder.
std::filesystem::path log_file_path();

// Sets up the root log and the named loggers on one set of sinks: the console (stderr), the
// log file (AGENT_LOG_FILE or a new file per start) and, when given, the live-log queue.
// Loggers made earlier move onto the new sinks. Throws when the log file cannot be created.
// Call it at start, before other threads log.
void setup_logging(spdlog::level::level_enum level, const std::string& format,
                   std::shared_ptr<LogQueue> log_queue);

}  // namespace velmora::agent
