// velmora-check: checks, one step at a time, what the agent needs to serve with the same
// options: the server's name, TCP, TLS, the WebSocket, the token, the asset service, the
// functional tool's program and drive port, and the suite root folder.

#include "agent/arguments.h"
#include "app/connectivity_check.h"
#include "http/token_text.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace velmora;

// Handed to every step that takes a limit, but not always a limit on the whole step. The TCP step
// waits this long for each address in turn, so a name with three silent addresses can take 30
// seconds before it fails.
constexpr auto STEP_TIMEOUT = std::chrono::seconds(10);

constexpr const char* USAGE =
    "usage: velmora-check [--json] [AGENT OPTIONS]\n"
    "\n"
    "Checks whether velmoraAIagent-cli can serve with the same options: name resolution, TCP,\n"
    "TLS (chain, host name, days to expiry), the WebSocket upgrade at /qvws (closed again\n"
    "without registering), the token at /ai/auth, the asset service, the drive executable and\n"
    "port, and the suite root folder. One line per step; every step runs.\n"
    "The token comes from --token, else from the environment variable VELMORA_TOKEN; it is\n"
    "never printed.\n"
    "\n"
    "  --json  print the outcome as JSON\n"
    "\n"
    "Exit status: 0 when every step passed, 1 otherwise, 2 for a usage error.\n"
    "\n"
    "The agent's options:\n";

}  // namespace

// Takes out --json and the help flags and leaves the rest to the agent's own parser, so both
// programs accept the same options. Exit status 2 stands for a bad option or a bad token in the
// environment, 1 for a failed or skipped step.
int main(int argc, char** argv) {
    std::vector<std::string> agent_args;
    bool json = false;
    bool help = false;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && arg == "--json") {
            json = true;
        } else if (!options_done && (arg == "-h" || arg == "--help")) {
            help = true;
        } else {
            // The "--" is passed on as well, because the agent's parser has to see it too. After
            // it, even "--json" is an ordinary argument for that parser.
            if (arg == "--") options_done = true;
            agent_args.push_back(arg);
        }
    }
    const agent::Arguments parser;
    // Tested before parsing, so help is printed even when other arguments are invalid.
    if (help) {
        std::cout << USAGE << parser.format_help();
        return EXIT_SUCCESS;
    }

    agent::AgentOptions options;
    try {
        options = parser.parse_args(agent_args);
    } catch (const agent::ArgumentsExit& exit) {
        (exit.status == 0 ? std::cout : std::cerr) << exit.output << std::flush;
        return exit.status;
    } catch (const agent::InvalidArguments& e) {
        std::cerr << "velmora-check: " << e.what() << '\n';
        return 2;
    }
    // The environment is read only when --token is absent, and an empty variable counts as unset.
    // The value is checked here because it did not pass through the argument parser.
    if (!options.token) {
        if (const char* token = std::getenv("VELMORA_TOKEN"); token && *token) {
            if (auto problem = http::token_text_problem(token)) {
                std::cerr << "velmora-check: VELMORA_TOKEN: " << *problem << '\n';
                return 2;
            }
            options.token = token;
        }
    }

    // The libraries' own warnings go to stderr; stdout holds the outcome alone.
    auto logger = spdlog::stderr_logger_mt("velmora-check");
    logger->set_pattern("%l: %v");
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);

    // A failing step does not end up here, since its exception becomes an outcome. This catches
    // what is thrown between steps, such as a server address that cannot be taken apart.
    try {
        const auto steps = app::run_connectivity_check(options, STEP_TIMEOUT);
        if (json) {
            std::cout << app::check_json(options, steps).dump(2) << '\n';
        } else {
            std::cout << "velmora-check: " << (options.ssl ? "wss://" : "ws://") << options.server
                      << '\n'
                      << app::check_text(steps);
        }
        return app::check_passed(steps) ? EXIT_SUCCESS : EXIT_FAILURE;
    } catch (const std::exception& e) {
        std::cerr << "velmora-check: " << e.what() << '\n';
        return EXIT_FAILURE;
    }
}
