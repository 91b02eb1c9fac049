/*
 * Decodes UTF-8 one code point at a time and trims Unicode white space on top of that.
 * trim_white_space steps through the text by the lengths decode_utf8_at reports, so a malformed
 * byte counts as an ordinary character and does not stop the walk.
 */
#include "assets/records/utf8_text.h"

#include "common/utf8.h"

namespace velmora::assets::detail {

char32_t decode_utf8_at(std::string_view text, std::size_t pos, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t extra;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        extra = 1, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        extra = 2, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        extra = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0xDC00 + b0;
    }
    // The sequence's last byte would be at pos + extra, so this keeps the loop inside the text.
    if (pos + extra >= text.size()) return 0xDC00 + b0;
    for (std::size_t i = 1; i <= extra; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 0xDC00 + b0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, below
    // the minimum 0x800, and gives U+DCE0 with length 1.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xDC00 + b0;
    length = extra + 1;
    return cp;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
    if (const auto pos = utf8::find_invalid(text); pos != std::string_view::npos) return pos;
    return std::nullopt;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    // begin stays at text.size() until a character that is not white space turns up.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t length;
        const char32_t c = decode_utf8_at(text, pos, length);
        if (!is_white_space(c)) {
            if (begin == text.size()) begin = pos;
            end = pos + length;
        }
        pos += length;
    }
    if (begin == text.size()) return {};
    return text.substr(begin, end - begin);
}

}  // namespace velmora::assets::detail
