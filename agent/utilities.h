#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::agent {

// The text helpers the session shares with its file actions.
struct Utilities {
    // The content hash: h = 31 h + c (mod 2^25) over the text's ASCII characters, with every
    // LF counted as CR LF; characters outside ASCII do not count.
    static std::uint32_t calculateCRC(std::string_view s);

    // (folder part, file name), split at the last separator. A path that ends with a
    // separator names its last element, and its folder part is the path without the trailing
    // separators.
    static std::pair<std::string, std::string> fileNameFromPath(std::string_view path);

    // The relative path's elements joined with "/".
    static std::string toForwardSlash(std::string_view fileName);
};

}  // namespace velmora::agent
