#include "common/json_text.h"

#include "common/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace velmora {
namespace {

void append_hex4(std::string& out, std::uint32_t unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF],
                            HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    out.append(escape, sizeof escape);
}

// Decodes one UTF-8 sequence starting at s[i]; advances i. Throws on malformed input.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
    if (const auto cp = utf8::decode(s, i)) return *cp;
    throw std::invalid_argument("Text that is not UTF-8 has no JSON form");
}

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

// True when some byte of x (all below 0x80) is less than n.
constexpr bool has_byte_below(std::uint64_t x, std::uint8_t n) {
    return ((x - ONES * n) & ~x & HIGH_BITS) != 0;
}
constexpr bool has_byte(std::uint64_t x, std::uint8_t b) { return has_byte_below(x ^ (ONES * b), 1); }

// Eight bytes that need no escape: printable ASCII other than the quote and the backslash.
bool plain_block(const char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return (x & HIGH_BITS) == 0 && !has_byte_below(x, 0x20) && !has_byte(x, 0x7F) &&
           !has_byte(x, '"') && !has_byte(x, '\\');
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

void append_string(std::string& out, const std::string& s, bool escape_delete) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy runs of characters that need no escape in one piece, eight bytes at a time: file
        // contents are mostly plain ASCII and this is the hot path of large listings.
        std::size_t run = i;
        while (run + 8 <= s.size() && plain_block(s.data() + run)) run += 8;
        while (run < s.size() && plain_byte(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s, i, run - i);
            i = run;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0x7F && !escape_delete) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp > 0xFFFF) {
                    const std::uint32_t v = cp - 0x10000;
                    append_hex4(out, 0xD800 + (v >> 10));
                    append_hex4(out, 0xDC00 + (v & 0x3FF));
                } else {
                    append_hex4(out, cp);
                }
        }
    }
    out += '"';
}

void append_real(std::string& out, double d) {
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        // nlohmann writes the shortest round-trip form and keeps ".0" on integral values.
        out += Json(d).dump();
    }
}

class Writer {
public:
    Writer(std::string& out, const JsonTextStyle& style) : out_(out), style_(style) {}

    void write(const Json& v, int depth) {
        switch (v.type()) {
            case Json::value_t::object: write_object(v, depth); break;
            case Json::value_t::array: write_array(v, depth); break;
            case Json::value_t::string:
                append_string(out_, v.get_ref<const std::string&>(), style_.escape_delete);
                break;
            case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case Json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
            case Json::value_t::number_unsigned:
                out_ += std::to_string(v.get<std::uint64_t>());
                break;
            case Json::value_t::number_float: append_real(out_, v.get<double>()); break;
            case Json::value_t::null:
            case Json::value_t::discarded: out_ += "null"; break;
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

std::string dump_json_text(const Json& value, const JsonTextStyle& style) {
    std::string out;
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
