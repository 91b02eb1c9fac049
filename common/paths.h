#pragma once

// Path texts. Paths that travel (to the server, in indexes and change sets) are UTF-8 text
// with "/" between their elements on every system; these helpers turn local paths into that
// form and back, and hold the one check that a path from outside stays inside its folder.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// A path from a server, an index or a change set that would lead outside its folder.
class PathOutsideFolderError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "/" or the platform's own separator (on Windows also the backslash).
constexpr bool is_separator(char c) {
    return c == '/' || c == static_cast<char>(std::filesystem::path::preferred_separator);
}

// Whether `relative` stays inside the folder it is taken from: it is not absolute, names no
// drive, and no ".." element climbs above its start. Elements are separated by "/" and by the
// platform's own separator. An empty path and "." name the folder itself and pass.
bool is_contained_relative_path(std::string_view relative);

// `folder` joined with `relative`, after is_contained_relative_path; PathOutsideFolderError
// (naming the path) otherwise. Every path that comes from a server, an index or a change set
// goes through here before it becomes a local path.
std::filesystem::path contained_path(const std::filesystem::path& folder,
                                     std::string_view relative);

// The path as UTF-8 text (on POSIX systems the path's own bytes, which may be any bytes).
std::string path_text(const std::filesystem::path& path);

// The local path for UTF-8 text.
std::filesystem::path path_from_text(std::string_view text);

// The text with the platform's own separator written as "/". On Windows that is the
// backslash; elsewhere a backslash is an ordinary file-name character and stays.
std::string with_forward_slashes(std::string_view text);

// The path of `file` relative to `folder`, as text with "/" between its elements. A file that
// does not lie below the folder gives its lexical relative path (which may begin with "..").
std::string relative_path_text(const std::filesystem::path& file,
                               const std::filesystem::path& folder);

}  // namespace velmora
