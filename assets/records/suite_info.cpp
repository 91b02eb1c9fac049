/*
 * Parses a brace-enclosed text of "key = value;" entries into an ordered dictionary, lets two
 * lists of paths in it be read or replaced, and writes it back. Bytes from the file are checked as
 * UTF-8, freed of the byte-order mark, given uniform line breaks and stripped of their outer
 * braces before being split into entries. Values stay raw text, so entries with other keys are
 * carried through a rewrite. A path list is taken apart only when asked for, with the same entry
 * parser run on each item.
 */
#include "assets/records/suite_info.h"

#include "assets/records/exceptions.h"
#include "assets/records/record.h"
#include "common/file_io.h"
#include "common/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::assets {

namespace fs = std::filesystem;
using utf8::trim_white_space;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";
constexpr std::string_view HELPER_KEY = "helperSuitesInfo";
constexpr std::string_view HELPED_KEY = "helpedSuitesInfo";

// The text without its first and last character (the brackets or quotes around a value).
std::string_view inner(std::string_view text) {
    // The characters removed are not looked at, so the caller must know that they are delimiters;
    // a text shorter than two has no pair to remove.
    if (text.size() < 2) return {};
    return text.substr(1, text.size() - 2);
}

std::vector<std::string> read_path_list(const SuiteInfoDict& dict, std::string_view key,
                                        const char* missing_message) {
    const std::string* value = dict.find(key);
    if (value == nullptr) throw UnableToLoadSuiteInfoException(missing_message);
    const std::string_view items = inner(*value);

    // Items are dictionaries separated by commas outside any braces.
    std::vector<std::string_view> pieces;
    int depth = 0;
    std::size_t start = 0;
    // Runs one step past the last character so that the final item, which no comma follows, is cut
    // off too.
    for (std::size_t i = 0; i <= items.size(); ++i) {
        if (i < items.size()) {
            if (items[i] == '{')
                ++depth;
            else if (items[i] == '}')
                --depth;
            if (items[i] != ',' || depth != 0) continue;
        }
        const auto piece = trim_white_space(items.substr(start, i - start));
        if (!piece.empty()) pieces.push_back(piece);
        start = i + 1;
    }

    std::vector<std::string> paths;
    for (const auto piece : pieces) {
        // For the piece {filePath = "a/b"; } the entry value is "a/b" with its quotes, and inner
        // leaves a/b. Without the ";" the entry is not seen and the key counts as missing.
        const SuiteInfoDict item = parse_dict(inner(piece));
        const std::string* file_path = item.find("filePath");
        if (file_path == nullptr) throw SuiteInfoKeyError("filePath");
        paths.emplace_back(inner(*file_path));
    }
    return paths;
}

std::string written_path_list(const std::vector<std::string>& paths) {
    std::string text = "(";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) text += ", ";
        // The "; " before the brace is required: get_key_value_pairs accepts only entries that end
        // in ";", and sees a quote close only when a space or line break follows that.
        text += "{filePath = \"" + paths[i] + "\"; }";
    }
    return text + ")";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SuiteInfoDict::set(std::string key, std::string value) {
    const auto found = positions_.find(key);
    if (found != positions_.end()) {
        entries_[found->second].second = std::move(value);
        return;
    }
    // Index and entry are added together, and the map copies the key before the next line moves it
    // away. Entries are never removed, so a stored index stays right.
    positions_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* SuiteInfoDict::find(std::string_view key) const {
    const auto found = positions_.find(std::string(key));
    // The pointer leads into entries_, so a later set that adds a key may leave it dangling.
    return found == positions_.end() ? nullptr : &entries_[found->second].second;
}

std::vector<std::string> get_key_value_pairs(std::string_view text) {
    std::vector<std::string> entries;
    int depth = 0;
    bool in_quote = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if ((c == '{' || c == '}') && !in_quote && (i == 0 || text[i - 1] != '\\')) {
            depth += c == '{' ? 1 : -1;
            // An unclosed "{" does not throw: while depth stays above 0 no ";" ends an entry, and
            // that text is dropped.
            if (depth < 0) throw SuiteInfoSyntaxError("Unbalanced braces in SuiteInfo text");
        } else if (c == '"') {
            // Only a quote right after " = " or right before the "; " that ends an entry
            // delimits a string; quotes inside values leave the state alone.
            const bool opening = i >= 3 && text.substr(i - 3, 3) == " = ";
            const bool closing = i + 2 < text.size() && text[i + 1] == ';' &&
                                 (text[i + 2] == ' ' || text[i + 2] == '\n');
            // In a = "x;y"; followed by a space, the quote at 4 opens, the ";" at 6 is skipped,
            // the quote at 8 closes and the ";" at 9 ends the entry.
            if (opening || closing) in_quote = !in_quote;
        } else if (c == ';' && depth == 0 && !in_quote) {
            entries.emplace_back(trim_white_space(text.substr(start, i - start)));
            start = i + 1;
        }
    }
    return entries;
}

SuiteInfoDict parse_dict(std::string_view text) {
    SuiteInfoDict dict;
    for (const auto& entry : get_key_value_pairs(text)) {
        // The first "=" splits, so a value may hold more of them: a = "x=1" gives key a and value
        // "x=1".
        const auto equals = entry.find('=');
        if (equals == std::string::npos) continue;
        const std::string_view view(entry);
        dict.set(std::string(trim_white_space(view.substr(0, equals))),
                 std::string(trim_white_space(view.substr(equals + 1))));
    }
    return dict;
}

SuiteInfoDict ReadWriteSuiteInfo::get_suite_info_dict() const {
    std::error_code ec;
    const bool exists = fs::exists(path_, ec);
    if (ec) throw fs::filesystem_error("Unable to read file", path_, ec);
    if (!exists)
        throw UnableToLoadSuiteInfoException(
            fmt::format("The XQT suite information file: {} does not exist", path_.string()));

    return parse_file_content(read_file(path_));
}

SuiteInfoDict ReadWriteSuiteInfo::parse_file_content(std::string_view bytes) const {
    // Stands outside the try below, so a decoding failure reaches the caller as itself and not as
    // a parse failure.
    check_utf8(bytes, path_.string());
    std::string_view text = bytes;
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
    // Line breaks of every system read as "\n", so a file written on Windows splits the same.
    const std::string normalised = normalise_line_ends(text);
    const std::string_view trimmed = trim_white_space(normalised);

    const auto parse_failure = [&] {
        return UnableToLoadSuiteInfoException(
            fmt::format("Unable to parse the XQT suite information: {}", path_.string()));
    };
    if (trimmed.empty() || trimmed.front() != '{' || trimmed.back() != '}') throw parse_failure();
    SuiteInfoDict dict;
    try {
        dict = parse_dict(inner(trimmed));
    } catch (const std::exception&) {
        throw parse_failure();
    }
    // A body without one finished entry, such as "{}", is refused as well.
    if (dict.empty()) throw parse_failure();
    return dict;
}

std::string ReadWriteSuiteInfo::written_form(const SuiteInfoDict& dict) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, value] : dict) {
        if (!first) text += "; ";
        text += key;
        text += " = ";
        text += value;
        first = false;
    }
    // Two entries a and b holding 1 and 2 come out as {a = 1; b = 2; }; without the closing "; "
    // the last entry would be lost on reading.
    text += "; }";
    return text;
}

void ReadWriteSuiteInfo::write_to_file(const SuiteInfoDict& dict, const fs::path& output) {
    // Line breaks inside values in the system's form; text that is not UTF-8 is refused before
    // the file is touched.
    const std::string text = std::string(BYTE_ORDER_MARK) + encode_text(written_form(dict));
    replace_file_contents(output, text);
}

std::vector<std::string> SuiteInfoModifier::get_helper_suites() const {
    return read_path_list(dict_, HELPER_KEY, "Unable to read helper suites from SuiteInfo");
}

std::vector<std::string> SuiteInfoModifier::get_helped_suites() const {
    return read_path_list(dict_, HELPED_KEY, "Unable to read helped suites from SuiteInfo");
}

void SuiteInfoModifier::replace_help_suite_paths(const std::vector<std::string>& helper_paths,
                                                 const std::vector<std::string>& helped_paths) {
    // Existing lists are overwritten where they stand. Items are written with filePath alone, so
    // other keys they carried are gone.
    dict_.set(std::string(HELPER_KEY), written_path_list(helper_paths));
    dict_.set(std::string(HELPED_KEY), written_path_list(helped_paths));
}

void SuiteInfoModifier::update_help_suite_paths(const fs::path& output,
                                                const std::vector<std::string>& helper_paths,
                                                const std::vector<std::string>& helped_paths) {
    replace_help_suite_paths(replace_backslash_in_path_list(helper_paths),
                             replace_backslash_in_path_list(helped_paths));
    ReadWriteSuiteInfo::write_to_file(dict_, output);
}

std::vector<std::string> SuiteInfoModifier::replace_backslash_in_path_list(
    std::vector<std::string> paths) {
    for (auto& path : paths) std::replace(path.begin(), path.end(), '\\', '/');
    return paths;
}

}  // namespace velmora::assets
