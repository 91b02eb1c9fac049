/*
 * Turns XML-RPC values and records into text, builds the failure forms, and reads whole numbers
 * out of loosely typed values. The value_text core recurses through arrays and structs with a flag
 * that says whether texts are quoted; the two public entry points differ just in how they start
 * that flag. Tool output and failure messages lose their angle brackets on the way, while
 * value_text leaves them in. The functions share no state and need no order of calls.
 */
#include "drive/result_text.h"

#include "common/utf8.h"
#include "drive/xmlrpc_codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace velmora::drive {

using xmlrpc::Array;
using xmlrpc::Binary;
using xmlrpc::Struct;
using xmlrpc::Value;

namespace {

bool is_angle_bracket(char c) {
    return c == '<' || c == '>';
}

// The message of a failure as the failure record carries it: valid UTF-8 (a transport or
// parse error may quote the tool's raw bytes), without angle brackets.
std::string cleaned_message(std::string_view message) {
    // Brackets are single ASCII bytes that never occur inside a multi-byte UTF-8 sequence, so
    // erasing them afterwards keeps the text valid.
    std::string text = utf8::to_valid(message);
    std::erase_if(text, is_angle_bracket);
    return text;
}

// nested is true for everything inside an array or a struct, at whatever depth: the text a shows
// as a on its own but as 'a' in ['a'].
std::string value_text(const Value& value, bool nested) {
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, xmlrpc::Nil>) {
                return "None";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return nested ? quoted_list_text(v) : v;
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return std::to_string(v);
            } else if constexpr (std::is_same_v<T, double>) {
                return xmlrpc::real_text(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                return v ? "True" : "False";
            } else if constexpr (std::is_same_v<T, xmlrpc::DateTime>) {
                return v.text;
            } else if constexpr (std::is_same_v<T, Binary>) {
                return nested ? fmt::format("<binary {} bytes>", v.bytes.size())
                              : utf8::to_valid(v.bytes);
            } else if constexpr (std::is_same_v<T, Array>) {
                std::string out = "[";
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (i) out += ", ";
                    out += value_text(v[i], true);
                }
                return out + "]";
            } else {
                // Whatever alternative has no branch above ends up here and is walked as key/value
                // pairs, so a new value type needs its own branch.
                std::string out = "{";
                bool first = true;
                for (const auto& [key, member] : v) {
                    if (!first) out += ", ";
                    first = false;
                    out += quoted_list_text(key) + ": " + value_text(member, true);
                }
                return out + "}";
            }
        },
        value.variant());
}

}  // namespace

std::string value_text(const Value& value) {
    return value_text(value, false);
}

std::string nested_value_text(const Value& value) {
    return value_text(value, true);
}

std::string quoted_list_text(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // The text it's goes into double quotes unescaped; a text holding both kinds of quote falls
    // back to single quotes and escapes the single ones inside.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    for (char ch : s) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the < 0x20
        // test; as unsigned values they are copied unchanged.
        const auto c = static_cast<unsigned char>(ch);
        if (ch == quote || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out += ch;
        }
    }
    out += quote;
    return out;
}

std::string quoted_list(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += quoted_list_text(texts[i]);
    }
    return out + "]";
}

std::int64_t whole_number(const Value& v) {
    if (v.is<std::int64_t>()) return v.as<std::int64_t>();
    if (v.is<bool>()) return v.as<bool>() ? 1 : 0;
    // The cut is towards zero, so 2.9 gives 2 and -2.9 gives -2. NaN and the infinities fail this
    // test and reach the final throw.
    if (v.is<double>() && std::isfinite(v.as<double>())) {
        // Only a real inside the 64-bit range converts; 2^63 itself is already outside.
        const double whole = std::trunc(v.as<double>());
        constexpr double limit = 9223372036854775808.0;
        if (whole >= -limit && whole < limit) return static_cast<std::int64_t>(whole);
        throw std::invalid_argument("number out of range: " + value_text(v, true));
    }
    if (v.is<std::string>()) {
        std::string_view s = v.as<std::string>();
        const auto ws = " \t\n\r\f\v";
        // For white space alone find_first_not_of gives npos, which min turns into the full
        // length; in the next step npos + 1 wraps to 0, so s is simply empty.
        s.remove_prefix(std::min(s.size(), s.find_first_not_of(ws)));
        s = s.substr(0, s.find_last_not_of(ws) + 1);
        // from_chars accepts a leading minus but no plus.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        std::int64_t n = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must be used up, so 12abc is refused; a number beyond 64 bits sets ec and
        // is refused too.
        if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return n;
    }
    throw std::invalid_argument("not a whole number: " + value_text(v, true));
}

// The separator follows the last member too: Output "ok" and a Result holding Status "Failure"
// give "Output=ok, Result=Status=Failure, ".
std::string result_text(const Struct& response) {
    std::string out;
    for (const auto& [key, value] : response) {
        if (key == "Output" && value.is<std::string>()) {
            out += key + "=" + filtered_tool_output(value.as<std::string>()) + ", ";
        } else if (key == "Result" && value.is<Struct>()) {
            out += key + "=";
            for (const auto& [inner_key, inner] : value.as<Struct>())
                out += inner_key + "=" + value_text(inner, false) + ", ";
        } else {
            out += key + "=" + value_text(value, false) + ", ";
        }
    }
    return out;
}

std::string filtered_tool_output(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool first = true;
    std::string_view rest = text;
    for (;;) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        // Echo lines; a CR inside a line does not begin a new one.
        if (!line.starts_with(">>>") && !line.starts_with("<<<")) {
            // The line end goes before each kept line except the first, so dropped echo lines
            // leave no gap: ">>> x\nok\n" becomes "ok\n".
            if (!first) out += '\n';
            first = false;
            std::copy_if(line.begin(), line.end(), std::back_inserter(out),
                         [](char c) { return !is_angle_bracket(c); });
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

std::string failure_text(std::string_view message) {
    return "Status=Failure, Errors=1.0, Successes=0.0, faultString=" + cleaned_message(message);
}

// The counts are texts rather than numbers, so result_text shows them as the same 1.0 and 0.0 that
// failure_text writes.
Struct failure_record(std::string_view message) {
    const auto cleaned = cleaned_message(message);
    return Struct{{"Output", Value(cleaned)},
                  {"Result", Value(Struct{{"Status", Value("Failure")},
                                          {"Errors", Value("1.0")},
                                          {"Successes", Value("0.0")},
                                          {"faultString", Value(cleaned)}})}};
}

}  // namespace velmora::drive
