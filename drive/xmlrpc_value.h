#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::drive::xmlrpc {

// An XML-RPC dateTime.iso8601 value, kept as the text it was received as.
struct DateTime {
    std::string text;
    bool operator==(const DateTime&) const = default;
};

// An XML-RPC base64 value, holding the decoded bytes.
struct Binary {
    std::string bytes;
    bool operator==(const Binary&) const = default;
};

// <nil/>: may be received, never sent.
struct Nil {
    bool operator==(const Nil&) const = default;
};

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
// Members in the order the peer sent them.
using Struct = std::vector<Member>;

class Value {
public:
    using Variant =
        std::variant<Nil, std::string, std::int64_t, double, bool, Struct, Array, Binary, DateTime>;

    Value() = default;
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(int i) : v_(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : v_(i) {}
    Value(double d) : v_(d) {}
    Value(bool b) : v_(b) {}
    Value(Struct s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Binary b) : v_(std::move(b)) {}
    Value(DateTime d) : v_(std::move(d)) {}
    Value(Nil n) : v_(n) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(v_);
    }
    template <class T>
    const T& as() const {
        return std::get<T>(v_);
    }
    template <class T>
    T& as() {
        return std::get<T>(v_);
    }
    const Variant& variant() const { return v_; }
    Variant& variant() { return v_; }

    bool operator==(const Value&) const = default;

private:
    Variant v_;
};

// The member of a struct by name, or nullptr.
inline const Value* find_member(const Struct& s, std::string_view key) {
    for (const auto& [k, v] : s)
        if (k == key) return &v;
    return nullptr;
}
inline Value* find_member(Struct& s, std::string_view key) {
    for (auto& [k, v] : s)
        if (k == key) return &v;
    return nullptr;
}

// A fault answer of the peer.
class Fault : public std::runtime_error {
public:
    Fault(std::int64_t code, std::string fault_string);
    std::int64_t code() const { return code_; }
    const std::string& fault_string() const { return fault_string_; }

private:
    std::int64_t code_;
    std::string fault_string_;
};

}  // namespace velmora::drive::xmlrpc
