#include "app/suites_settings.h"

#include "agent/constants.h"

namespace velmora::app {

// The defaults of the desktop program when it has saved nothing. Reading the saved settings
// file waits for the settings module of the desktop program to land on this branch.
SavedSettings read_saved_settings() {
    SavedSettings saved;
    saved.server = std::string(agent::DEFAULT_SERVER);
    return saved;
}

}  // namespace velmora::app
