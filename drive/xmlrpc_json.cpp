/*
 * Converts JSON values to XML-RPC values and back, each direction by recursion through nested
 * containers. A value that cannot be converted throws and ends the whole conversion, so callers
 * get a complete result or none. The two xmlrpc_to_json overloads call each other: the Value one
 * hands structs to the Struct one, which sends each member back.
 */
#include "drive/xmlrpc_json.h"

#include <type_traits>
#include <variant>

namespace velmora::drive {

// Goes by the stored kind, so true stays a boolean and 1.0 a real. Whole numbers that fit 64
// signed bits pass here; the 32-bit limit is applied later by render_request.
xmlrpc::Value json_to_xmlrpc(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            return xmlrpc::Nil{};
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            // 9223372036854775807 still passes; one more would turn negative in the cast below.
            const auto u = value.get<std::uint64_t>();
            // Too large for an XML-RPC integer: let the writer refuse it like any other
            // out-of-range whole number by keeping it whole rather than rounding it.
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                throw std::overflow_error("whole number " + std::to_string(u) +
                                          " does not fit an XML-RPC int");
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::object: {
            xmlrpc::Struct s;
            s.reserve(value.size());
            for (const auto& [k, v] : value.items()) s.emplace_back(k, json_to_xmlrpc(v));
            return s;
        }
        case Json::value_t::array: {
            xmlrpc::Array a;
            a.reserve(value.size());
            for (const auto& v : value) a.push_back(json_to_xmlrpc(v));
            return a;
        }
        case Json::value_t::binary: {
            // Only the bytes are carried over; a binary subtype is dropped.
            const auto& b = value.get_binary();
            return xmlrpc::Binary{std::string(b.begin(), b.end())};
        }
    }
    return xmlrpc::Nil{};
}

Json xmlrpc_to_json(const xmlrpc::Struct& record) {
    // Started as an object so that an empty struct gives {} rather than null.
    Json out = Json::object();
    // A repeated member name keeps its first position and its last value.
    for (const auto& [k, v] : record) out[k] = xmlrpc_to_json(v);
    return out;
}

Json xmlrpc_to_json(const xmlrpc::Value& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, xmlrpc::Nil>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, xmlrpc::Struct>) {
                return xmlrpc_to_json(v);
            } else if constexpr (std::is_same_v<T, xmlrpc::Array>) {
                // Started as an array for the same reason: an empty one must give [] and not null.
                Json a = Json::array();
                for (const auto& item : v) a.push_back(xmlrpc_to_json(item));
                return a;
            } else if constexpr (std::is_same_v<T, xmlrpc::Binary>) {
                throw JsonConversionError("a base64 value of the tool has no JSON form");
            } else if constexpr (std::is_same_v<T, xmlrpc::DateTime>) {
                throw JsonConversionError("a dateTime value of the tool has no JSON form");
            } else {
                // Reached by string, int64, double and bool, which Json takes directly.
                return v;
            }
        },
        value.variant());
}

}  // namespace velmora::drive
