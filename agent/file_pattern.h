#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::agent {

// One entry found by find_matching.
struct PatternMatch {
    // The entry as found: the folder's leading wildcard-free elements as written (trailing
    // separators dropped), then the names matched below them. The folder part and the part
    // below it are joined with "/", every other join uses the platform's separator.
    std::string path;
    // The names matched by `below`, joined with "/": the entry's path relative to the folder.
    std::string relative;
    // The entry's type with symbolic links followed (not_found for a dangling link).
    std::filesystem::file_type type = std::filesystem::file_type::none;
};

// Finds the entries that match the file-name pattern `folder` + "/" + `below`, in
// directory-walk order (the order in which the system lists each folder, never sorted).
//
// Either part may hold wildcards, within one name: "*" (any run of characters), "?" (one
// character), "[...]" and "[!...]" (one character of / not in the set, with a-z ranges). A
// name starting with "." is matched only by a wildcard element that itself starts with ".".
// An element that is exactly "**" stands for zero or more folders and never enters a folder
// whose name starts with "."; symbolic links to folders are followed, but never round a loop.
// Elements before the last one only match folders. An empty `folder` means the working folder.
//
// A missing folder matches nothing. A folder on the way that exists but cannot be read throws
// std::filesystem::filesystem_error: a listing must not look complete when it is not.
std::vector<PatternMatch> find_matching(std::string_view folder, std::string_view below);

// Whether `name` (one element, no separators) matches the wildcard element `pattern`.
// Case-sensitive, except on Windows. Hidden-name rules are not applied here.
bool name_matches(std::string_view pattern, std::string_view name);

// Whether the text holds a wildcard character ("*", "?" or "[").
bool has_wildcards(std::string_view text);

}  // namespace velmora::agent
