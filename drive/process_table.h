#pragma once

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

// Every descendant of `pid` (children, their children, ...), parents before their children.
std::vector<int> descendants(int pid);

enum class SignalResult { Sent, NoSuchProcess };

// Sends `sig` to `pid`; throws std::system_error for failures other than a vanished process.
SignalResult send_signal(int pid, int sig);

// Ends `pid` at once (SIGKILL; terminate on Windows), with the failures of send_signal.
SignalResult kill_outright(int pid);

}  // namespace velmora::drive::process_table
