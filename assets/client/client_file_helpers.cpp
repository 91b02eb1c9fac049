/*
 * Helpers for the files and folders the library creates: hiding them on Windows, opening them
 * emptied for writing, and checking that a folder name is usable on every supported system.
 * Failures of the file system come out as exceptions carrying the system's error code.
 */
#include "assets/client/client_file_helpers.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

namespace velmora::assets {

namespace fs = std::filesystem;

void hide_file_or_dir(const fs::path& path) {
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                path.string());
    }
    // Adds the hidden bit to the attributes just read, so the others, such as read-only, are kept.
    if (!SetFileAttributesW(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                path.string());
    }
#else
    (void)path;
#endif
}

std::ofstream open_file_for_writing(const fs::path& path, bool is_binary) {
    const auto binary = is_binary ? std::ios::binary : std::ios::openmode{};
    std::ofstream out;
    std::error_code ec;
    // A stream reports only that opening failed; errno gives the reason, and clearing it first
    // keeps an older error from being reported.
    errno = 0;
    if (fs::exists(path, ec)) {
        // Emptied in place: in|out opens without creating or truncating, so the file keeps
        // its identity and attributes.
        fs::resize_file(path, 0);
        out.open(path, std::ios::in | std::ios::out | binary);
    } else {
        out.open(path, std::ios::out | std::ios::trunc | binary);
    }
    if (!out) {
        const int error = errno != 0 ? errno : EIO;
        throw fs::filesystem_error("Cannot open file for writing", path,
                                   std::error_code(error, std::generic_category()));
    }
    return out;
}

bool is_legal_directory_name(std::string_view name) {
    for (const char c : name) {
        if (ILLEGAL_FILENAME_CHARACTERS.find(c) != std::string_view::npos) return false;
        // Without the cast, a UTF-8 byte such as 0xC3 would be -61 where char is signed and count
        // as a control character.
        if (static_cast<unsigned char>(c) < 32) return false;
    }
    if (std::find(RESERVED_FILENAMES.begin(), RESERVED_FILENAMES.end(), name) !=
        RESERVED_FILENAMES.end()) {
        return false;
    }
    return name.empty() || (name.back() != ' ' && name.back() != '.');
}

}  // namespace velmora::assets
