#pragma once

// The desktop program's saved settings that velmora-suites takes its defaults from.

#include <string>
#include <vector>

namespace velmora::app {

struct SavedSettings {
    std::string server;  // host[:port]
    bool ssl = true;
    std::string suite_root_folder;      // empty when none was saved
    std::vector<std::string> warnings;  // for stderr: a settings file that could not be used
};

SavedSettings read_saved_settings();

}  // namespace velmora::app
