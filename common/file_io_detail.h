#pragma once

// Pieces shared by the file reader and writer of each system (file_io.cpp for POSIX systems,
// file_io_windows.cpp for Windows). Not for use outside common/.

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::detail {

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int error);

// Refuses a folder (EISDIR) or any other file that is not a regular file (EINVAL).
[[noreturn]] void throw_not_regular(const std::filesystem::path& path, bool folder);

// ".<name>.<random hex>.tmp": hidden, and unlike any name a suite would hold.
std::string temporary_name(const std::filesystem::path& target);

// The text with each LF written as this system's line end.
std::string native_line_ends(std::string_view text);

}  // namespace velmora::detail
