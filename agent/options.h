#pragma once

#include "agent/constants.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::agent {

// The agent's run-time options: from the command line (Arguments) or from the saved settings.
struct AgentOptions {
    std::string server{DEFAULT_SERVER};
    int port = DEFAULT_VELDRIVE_PORT;
    std::string driveExec{DEFAULT_VELDRIVE_EXECUTABLE};
    std::string name;
    bool ssl = true;
    bool xqtgui = true;
    bool debug = false;
    bool cleanxqt = false;
    bool startxqt = true;
    bool designMode = false;
    std::string suiteRootFolder;
    std::optional<std::string> token;
    bool retryAuth = false;
    std::vector<std::string> extraXqtArgs;

    bool operator==(const AgentOptions&) const = default;
};

}  // namespace velmora::agent
