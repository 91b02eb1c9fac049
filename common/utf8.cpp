/*
 * Finds, repairs and trims UTF-8 text. The loops walk the bytes with an index that moves on by at
 * least one byte per step, also over broken input, so they come to an end on any text.
 */
#include "common/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::utf8 {
namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

}  // namespace

std::size_t find_invalid(std::string_view bytes) {
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            // Skip the ASCII bytes in front of the first byte with its high bit set.
            if (const std::uint64_t high = load8(bytes.data() + i) & HIGH_BITS; high != 0) {
                // The lowest set bit marks the first byte on a little-endian machine, the highest
                // on a big-endian one. If the third byte is the first non-ASCII one, countr_zero
                // gives 23 and countl_zero 16, and either divided by 8 is 2.
                i += (std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                 : std::countl_zero(high)) /
                     8;
            } else {
                i += 8;
                continue;
            }
        }
        std::size_t good;
        const std::size_t length = sequence_length(bytes, i, good);
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

std::string to_valid(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t good;
        if (const std::size_t length = sequence_length(bytes, i, good); length != 0) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += REPLACEMENT;  // one replacement per maximal invalid prefix
            // For "a\xe2\x82" followed by "b", good is 2 and both bytes go at once. It is at least
            // 1, which keeps the loop moving.
            i += good;
        }
    }
    return out;
}

bool has_white_space(std::string_view text) {
    // A broken byte decodes to U+DC80 or above, so a stray 0x85 or 0xA0 is not taken for white
    // space.
    for (std::size_t i = 0; i < text.size();)
        if (is_white_space(decode_or_byte(text, i))) return true;
    return false;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_white_space(decode_or_byte(text, i))) {
            if (begin == text.size()) begin = at;
            // i already stands after the character, so "  ab " gives begin 2 and end 4.
            end = i;
        }
    }
    if (begin == text.size()) return {};
    return text.substr(begin, end - begin);
}

}  // namespace velmora::utf8
