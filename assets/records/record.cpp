/*
 * Turns date-times, URLs and whole records from untrusted text into checked values and back.
 * Loading walks a schema's field descriptors, each reading one JSON member into a default-built
 * record and gathering failures instead of stopping at the first; dumping, equality and hashing
 * walk the same descriptors. The base record class reaches its schema through the virtual
 * record_schema(), so work on a base reference still covers the fields of the actual type. The
 * date-time and URL parsers and the order-blind JSON comparison serve the field kinds those
 * descriptors are bound to.
 */
#include "assets/records/record.h"

#include "common/file_io.h"
#include "common/utf8.h"

#include <array>
#include <charconv>
#include <istream>
#include <iterator>
#include <ostream>
#include <system_error>
#include <typeinfo>

namespace velmora::assets {

// ---------------------------------------------------------------------------------------------
// Date-times

namespace {

using std::chrono::days;
using std::chrono::microseconds;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Reads exactly `count` digits at text[pos]; advances pos.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
    // Checked up front, so the loop below can index without a bounds test; pos stays where it was
    // on failure.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const char c = text[pos + k];
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

// MIN_DAY is inclusive and END_DAY exclusive: together they bound the instants whose year takes
// four digits, 0001 to 9999.
constexpr std::chrono::sys_days MIN_DAY =
    std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1};
constexpr std::chrono::sys_days END_DAY =
    std::chrono::sys_days{std::chrono::year{10000} / std::chrono::January / 1};

}  // namespace

std::string format_date_time(DateTime value) {
    // floor rounds towards the earlier day, so the time of day is never negative before 1970: one
    // microsecond before the epoch gives 1969-12-31 and 23:59:59.999999.
    const auto day = std::chrono::floor<days>(value);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<microseconds> time{value - day};
    // The longest form with a four-digit year takes 32 characters, plus the terminator.
    std::array<char, 40> buffer{};
    const auto micros = time.subseconds().count();
    int n = 0;
    if (micros != 0) {
        n = std::snprintf(buffer.data(), buffer.size(),
                          "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld+00:00",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<long>(time.hours().count()),
                          static_cast<long>(time.minutes().count()),
                          static_cast<long>(time.seconds().count()), static_cast<long>(micros));
    } else {
        n = std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02ld:%02ld:%02ld+00:00",
                          static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                          static_cast<unsigned>(ymd.day()), static_cast<long>(time.hours().count()),
                          static_cast<long>(time.minutes().count()),
                          static_cast<long>(time.seconds().count()));
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Works left to right with pos as the cursor; each separator test checks pos against the size
// before reading. Syntax is settled first, then the calendar, then the shift to UTC.
std::optional<DateTime> parse_date_time(std::string_view text) {
    std::size_t pos = 0;
    const auto year = digits(text, pos, 4);
    if (!year || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    const auto month = digits(text, pos, 2);
    if (!month || pos >= text.size() || text[pos++] != '-') return std::nullopt;
    const auto day = digits(text, pos, 2);
    if (!day || pos >= text.size()) return std::nullopt;
    const char separator = text[pos++];
    if (separator != 'T' && separator != 't' && separator != ' ') return std::nullopt;
    const auto hour = digits(text, pos, 2);
    if (!hour || pos >= text.size() || text[pos++] != ':') return std::nullopt;
    const auto minute = digits(text, pos, 2);
    if (!minute) return std::nullopt;
    int second = 0;
    long micros = 0;
    // A fraction is looked for only after seconds, so "10:11.5" reaches the zone test with '.' and
    // is refused.
    if (pos < text.size() && text[pos] == ':') {
        ++pos;
        const auto s = digits(text, pos, 2);
        if (!s) return std::nullopt;
        second = *s;
        if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
            ++pos;
            std::size_t count = 0;
            // Weight in microseconds of the next fraction digit: ".25" adds 2 * 100000 and 5 *
            // 10000, giving 250000.
            long scale = 100000;
            while (pos < text.size() && is_digit(text[pos])) {
                if (count < 6) {
                    micros += (text[pos] - '0') * scale;
                    scale /= 10;
                }
                // Counts dropped digits too, so pos moves past the whole fraction; a count of zero
                // means a bare "." or ",".
                ++count;
                ++pos;
            }
            if (count == 0) return std::nullopt;
        }
    }
    int offset_minutes = 0;
    if (pos < text.size()) {
        const char zone = text[pos++];
        if (zone == 'Z' || zone == 'z') {
            // UTC
        } else if (zone == '+' || zone == '-') {
            const auto oh = digits(text, pos, 2);
            if (!oh) return std::nullopt;
            int om = 0;
            if (pos < text.size()) {
                // The colon is optional, but once something follows the hours, two minute digits
                // must: "+05:30" and "+0530" pass, "+05:" does not.
                if (text[pos] == ':') ++pos;
                const auto m = digits(text, pos, 2);
                if (!m) return std::nullopt;
                om = *m;
            }
            if (*oh > 23 || om > 59) return std::nullopt;
            offset_minutes = (zone == '-' ? -1 : 1) * (*oh * 60 + om);
        } else {
            return std::nullopt;
        }
        if (pos != text.size()) return std::nullopt;
    }
    const std::chrono::year_month_day ymd{std::chrono::year{*year},
                                          std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
    // ok() refuses days the month lacks, such as 2023-02-29. It would accept year 0, which four
    // digits can spell, hence the separate test. A leap second written as 60 is refused.
    if (*year < 1 || !ymd.ok() || *hour > 23 || *minute > 59 || second > 59) return std::nullopt;
    DateTime value = std::chrono::sys_days{ymd} + std::chrono::hours{*hour} +
                     std::chrono::minutes{*minute} + std::chrono::seconds{second} +
                     microseconds{micros};
    // Local time is UTC plus the offset, so it is subtracted: 10:00+02:00 becomes 08:00, and
    // 10:00-05:30 becomes 15:30.
    value -= std::chrono::minutes{offset_minutes};
    // Tested again after the shift, which can cross the limits: 0001-01-01T00:00+01:00 falls in
    // the year before 1.
    if (value < MIN_DAY || value >= END_DAY) return std::nullopt;
    return value;
}

// ---------------------------------------------------------------------------------------------
// URLs

namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool is_valid_url(std::string_view text) {
    // White space as Unicode defines it, so that a no-break or ideographic space counts too;
    // other non-ASCII characters are ordinary URL text.
    if (text.empty() || utf8::has_white_space(text)) return false;
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and count as control characters.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    // A relative URL gets no further checks after its leading slash.
    if (text.front() == '/') return true;
    // scheme "://" host [":" port] [path, query or fragment]
    std::size_t pos = 0;
    // The loop below also takes digits, '+', '-' and '.', which may not begin a scheme.
    if (!is_alpha(text[0])) return false;
    while (pos < text.size() && (is_alpha(text[pos]) || is_digit(text[pos]) || text[pos] == '+' ||
                                 text[pos] == '-' || text[pos] == '.'))
        ++pos;
    // pos is at most the text's size, so substr cannot throw; a shorter remainder simply compares
    // unequal.
    if (text.substr(pos, 3) != "://") return false;
    pos += 3;
    const std::size_t authority_end = text.find_first_of("/?#", pos);
    std::string_view authority =
        text.substr(pos, authority_end == std::string_view::npos ? std::string_view::npos
                                                                 : authority_end - pos);
    // Drops user information up to the last '@', so a colon inside it is not mistaken for the
    // port's: "user:x@host" leaves "host".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // The branches below split the authority into host and remainder; afterwards authority is
    // either empty or begins with the port's ':'.
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
        // A bracketed address holds colons of its own, so the closing bracket marks the host's
        // end: "[::1]:8080" gives "[::1]" and ":8080". Empty brackets are refused.
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = authority.substr(0, close + 1);
        authority.remove_prefix(close + 1);
        if (!authority.empty() && authority.front() != ':') return false;
    } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        authority.remove_prefix(colon);
    } else {
        authority = {};
    }
    if (host.empty()) return false;
    if (!authority.empty()) {  // ":port"
        const auto port = authority.substr(1);
        if (port.empty() || port.size() > 5) return false;
        for (const char c : port)
            if (!is_digit(c)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Errors and JSON text

RecordValidationError::RecordValidationError(Json messages)
    : std::runtime_error(dump_json_text(messages, SORTED_TEXT)), messages_(std::move(messages)) {}

// Recurses so that member order is ignored at every depth, while array elements must match
// position by position.
bool json_equal_unordered(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, finding each key of a in b is enough; no second pass
        // from b is needed.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            const auto other = b.find(key);
            if (other == b.end() || !json_equal_unordered(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal_unordered(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

std::size_t json_hash_unordered(const Json& value) {
    if (value.is_object()) {
        // A sum does not depend on the order of the members.
        std::size_t sum = 0x6f626a;
        for (const auto& [key, member] : value.items()) {
            // Key and value are mixed before summing, so {"a":1,"b":2} and {"a":2,"b":1} do not
            // reduce to the same terms. Unsigned wrap-around leaves the sum independent of order.
            std::size_t pair = std::hash<std::string>{}(key);
            hash_combine(pair, json_hash_unordered(member));
            sum += pair;
        }
        return sum;
    }
    if (value.is_array()) {
        // Elements are chained through hash_combine, which depends on order, as array equality
        // does.
        std::size_t seed = value.size();
        for (const auto& item : value) hash_combine(seed, json_hash_unordered(item));
        return seed;
    }
    return std::hash<Json>{}(value);
}

std::string read_stream_text(std::istream& in) {
    // Stream buffer iterators copy raw characters, so white space is kept.
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error), "read");
    return text;
}

// ---------------------------------------------------------------------------------------------
// Schemas

void SchemaBase::read_fields(const Json& in, SerializableObject& out, Json& errors) const {
    for (const auto& f : fields_) {
        const Json* value = nullptr;
        const auto primary = in.find(f.name);
        if (primary != in.end()) value = &*primary;
        if (!f.options.alternative.empty()) {
            const auto alternative = in.find(std::string(f.options.alternative));
            // With both names present, the primary value stays unless alternative_wins is set; a
            // null under the winning name counts as the value. Failures are reported under f.name
            // whichever name supplied it.
            if (alternative != in.end() && (value == nullptr || f.options.alternative_wins))
                value = &*alternative;
        }
        // A missing member that is neither required nor given a default keeps what the
        // default-built record holds.
        if (value == nullptr) {
            if (f.options.required) {
                errors[f.name] = kinds::messages("Required, but missing.");
            } else if (f.options.load_default) {
                if (auto failure = f.read(*f.options.load_default, out)) errors[f.name] = *failure;
            }
            continue;
        }
        if (value->is_null()) {
            // set_null runs only when null is allowed, and itself returns false for a member that
            // is not std::optional.
            if (!f.options.allow_null || !f.set_null(out))
                errors[f.name] = kinds::messages("Must not be null.");
            continue;
        }
        if (auto failure = f.read(*value, out)) errors[f.name] = std::move(*failure);
    }
}

Json SchemaBase::write_fields(const SerializableObject& record) const {
    Json out = Json::object();
    // Fields left out of comparison are written too.
    for (const auto& f : fields_) out[f.name] = f.write(record);
    return out;
}

// The descriptors cast both records to the field's owner type without a check, so callers must
// pass records of this schema's type.
bool SchemaBase::equal_fields(const SerializableObject& a, const SerializableObject& b) const {
    for (const auto& f : fields_)
        if (f.options.compared && !f.equal(a, b)) return false;
    return true;
}

std::size_t SchemaBase::hash_fields(const SerializableObject& record) const {
    std::size_t seed = 0;
    // Skips the same fields as equal_fields; hashing one that equality ignores would give equal
    // records different hashes.
    for (const auto& f : fields_)
        if (f.options.compared) hash_combine(seed, f.hash(record));
    return seed;
}

// ---------------------------------------------------------------------------------------------
// Records

Json SerializableObject::dump() const {
    return record_schema().write_fields(*this);
}

std::string SerializableObject::dumps() const {
    // Runs first so that a record type can raise its own error before the JSON writer meets the
    // bad text.
    check_text();
    return dump_json_text(dump(), SORTED_TEXT);
}

void SerializableObject::dump_to_file(std::ostream& out) const {
    out << dumps();
}

void SerializableObject::dump_to_file_path(const std::filesystem::path& path) const {
    // The text is complete before the file is touched, so a record that cannot be written as text
    // leaves the file as it was.
    replace_file_contents(path, dumps());
}

std::size_t SerializableObject::hash() const {
    return record_schema().hash_fields(*this);
}

bool operator==(const SerializableObject& a, const SerializableObject& b) {
    if (&a == &b) return true;
    // Must come before equal_fields, whose casts rely on both records having the type that a's
    // schema describes.
    if (typeid(a) != typeid(b)) return false;
    return a.record_schema().equal_fields(a, b);
}

}  // namespace velmora::assets
