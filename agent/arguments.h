#pragma once

#include "agent/options.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::agent {

// Leftover arguments that are not a pass-through after "--": "Invalid argument(s): [...]".
class InvalidArguments : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The parser asks the program to end: -h/--help (status 0, help on standard output) or a
// wrong or missing value (status 2, usage and an error line on standard error).
struct ArgumentsExit {
    int status;
    std::string output;
};

// The agent's command-line parser.
class Arguments {
public:
    Arguments();
    // Parses the arguments that follow the program name.
    AgentOptions parse_args(const std::vector<std::string>& args) const;
    // Parses the process command line.
    AgentOptions parse_args(int argc, const char* const* argv) const;
    std::string format_help() const;
};

}  // namespace velmora::agent
