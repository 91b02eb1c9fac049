#pragma once

// The keys of the per-user settings: the desktop program's settings table, the settings file
// (every key but the token) and the command-line suite tool's reading of that file.

#include <array>
#include <string_view>

namespace velmora::settings_keys {

inline constexpr std::string_view SERVER_NAME = "serverName";
inline constexpr std::string_view SSL = "ssl";
inline constexpr std::string_view TOKEN = "token";
inline constexpr std::string_view CONNECTION_NAME = "connectionName";
inline constexpr std::string_view DESIGN_MODE = "designMode";
inline constexpr std::string_view DRIVE_EXEC = "driveExec";
inline constexpr std::string_view PORT = "port";
inline constexpr std::string_view XQT_GUI = "xqTGUI";
inline constexpr std::string_view DEBUG_MESSAGES = "debug";
inline constexpr std::string_view CLEAN_XQT = "cleanXqt";
inline constexpr std::string_view SUITE_ROOT_FOLDER = "suiteRootFolder";

// Every key, in the order they are documented.
inline constexpr std::array<std::string_view, 11> ALL = {
    SERVER_NAME, SSL,     TOKEN,          CONNECTION_NAME, DESIGN_MODE,      DRIVE_EXEC,
    PORT,        XQT_GUI, DEBUG_MESSAGES, CLEAN_XQT,       SUITE_ROOT_FOLDER};

}  // namespace velmora::settings_keys
