/*
 * Turns bytes into base64 text and back. Both encoders run the same loop and differ only in the
 * alphabet they pass in. The decoder looks each character up in a table built at compile time and
 * carries the bits left over from one character to the next.
 */
#include "common/base64.h"

#include <array>

namespace velmora {
namespace {

std::string encode(std::string_view bytes, const char* alphabet) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // char may be signed; without the cast a byte from 0x80 up would spread one bits over its
    // neighbours.
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: "M" (77) gives the indexes 19 and 16, so "TQ==".
        const std::uint32_t v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> t{};
    // 0xFF marks a foreign character; real values end at 63, so the two cannot clash.
    for (auto& v : t) v = 0xFF;
    const char* std_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int k = 0; k < 64; ++k) t[static_cast<unsigned char>(std_alphabet[k])] = k;
    t['-'] = 62;
    t['_'] = 63;
    return t;
}

constexpr auto DECODE = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
}

std::string base64url_encode(std::string_view bytes) {
    return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::string base64_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad_pos = 0;
    int pads = 0;
    std::uint32_t left = 0;
    std::size_t data_chars = 0;
    for (const char ch : text) {
        // For "TQ==" the first "=" makes 2 + 1 = 3 and the second 4, which returns and ignores
        // whatever follows.
        if (ch == '=') {
            // Padding only ends the input once it completes a group of at least two data
            // characters; stray "=" elsewhere is skipped like any other foreign character.
            if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
            continue;
        }
        const std::uint8_t v = DECODE[static_cast<unsigned char>(ch)];
        if (v == 0xFF) continue;
        ++data_chars;
        // Pads count only while no data character comes between them; skipped foreign characters
        // do not reset the count.
        pads = 0;
        switch (quad_pos) {
            case 0:
                left = v;
                quad_pos = 1;
                break;
            case 1:
                // For "TQ" this is 19 << 2 | 16 >> 4 = 77, "M"; the low four bits wait for the
                // next character.
                out += static_cast<char>((left << 2) | (v >> 4));
                left = v & 0x0F;
                quad_pos = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (v >> 2));
                left = v & 0x03;
                quad_pos = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | v);
                left = 0;
                quad_pos = 0;
        }
    }
    // One character holds six bits, too few for a byte, so no padding could complete it.
    if (quad_pos == 1) {
        throw Base64Error("Invalid base64-encoded string: number of data characters (" +
                          std::to_string(data_chars) + ") cannot be 1 more than a multiple of 4");
    }
    if (quad_pos != 0) throw Base64Error("Incorrect padding");
    return out;
}

}  // namespace velmora
