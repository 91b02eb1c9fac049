/*
 * Settles the agent's platform-dependent defaults at compile time. The preprocessor branch hands a
 * platform name to platform_from_name, and the resulting CURRENT_PLATFORM then selects the
 * executable path, the command-line name and the log setting.
 */
#pragma once

#include "assets/records/asset_constants.h"

#include <string_view>

namespace velmora::agent {

enum class Platform { Windows, Linux, MacOS };

// The platform counts as Windows when its name begins with "win", as Linux when it is exactly
// "linux", and as macOS otherwise.
constexpr Platform platform_from_name(std::string_view name) {
    // The prefix decides, so "win32" matches while "darwin", which only ends in "win", falls
    // through to macOS. substr stops at the end of a shorter name, so an empty one is fine too.
    if (name.substr(0, 3) == "win") return Platform::Windows;
    if (name == "linux") return Platform::Linux;
    return Platform::MacOS;
}

#if defined(_WIN32)
inline constexpr Platform CURRENT_PLATFORM = platform_from_name("win32");
#elif defined(__linux__)
inline constexpr Platform CURRENT_PLATFORM = platform_from_name("linux");
#else
inline constexpr Platform CURRENT_PLATFORM = platform_from_name("darwin");
#endif

constexpr std::string_view default_veldrive_executable(Platform p) {
    switch (p) {
        case Platform::Windows:
            return "C:/Program Files/velmora/velmora.bat";
        case Platform::Linux:
            return "/usr/local/bin/zelvic";
        // Also gives a value outside the enumerators a path, so every call returns one.
        default:
            return "/Applications/Velmora.app/Contents/MacOS/Velmora";
    }
}

inline constexpr std::string_view DEFAULT_SERVER = "localhost";
inline constexpr int DEFAULT_VELDRIVE_PORT = 5400;
inline constexpr std::string_view DEFAULT_VELDRIVE_EXECUTABLE =
    default_veldrive_executable(CURRENT_PLATFORM);
inline constexpr std::string_view COMMAND_LINE_EXE =
    CURRENT_PLATFORM == Platform::Windows ? "velmoraAIagent.exe" : "velmoraAIagent";
inline constexpr std::string_view LOG_WIN_DISABLED =
    CURRENT_PLATFORM == Platform::Windows ? "disabled" : "normal";
using assets::VAM_RUN_FOLDER;
inline constexpr std::string_view ENABLE_QRA_CLOUD_SUT = "ENABLE_QRA_CLOUD_SUT";

enum class ExecEnum { DESIGN, RUN };

constexpr std::string_view exec_name(ExecEnum e) {
    // Everything but DESIGN reads as "RUN"; a new enumerator needs its own case here.
    return e == ExecEnum::DESIGN ? "DESIGN" : "RUN";
}

}  // namespace velmora::agent
