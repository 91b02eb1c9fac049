#include "common/json_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace {

// How each byte of a string is written. ASCII bytes have their whole text in `ascii` (the byte
// itself, a short escape such as \n, or \u00XX), so that they need no branch; bytes from 0x80 up
// start or continue a UTF-8 sequence.
enum class Lead : unsigned char { invalid, two, three, four };

struct AsciiText {
    char text[8];  // eight bytes so that one fixed-size copy writes any of them
    std::uint8_t length;
};

struct ByteTables {
    AsciiText ascii[128];
    Lead lead[256];
    char hex_pair[256][2];
};

constexpr ByteTables make_byte_tables() {
    ByteTables t{};
    constexpr char HEX[] = "0123456789abcdef";
    for (int c = 0; c < 256; ++c) {
        t.hex_pair[c][0] = HEX[c >> 4];
        t.hex_pair[c][1] = HEX[c & 0xF];
        t.lead[c] = c >= 0xC2 && c <= 0xDF   ? Lead::two
                    : c >= 0xE0 && c <= 0xEF ? Lead::three
                    : c >= 0xF0 && c <= 0xF4 ? Lead::four
                                             : Lead::invalid;
    }
    for (int c = 0; c < 128; ++c) {
        AsciiText& a = t.ascii[c];
        if (c >= 0x20 && c < 0x7F) {
            a = {{static_cast<char>(c)}, 1};
        } else {
            a = {{'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]}, 6};
        }
    }
    const char shorts[][2] = {{'"', '"'},  {'\\', '\\'}, {'\n', 'n'}, {'\r', 'r'},
                              {'\t', 't'}, {'\b', 'b'},  {'\f', 'f'}};
    for (const auto& [c, letter] : shorts) t.ascii[static_cast<int>(c)] = {{'\\', letter}, 2};
    return t;
}

constexpr ByteTables BYTES = make_byte_tables();

char* put_hex4(char* p, std::uint32_t unit) {
    p[0] = '\\';
    p[1] = 'u';
    std::memcpy(p + 2, BYTES.hex_pair[unit >> 8], 2);
    std::memcpy(p + 4, BYTES.hex_pair[unit & 0xFF], 2);
    return p + 6;
}

[[noreturn]] void invalid_utf8() {
    throw std::invalid_argument("Text that is not UTF-8 has no JSON form");
}

// Scanning for the bytes that need more than a copy (anything outside printable ASCII, the
// quote and the backslash) one block at a time: sixteen bytes with SSE2, else eight in a word.
#if defined(__SSE2__)
constexpr std::size_t BLOCK = 16;

// How many bytes at the start of the block need no escape (BLOCK: all of them).
inline unsigned plain_prefix(const unsigned char* in) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Bytes from 0x80 up are negative as signed bytes, so "below space" catches them too.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
    const auto marks = static_cast<unsigned>(_mm_movemask_epi8(special)) | (1u << BLOCK);
    return static_cast<unsigned>(std::countr_zero(marks));
}
#else
constexpr std::size_t BLOCK = 8;

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// High bit set in each byte of x that is zero. A borrow can also mark a byte above a zero byte,
// never one below the first, so the lowest mark is always exact.
constexpr std::uint64_t zero_bytes(std::uint64_t x) {
    return (x - ONES) & ~x & HIGH_BITS;
}

inline unsigned plain_prefix(const unsigned char* in) {
    std::uint64_t x;
    std::memcpy(&x, in, sizeof x);
    const std::uint64_t below_space = (x - ONES * 0x20) & ~x & HIGH_BITS;
    const std::uint64_t marks = (x & HIGH_BITS) | below_space | zero_bytes(x ^ (ONES * '"')) |
                                zero_bytes(x ^ (ONES * '\\')) | zero_bytes(x ^ (ONES * 0x7F));
    if (marks == 0) return BLOCK;
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<unsigned>(std::countr_zero(marks)) / 8;
    } else {
        return static_cast<unsigned>(std::countl_zero(marks)) / 8;
    }
}
#endif

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Writes the escape of the UTF-8 sequence at `in` (lead byte from 0x80 up) and returns the
// sequence's length; throws for a malformed one, an overlong form, a surrogate or a value above
// U+10FFFF.
std::size_t put_sequence(char*& p, const unsigned char* in, std::size_t left) {
    const unsigned char c = in[0];
    switch (BYTES.lead[c]) {
        case Lead::two:
            if (left < 2 || !continuation(in[1])) invalid_utf8();
            p = put_hex4(p, (c & 0x1Fu) << 6 | (in[1] & 0x3Fu));
            return 2;
        case Lead::three: {
            // E0 needs A0..BF next (no overlong forms), ED needs 80..9F (no surrogates).
            const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
            const unsigned char high = c == 0xED ? 0x9F : 0xBF;
            if (left < 3 || in[1] < low || in[1] > high || !continuation(in[2])) invalid_utf8();
            p = put_hex4(p, (c & 0x0Fu) << 12 | (in[1] & 0x3Fu) << 6 | (in[2] & 0x3Fu));
            return 3;
        }
        case Lead::four: {
            // F0 needs 90..BF next (no overlong forms), F4 needs 80..8F (nothing above U+10FFFF).
            const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
            const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
            if (left < 4 || in[1] < low || in[1] > high || !continuation(in[2]) ||
                !continuation(in[3])) {
                invalid_utf8();
            }
            const std::uint32_t v = ((c & 0x07u) << 18 | (in[1] & 0x3Fu) << 12 |
                                     (in[2] & 0x3Fu) << 6 | (in[3] & 0x3Fu)) -
                                    0x10000;
            p = put_hex4(p, 0xD800 + (v >> 10));
            p = put_hex4(p, 0xDC00 + (v & 0x3FF));
            return 4;
        }
        case Lead::invalid:
            break;
    }
    invalid_utf8();
}

// Escapes a string into `out`. This is the hot path of large listings, whose file contents are
// mostly ASCII words with now and then a quote, a line end or a non-ASCII character: plain bytes
// are found a block at a time and everything goes through a small buffer, because appending to
// the string one piece at a time costs more than the escaping itself.
void append_string(std::string& out, std::string_view s, bool escape_delete) {
    constexpr std::size_t BUFFER = 4096;
    // Room one step may write: a whole block, or the plain bytes before a character and that
    // character's text (up to two \uXXXX, or an eight-byte ASCII entry).
    constexpr std::size_t STEP_ROOM = BLOCK + 16;
    char buffer[BUFFER];
    char* p = buffer;
    char* const flush_at = buffer + BUFFER - STEP_ROOM;
    *p++ = '"';

    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = in + s.size();
    while (in < end) {
        if (p >= flush_at) {
            out.append(buffer, static_cast<std::size_t>(p - buffer));
            p = buffer;
        }
        if (static_cast<std::size_t>(end - in) >= BLOCK) {
            const unsigned plain = plain_prefix(in);
            std::memcpy(p, in, BLOCK);  // copies the block, keeps its plain start
            p += plain;
            in += plain;
            if (plain == BLOCK) continue;
        }
        if (*in == 0x7F && !escape_delete) {
            *p++ = '\x7F';
            ++in;
        } else if (*in < 0x80) {
            const AsciiText& a = BYTES.ascii[*in];
            std::memcpy(p, a.text, sizeof a.text);
            p += a.length;
            ++in;
        } else {
            in += put_sequence(p, in, static_cast<std::size_t>(end - in));
        }
    }
    *p++ = '"';
    out.append(buffer, static_cast<std::size_t>(p - buffer));
}

// The number of bytes append_string writes for `s`, found without writing it, so that a large
// text can be written into one buffer of the right size. Exact for valid UTF-8 (for anything
// else append_string throws). Each byte adds what its escape is longer than the byte itself:
// 1 for a short escape, 5 for \u00XX, and for a sequence's lead byte what the sequence's
// \uXXXX text (two for four bytes) is longer than the sequence.
std::size_t string_text_size(std::string_view s, bool escape_delete) {
    std::size_t extra = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = in + s.size();
#if defined(__SSE2__)
    // Per-byte weights summed in byte lanes (at most 8 each per block, so 31 blocks fit in a
    // byte) and folded into `extra` every 31 blocks.
    const __m128i zero = _mm_setzero_si128();
    const auto set = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
    const __m128i delete_weight = set(escape_delete ? 5 : 0);
    while (static_cast<std::size_t>(end - in) >= BLOCK) {
        __m128i sum = zero;
        for (int round = 0; round < 31 && static_cast<std::size_t>(end - in) >= BLOCK; ++round) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            in += BLOCK;
            // Signed compares: bytes from 0x80 up are negative.
            const __m128i control =
                _mm_and_si128(_mm_cmplt_epi8(v, set(0x20)), _mm_cmpgt_epi8(v, set(-1)));
            const __m128i short_control = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, set('\n')), _mm_cmpeq_epi8(v, set('\r'))),
                _mm_or_si128(
                    _mm_or_si128(_mm_cmpeq_epi8(v, set('\t')), _mm_cmpeq_epi8(v, set('\b'))),
                    _mm_cmpeq_epi8(v, set('\f'))));
            const __m128i quote_or_backslash =
                _mm_or_si128(_mm_cmpeq_epi8(v, set('"')), _mm_cmpeq_epi8(v, set('\\')));
            const __m128i lead2 = _mm_and_si128(_mm_cmpgt_epi8(v, set(0xC1 - 256)),
                                                _mm_cmplt_epi8(v, set(0xE0 - 256)));
            const __m128i lead3 = _mm_and_si128(_mm_cmpgt_epi8(v, set(0xDF - 256)),
                                                _mm_cmplt_epi8(v, set(0xF0 - 256)));
            const __m128i lead4 = _mm_and_si128(_mm_cmpgt_epi8(v, set(0xEF - 256)),
                                                _mm_cmplt_epi8(v, set(0xF5 - 256)));
            __m128i weight =
                _mm_sub_epi8(_mm_and_si128(control, set(5)), _mm_and_si128(short_control, set(4)));
            weight = _mm_add_epi8(weight, _mm_and_si128(quote_or_backslash, set(1)));
            weight =
                _mm_add_epi8(weight, _mm_and_si128(_mm_cmpeq_epi8(v, set(0x7F)), delete_weight));
            weight = _mm_add_epi8(weight, _mm_and_si128(lead2, set(4)));
            weight = _mm_add_epi8(weight, _mm_and_si128(lead3, set(3)));
            weight = _mm_add_epi8(weight, _mm_and_si128(lead4, set(8)));
            sum = _mm_add_epi8(sum, weight);
        }
        const __m128i halves = _mm_sad_epu8(sum, zero);
        extra += static_cast<std::size_t>(_mm_cvtsi128_si32(halves)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(halves, 8)));
    }
#endif
    for (; in < end; ++in) {
        const unsigned char c = *in;
        if (c < 0x80) {
            if (c != 0x7F || escape_delete) extra += BYTES.ascii[c].length - 1u;
        } else {
            switch (BYTES.lead[c]) {
                case Lead::two:
                    extra += 4;
                    break;
                case Lead::three:
                    extra += 3;
                    break;
                case Lead::four:
                    extra += 8;
                    break;
                case Lead::invalid:
                    break;
            }
        }
    }
    return 2 + s.size() + extra;
}

std::size_t decimal_digits(std::uint64_t n) {
    std::size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

std::string real_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
    // nlohmann writes the shortest round-trip form and keeps ".0" on integral values.
    return Json(d).dump();
}

void append_real(std::string& out, double d) {
    out += real_text(d);
}

// The size of the text that Writer writes, computed the same way without writing it.
class Measurer {
public:
    explicit Measurer(const JsonTextStyle& style)
        : style_(style),
          item_separator_(std::strlen(style.item_separator)),
          key_separator_(std::strlen(style.key_separator)) {}

    std::size_t size(const Json& v, std::size_t depth) const {
        switch (v.type()) {
            case Json::value_t::object: {
                if (v.empty()) return 2;
                std::size_t total = 2 + newline(depth);
                for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
                    total += newline(depth + 1) + string_text_size(key, style_.escape_delete) +
                             key_separator_ + size(value, depth + 1);
                }
                return total + item_separator_ * (v.size() - 1);
            }
            case Json::value_t::array: {
                if (v.empty()) return 2;
                std::size_t total = 2 + newline(depth);
                for (const auto& e : v) total += newline(depth + 1) + size(e, depth + 1);
                return total + item_separator_ * (v.size() - 1);
            }
            case Json::value_t::string:
                return string_text_size(v.get_ref<const std::string&>(), style_.escape_delete);
            case Json::value_t::boolean:
                return v.get<bool>() ? 4 : 5;
            case Json::value_t::number_integer: {
                const auto n = v.get<std::int64_t>();
                return n < 0 ? 1 + decimal_digits(0 - static_cast<std::uint64_t>(n))
                             : decimal_digits(static_cast<std::uint64_t>(n));
            }
            case Json::value_t::number_unsigned:
                return decimal_digits(v.get<std::uint64_t>());
            case Json::value_t::number_float:
                return real_text(v.get<double>()).size();
            case Json::value_t::null:
            case Json::value_t::discarded:
            case Json::value_t::binary:  // refused by the writer
                return 4;
        }
        return 0;
    }

private:
    std::size_t newline(std::size_t depth) const {
        return style_.indent < 0 ? 0 : 1 + depth * static_cast<std::size_t>(style_.indent);
    }

    const JsonTextStyle& style_;
    std::size_t item_separator_;
    std::size_t key_separator_;
};

class Writer {
public:
    Writer(std::string& out, const JsonTextStyle& style) : out_(out), style_(style) {}

    void write(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::object:
                write_object(v, depth);
                break;
            case Json::value_t::array:
                write_array(v, depth);
                break;
            case Json::value_t::string:
                append_string(out_, v.get_ref<const std::string&>(), style_.escape_delete);
                break;
            case Json::value_t::boolean:
                out_ += v.get<bool>() ? "true" : "false";
                break;
            case Json::value_t::number_integer:
                out_ += std::to_string(v.get<std::int64_t>());
                break;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float:
                append_real(out_, v.get<double>());
                break;
            case Json::value_t::null:
            case Json::value_t::discarded:
                out_ += "null";
                break;
            case Json::value_t::binary:
                throw std::invalid_argument("binary values have no JSON text form");
        }
    }

private:
    void newline(int depth) {
        if (style_.indent < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth * style_.indent), ' ');
    }

    void write_object(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return;
        }
        std::vector<const std::pair<const std::string, Json>*> members;
        members.reserve(v.size());
        for (const auto& m : v.get_ref<const Json::object_t&>()) members.push_back(&m);
        if (style_.sort_keys) {
            std::stable_sort(members.begin(), members.end(),
                             [](auto* a, auto* b) { return a->first < b->first; });
        }
        out_ += '{';
        bool first = true;
        for (const auto* m : members) {
            if (!first) out_ += style_.item_separator;
            first = false;
            newline(depth + 1);
            append_string(out_, m->first, style_.escape_delete);
            out_ += style_.key_separator;
            write(m->second, depth + 1);
        }
        newline(depth);
        out_ += '}';
    }

    void write_array(const Json& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first) out_ += style_.item_separator;
            first = false;
            newline(depth + 1);
            write(e, depth + 1);
        }
        newline(depth);
        out_ += ']';
    }

    std::string& out_;
    const JsonTextStyle& style_;
};

}  // namespace

std::size_t json_text_size(const Json& value, const JsonTextStyle& style) {
    return Measurer(style).size(value, 0);
}

std::string dump_json_text(const Json& value, const JsonTextStyle& style) {
    std::string out;
    // One buffer of the final size: a large reply is neither copied while it grows nor held
    // twice at the moment it outgrows its buffer.
    out.reserve(json_text_size(value, style));
    Writer(out, style).write(value, 0);
    return out;
}

std::string json_value_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : dump_json_text(value, COMPACT_TEXT);
}

void check_json_nesting(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                throw JsonParseError("JSON text nested deeper than " + std::to_string(max_depth) +
                                     " levels");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
}

Json parse_json(std::string_view text, std::size_t max_depth) {
    check_json_nesting(text, max_depth);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // Bad syntax, a text that breaks off, and bytes that are not UTF-8.
        throw JsonParseError("Not JSON text: it goes wrong at byte " + std::to_string(e.byte));
    } catch (const Json::exception&) {
        throw JsonParseError("Not JSON text: it holds a number too large to read");
    }
}

}  // namespace velmora
