// velmora-suites: the suite catalogue from the command line, for machines without a desktop and
// for scripts.

#include "app/suites_settings.h"
#include "suites/asset_controller.h"
#include "suites/download_progress.h"
#include "suites/suite_manager.h"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace velmora;
using namespace velmora::suites;
using velmora::app::read_saved_settings;
using velmora::app::SavedSettings;
namespace fs = std::filesystem;

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

constexpr std::string_view USAGE =
    "usage: velmora-suites [--server HOST[:PORT]] [--no-ssl] [--root FOLDER] [--json] COMMAND "
    "[ARGS]\n"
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
    "  --no-ssl              connect without SSL (default: the desktop program's setting)\n"
    "  --root FOLDER         the suite root folder (default: the desktop program's setting)\n"
    "  --json                print JSON\n"
    "  -h, --help            print this help\n"
    "\n"
    "The access token is read from the environment variable VELMORA_TOKEN.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

struct UsageError {
    std::string message;
};

struct Arguments {
    std::optional<std::string> server;
    bool no_ssl = false;
    std::optional<std::string> root;
    bool json = false;
    bool help = false;
    std::vector<std::string> positional;
    std::optional<std::string> version;
    bool overwrite = false;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments args;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            args.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = arg.substr(eq + 1);
            arg.resize(eq);
        }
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
        } else if (arg == "--no-ssl") {
            no_value();
            args.no_ssl = true;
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

// The one command of a run, checked against its arguments.
void check_command(const Arguments& args) {
    if (args.positional.empty()) throw UsageError{"no command given"};
    const std::string& command = args.positional[0];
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

// The catalogue's view on the command line: keeps what the catalogue reports and runs its jobs
// on worker threads, delivering their outcomes on the main thread.
class CommandLineDialog : public SuiteDialog {
public:
    void busy(bool) override {}
    void not_busy() override {}
    void set_suite_information(const std::string& message, Severity severity) override {
        information = message;
        information_severity = severity;
    }
    void populate_suites(const std::vector<Suite>& suites) override { rows = suites; }
    void populate_deltas(const std::string& suite_name, SuiteState state,
                         const Folder& tree) override {
        deltas_suite = suite_name;
        deltas_state = state;
        deltas_tree = tree;
    }
    void run_job(std::function<void()> work, std::function<void()> deliver) override {
        jobs_.run_job(std::move(work), std::move(deliver));
    }

    // Runs deliveries until no job is left; `tick` runs about four times a second meanwhile.
    void wait(const std::function<void()>& tick = {}) {
        while (jobs_.run_deliveries(std::chrono::milliseconds(250))) {
            if (tick) tick();
        }
    }

    // Clears what the last job reported.
    void forget() {
        information.reset();
        information_severity.reset();
    }

    bool failed() const { return information_severity == Severity::ERROR; }

    std::optional<std::string> information;
    std::optional<Severity> information_severity;
    std::vector<Suite> rows;
    std::string deltas_suite;
    SuiteState deltas_state = SuiteState::UP_TO_DATE;
    Folder deltas_tree;

private:
    OwnerThreadJobs jobs_;
};

std::string json_text(const Json& value) {
    return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

int print_list(const CommandLineDialog& dialog, bool json) {
    if (json) {
        Json rows = Json::array();
        for (const Suite& suite : dialog.rows) {
            rows.push_back({{"name", suite.name},
                            {"state", suite.state_text()},
                            {"local_version", suite.local_version_name()},
                            {"remote_version", suite.remote_version_name()},
                            {"created_at", suite.remote_version_created_at()},
                            {"author", suite.remote_version_author()}});
        }
        std::cout << json_text(rows) << '\n';
        return EXIT_SUCCESS;
    }
    for (const Suite& suite : dialog.rows) {
        std::cout << suite.name << '\t' << suite.state_text() << '\t' << suite.local_version_name()
                  << '\t' << suite.remote_version_name() << '\t'
                  << suite.remote_version_created_at() << '\t' << suite.remote_version_author()
                  << '\n';
    }
    return EXIT_SUCCESS;
}

int print_status(const CommandLineDialog& dialog, bool json) {
    const auto files = list_tree_files(dialog.deltas_tree);
    const std::string_view state = suite_state_name(dialog.deltas_state);
    if (json) {
        Json out = {{"suite", dialog.deltas_suite}, {"state", state}};
        for (const std::string_view kind : {ADDED, MODIFIED, DELETED}) {
            Json paths = Json::array();
            for (const auto& [path, file_kind] : files) {
                if (file_kind == kind) paths.push_back(path);
            }
            out[std::string(kind)] = std::move(paths);
        }
        std::cout << json_text(out) << '\n';
        return EXIT_SUCCESS;
    }
    std::cout << state << '\n';
    for (const std::string_view kind : {ADDED, MODIFIED, DELETED}) {
        for (const auto& [path, file_kind] : files) {
            if (file_kind == kind) std::cout << kind << ' ' << path << '\n';
        }
    }
    return EXIT_SUCCESS;
}

// The progress line of a download on a terminal: files, bytes and rate, redrawn in place.
class ProgressLine {
public:
    void draw(const DownloadProgressSnapshot& snap) {
        const std::string line =
            fmt::format("{}/{} files, {}, {}/s", snap.files_done, snap.files_total,
                        format_bytes(static_cast<double>(snap.bytes_done)),
                        format_bytes(snap.bytes_per_second()));
        std::cout << '\r' << line
                  << std::string(width_ > line.size() ? width_ - line.size() : 0, ' ')
                  << std::flush;
        width_ = line.size();
    }
    void clear() {
        if (width_ == 0) return;
        std::cout << '\r' << std::string(width_, ' ') << '\r' << std::flush;
        width_ = 0;
    }

private:
    std::size_t width_ = 0;
};

int report_failure(const CommandLineDialog& dialog) {
    std::cerr << dialog.information.value_or("failed") << '\n';
    return EXIT_FAILED;
}

int run(const Arguments& args, const std::string& token) {
    const SavedSettings saved = read_saved_settings();
    for (const std::string& warning : saved.warnings) std::cerr << warning << '\n';
    const std::string server = args.server.value_or(saved.server);
    const bool ssl = args.no_ssl ? false : saved.ssl;
    const std::string root = args.root.value_or(saved.suite_root_folder);
    if (server.empty()) {
        std::cerr << "velmora-suites: no server: give --server or save one in the desktop "
                     "program\n";
        return EXIT_USAGE;
    }
    if (root.empty()) {
        std::cerr << "velmora-suites: no suite root folder: give --root or save one in the "
                     "desktop program\n";
        return EXIT_USAGE;
    }

    const std::string& command = args.positional[0];
    CommandLineDialog dialog;
    SuiteManager manager(create_asset_manager(server, ssl, token), fs::path(root), dialog);
    manager.set_reload_after_change(false);

    manager.load_suites();
    dialog.wait();
    if (dialog.failed()) return report_failure(dialog);
    if (command == "list") return print_list(dialog, args.json);

    const std::string& suite = args.positional[1];
    if (!manager.has_suite(suite)) {
        std::cerr << fmt::format("No suite {} under {} or on the server\n", suite, root);
        return EXIT_FAILED;
    }
    dialog.forget();

    if (command == "status") {
        manager.scan_suite(suite);
        dialog.wait();
        if (dialog.failed()) return report_failure(dialog);
        return print_status(dialog, args.json);
    }

    if (command == "upload") {
        const std::string version = args.version.value_or(manager.suggest_version_name(suite));
        if (auto problem =
                version_name_problem(version, manager.get_existing_version_names(suite))) {
            std::cerr << *problem << '\n';
            return EXIT_FAILED;
        }
        manager.upload_suite(suite, version);
        dialog.wait();
    } else {
        const auto local = manager.get_local_suite_names();
        const bool has_local = std::find(local.begin(), local.end(), suite) != local.end();
        // A suite without a local folder is written whole.
        const bool overwrite = has_local ? args.overwrite : true;
        const bool show_progress = !args.json && ::isatty(STDOUT_FILENO) == 1;
        auto progress = show_progress ? std::make_shared<DownloadProgressCounter>() : nullptr;
        ProgressLine line;
        manager.download_suite(suite, overwrite, progress);
        dialog.wait([&] {
            if (progress) line.draw(progress->snapshot());
        });
        line.clear();
    }
    if (dialog.failed()) return report_failure(dialog);
    std::cout << dialog.information.value_or("") << '\n';
    return EXIT_SUCCESS;
}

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
    Arguments args;
    try {
        args = parse_arguments(argc, argv);
        if (args.help) {
            std::cout << USAGE;
            return EXIT_SUCCESS;
        }
        check_command(args);
    } catch (const UsageError& e) {
        std::cerr << "velmora-suites: " << e.message << "\n"
                  << "Try 'velmora-suites --help' for more information.\n";
        return EXIT_USAGE;
    }

    const char* token = std::getenv("VELMORA_TOKEN");
    if (token == nullptr || *token == '\0') {
        std::cerr << "velmora-suites: no access token: set the environment variable "
                     "VELMORA_TOKEN\n";
        return EXIT_USAGE;
    }

    setup_logging();
    try {
        return run(args, token);
    } catch (const std::exception& e) {
        std::cerr << "velmora-suites: " << e.what() << '\n';
        return EXIT_FAILED;
    }
}
