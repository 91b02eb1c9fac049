#include "app/suites_settings.h"

#include "agent/constants.h"
#include "common/settings_file.h"
#include "common/settings_keys.h"

#include <filesystem>
#include <system_error>

namespace velmora::app {

// The desktop program's saved server, SSL setting and suite root folder; its defaults where it
// has saved nothing. A file that cannot be used is reported, never changed: it is the desktop
// program's.
SavedSettings read_saved_settings() {
    SavedSettings saved;
    saved.server = std::string(agent::DEFAULT_SERVER);
    const auto path = settings_file_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return saved;
    SettingsMap settings;
    try {
        settings = read_settings_file(path);
    } catch (const SettingsFileError& e) {
        saved.warnings.push_back("Ignoring the settings file " + path.string() + ": " + e.what());
        return saved;
    }
    if (auto it = settings.find(std::string(settings_keys::SERVER_NAME));
        it != settings.end() && !it->second.empty())
        saved.server = clean_server_address(it->second);
    if (auto it = settings.find(std::string(settings_keys::SSL)); it != settings.end())
        saved.ssl = it->second == "1";
    if (auto it = settings.find(std::string(settings_keys::SUITE_ROOT_FOLDER));
        it != settings.end())
        saved.suite_root_folder = it->second;
    return saved;
}

}  // namespace velmora::app
