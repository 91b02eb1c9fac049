#include "agent/utilities.h"

#include "common/paths.h"

#include <array>
#include <cstring>

namespace velmora::agent {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Per byte: how many characters it counts as (0 for a byte of a non-ASCII character, 2 for LF,
// which counts as CR LF) and what it adds at its place.
struct CrcTables {
    std::array<std::uint8_t, 256> units{};
    std::array<std::uint32_t, 256> adds{};
    std::array<std::uint32_t, 17> powers{};  // 31^k, k up to 2 units for each of 8 bytes
    constexpr CrcTables() {
        for (unsigned b = 0; b < 128; ++b) units[b] = 1, adds[b] = b;
        units['\n'] = 2;
        adds['\n'] = 13 * 31 + '\n';
        std::uint32_t p = 1;
        for (auto& power : powers) power = p, p *= 31;
    }
};
constexpr CrcTables CRC_TABLES;

}  // namespace

std::uint32_t Utilities::calculateCRC(std::string_view s) {
    // Unsigned arithmetic wraps modulo 2^32, a multiple of 2^25, so one mask at the end gives
    // the same value as reducing after every step. Eight bytes are folded in at a time,
    // h = 31^k h + (their value), so that the one long chain of dependent steps is per block
    // rather than per byte; plain ASCII blocks (the usual case) skip the tables.
    const auto& t = CRC_TABLES;
    constexpr std::uint32_t P1 = 31, P2 = P1 * 31, P3 = P2 * 31, P4 = P3 * 31, P5 = P4 * 31,
                            P6 = P5 * 31, P7 = P6 * 31, P8 = P7 * 31;
    constexpr std::uint64_t LINE_FEEDS = ONES * '\n';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::uint32_t h = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(p + i);
        const std::uint64_t x = w ^ LINE_FEEDS;
        const std::uint64_t has_lf = (x - ONES) & ~x & HIGH_BITS;
        if (((w & HIGH_BITS) | has_lf) == 0) {
            h = h * P8 + (p[i] * P7 + p[i + 1] * P6 + p[i + 2] * P5 + p[i + 3] * P4) +
                (p[i + 4] * P3 + p[i + 5] * P2 + p[i + 6] * P1 + p[i + 7]);
            continue;
        }
        std::uint32_t value = 0;
        unsigned units = 0;
        for (int k = 7; k >= 0; --k) {
            const unsigned char b = p[i + k];
            value += t.adds[b] * t.powers[units];
            units += t.units[b];
        }
        h = h * t.powers[units] + value;
    }
    for (; i < n; ++i) h = h * t.powers[t.units[p[i]]] + t.adds[p[i]];
    return h & 0x1FFFFFFu;
}

std::pair<std::string, std::string> Utilities::fileNameFromPath(std::string_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    std::string_view head = path.substr(0, cut);
    std::string_view tail = path.substr(cut);
    // The folder part loses its trailing separators, unless it is nothing but separators
    // (the root).
    std::size_t keep = head.size();
    while (keep > 0 && is_separator(head[keep - 1])) --keep;
    if (keep > 0) head = head.substr(0, keep);
    if (tail.empty()) {
        std::size_t start = head.size();
        while (start > 0 && !is_separator(head[start - 1])) --start;
        tail = head.substr(start);
    }
    return {std::string(head), std::string(tail)};
}

std::string Utilities::toForwardSlash(std::string_view fileName) {
    std::string out;
    std::size_t i = 0;
    while (i < fileName.size()) {
        if (is_separator(fileName[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < fileName.size() && !is_separator(fileName[j])) ++j;
        if (!out.empty()) out += '/';
        out.append(fileName.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace velmora::agent
