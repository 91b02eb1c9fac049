#pragma once

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// The per-user settings of the desktop program, shared with the command-line suite tool.
// File form: UTF-8 text, one "key=value" per line; in values a backslash starts an escape
// (\\ \n \r), so every string reads back exactly as written. Lines starting with '#' and
// empty lines are comments.
using SettingsMap = std::map<std::string, std::string>;

inline constexpr std::string_view SETTINGS_FILE_NAME = ".velmoraAIagent.ini";

// A settings file that cannot be read or decoded.
class SettingsFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ~/.velmoraAIagent.ini ($HOME, else the password database's home folder).
std::filesystem::path settings_file_path();

// The text form of a map, and back. parse_settings throws SettingsFileError on anything that
// is not a well-formed file (bad UTF-8, a line without '=', an unknown escape, a repeated key).
std::string format_settings(const SettingsMap& settings);
SettingsMap parse_settings(std::string_view text);

// Reads the file; SettingsFileError when it cannot be read or decoded.
SettingsMap read_settings_file(const std::filesystem::path& path);

// Replaces the file in one step (a sibling temporary file renamed over it), so a failed write
// never leaves half a file. Throws SettingsFileError when it cannot be written.
void write_settings_file(const std::filesystem::path& path, const SettingsMap& settings);

// A server address as host and port only: a leading "http://" or "https://" and any path from
// the first slash on are removed. Text that does not start with a host is returned unchanged.
std::string clean_server_address(std::string_view address);

}  // namespace velmora
