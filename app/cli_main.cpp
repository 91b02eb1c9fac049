// velmoraAIagent-cli: the agent without a window. Parses the command line, builds the session and
// serves the server until SIGINT/SIGTERM or until the server ends the session.

#include "agent/agent_id_cache.h"
#include "agent/arguments.h"
#include "agent/logging.h"
#include "agent/session.h"
#include "common/log.h"
#include "http/token_text.h"
#include "suites/asset_controller.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace velmora;

// "Quit" to the functional tool and the kill of its children are bounded by the drive call's
// own 30-second time-out; a little more lets them finish before the process ends.
constexpr auto DRIVE_CLOSE_WAIT = std::chrono::seconds(35);

constexpr const char* TOKEN_ENV = "VELMORA_TOKEN";

// Signals reach one thread that waits for them with sigwait, so that close() runs in an
// ordinary thread context rather than in a signal handler. SIGINT and SIGTERM close the
// session; SIGUSR2 wakes the thread when the program ends it, and is ignored otherwise.
class SignalWatcher {
public:
    SignalWatcher() {
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        sigaddset(&signals_, SIGUSR2);
        // Blocked before any other thread starts, so every thread inherits the mask.
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    }

    void start() {
        thread_ = std::thread([this] {
            for (;;) {
                int received = 0;
                if (sigwait(&signals_, &received) != 0) continue;
                if (received != SIGINT && received != SIGTERM) {
                    if (ending_) return;
                    continue;
                }
                std::lock_guard lock(mutex_);
                requested_ = true;
                if (session_) session_->close();
            }
        });
    }

    // A signal that came while the session was being built closes it as soon as it exists.
    void watch(agent::Top* session) {
        std::lock_guard lock(mutex_);
        session_ = session;
        if (session_ && requested_) session_->close();
    }

    ~SignalWatcher() {
        watch(nullptr);
        if (thread_.joinable()) {
            ending_ = true;
            pthread_kill(thread_.native_handle(), SIGUSR2);
            thread_.join();
        }
    }

private:
    sigset_t signals_;
    std::thread thread_;
    std::mutex mutex_;
    agent::Top* session_ = nullptr;
    bool requested_ = false;
    std::atomic<bool> ending_{false};
};

// Tests shorten the keep-alive through the environment (seconds, may be fractional); every
// other start keeps the link's own timing.
std::optional<std::chrono::steady_clock::duration> seconds_from_env(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds > 0) || seconds > 3600) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

agent::LinkSettings link_settings_from_env() {
    agent::LinkSettings settings;
    if (auto interval = seconds_from_env("VELMORA_TEST_PING_INTERVAL"))
        settings.ping_interval = *interval;
    if (auto timeout = seconds_from_env("VELMORA_TEST_PONG_TIMEOUT"))
        settings.pong_timeout = *timeout;
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    SignalWatcher signals;

    try {
        agent::setup_logging(spdlog::level::debug, agent::DEFAULT_LOG_PATTERN, nullptr);
    } catch (const std::exception& e) {
        std::cerr << "Unable to set up logging: " << e.what() << '\n';
        return 1;
    }

    agent::AgentOptions args;
    try {
        args = agent::Arguments().parse_args(argc, argv);
    } catch (const agent::ArgumentsExit& exit) {
        (exit.status == 0 ? std::cout : std::cerr) << exit.output << std::flush;
        return exit.status;
    } catch (const agent::InvalidArguments& e) {
        std::cerr << e.what() << '\n';
        return 2;
    }

    // The token may come from the environment, so that it is not on a command line that every
    // user of the machine can read; --token still wins.
    if (!args.token) {
        if (const char* token = std::getenv(TOKEN_ENV); token && *token) {
            if (auto problem = http::token_text_problem(token)) {
                std::cerr << "velmoraAIagent-cli: " << TOKEN_ENV << ": " << *problem << '\n';
                return 2;
            }
            args.token = token;
        }
    }

    signals.start();
    std::unique_ptr<agent::Top> session;
    try {
        auto id_cache = agent::create_agent_id_cache();
        // The server's asset actions download through the asset service of the same server,
        // with the same token; the session starts and stops the controller. The manager and its
        // HTTP session are made on the first download request: most agents never get one, and
        // an idle agent should not hold them.
        auto asset_controller = std::make_shared<suites::AssetController>(
            [server = args.server, ssl = args.ssl, token = args.token.value_or("")] {
                return suites::create_asset_manager(server, ssl, token);
            });
        agent::TestReplacements replacements;
        replacements.link_settings = link_settings_from_env();
        session = std::make_unique<agent::Top>(args, asset_controller, id_cache, nullptr,
                                               std::move(replacements));
        signals.watch(session.get());
        session->run();
    } catch (const std::exception& e) {
        signals.watch(nullptr);
        log::log_failure(*log::root(), spdlog::level::err,
                         fmt::format("Error running agent: {}", e.what()), e);
        log::root()->flush();
        return 1;
    }
    signals.watch(nullptr);

    // run() returns once the session is closed, by a signal or by the server. Give "Quit" its
    // chance to reach the functional tool before the process ends.
    const bool drive_closed = session->wait_for_drive_close(DRIVE_CLOSE_WAIT);
    log::root()->flush();
    if (!drive_closed) {
        // The bridge's close thread is still running: end without tearing down what it uses.
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}
