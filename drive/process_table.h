#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::drive::process_table {

struct ProcessEntry {
    int pid;
    std::string name;
};

// Processes whose name is exactly one of `names` (case included), in pid order. A process
// that ends while the table is read is left out.
std::vector<ProcessEntry> find_by_name(const std::set<std::string>& names);

// True while a process with this id exists (a zombie counts).
bool exists(int pid);

// When the process started, in the process table's own unit (clock ticks since boot on Linux):
// together with the id it names one process, since an id may be reused after an exit. Empty
// when the process has gone or the platform does not say.
std::optional<std::uint64_t> start_time(int pid);

// Every descendant of `pid` (children, their children, ...), parents before their children.
std::vector<int> descendants(int pid);

enum class SignalResult { Sent, NoSuchProcess };

// Sends `sig` to `pid`; throws std::system_error for failures other than a vanished process.
SignalResult send_signal(int pid, int sig);

// Ends `pid` at once (SIGKILL; terminate on Windows), with the failures of send_signal.
SignalResult kill_outright(int pid);

}  // namespace velmora::drive::process_table
