#pragma once

// The command line of velmora-suites: its options, its commands and their checks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::app {

extern const std::string_view SUITES_USAGE;

// A command line that velmora-suites cannot run; the message names what is wrong.
struct UsageError {
    std::string message;
};

struct SuitesArguments {
    std::optional<std::string> server;
    std::optional<bool> ssl;  // --ssl / --no-ssl, the last one given; else the saved setting
    std::optional<std::string> root;
    bool json = false;
    bool help = false;
    std::vector<std::string> positional;
    std::optional<std::string> version;
    bool overwrite = false;
};

// Throws UsageError for an unknown option or a value that is missing or not wanted.
SuitesArguments parse_suites_arguments(int argc, const char* const* argv);

// The one command of a run, checked against its arguments; throws UsageError.
void check_command(const SuitesArguments& args);

}  // namespace velmora::app
