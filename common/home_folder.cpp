/*
 * Finds the home folder from the environment first, and asks the password database only on builds
 * that are not for Windows.
 */
#include "common/home_folder.h"

#include <cstdlib>

#if !defined(_WIN32)
#include <pwd.h>
#include <unistd.h>
#endif

namespace velmora {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
#if !defined(_WIN32)
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
#endif
    return {};
}

}  // namespace velmora
