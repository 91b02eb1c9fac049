/*
 * Starts an external tool, pumps its output into a log until it ends, and signals the processes
 * below it. One State, guarded by its mutex and shared by the copies of a ToolProcess handle,
 * carries the command, the launching mark and, after a successful start, the pid and start time.
 * start_launch_thread sets the mark and gives a detached thread its own handle; run_launch then
 * swaps the mark for the pid, or just clears it on failure. kill_descendants later takes pid and
 * start time from State to find the right tree. The lock covers short reads and writes only, not
 * starting, reading or waiting.
 */
#include "drive/tool_process.h"

#include "common/log.h"
#include "common/utf8.h"
#include "drive/process_table.h"
#include "drive/result_text.h"

#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::drive {

namespace {

constexpr const char* TOKEN_OPTION = "-qra-auth-token";

std::string stripped(std::string_view s) {
    const auto ws = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    // The length counts both ends: for "  ab \r" first is 2 and the last non-blank is 3, so 3 - 2
    // + 1 = 2 characters remain.
    return std::string(s.substr(first, s.find_last_not_of(ws) - first + 1));
}

// Reads the tool's output until it ends and logs each line, stripped, through the "xqt" logger.
void log_output(int output) {
    const auto xqt = log::named(log::XQT_LOGGER);
    const auto emit = [&](const std::string& line) {
        xqt->debug("{}", stripped(utf8::to_valid(line)));
    };
    OutputLines lines;
    char buffer[4096];
    // A read can stop in the middle of a line or of a multi-byte character. OutputLines holds the
    // rest back, so to_valid and stripped see whole lines.
    while (const auto n = os_process::read_output(output, buffer, sizeof buffer))
        lines.feed(std::string_view(buffer, n), emit);
    lines.finish(emit);
}

}  // namespace

struct ToolProcess::State {
    mutable std::mutex mutex;
    std::vector<std::string> command;
    bool token_missing = false;
    bool cloud_flag_added = false;
    std::optional<int> pid;
    // The process's start time as the process table gave it at launch; empty where the
    // platform has none to give.
    std::optional<std::uint64_t> started_at;
    bool launching = false;
};

std::string launch_line(const std::vector<std::string>& command) {
    std::string line = "Starting Velmora Functional with command: \"";
    for (std::size_t i = 0; i < command.size(); ++i) {
        // Drops the value after the token option but keeps the option: {"a", "-qra-auth-token",
        // "x", "-b"} is shown as " a -qra-auth-token -b" between the quotes.
        if (i > 0 && command[i - 1] == TOKEN_OPTION) continue;
        line += " " + command[i];
    }
    return line + "\"";
}

std::vector<std::pair<int, std::string>> left_over_processes() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& entry :
         process_table::find_by_name({"zelvic.exe", "gdnc.exe", "gpbs.exe", "adb.exe"}))
        out.emplace_back(entry.pid, entry.name);
    return out;
}

void remove_left_over_processes() {
    const auto left_over = left_over_processes();
    if (left_over.empty()) return;
    std::vector<std::string> names;
    for (const auto& [pid, name] : left_over) names.push_back(name);
    auto& logger = *log::root();
    logger.info(
        "The following processes may be left over from a previous xQT run and will be cleaned:");
    logger.info("    {}", quoted_list(names));
    for (const auto& [pid, name] : left_over) process_table::kill_outright(pid);
}

void kill_child_processes(int parent, int sig, std::optional<std::uint64_t> started_at) {
    auto& logger = *log::root();
    logger.info("Killing Children of process {}", parent);
    if (!process_table::exists(parent)) {
        logger.info("No such process {}", parent);
        return;
    }
    // Without started_at only the existence check above applies, and whichever process now holds
    // the id counts as the parent.
    if (started_at && process_table::start_time(parent) != started_at) {
        logger.info("Process {} is no longer the launched tool; its descendants are left alone",
                    parent);
        return;
    }
    for (const int pid : process_table::descendants(parent)) {
        logger.debug("Killing Child process {}", pid);
        bool sent = false;
        try {
#if !defined(_WIN32)
            process_table::send_signal(pid, SIGKILL);
#endif
            sent = process_table::send_signal(pid, sig) == process_table::SignalResult::Sent;
        } catch (const std::exception&) {
            // A throw for one descendant counts as not sent, so the loop still reaches the others.
            sent = false;
        }
        if (sent)
            logger.debug("Killed Child process {}", pid);
        else
            logger.debug("Failed to kill process {}", pid);
    }
}

ToolProcess::ToolProcess(std::vector<std::string> command, bool token_missing)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->token_missing = token_missing;
}

std::vector<std::string> ToolProcess::command() const {
    std::lock_guard lock(state_->mutex);
    return state_->command;
}

void ToolProcess::add_cloud_flag() {
    std::lock_guard lock(state_->mutex);
    if (state_->cloud_flag_added) return;
    state_->command.insert(state_->command.end(), {"-CloudSutEnabled", "Yes"});
    state_->cloud_flag_added = true;
}

std::optional<int> ToolProcess::pid() const {
    std::lock_guard lock(state_->mutex);
    return state_->pid;
}

bool ToolProcess::launch_under_way() const {
    std::lock_guard lock(state_->mutex);
    return state_->launching;
}

bool ToolProcess::launched_or_launching() const {
    std::lock_guard lock(state_->mutex);
    return state_->pid || state_->launching;
}

void ToolProcess::start_launch_thread() {
    {
        // Set before the thread exists, so launched_or_launching is already true when this method
        // returns and a second registration does not launch again.
        std::lock_guard lock(state_->mutex);
        state_->launching = true;
    }
    try {
        // The thread keeps its own copy of the handle, so the bridge may go first.
        std::thread([process = *this]() mutable { process.run_launch(); }).detach();
    } catch (...) {
        // No thread was started to clear the mark, so it is taken back here; otherwise no later
        // launch would be tried.
        std::lock_guard lock(state_->mutex);
        state_->launching = false;
        throw;
    }
}

void ToolProcess::run_launch() {
    // command() takes the mutex itself, and that mutex is not recursive, so it must not be called
    // inside the locked block below.
    const auto command = this->command();
    bool token_missing = false;
    {
        std::lock_guard lock(state_->mutex);
        token_missing = state_->token_missing;
    }
    auto& logger = *log::root();
    logger.info("{}", launch_line(command));
    os_process::Started started{};
    try {
        // Thrown inside the try so that a missing token ends like a failed start: logged, mark
        // cleared, pid still empty, and a later launch possible.
        if (token_missing)
            throw std::runtime_error("no access token to pass with " + std::string(TOKEN_OPTION));
        started = os_process::start_merged(command);
    } catch (const std::exception& e) {
        log::log_failure(logger, spdlog::level::err, "Unable to start XQT", e);
        std::lock_guard lock(state_->mutex);
        state_->launching = false;
        return;
    }
    // Read before anyone can reap the process: until the wait below, its id cannot be reused.
    const auto started_at = process_table::start_time(started.pid);
    {
        // The pid is set and the mark cleared under one lock, so launched_or_launching never reads
        // false between the two.
        std::lock_guard lock(state_->mutex);
        state_->pid = started.pid;
        state_->started_at = started_at;
        state_->launching = false;
    }
    // The output is drained before the wait: a tool blocked on a full pipe would not exit, and
    // waiting first could hang both sides.
    log_output(started.output);
    os_process::close_output(started.output);
    os_process::wait_for_exit(started.pid);
}

void ToolProcess::kill_descendants(int sig) {
    std::optional<int> pid;
    std::optional<std::uint64_t> started_at;
    {
        // Both values are copied under one lock so that they belong to the same launch; the kill
        // itself then runs without the lock.
        std::lock_guard lock(state_->mutex);
        pid = state_->pid;
        started_at = state_->started_at;
    }
    if (!pid) throw std::runtime_error("Velmora Functional was not launched by this agent");
    kill_child_processes(*pid, sig, started_at);
}

}  // namespace velmora::drive
