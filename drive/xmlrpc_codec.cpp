/*
 * Turns call arguments into XML-RPC text and answers back into Value trees. Going out, the render
 * functions start a document and hand each value to render_value, which recurses through structs
 * and arrays; its mode decides whether certain kinds raise MarshalError or are written for the
 * log. Coming in, parse_response loads the body with pugixml, checks the outer elements and lets
 * parse_value build the tree, or throws Fault for a fault answer. Nothing is kept between calls.
 * Node handles and name views point into the document held by parse_response and must not outlive
 * it.
 */
#include "drive/xmlrpc_codec.h"

#include "common/base64.h"
#include "common/json_text.h"
#include "common/utf8.h"

#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace velmora::drive::xmlrpc {

namespace {

// Escapes text for use between tags. Quotes are left alone because no text is written into
// attributes here; other bytes pass unchanged.
void escape_into(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // A raw CR would come back as LF after the peer's line-end normalisation.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
}

// Request throws on nil and on whole numbers beyond 32 bits. Log writes these as nil and i8
// elements, so that an answer holding them can still be logged.
enum class Mode { Request, Log };

// Appends one value element to out, calling itself for struct members and array elements. When it
// throws, out keeps the part already written and must be dropped; in render_request that happens
// by itself because the string is local.
void render_value(std::string& out, const Value& value, Mode mode) {
    out += "<value>";
    // The chain has no final else: a type added to Value::Variant without a branch here would come
    // out as an empty value element, which parse_value reads as an empty string.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Nil>) {
                if (mode == Mode::Request)
                    throw MarshalError("a null value cannot be sent to the tool");
                out += "<nil/>";
            } else if constexpr (std::is_same_v<T, std::string>) {
                out += "<string>";
                escape_into(out, v);
                out += "</string>";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // In Request mode 2147483647 is written as an int and 2147483648 throws; in Log
                // mode the latter becomes an i8 element, which parse_value can read back.
                const bool fits = v >= std::numeric_limits<std::int32_t>::min() &&
                                  v <= std::numeric_limits<std::int32_t>::max();
                if (!fits && mode == Mode::Request)
                    throw MarshalError("whole number " + std::to_string(v) +
                                       " does not fit an XML-RPC int (32 bits)");
                out += fits ? "<int>" : "<i8>";
                out += std::to_string(v);
                out += fits ? "</int>" : "</i8>";
            } else if constexpr (std::is_same_v<T, double>) {
                out += "<double>" + real_text(v) + "</double>";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += v ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
            } else if constexpr (std::is_same_v<T, Struct>) {
                out += "<struct>\n";
                // Members are written in stored order, repeated names included.
                for (const auto& [key, member] : v) {
                    out += "<member>\n<name>";
                    escape_into(out, key);
                    out += "</name>\n";
                    render_value(out, member, mode);
                    out += "</member>\n";
                }
                out += "</struct>";
            } else if constexpr (std::is_same_v<T, Array>) {
                out += "<array><data>\n";
                for (const auto& element : v) render_value(out, element, mode);
                out += "</data></array>";
            } else if constexpr (std::is_same_v<T, Binary>) {
                out += "<base64>\n" + base64_encode(v.bytes) + "\n</base64>";
            } else if constexpr (std::is_same_v<T, DateTime>) {
                out += "<dateTime.iso8601>";
                escape_into(out, v.text);
                out += "</dateTime.iso8601>";
            }
        },
        value.variant());
    out += "</value>\n";
}

// No encoding is declared, so an XML reader takes the text as UTF-8.
constexpr std::string_view XML_DECL = "<?xml version='1.0'?>\n";

// Text content of an element: its pcdata and cdata children joined, as valid UTF-8. The XML
// reader passes bytes through as they came, and the tool's texts end up in JSON replies.
std::string text_of(const pugi::xml_node& node) {
    std::string text;
    // One text may be split over several children: a, then a CDATA section with b, then c are
    // three nodes and give abc. Child elements and the text inside them are skipped.
    for (const auto& child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    return utf8::is_valid(text) ? text : utf8::to_valid(text);
}

// The element name without its namespace prefix, so that ex:nil matches nil. The view points into
// the document's memory and is valid only while that document lives.
std::string_view local_name(const pugi::xml_node& node) {
    std::string_view name = node.name();
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos)
        name.remove_prefix(colon + 1);
    return name;
}

// Child elements in document order, leaving out text such as the line breaks between tags. The
// copies are light handles; the document still owns the nodes.
std::vector<pugi::xml_node> elements(const pugi::xml_node& node) {
    std::vector<pugi::xml_node> out;
    for (const auto& child : node.children())
        if (child.type() == pugi::node_element) out.push_back(child);
    return out;
}

// Returns the sole child element, which must have the given name; no child, a second one or
// another name throws. This is how an answer with two param elements is refused.
pugi::xml_node only_element(const pugi::xml_node& node, std::string_view name) {
    const auto children = elements(node);
    if (children.size() != 1 || local_name(children[0]) != name)
        throw ResponseError("malformed XML-RPC answer: expected <" + std::string(name) +
                            "> inside <" + node.name() + ">");
    return children[0];
}

// Strips white space from both ends without copying. The result views the caller's text, which
// must stay alive; text of white space alone gives an empty view.
std::string_view trimmed(std::string_view s) {
    const auto ws = " \t\r\n";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    // For a space, the digit 1 and a line end, first and last are both index 1, so the length is 1
    // - 1 + 1 = 1.
    return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Reads a decimal whole number into 64 bits. White space around it is allowed, but the rest must
// be used up: ' +42 ' gives 42, while '4 2', '42.0', an empty text and a number outside 64 bits
// throw.
std::int64_t parse_int(std::string_view text) {
    auto s = trimmed(text);
    // from_chars takes a leading minus but not a plus.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        throw ResponseError("malformed XML-RPC answer: bad integer '" + std::string(text) + "'");
    return v;
}

// strtod needs a terminated string, hence the copy. The end check refuses trailing text such as
// '1.5x'; nan, inf and -inf, as real_text writes them, are accepted.
double parse_double(std::string_view text) {
    const std::string s(trimmed(text));
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size())
        throw ResponseError("malformed XML-RPC answer: bad double '" + std::string(text) + "'");
    return v;
}

// Arrays and structs may nest as deep as JSON may (the values end up in JSON replies, and both
// are read and written recursively); deeper answers are refused.
Value parse_value(const pugi::xml_node& value_node, std::size_t depth) {
    // Text beside a type element, such as indentation, is ignored. Only without a child element
    // does the value's own text count, so an empty value element is an empty string.
    const auto children = elements(value_node);
    if (children.empty()) return Value(text_of(value_node));  // untyped means string
    if (children.size() > 1)
        throw ResponseError("malformed XML-RPC answer: several types in one <value>");
    const auto& typed = children[0];
    const auto type = local_name(typed);
    // These kinds share one 64-bit type, whatever range their names suggest; a biginteger beyond
    // 64 bits fails in parse_int.
    if (type == "int" || type == "i4" || type == "i8" || type == "i1" || type == "i2" ||
        type == "biginteger")
        return Value(parse_int(text_of(typed)));
    if (type == "string") return Value(text_of(typed));
    if (type == "boolean") {
        const auto text = text_of(typed);
        // t is a view into text, so text needs a name of its own; a view of a temporary would
        // dangle.
        const auto t = trimmed(text);
        if (t == "1") return Value(true);
        if (t == "0") return Value(false);
        throw ResponseError("malformed XML-RPC answer: bad boolean value '" + std::string(t) + "'");
    }
    if (type == "double" || type == "float" || type == "bigdecimal")
        return Value(parse_double(text_of(typed)));
    if (type == "dateTime.iso8601") return Value(DateTime{text_of(typed)});
    if (type == "base64") {
        // Base64Error becomes ResponseError here, so that bad base64 reaches callers of
        // parse_response as the same type as other malformed content.
        try {
            return Value(Binary{base64_decode_lenient(text_of(typed))});
        } catch (const Base64Error& e) {
            throw ResponseError(std::string("malformed XML-RPC answer: bad base64: ") + e.what());
        }
    }
    if (type == "nil") return Value(Nil{});
    // depth counts the enclosing arrays and structs and starts at 0. With a limit of N, containers
    // at depths 0 to N - 1 pass and the next one throws; plain values inside the innermost
    // container are still read.
    if ((type == "array" || type == "struct") && depth >= MAX_JSON_DEPTH)
        throw ResponseError("malformed XML-RPC answer: arrays and structs nest deeper than " +
                            std::to_string(MAX_JSON_DEPTH) + " levels");
    if (type == "array") {
        Array array;
        for (const auto& element : elements(only_element(typed, "data"))) {
            if (local_name(element) != "value")
                throw ResponseError("malformed XML-RPC answer: <data> holds a non-value");
            array.push_back(parse_value(element, depth + 1));
        }
        return Value(std::move(array));
    }
    if (type == "struct") {
        Struct members;
        for (const auto& member : elements(typed)) {
            if (local_name(member) != "member")
                throw ResponseError("malformed XML-RPC answer: <struct> holds a non-member");
            pugi::xml_node name;
            pugi::xml_node value;
            // Name and value may come in either order. Other elements are passed over, and if a
            // name or value element is repeated, the last one counts.
            for (const auto& part : elements(member)) {
                if (local_name(part) == "name")
                    name = part;
                else if (local_name(part) == "value")
                    value = part;
            }
            // A default xml_node is null and tests false, which is how a missing part shows.
            if (!name || !value)
                throw ResponseError("malformed XML-RPC answer: <member> without name or value");
            auto key = text_of(name);
            auto parsed = parse_value(value, depth + 1);
            // A repeated name keeps its first place and takes the later value.
            if (auto* existing = find_member(members, key))
                *existing = std::move(parsed);
            else
                members.emplace_back(std::move(key), std::move(parsed));
        }
        return Value(std::move(members));
    }
    throw ResponseError("malformed XML-RPC answer: unknown type <" + std::string(type) + ">");
}

}  // namespace

std::string real_text(double d) {
    // Handled first, since nan and infinity have neither digits nor the exponent part that the
    // code below splits off.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    // 64 bytes are ample: the longest shortest-form doubles, such as -1.7976931348623157e+308,
    // take 24 characters, so res.ec needs no check.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits += c;
    int exponent = 0;
    auto exp_text = sci.substr(e_pos + 1);
    // The exponent comes as +02 or -07, and from_chars refuses the plus.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // The value is 0.<digits> * 10^decpt. Built by appending in place: GCC 12 misreads the
    // temporaries of chained "+" here as overlapping copies (-Wrestrict) in optimised builds.
    const int decpt = exponent + 1;
    const std::string_view all(digits);
    const auto n = all.size();
    // 0.0001 has decpt -3 and is written plainly, 0.00001 has -4 and takes the exponent form; at
    // the other end 1e15 has 16 and 1e16 has 17.
    if (decpt > -4 && decpt <= 16) {
        // 0.0015 has digits 15 and decpt -2, so two zeros go between the point and the digits.
        if (decpt <= 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-decpt), '0');
            out.append(all);
        } else if (static_cast<std::size_t>(decpt) >= n) {
            // 1500 has digits 15 and decpt 4: two zeros fill the gap, and the added .0 keeps the
            // text recognisable as a real.
            out.append(all);
            out.append(static_cast<std::size_t>(decpt) - n, '0');
            out.append(".0");
        } else {
            out.append(all.substr(0, static_cast<std::size_t>(decpt)));
            out += '.';
            out.append(all.substr(static_cast<std::size_t>(decpt)));
        }
    } else {
        out += all.front();
        if (n > 1) {
            out += '.';
            out.append(all.substr(1));
        }
        // decpt places the point before the first digit, this form after it, hence the minus one.
        // 1.5e-07 has decpt -6, so shown is -7 and its magnitude is padded to 07.
        const int shown = decpt - 1;
        out.append(shown < 0 ? "e-" : "e+");
        const auto magnitude = std::to_string(std::abs(shown));
        if (magnitude.size() < 2) out += '0';
        out.append(magnitude);
    }
    return out;
}

// Writes the params in call order. An argument that cannot be sent throws out of render_value, so
// the caller gets a complete body or none.
std::string render_request(std::string_view method, const Array& params) {
    std::string out(XML_DECL);
    out += "<methodCall>\n<methodName>";
    escape_into(out, method);
    out += "</methodName>\n<params>\n";
    for (const auto& param : params) {
        out += "<param>\n";
        render_value(out, param, Mode::Request);
        out += "</param>\n";
    }
    out += "</params>\n</methodCall>\n";
    return out;
}

// Log mode is needed because an answer may hold nil or 64-bit integers, which Request mode
// refuses.
std::string render_response(const Value& value) {
    std::string out(XML_DECL);
    out += "<methodResponse>\n<params>\n<param>\n";
    render_value(out, value, Mode::Log);
    out += "</param>\n</params>\n</methodResponse>\n";
    return out;
}

// The two member names are the ones parse_response requires in a fault.
std::string render_fault(const Fault& fault) {
    std::string out(XML_DECL);
    out += "<methodResponse>\n<fault>\n";
    render_value(out,
                 Value(Struct{{"faultCode", Value(fault.code())},
                              {"faultString", Value(fault.fault_string())}}),
                 Mode::Log);
    out += "</fault>\n</methodResponse>\n";
    return out;
}

// The returned Value owns its text, so it may outlive both body and doc. load_buffer parses a
// private copy and leaves body unchanged.
Value parse_response(std::string_view body) {
    pugi::xml_document doc;
    // Keep whitespace-only text of a single-text element: "<string> </string>" is a value.
    const auto result = doc.load_buffer(body.data(), body.size(),
                                        pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result)
        throw ResponseError(std::string("malformed XML-RPC answer: ") + result.description() +
                            " at offset " + std::to_string(result.offset));
    // pugixml does not insist on a single root element, so that is checked here.
    const auto roots = elements(doc);
    if (roots.size() != 1 || local_name(roots[0]) != "methodResponse")
        throw ResponseError("malformed XML-RPC answer: no <methodResponse>");
    const auto parts = elements(roots[0]);
    if (parts.size() != 1)
        throw ResponseError("malformed XML-RPC answer: expected <params> or <fault>");
    if (local_name(parts[0]) == "fault") {
        const auto value = parse_value(only_element(parts[0], "value"), 0);
        if (!value.is<Struct>())
            throw ResponseError("malformed XML-RPC answer: fault is not a struct");
        // Both pointers lead into value, which stays alive until the Fault has its own copies.
        const auto* code = find_member(value.as<Struct>(), "faultCode");
        const auto* text = find_member(value.as<Struct>(), "faultString");
        // A faultCode of any of the integer types passes, and an untyped faultString counts as a
        // string.
        if (!code || !code->is<std::int64_t>() || !text || !text->is<std::string>())
            throw ResponseError("malformed XML-RPC answer: fault without faultCode/faultString");
        throw Fault(code->as<std::int64_t>(), text->as<std::string>());
    }
    if (local_name(parts[0]) != "params")
        throw ResponseError("malformed XML-RPC answer: expected <params> or <fault>");
    // Exactly one param with one value is accepted, so empty params are refused as well.
    const auto param = only_element(parts[0], "param");
    return parse_value(only_element(param, "value"), 0);
}

}  // namespace velmora::drive::xmlrpc
