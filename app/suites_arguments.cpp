/*
 * Reads the command line in two passes. parse_suites_arguments sorts the words into options and
 * positionals without looking at the command, so options may stand before or after it;
 * check_command then judges the positionals and refuses a wrong count or an option of another
 * command. Both report by throwing UsageError. --help is only noted as a flag, so the caller has
 * to look at it before check_command, which refuses a line without a command.
 */
#include "app/suites_arguments.h"

#include <fmt/format.h>

namespace velmora::app {

const std::string_view SUITES_USAGE =
    "usage: velmora-suites [--server HOST[:PORT]] [--ssl | --no-ssl] [--root FOLDER] [--json] "
    "COMMAND [ARGS]\n"
    "\n"
    "Compares the suites under the suite root folder with those on the server, and uploads or\n"
    "downloads them.\n"
    "\n"
    "commands:\n"
    "  list                           every suite with its state and versions\n"
    "  status SUITE                   the state of one suite and its changed files\n"
    "  upload SUITE [--version NAME]  upload the suite as a new version (default: the proposed\n"
    "                                 name)\n"
    "  download SUITE [--overwrite]   download the latest version with its dependencies; local\n"
    "                                 changes are kept unless --overwrite\n"
    "\n"
    "options:\n"
    "  --server HOST[:PORT]  the server (default: the desktop program's saved server)\n"
    "  --ssl                 connect with SSL, whatever the desktop program's setting says\n"
    "  --no-ssl              connect without SSL (default: the desktop program's setting)\n"
    "  --root FOLDER         the suite root folder (default: the desktop program's setting)\n"
    "  --json                print JSON\n"
    "  -h, --help            print this help\n"
    "\n"
    "The access token is read from the environment variable VELMORA_TOKEN.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

SuitesArguments parse_suites_arguments(int argc, const char* const* argv) {
    SuitesArguments args;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The size test makes a lone "-" and an empty word positional, as is every word after
        // "--".
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::optional<std::string> inline_value;
        // Long options alone are split, at the first '=': "--root=/a=b" becomes "--root" with the
        // value "/a=b". "-h=x" stays whole and ends as an unknown option.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
        // An inline value wins even when it is empty, as in "--server=". Otherwise the next word
        // is taken whatever it looks like, and i moves on so that the loop does not read it again.
        auto value = [&]() -> std::string {
            if (inline_value) return *inline_value;
            if (i + 1 >= argc) throw UsageError{fmt::format("option {} needs a value", arg)};
            return argv[++i];
        };
        auto no_value = [&] {
            if (inline_value) throw UsageError{fmt::format("option {} takes no value", arg)};
        };
        if (arg == "--server") {
            args.server = value();
        } else if (arg == "--root") {
            args.root = value();
        } else if (arg == "--version") {
            args.version = value();
        } else if (arg == "--ssl" || arg == "--no-ssl") {
            no_value();
            // Assigned only when one of the two options is given, so an explicit false stays
            // distinct from no option at all.
            args.ssl = arg == "--ssl";
        } else if (arg == "--json") {
            no_value();
            args.json = true;
        } else if (arg == "--overwrite") {
            no_value();
            args.overwrite = true;
        } else if (arg == "--help" || arg == "-h") {
            no_value();
            args.help = true;
        } else {
            throw UsageError{fmt::format("unknown option {}", arg)};
        }
    }
    return args;
}

void check_command(const SuitesArguments& args) {
    if (args.positional.empty()) throw UsageError{"no command given"};
    const std::string& command = args.positional[0];
    // Counts the command word itself. For "status a b" it is 2, so positional[2], the first
    // surplus word, is the "b" named in the message below.
    std::size_t wanted;
    if (command == "list") {
        wanted = 1;
    } else if (command == "status" || command == "upload" || command == "download") {
        wanted = 2;
    } else {
        throw UsageError{fmt::format("unknown command {}", command)};
    }
    if (args.positional.size() < wanted) throw UsageError{command + " needs a suite name"};
    if (args.positional.size() > wanted) {
        throw UsageError{fmt::format("unexpected argument {}", args.positional[wanted])};
    }
    if (args.version && command != "upload") throw UsageError{"--version belongs to upload"};
    if (args.overwrite && command != "download") {
        throw UsageError{"--overwrite belongs to download"};
    }
}

}  // namespace velmora::app
