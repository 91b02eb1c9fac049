// velmoraAIagent: the desktop program. Login screen, main screen with the agent's settings,
// Start and Stop, and the live log; settings are kept between runs.

#include "agent/certificates.h"
#include "agent/logging.h"
#include "common/log.h"
#include "gui/agent_gui.h"
#include "suites/access_tokens.h"

#include <QApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace {

// Quitting the functional tool after a Stop at exit, before the process ends.
constexpr auto DRIVE_CLOSE_WAIT = std::chrono::seconds(5);

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    QApplication application(argc, argv);
    application.setApplicationName("velmoraAIagent");

    auto log_queue = std::make_shared<agent::LogQueue>();
    try {
        agent::setup_logging(spdlog::level::debug, agent::DEFAULT_LOG_PATTERN, log_queue);
    } catch (const std::exception& e) {
        std::cerr << "Unable to set up logging: " << e.what() << '\n';
        return 1;
    }
    agent::load_certificates_from_store();

    gui::AgentGui::Parts parts;
    parts.services.verify_token = [](const std::string& server, bool ssl,
                                     const std::string& token) {
        suites::verify_token(server, ssl, token);
    };
    parts.services.is_user_an_admin = suites::is_user_an_admin;
    parts.credential_store = gui::platform_credential_store();
    // Qt has taken its own options out of argv; the rest is the agent's command line.
    for (int i = 1; i < argc; ++i) parts.main_frame_options.program_args.emplace_back(argv[i]);

    int status = 0;
    {
        gui::AgentGui window(log_queue, std::move(parts));
        status = window.startGui();
        window.shutdown_session(DRIVE_CLOSE_WAIT);
    }
    log::root()->flush();
    // Agent and job threads do not hold the program up.
    std::fflush(nullptr);
    std::_Exit(status);
}
