/*
 * Works out where the agent keeps its data and its logs: a per-user base folder chosen by platform
 * at compile time, with fixed folder names added below it. The paths are only computed, so whoever
 * writes there, as setup_logging does, has to create the folders first.
 */
#include "agent/platform_dirs.h"

#include "common/home_folder.h"

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <shlobj.h>
#include <windows.h>
#endif

namespace velmora::agent {

namespace {

constexpr const char* APP_NAME = "agent";
// Used by the Windows paths alone; the attribute keeps other builds from warning about it.
[[maybe_unused]] constexpr const char* APP_AUTHOR = "velmora";

#if defined(_WIN32)

std::filesystem::path local_app_data() {
    PWSTR raw = nullptr;
    std::filesystem::path result;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw))) result = raw;
    // The shell allocates the text and the caller must free it, even after a failed call. By now
    // result holds its own copy.
    CoTaskMemFree(raw);
    if (result.empty()) {
        if (const wchar_t* env = _wgetenv(L"LOCALAPPDATA")) result = env;
    }
    return result;
}

#else

// An XDG variable counts only when it holds more than blanks.
std::filesystem::path xdg_dir(const char* variable, const char* fallback_below_home) {
    if (const char* value = std::getenv(variable)) {
        std::string text(value);
        // A value such as "  " falls through to the home folder; any other is returned as it
        // stands.
        if (text.find_first_not_of(" \t\n") != std::string::npos) return text;
    }
    return home_folder() / fallback_below_home;
}

#endif

}  // namespace

std::filesystem::path user_data_dir() {
#if defined(_WIN32)
    return local_app_data() / APP_AUTHOR / APP_NAME;
#elif defined(__APPLE__)
    return home_folder() / "Library" / "Application Support" / APP_NAME;
#else
    return xdg_dir("XDG_DATA_HOME", ".local/share") / APP_NAME;
#endif
}

std::filesystem::path user_log_dir() {
#if defined(_WIN32)
    return local_app_data() / APP_AUTHOR / APP_NAME / "Logs";
#elif defined(__APPLE__)
    return home_folder() / "Library" / "Logs" / APP_NAME;
#else
    return xdg_dir("XDG_CACHE_HOME", ".cache") / APP_NAME / "log";
#endif
}

}  // namespace velmora::agent
