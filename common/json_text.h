#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// Member order matters on every wire and file format we speak, so all JSON values are ordered.
using Json = nlohmann::ordered_json;

// How a JSON value is written as text. Every form escapes each character outside printable
// ASCII (space to tilde) as \uXXXX (surrogate pairs above U+FFFF), with the short escapes for
// \n \r \t \b \f, except that record text writes DEL as itself; the slash is never escaped. Reals
// are written in their shortest round-trip form with at least one decimal digit (1.0), NaN and
// infinities as NaN, Infinity, -Infinity.
struct JsonTextStyle {
    int indent = -1;             // < 0: one line; otherwise spaces per nesting level
    const char* item_separator;  // between members; at a line end when indenting
    const char* key_separator;   // between a key and its value
    bool sort_keys = false;      // members sorted by key at every depth
    bool escape_delete = true;   // DEL as \u007f; record text keeps it, as the ASCII it is
};

// Indented by two, "," at line ends and ":" with no space: the server link's message form.
inline constexpr JsonTextStyle INDENTED_TEXT{2, ",", ":", false};
// Indented by two with ": " after keys: only for log lines.
inline constexpr JsonTextStyle INDENTED_LOG_TEXT{2, ",", ": ", false};
// One line, ", " and ": ", member order kept: the form of records inside command replies.
inline constexpr JsonTextStyle COMPACT_TEXT{-1, ", ", ": ", false};
// One line, ", " and ": ", members sorted, pure ASCII: the form of asset records.
inline constexpr JsonTextStyle SORTED_TEXT{-1, ", ", ": ", true, false};

// Throws std::invalid_argument when a text inside the value is not valid UTF-8.
std::string dump_json_text(const Json& value, const JsonTextStyle& style);

// The size of dump_json_text's text for the value, found without writing it (for a value whose
// texts are valid UTF-8; otherwise a size that dump_json_text never gets to).
std::size_t json_text_size(const Json& value, const JsonTextStyle& style);

// A text value as the text itself, any other value in COMPACT_TEXT: how values are shown in
// log lines and compared as names.
std::string json_value_text(const Json& value);

// Deeper nesting than any peer of ours writes. Copying a deeply nested value recurses once per
// level, so hostile input is refused before it is parsed instead of overflowing the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Text that is not JSON, or JSON nested deeper than allowed.
class JsonParseError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws JsonParseError when arrays and objects nest deeper than max_depth.
void check_json_nesting(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// Parses JSON text with the nesting check; throws JsonParseError.
Json parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace velmora
