#pragma once

// Records: small value types with a declared schema, loaded strictly from JSON, written as
// sorted one-line JSON text, compared and hashed over a declared set of fields.
//
// Declaring a record type (the pattern every record of the asset library follows):
//
//     class IndexEntry : public Record<IndexEntry> {
//     public:
//         std::string local_path;
//         std::int64_t size = 0;             // member initialisers are the constructor defaults
//
//         IndexEntry() = default;            // loading starts from a default-built record
//         IndexEntry(std::string local_path, std::int64_t size);
//
//         static const CustomSchema<IndexEntry>& schema();
//     };
//
//     const CustomSchema<IndexEntry>& IndexEntry::schema() {
//         static const CustomSchema<IndexEntry> s{
//             field("local_path", &IndexEntry::local_path, REQUIRED),
//             field("size", &IndexEntry::size, REQUIRED),
//             // field<kinds::Url>("url", &X::url, REQUIRED)          kind other than the default
//             // field("title", &X::title, {.allow_null = true})      title is std::optional<...>
//             // field("flag", &X::flag, {.load_default = false})
//             // field("expires", &X::expires, {.required = true, .compared = false})
//         };
//         return s;
//     }
//
// The order of the fields is the order of the compared fields. A record type deriving from
// another one derives from Record<Derived, Base> and starts its schema from the base's:
//
//     class Version : public Record<Version, VersionWithoutAsset> { ... };
//     static const CustomSchema<Version> s{VersionWithoutAsset::schema(), {field(...), ...}};
//
// Default kinds by member type: std::string text, integral types integer, bool boolean,
// DateTime date-time, an enum with an enum_members(E) overload (found by ADL) enumeration by
// value, a record type nested record, std::vector<T> list, Json mapping, std::optional<T>
// the kind of T that may be unset (written as null). kinds::Url is chosen explicitly.

#include "common/file_io.h"
#include "common/json_text.h"

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora::assets {

// A point in time, UTC, to the microsecond.
using DateTime = std::chrono::sys_time<std::chrono::microseconds>;

// ISO 8601 text in UTC: "2021-03-04T10:11:12+00:00", with ".ffffff" before the offset only
// when the microseconds are not zero. Years outside 1..9999 are not representable as text.
std::string format_date_time(DateTime value);

// Reads "YYYY-MM-DD", "T" (or a space), "hh:mm[:ss[.fraction]]" and an optional zone ("Z" or
// +hh:mm, +hhmm, +hh); a value without zone is taken as UTC, fraction digits beyond the sixth
// are dropped. Gives nothing for anything else, including a result outside years 1..9999.
std::optional<DateTime> parse_date_time(std::string_view text);

// Relative URL (non-empty, begins with "/", no white space) or absolute URL with a scheme and a
// host and no white space.
bool is_valid_url(std::string_view text);

// A record failed validation. `messages` maps each failing member name to a list of reasons, or
// (nested records and lists) to the inner failures by member name or element position; a
// failure of the input as a whole is under "_schema". The text is the sorted JSON of that map.
class RecordValidationError : public std::runtime_error {
public:
    explicit RecordValidationError(Json messages);
    const Json& messages() const { return messages_; }

private:
    Json messages_;
};

// Text that is not JSON is refused with JsonParseError (common/json_text.h), also for
// numbers too large to hold, invalid UTF-8 and nesting deeper than MAX_JSON_DEPTH.
using velmora::JsonParseError;
using velmora::MAX_JSON_DEPTH;
using velmora::parse_json;

// Equality and hash of JSON values that ignore the order of object members.
bool json_equal_unordered(const Json& a, const Json& b);
std::size_t json_hash_unordered(const Json& value);

class SchemaBase;

// Base of every record. Equality: same dynamic type and equal compared fields; records of
// different types are never equal, even when one derives from the other.
class SerializableObject {
public:
    virtual ~SerializableObject() = default;

    virtual const SchemaBase& record_schema() const = 0;

    // Every schema field by member name.
    Json dump() const;
    // One line, members sorted at every depth, ", " and ": ", pure ASCII. Text fields that are
    // not UTF-8 (possible only when set by code) throw: see check_text.
    std::string dumps() const;
    void dump_to_file(std::ostream& out) const;
    // Writes the file as replace_file_contents (common/file_io.h) does: a failure leaves the
    // earlier contents whole. File failures throw std::filesystem::filesystem_error.
    void dump_to_file_path(const std::filesystem::path& path) const;

    // Over the compared fields; equal records have equal hashes.
    std::size_t hash() const;

    friend bool operator==(const SerializableObject& a, const SerializableObject& b);

protected:
    // Called before the record is written as text. Text fields that are not UTF-8 have no JSON
    // text form; a record type whose texts name files says which one (Changes does), others
    // leave it to the writer's std::invalid_argument.
    virtual void check_text() const {}

    SerializableObject() = default;
    SerializableObject(const SerializableObject&) = default;
    SerializableObject(SerializableObject&&) = default;
    SerializableObject& operator=(const SerializableObject&) = default;
    SerializableObject& operator=(SerializableObject&&) = default;
};

// For unordered containers of records.
struct RecordHash {
    std::size_t operator()(const SerializableObject& r) const { return r.hash(); }
};

struct FieldOptions {
    bool required = false;
    // Taken (through the field's kind) when the member is missing.
    std::optional<Json> load_default = std::nullopt;
    // JSON null loads as unset; the member type must be std::optional.
    bool allow_null = false;
    // Another member name accepted when reading.
    std::string_view alternative = {};
    // When both names are present, the alternative's value is taken.
    bool alternative_wins = false;
    // Whether the field takes part in equality and hashing.
    bool compared = true;
};

inline const FieldOptions REQUIRED{.required = true};

// One field of a schema, with its kind bound to the member it reads and writes.
struct FieldDescriptor {
    std::string name;
    FieldOptions options;
    // Reads a JSON value (not null) into the record; gives the failure messages, if any.
    std::function<std::optional<Json>(const Json&, SerializableObject&)> read;
    // Sets the member to unset; false when it cannot be unset.
    std::function<bool(SerializableObject&)> set_null;
    std::function<Json(const SerializableObject&)> write;
    std::function<bool(const SerializableObject&, const SerializableObject&)> equal;
    std::function<std::size_t(const SerializableObject&)> hash;
};

inline void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

class SchemaBase {
public:
    explicit SchemaBase(std::vector<FieldDescriptor> fields) : fields_(std::move(fields)) {}
    virtual ~SchemaBase() = default;

    const std::vector<FieldDescriptor>& fields() const { return fields_; }

    // Reads every field of `in` into `out`, adding failures to `errors` (an object).
    void read_fields(const Json& in, SerializableObject& out, Json& errors) const;
    Json write_fields(const SerializableObject& record) const;
    bool equal_fields(const SerializableObject& a, const SerializableObject& b) const;
    std::size_t hash_fields(const SerializableObject& record) const;

private:
    std::vector<FieldDescriptor> fields_;
};

// The schema of record type R: validates JSON and builds R only when every field is valid.
template <typename R>
class CustomSchema : public SchemaBase {
public:
    CustomSchema(std::initializer_list<FieldDescriptor> fields) : SchemaBase(fields) {}
    // Starts from the fields of a base record type's schema.
    CustomSchema(const SchemaBase& base, std::initializer_list<FieldDescriptor> fields)
        : SchemaBase(concat(base, fields)) {}

    // Throws RecordValidationError.
    R load(const Json& in) const {
        Json errors = Json::object();
        R record = read(in, errors);
        if (!errors.empty()) throw RecordValidationError(std::move(errors));
        return record;
    }

    // Loads a JSON array of objects; failures are gathered by element position.
    std::vector<R> load_many(const Json& in) const {
        Json errors = Json::object();
        std::vector<R> records;
        if (!in.is_array()) {
            errors["_schema"] = Json::array({"Must be a list of objects."});
        } else {
            records.reserve(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) {
                Json element_errors = Json::object();
                records.push_back(read(in[i], element_errors));
                if (!element_errors.empty()) errors[std::to_string(i)] = std::move(element_errors);
            }
        }
        if (!errors.empty()) throw RecordValidationError(std::move(errors));
        return records;
    }

    // Reads into a fresh record, adding failures to `errors`; the record is meaningful only
    // when no failure was added.
    R read(const Json& in, Json& errors) const {
        R record{};
        if (!in.is_object()) {
            errors["_schema"] = Json::array({"Must be an object."});
            return record;
        }
        read_fields(in, record, errors);
        return record;
    }

    Json dump_list(const std::vector<R>& records) const {
        Json out = Json::array();
        for (const auto& r : records) out.push_back(write_fields(r));
        return out;
    }

private:
    static std::vector<FieldDescriptor> concat(const SchemaBase& base,
                                               std::initializer_list<FieldDescriptor> more) {
        std::vector<FieldDescriptor> all = base.fields();
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// Gives a record type its loading operations and binds its schema.
template <typename Derived, typename Base = SerializableObject>
class Record : public Base {
public:
    using Base::Base;

    const SchemaBase& record_schema() const override { return Derived::schema(); }

    static Derived load(const Json& in) { return Derived::schema().load(in); }
    static std::vector<Derived> load_many(const Json& in) {
        return Derived::schema().load_many(in);
    }
    // Reads the stream to its end; JsonParseError or RecordValidationError.
    static Derived load_from_file(std::istream& in);
    static std::vector<Derived> load_many_from_file(std::istream& in);
    // File failures throw std::filesystem::filesystem_error.
    static Derived load_from_file_path(const std::filesystem::path& path);
    static std::vector<Derived> load_many_from_file_path(const std::filesystem::path& path);
};

std::string read_stream_text(std::istream& in);

template <typename Derived, typename Base>
Derived Record<Derived, Base>::load_from_file(std::istream& in) {
    return load(parse_json(read_stream_text(in)));
}
template <typename Derived, typename Base>
std::vector<Derived> Record<Derived, Base>::load_many_from_file(std::istream& in) {
    return load_many(parse_json(read_stream_text(in)));
}
template <typename Derived, typename Base>
Derived Record<Derived, Base>::load_from_file_path(const std::filesystem::path& path) {
    return load(parse_json(read_file(path)));
}
template <typename Derived, typename Base>
std::vector<Derived> Record<Derived, Base>::load_many_from_file_path(
    const std::filesystem::path& path) {
    return load_many(parse_json(read_file(path)));
}

// ---------------------------------------------------------------------------------------------
// Field kinds. A kind K for member type T offers:
//   static std::optional<Json> read(const Json& in, T& out);  // failure messages, if any
//   static Json write(const T& value);
//   static std::size_t hash(const T& value);
// and optionally static bool equal(const T&, const T&) where == is not the right comparison.

namespace kinds {

inline Json messages(std::string_view text) {
    return Json::array({std::string(text)});
}

// Kind K's equality of two values: its own equal when it has one, else ==.
template <typename K, typename T>
bool kinds_equal(const T& a, const T& b) {
    if constexpr (requires { K::equal(a, b); }) {
        return K::equal(a, b);
    } else {
        return a == b;
    }
}

struct Text {
    static std::optional<Json> read(const Json& in, std::string& out) {
        if (!in.is_string()) return messages("Must be text.");
        out = in.get<std::string>();
        return std::nullopt;
    }
    static Json write(const std::string& v) { return v; }
    static std::size_t hash(const std::string& v) { return std::hash<std::string>{}(v); }
};

struct Url {
    static std::optional<Json> read(const Json& in, std::string& out) {
        if (!in.is_string()) return messages("Must be text.");
        const auto& text = in.get_ref<const std::string&>();
        if (!is_valid_url(text)) return messages("Must be a URL.");
        out = text;
        return std::nullopt;
    }
    static Json write(const std::string& v) { return v; }
    static std::size_t hash(const std::string& v) { return std::hash<std::string>{}(v); }
};

template <typename I>
struct Integer {
    static std::optional<Json> read(const Json& in, I& out) {
        if (in.is_number_unsigned()) {
            const auto v = in.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
                return messages("Out of range for this field.");
            out = static_cast<I>(v);
            return std::nullopt;
        }
        if (in.is_number_integer()) {
            const auto v = in.get<std::int64_t>();
            if (!std::in_range<I>(v)) return messages("Out of range for this field.");
            out = static_cast<I>(v);
            return std::nullopt;
        }
        return messages("Must be an integer.");
    }
    static Json write(const I& v) { return v; }
    static std::size_t hash(const I& v) { return std::hash<I>{}(v); }
};

struct Boolean {
    static std::optional<Json> read(const Json& in, bool& out) {
        if (!in.is_boolean()) return messages("Must be true or false.");
        out = in.get<bool>();
        return std::nullopt;
    }
    static Json write(const bool& v) { return v; }
    static std::size_t hash(const bool& v) { return std::hash<bool>{}(v); }
};

struct DateTimeKind {
    static std::optional<Json> read(const Json& in, DateTime& out) {
        if (!in.is_string()) return messages("Must be an ISO 8601 date-time.");
        const auto parsed = parse_date_time(in.get_ref<const std::string&>());
        if (!parsed) return messages("Must be an ISO 8601 date-time.");
        out = *parsed;
        return std::nullopt;
    }
    static Json write(const DateTime& v) { return format_date_time(v); }
    static std::size_t hash(const DateTime& v) {
        return std::hash<std::int64_t>{}(v.time_since_epoch().count());
    }
};

// enum_members(E{}) gives a range of {member, value text} pairs.
template <typename E>
struct Enum {
    static std::optional<Json> read(const Json& in, E& out) {
        if (in.is_string()) {
            const auto& text = in.get_ref<const std::string&>();
            for (const auto& [member, value] : enum_members(E{})) {
                if (value == text) {
                    out = member;
                    return std::nullopt;
                }
            }
        }
        std::string choices;
        for (const auto& [member, value] : enum_members(E{})) {
            if (!choices.empty()) choices += ", ";
            choices += value;
        }
        return messages("Expected one of: " + choices + ".");
    }
    static Json write(const E& v) {
        for (const auto& [member, value] : enum_members(E{}))
            if (member == v) return std::string(value);
        return nullptr;
    }
    static std::size_t hash(const E& v) {
        return std::hash<std::underlying_type_t<E>>{}(static_cast<std::underlying_type_t<E>>(v));
    }
};

template <typename R>
struct Nested {
    static std::optional<Json> read(const Json& in, R& out) {
        Json errors = Json::object();
        out = R::schema().read(in, errors);
        if (!errors.empty()) return errors;
        return std::nullopt;
    }
    static Json write(const R& v) { return v.dump(); }
    static std::size_t hash(const R& v) { return v.hash(); }
};

struct Mapping {
    static std::optional<Json> read(const Json& in, Json& out) {
        if (!in.is_object()) return messages("Must be an object.");
        out = in;
        return std::nullopt;
    }
    static Json write(const Json& v) { return v; }
    // A mapping has no member order.
    static bool equal(const Json& a, const Json& b) { return json_equal_unordered(a, b); }
    static std::size_t hash(const Json& v) { return json_hash_unordered(v); }
};

template <typename K>
struct List {
    template <typename T>
    static std::optional<Json> read(const Json& in, std::vector<T>& out) {
        if (!in.is_array()) return messages("Must be a list.");
        std::vector<T> items(in.size());
        Json errors = Json::object();
        for (std::size_t i = 0; i < in.size(); ++i) {
            if (in[i].is_null()) {
                errors[std::to_string(i)] = messages("Must not be null.");
                continue;
            }
            if (auto failure = K::read(in[i], items[i])) errors[std::to_string(i)] = *failure;
        }
        if (!errors.empty()) return errors;
        out = std::move(items);
        return std::nullopt;
    }
    template <typename T>
    static Json write(const std::vector<T>& v) {
        Json out = Json::array();
        for (const auto& item : v) out.push_back(K::write(item));
        return out;
    }
    template <typename T>
    static bool equal(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!kinds_equal<K>(a[i], b[i])) return false;
        return true;
    }
    template <typename T>
    static std::size_t hash(const std::vector<T>& v) {
        std::size_t seed = v.size();
        for (const auto& item : v) hash_combine(seed, K::hash(item));
        return seed;
    }
};

// The kind K for a member that may be unset; the unset value is written as null.
template <typename K>
struct Nullable {
    template <typename T>
    static std::optional<Json> read(const Json& in, std::optional<T>& out) {
        T value{};
        if (auto failure = K::read(in, value)) return failure;
        out = std::move(value);
        return std::nullopt;
    }
    template <typename T>
    static Json write(const std::optional<T>& v) {
        return v ? K::write(*v) : Json(nullptr);
    }
    template <typename T>
    static bool equal(const std::optional<T>& a, const std::optional<T>& b) {
        if (a.has_value() != b.has_value()) return false;
        return !a || kinds_equal<K>(*a, *b);
    }
    template <typename T>
    static std::size_t hash(const std::optional<T>& v) {
        return v ? K::hash(*v) : 0x5bd1e995;
    }
};

template <typename T>
struct Default;

template <typename T>
concept RecordType = std::derived_from<T, SerializableObject> && requires {
    T::schema();
};

template <typename E>
concept EnumWithMembers = std::is_enum_v<E> && requires {
    enum_members(E{});
};

template <>
struct Default<std::string> {
    using type = Text;
};
template <>
struct Default<bool> {
    using type = Boolean;
};
template <std::integral I>
requires(!std::same_as<I, bool>) struct Default<I> {
    using type = Integer<I>;
};
template <>
struct Default<DateTime> {
    using type = DateTimeKind;
};
template <>
struct Default<Json> {
    using type = Mapping;
};
template <EnumWithMembers E>
struct Default<E> {
    using type = Enum<E>;
};
template <RecordType R>
struct Default<R> {
    using type = Nested<R>;
};
template <typename T>
struct Default<std::vector<T>> {
    using type = List<typename Default<T>::type>;
};
template <typename T>
struct Default<std::optional<T>> {
    using type = Nullable<typename Default<T>::type>;
};

template <typename T>
inline constexpr bool is_optional = false;
template <typename T>
inline constexpr bool is_optional<std::optional<T>> = true;

}  // namespace kinds

namespace record_detail {
template <typename Owner>
Owner& self(SerializableObject& record) {
    return static_cast<Owner&>(record);
}
template <typename Owner>
const Owner& self(const SerializableObject& record) {
    return static_cast<const Owner&>(record);
}
}  // namespace record_detail

// A field of record type `Owner` (or of a record type deriving from it) stored in `member`,
// read and written by kind K (by default the kind of the member's type).
template <typename K = void, typename Owner, typename T>
FieldDescriptor field(std::string name, T Owner::*member, FieldOptions options = {}) {
    using Kind = std::conditional_t<std::is_void_v<K>, typename kinds::Default<T>::type, K>;
    FieldDescriptor d;
    d.name = std::move(name);
    d.options = options;
    d.read = [member](const Json& in, SerializableObject& record) {
        return Kind::read(in, record_detail::self<Owner>(record).*member);
    };
    d.set_null = [member](SerializableObject& record) {
        if constexpr (kinds::is_optional<T>) {
            (record_detail::self<Owner>(record).*member).reset();
            return true;
        } else {
            (void)member;
            (void)record;
            return false;
        }
    };
    d.write = [member](const SerializableObject& record) {
        return Kind::write(record_detail::self<Owner>(record).*member);
    };
    d.equal = [member](const SerializableObject& a, const SerializableObject& b) {
        return kinds::kinds_equal<Kind>(record_detail::self<Owner>(a).*member,
                                        record_detail::self<Owner>(b).*member);
    };
    d.hash = [member](const SerializableObject& record) {
        return Kind::hash(record_detail::self<Owner>(record).*member);
    };
    return d;
}

}  // namespace velmora::assets

// Records with a printed form (a str() member) format as it in log and message texts:
// fmt::format("{}", version) gives "Version<a:v>".
template <typename T>
requires requires(const T& r) {
    { r.str() } -> std::convertible_to<std::string>;
} && std::derived_from<T, velmora::assets::SerializableObject>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
    template <typename Context>
    auto format(const T& r, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(r.str(), ctx);
    }
};
