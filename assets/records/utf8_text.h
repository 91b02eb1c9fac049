#pragma once

// UTF-8 helpers for the text files of an asset folder (".vamignore", SuiteInfo).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::assets::detail {

// The code point at `pos` and its length in bytes. A byte that does not start a valid
// sequence gives U+DC80..U+DCFF (its value plus 0xDC00) with length 1, so that any byte text
// has a code point form in which distinct texts stay distinct.
char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length);

// The position of the first byte that is not valid UTF-8, or nothing.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

// White space as Unicode defines it (ASCII controls 9-13 and 28-31, space, NEL, NBSP and the
// other space separators, line and paragraph separators).
bool is_white_space(char32_t c);

std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::assets::detail
