#include "common/utf8.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmora::utf8 {
namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Length of the well-formed sequence at p[i] (1 to 4), or 0 with `good` set to the length of
// its longest valid prefix (at least 1).
std::size_t sequence_at(const unsigned char* p, std::size_t n, std::size_t i, std::size_t& good) {
    const unsigned char c = p[i];
    good = 1;
    if (c < 0x80) return 1;
    // The second byte's range depends on the lead (overlong forms, surrogates, > U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (; good < len && i + good < n; ++good) {
        const unsigned char t = p[i + good];
        if (t < (good == 1 ? lo : 0x80) || t > (good == 1 ? hi : 0xBF)) break;
    }
    return good == len ? len : 0;
}

}  // namespace

std::size_t find_invalid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            // Skip the ASCII bytes in front of the first byte with its high bit set.
            if (const std::uint64_t high = load8(p + i) & HIGH_BITS; high != 0) {
                i += (std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                  : std::countl_zero(high)) / 8;
            } else {
                i += 8;
                continue;
            }
        }
        std::size_t good;
        const std::size_t len = sequence_at(p, n, i, good);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

std::string to_valid(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t good;
        if (const std::size_t len = sequence_at(p, bytes.size(), i, good); len != 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += REPLACEMENT;  // one replacement per maximal invalid prefix
            i += good;
        }
    }
    return out;
}

}  // namespace velmora::utf8
