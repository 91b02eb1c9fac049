#include "agent/logging.h"

#include "agent/platform_dirs.h"
#include "common/log.h"
#include "common/utf8.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string_view>
#include <utility>

namespace velmora::agent {

const char* const DEFAULT_LOG_PATTERN = "%Y-%m-%d %H:%M:%S,%e [%l] %v";

void LogQueue::push(LogRecord record) {
    {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(record));
    }
    ready_.notify_one();
}

std::optional<LogRecord> LogQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (records_.empty()) return std::nullopt;
    LogRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
}

std::optional<LogRecord> LogQueue::pop_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, timeout, [this] { return !records_.empty(); })) return std::nullopt;
    LogRecord record = std::move(records_.front());
    records_.pop_front();
    return record;
}

std::vector<LogRecord> LogQueue::pop_all() {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> all(std::make_move_iterator(records_.begin()),
                               std::make_move_iterator(records_.end()));
    records_.clear();
    return all;
}

namespace {

void append(spdlog::memory_buf_t& dest, std::string_view text) {
    dest.append(text.data(), text.data() + text.size());
}

// %l: the level name padded or cut to five characters.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        append(dest, level_name(msg.level));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }

private:
    static std::string_view level_name(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace:
                return "TRACE";
            case spdlog::level::debug:
                return "DEBUG";
            case spdlog::level::info:
                return "INFO ";
            case spdlog::level::warn:
                return "WARNI";
            case spdlog::level::err:
                return "ERROR";
            case spdlog::level::critical:
                return "CRITI";
            default:
                return "OFF  ";
        }
    }
};

// %v: the message cut after MAX_LOGGED_MESSAGE_CHARS characters, then any failure trace whole.
class MessageFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        const auto parts = velmora::log::record_parts(msg);
        append(dest, utf8::cut(parts.message, MAX_LOGGED_MESSAGE_CHARS));
        if (parts.trace) {
            dest.push_back('\n');
            append(dest, *parts.trace);
        }
    }
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<MessageFlag>();
    }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string& pattern) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    formatter->add_flag<LevelNameFlag>('l');
    formatter->add_flag<MessageFlag>('v');
    formatter->set_pattern(pattern);
    return formatter;
}

// Feeds the live-log queue with each record's whole message, without its trace.
class QueueSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    explicit QueueSink(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        queue_->push(LogRecord{msg.level, std::string(velmora::log::record_parts(msg).message)});
    }
    void flush_() override {}

private:
    std::shared_ptr<LogQueue> queue_;
};

}  // namespace

namespace {

namespace fs = std::filesystem;

// The log holds every server message in full, suite file contents among them: the folders the
// log makes are the user's alone, and so is each log file it creates.
void create_private_folders(const fs::path& folder) {
    if (folder.empty() || fs::is_directory(folder)) return;
    create_private_folders(folder.parent_path());
    if (fs::create_directory(folder)) fs::permissions(folder, fs::perms::owner_all);
}

void create_private_file(const fs::path& path) {
    if (fs::exists(path)) return;
    std::ofstream(path, std::ios::binary | std::ios::app).close();
    // Still empty here: nothing is written before the permissions are narrowed.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::filesystem::path log_file_path() {
    if (const char* set = std::getenv("AGENT_LOG_FILE"); set && *set) return set;
    const std::time_t now = std::time(nullptr);
    return user_log_dir() / fmt::format("log_{:%Y%m%d_%H%M%S}.txt", fmt::localtime(now));
}

void setup_logging(spdlog::level::level_enum level, const std::string& format,
                   std::shared_ptr<LogQueue> log_queue) {
    const auto path = log_file_path();
    if (path.has_parent_path()) create_private_folders(path.parent_path());
    // The per-user log folder is ours: one made by an earlier version readable by others is
    // narrowed too. A folder named through AGENT_LOG_FILE is the user's choice and left alone.
    if (!std::getenv("AGENT_LOG_FILE") || !*std::getenv("AGENT_LOG_FILE")) {
        std::error_code ignored;
        fs::permissions(user_log_dir(), fs::perms::owner_all, ignored);
    }
    create_private_file(path);

    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // Opened for appending, so a fixed AGENT_LOG_FILE keeps the records of earlier starts.
    sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string(), false));
    for (auto& sink : sinks) sink->set_formatter(make_formatter(format));
    if (log_queue) sinks.push_back(std::make_shared<QueueSink>(std::move(log_queue)));

    // Every logger already made (the root among them) moves onto the new sinks, so that
    // loggers that code holds on to keep working.
    auto attach = [&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks() = sinks;
        logger->set_level(level);
        // Flush each record: the log file is read while the program runs.
        logger->flush_on(spdlog::level::trace);
    };
    attach(spdlog::default_logger());
    spdlog::apply_all(attach);
    spdlog::set_level(level);
    spdlog::flush_on(spdlog::level::trace);
    for (std::string_view name : {velmora::log::XQT_LOGGER, velmora::log::VAM_LOGGER})
        attach(velmora::log::named(name));
}

}  // namespace velmora::agent
