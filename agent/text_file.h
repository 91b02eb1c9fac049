#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::agent {

// Raised when bytes that should be text are not valid UTF-8.
class TextDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Turns a file's bytes into its text, in place: strict UTF-8 (TextDecodeError otherwise), a
// leading byte-order mark dropped, every CR LF and every lone CR turned into LF.
void decode_text(std::string& bytes);

// The whole file's bytes. Throws std::system_error (a folder, a missing or unreadable file).
std::string read_file_bytes(const std::filesystem::path& path);

// The file's text as decode_text makes it.
std::string read_text_file(const std::filesystem::path& path);

// The bytes that saving `text` writes: UTF-8 with each LF written as this system's line end.
// TextDecodeError when the text is not valid UTF-8, as nothing could be written for it.
std::string encode_text(std::string_view text);

// Replaces the file's contents with `bytes` so that readers see either the old or the new
// contents, never a part: the bytes go to a new file in the same folder, which is then
// renamed over the old one. An existing file keeps its permissions; a link is written
// through to the file it points at. On failure the file is untouched and std::system_error
// or std::filesystem::filesystem_error is thrown.
void replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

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
