#include "drive/process_table.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#if defined(__linux__)
#include <sys/types.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#endif

namespace velmora::drive::process_table {

#if defined(__linux__)

namespace {

std::vector<int> all_pids() {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pids.push_back(std::stoi(name));
    }
    return pids;
}

// The name and parent of a process from /proc/<pid>/stat; false when it has gone.
bool read_stat(int pid, std::string& name, int& ppid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    // The name sits in parentheses and may itself hold ") ", so take the last one.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    rest >> state >> ppid;
    return static_cast<bool>(rest);
}

// The fields of /proc/<pid>/stat after the name, the state first; empty when it has gone.
std::optional<std::string> stat_fields(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return line.substr(close + 1);
}

}  // namespace

std::optional<std::uint64_t> start_time(int pid) {
    if (pid <= 0) return std::nullopt;
    const auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    // The start time is field 22 of the line; the fields after the name begin at field 3.
    std::istringstream rest(*fields);
    std::string skipped;
    for (int field = 3; field < 22; ++field) rest >> skipped;
    std::uint64_t ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return ticks;
}

std::vector<ProcessEntry> find_by_name(const std::set<std::string>& names) {
    std::vector<ProcessEntry> found;
    auto pids = all_pids();
    std::sort(pids.begin(), pids.end());
    for (int pid : pids) {
        std::string name;
        int ppid = 0;
        if (!read_stat(pid, name, ppid)) continue;
        if (names.count(name)) found.push_back({pid, name});
    }
    return found;
}

bool exists(int pid) {
    if (pid <= 0) return false;
    std::error_code ec;
    return std::filesystem::exists("/proc/" + std::to_string(pid), ec);
}

std::vector<int> descendants(int pid) {
    std::multimap<int, int> children;
    for (int p : all_pids()) {
        std::string name;
        int ppid = 0;
        if (read_stat(p, name, ppid)) children.emplace(ppid, p);
    }
    std::vector<int> out;
    std::vector<int> todo{pid};
    while (!todo.empty()) {
        const int parent = todo.front();
        todo.erase(todo.begin());
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

SignalResult send_signal(int pid, int sig) {
    if (::kill(pid, sig) == 0) return SignalResult::Sent;
    if (errno == ESRCH) return SignalResult::NoSuchProcess;
    throw std::system_error(errno, std::generic_category(),
                            "cannot signal process " + std::to_string(pid));
}

SignalResult kill_outright(int pid) {
    return send_signal(pid, SIGKILL);
}

#else

// Windows (Toolhelp snapshots, TerminateProcess) and macOS (libproc) are not built here;
// these keep the bridge linking there until that code is written.
std::vector<ProcessEntry> find_by_name(const std::set<std::string>&) {
    return {};
}
bool exists(int) {
    return false;
}
std::optional<std::uint64_t> start_time(int) {
    return std::nullopt;
}
std::vector<int> descendants(int) {
    return {};
}
SignalResult send_signal(int, int) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported),
                            "process signals");
}
SignalResult kill_outright(int pid) {
    return send_signal(pid, 9);
}

#endif

}  // namespace velmora::drive::process_table
