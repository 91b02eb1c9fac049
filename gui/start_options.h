#pragma once

#include "agent/options.h"
#include "gui/settings_table.h"

#include <QString>

#include <string>
#include <vector>

namespace velmora::gui {

// What a Start hands to the session, and the equivalent command line to log.
struct StartOptions {
    agent::AgentOptions options;
    // Starts with the program's name; the token's value never appears in it.
    QString logged_line;
};

// The program's own command line parsed again, then overridden from the settings. Reads the
// settings and nothing else. Throws std::invalid_argument when the drive port is not a whole
// number or the command line is refused.
StartOptions options_from_settings(const SettingsTable& settings,
                                   const std::vector<std::string>& program_args);

}  // namespace velmora::gui
