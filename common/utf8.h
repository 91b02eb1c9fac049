#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 checks shared by every module: files, tool output, JSON texts and log records.
namespace velmora::utf8 {

// Decodes the sequence at text[i] and moves i past it; nullopt (i unchanged) for a malformed
// sequence, an overlong form, a surrogate or a value above U+10FFFF.
inline std::optional<char32_t> decode(std::string_view text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length;
    char32_t cp;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += length;
    return cp;
}

// Offset of the first byte that breaks UTF-8, or npos. Skips ASCII eight bytes at a time:
// this runs over every file the server lists.
std::size_t find_invalid(std::string_view bytes);

inline bool is_valid(std::string_view bytes) { return find_invalid(bytes) == std::string_view::npos; }

// The text with every maximal invalid sequence replaced by U+FFFD.
std::string to_valid(std::string_view bytes);

// The first `max_chars` characters (code points) of the text. Bytes of broken sequences
// count one each, so the cut never splits a well-formed character.
inline std::string_view cut(std::string_view text, std::size_t max_chars) {
    if (text.size() <= max_chars) return text;
    std::size_t i = 0;
    for (std::size_t chars = 0; i < text.size() && chars < max_chars; ++chars) {
        if (!decode(text, i)) ++i;
    }
    return text.substr(0, i);
}

}  // namespace velmora::utf8
