// velmora-suites: the suite catalogue from the command line, for machines without a desktop and
// for scripts.

#include "app/suites_arguments.h"
#include "app/suites_output.h"
#include "app/suites_settings.h"
#include "common/settings_file.h"
#include "http/token_text.h"
#include "suites/asset_controller.h"
#include "suites/command_line_dialog.h"
#include "suites/download_progress.h"
#include "suites/suite_manager.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

namespace {

using namespace velmora;
using namespace velmora::app;
using suites::CommandLineDialog;
namespace fs = std::filesystem;

constexpr int EXIT_FAILED = 1;
// Also the status for a missing server, suite root folder or token.
constexpr int EXIT_USAGE = 2;

int report_failure(const CommandLineDialog& dialog) {
    std::cerr << dialog.information.value_or("failed") << '\n';
    return EXIT_FAILED;
}

// Needs arguments that check_command has passed: positional[0], and positional[1] for the commands
// other than list, are read without a test. The work goes through the manager and its outcome is
// read from the dialog, so each call is followed by a wait and a failure check before a result is
// used.
int run(const SuitesArguments& args, const std::string& token) {
    const SavedSettings saved = read_saved_settings();
    for (const std::string& warning : saved.warnings) std::cerr << warning << '\n';
    // The option is cleaned as the saved value is: "https://host/" names the host "host".
    const std::string server = args.server ? clean_server_address(*args.server) : saved.server;
    const bool ssl = args.ssl.value_or(saved.ssl);
    const std::string root = args.root.value_or(saved.suite_root_folder);
    if (server.empty()) {
        std::cerr << "velmora-suites: no server: give --server or save one in the desktop "
                     "program\n";
        return EXIT_USAGE;
    }
    // The saved folder is empty unless the settings file supplies one, so a machine without saved
    // settings needs --root. "--root=" ends here too.
    if (root.empty()) {
        std::cerr << "velmora-suites: no suite root folder: give --root or save one in the "
                     "desktop program\n";
        return EXIT_USAGE;
    }

    const std::string& command = args.positional[0];
    // The manager is handed the dialog, so the dialog is declared first and destroyed last.
    CommandLineDialog dialog;
    suites::SuiteManager manager(suites::create_asset_manager(server, ssl, token), fs::path(root),
                                 dialog);
    manager.set_reload_after_change(false);

    // Every command starts with the load: the suite lookup, the version names and the local suite
    // names below are asked of the manager after it.
    manager.load_suites();
    dialog.wait();
    if (dialog.failed()) return report_failure(dialog);
    if (command == "list") {
        print_list(dialog, args.json);
        return EXIT_SUCCESS;
    }

    const std::string& suite = args.positional[1];
    if (!manager.has_suite(suite)) {
        std::cerr << fmt::format("No suite {} under {} or on the server\n", suite, root);
        return EXIT_FAILED;
    }
    // The load's outcome is done with; what is checked and printed from here on is to come from
    // the command itself.
    dialog.forget();

    if (command == "status") {
        manager.scan_suite(suite);
        dialog.wait();
        if (dialog.failed()) return report_failure(dialog);
        print_status(dialog, args.json);
        return EXIT_SUCCESS;
    }

    if (command == "upload") {
        // value_or evaluates its argument first, so a name is proposed even when --version is
        // given. Either name then passes the same check before the upload starts.
        const std::string version = args.version.value_or(manager.suggest_version_name(suite));
        if (auto problem =
                suites::version_name_problem(version, manager.get_existing_version_names(suite))) {
            std::cerr << *problem << '\n';
            return EXIT_FAILED;
        }
        manager.upload_suite(suite, version);
        dialog.wait();
    } else {
        // check_command lets four commands through and the other three are dealt with above, so
        // this branch is the download.
        const auto local = manager.get_local_suite_names();
        const bool has_local = std::find(local.begin(), local.end(), suite) != local.end();
        // A suite without a local folder is written whole.
        const bool overwrite = has_local ? args.overwrite : true;
        // Redrawing with carriage returns suits only a terminal; in a pipe or a file it would
        // leave control characters among the output.
        const bool show_progress = !args.json && ::isatty(STDOUT_FILENO) == 1;
        auto progress =
            show_progress ? std::make_shared<suites::DownloadProgressCounter>() : nullptr;
        ProgressLine line;
        manager.download_suite(suite, overwrite, progress);
        dialog.wait(std::chrono::steady_clock::duration::max(), [&] {
            if (progress) line.draw(progress->snapshot());
        });
        // Comes before the failure check, so that an error or the closing text starts on an
        // emptied line. Without progress nothing was drawn and this does nothing.
        line.clear();
    }
    if (dialog.failed()) return report_failure(dialog);
    std::cout << dialog.information.value_or("") << '\n';
    return EXIT_SUCCESS;
}

// Call it once: spdlog throws when a second logger of the same name is registered. A line looks
// like "warning: text".
void setup_logging() {
    // Only warnings and errors of the library, on stderr, so that stdout stays the command's
    // output.
    auto logger = spdlog::stderr_logger_mt("velmora-suites");
    logger->set_pattern("%l: %v");
    logger->set_level(spdlog::level::warn);
    spdlog::set_default_logger(logger);
}

}  // namespace

int main(int argc, char** argv) {
    // The creation times take the user's date and AM/PM forms.
    std::setlocale(LC_TIME, "");
    SuitesArguments args;
    try {
        args = parse_suites_arguments(argc, argv);
        // Answered before the command and token checks, so help needs neither. An unknown option
        // on the same line still wins, as parsing throws first.
        if (args.help) {
            std::cout << SUITES_USAGE;
            return EXIT_SUCCESS;
        }
        check_command(args);
    } catch (const UsageError& e) {
        std::cerr << "velmora-suites: " << e.message << "\n"
                  << "Try 'velmora-suites --help' for more information.\n";
        return EXIT_USAGE;
    }

    const char* token = std::getenv("VELMORA_TOKEN");
    // A variable that is set but empty counts as not set.
    if (token == nullptr || *token == '\0') {
        std::cerr << "velmora-suites: no access token: set the environment variable "
                     "VELMORA_TOKEN\n";
        return EXIT_USAGE;
    }
    if (auto problem = http::token_text_problem(token)) {
        std::cerr << "velmora-suites: VELMORA_TOKEN: " << *problem << '\n';
        return EXIT_USAGE;
    }

    setup_logging();
    // UsageError does not derive from std::exception, so this handler would let one through;
    // parsing and checking belong in the try block above.
    try {
        return run(args, token);
    } catch (const std::exception& e) {
        std::cerr << "velmora-suites: " << e.what() << '\n';
        return EXIT_FAILED;
    }
}
