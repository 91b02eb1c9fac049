#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 text shared by every module: files, tool output, JSON texts, log records, file names.
namespace velmora::utf8 {

// Length of the well-formed sequence at text[i] (1 to 4), or 0 for a malformed sequence, an
// overlong form, a surrogate or a value above U+10FFFF; then `good` is the length of its
// longest valid prefix (at least 1). The one place that says what UTF-8 is.
inline std::size_t sequence_length(std::string_view text, std::size_t i, std::size_t& good) {
    const auto c = static_cast<unsigned char>(text[i]);
    good = 1;
    if (c < 0x80) return 1;
    // The second byte's range depends on the lead (overlong forms, surrogates, > U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t length = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (; good < length && i + good < text.size(); ++good) {
        const auto t = static_cast<unsigned char>(text[i + good]);
        if (t < (good == 1 ? lo : 0x80) || t > (good == 1 ? hi : 0xBF)) break;
    }
    return good == length ? length : 0;
}

// Decodes the sequence at text[i] and moves i past it; nullopt (i unchanged) when it is not
// UTF-8 (see sequence_length).
inline std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    std::size_t good;
    const std::size_t length = sequence_length(text, i, good);
    if (length == 0) return std::nullopt;
    static constexpr unsigned char LEAD_MASK[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(text[i]) & LEAD_MASK[length];
    for (std::size_t k = 1; k < length; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += length;
    return cp;
}

// Decodes the sequence at text[i] and moves i past it. A byte that does not begin a valid
// sequence gives U+DC80..U+DCFF (its value plus 0xDC00) and counts one byte, so that every
// byte text has a code point form in which distinct texts stay distinct (file names).
inline char32_t decode_or_byte(std::string_view text, std::size_t& i) {
    if (const auto cp = decode(text, i)) return *cp;
    return 0xDC00 + static_cast<unsigned char>(text[i++]);
}

// Offset of the first byte that breaks UTF-8, or npos. Skips ASCII eight bytes at a time:
// this runs over every file the server lists.
std::size_t find_invalid(std::string_view bytes);

inline bool is_valid(std::string_view bytes) {
    return find_invalid(bytes) == std::string_view::npos;
}

// The text with every maximal invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view bytes);

// The first `max_chars` characters (code points) of the text. Bytes of broken sequences
// count one each, so the cut never splits a well-formed character.
inline std::string_view cut(std::string_view text, std::size_t max_chars) {
    if (text.size() <= max_chars) return text;
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars)
        decode_or_byte(text, i);
    return text.substr(0, i);
}

// White space as Unicode defines it (ASCII controls 9-13 and 28-31, space, NEL, NBSP and the
// other space separators, line and paragraph separators).
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text holds a white-space character (see is_white_space).
bool has_white_space(std::string_view text);

// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace velmora::utf8
