#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The functional tool's process: its launch with the output piped into the "xqt" log, the
// kill of its descendants at the end, and the clean-up of processes an earlier run left over.
namespace velmora::drive {

// What the operating system does for the launch (tool_process_posix.cpp).
namespace os_process {

struct Started {
    int pid;
    int output;  // read end of the pipe that carries the tool's stdout and stderr
};

// Starts the command without a shell: stdin from the null device, stdout and stderr into one
// pipe, signals at their defaults. Throws std::system_error when it cannot be started.
Started start_merged(const std::vector<std::string>& command);
// Reads what the tool wrote next into buffer; 0 once the output has ended.
std::size_t read_output(int output, char* buffer, std::size_t size);
void close_output(int output);
// Waits until the process has exited (and reaps it).
void wait_for_exit(int pid);

}  // namespace os_process

// "Starting Velmora Functional with command: "..."" with the token value left out.
std::string launch_line(const std::vector<std::string>& command);

// Cuts the tool's output into lines as it arrives: LF, CR and CRLF each end one line.
class OutputLines {
public:
    // Calls on_line with every line that the chunk completes.
    template <class OnLine>
    void feed(std::string_view chunk, OnLine&& on_line) {
        for (const char c : chunk) {
            if (after_cr_ && c == '\n') {
                after_cr_ = false;
                continue;
            }
            after_cr_ = false;
            if (c == '\n' || c == '\r') {
                on_line(pending_);
                pending_.clear();
                after_cr_ = c == '\r';
            } else {
                pending_ += c;
            }
        }
    }
    // Calls on_line with the last line when the output did not end with a line end.
    template <class OnLine>
    void finish(OnLine&& on_line) {
        if (!pending_.empty()) on_line(pending_);
        pending_.clear();
    }

private:
    std::string pending_;
    bool after_cr_ = false;
};

// The tool's helper processes that an earlier run may have left: (pid, name), in pid order.
std::vector<std::pair<int, std::string>> left_over_processes();

// Kills the left-over processes outright. A process that ended meanwhile is skipped; any other
// failure to kill is thrown.
void remove_left_over_processes();

// Signals every descendant of parent (not parent itself): SIGKILL first where signals exist,
// then sig. With started_at, parent must still be the process that started at that time (its
// start time in the process table), so that a reused id never leads to an unrelated tree.
void kill_child_processes(int parent, int sig, std::optional<std::uint64_t> started_at = {});

// The launch list and the launched process, shared with the launch thread, which may outlive
// the bridge.
class ToolProcess {
public:
    // token_missing: the list holds no token, so a launch fails before it starts anything.
    ToolProcess(std::vector<std::string> command, bool token_missing);

    std::vector<std::string> command() const;
    // Appends "-CloudSutEnabled" "Yes" once: a retried launch must not carry it twice.
    void add_cloud_flag();

    // The launched process's id, once a launch has succeeded; it stays after the tool exits.
    std::optional<int> pid() const;
    bool launch_under_way() const;
    // True once a launch has succeeded or while one is under way.
    bool launched_or_launching() const;

    // Marks a launch under way and starts the launch thread (detached: neither it nor the tool
    // keeps the program from ending).
    void start_launch_thread();
    // The launch thread's body: starts the tool and logs its output until it ends.
    void run_launch();

    // Kills the descendants of the launched process, provided its id still names that process.
    // Throws when nothing was launched.
    void kill_descendants(int sig = SIGTERM);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmora::drive
