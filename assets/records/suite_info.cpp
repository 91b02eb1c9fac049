#include "assets/records/suite_info.h"

#include "assets/records/exceptions.h"
#include "assets/records/record.h"
#include "assets/records/utf8_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <system_error>

namespace velmora::assets {

namespace fs = std::filesystem;
using detail::trim_white_space;

namespace {

constexpr std::string_view BYTE_ORDER_MARK = "\xef\xbb\xbf";
constexpr std::string_view HELPER_KEY = "helperSuitesInfo";
constexpr std::string_view HELPED_KEY = "helpedSuitesInfo";

// The text without its first and last character (the brackets or quotes around a value).
std::string_view inner(std::string_view text) {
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
        text += "{filePath = \"" + paths[i] + "\"; }";
    }
    return text + ")";
}

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void SuiteInfoDict::set(std::string key, std::string value) {
    const auto found = positions_.find(key);
    if (found != positions_.end()) {
        entries_[found->second].second = std::move(value);
        return;
    }
    positions_.emplace(key, entries_.size());
    entries_.emplace_back(std::move(key), std::move(value));
}

const std::string* SuiteInfoDict::find(std::string_view key) const {
    const auto found = positions_.find(std::string(key));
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
            if (depth < 0) throw SuiteInfoSyntaxError("Unbalanced braces in SuiteInfo text");
        } else if (c == '"') {
            // Only a quote right after " = " or right before the "; " that ends an entry
            // delimits a string; quotes inside values leave the state alone.
            const bool opening = i >= 3 && text.substr(i - 3, 3) == " = ";
            const bool closing = i + 2 < text.size() && text[i + 1] == ';' &&
                                 (text[i + 2] == ' ' || text[i + 2] == '\n');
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

    return parse_file_content(read_file_text(path_));
}

SuiteInfoDict ReadWriteSuiteInfo::parse_file_content(std::string_view bytes) const {
    if (const auto bad = detail::find_invalid_utf8(bytes)) {
        throw Utf8DecodeError(fmt::format(
            "'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid UTF-8 in {}",
            static_cast<unsigned char>(bytes[*bad]), *bad, path_.string()));
    }
    std::string_view text = bytes;
    if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());

    // Line breaks of every system read as "\n", so a file written on Windows splits the same.
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            normalised.push_back('\n');
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            normalised.push_back(text[i]);
        }
    }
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
    text += "; }";
    return text;
}

void ReadWriteSuiteInfo::write_to_file(const SuiteInfoDict& dict, const fs::path& output) {
    std::string text(BYTE_ORDER_MARK);
#ifdef _WIN32
    for (char c : written_form(dict)) {
        if (c == '\n')
            text += "\r\n";
        else
            text.push_back(c);
    }
#else
    text += written_form(dict);
#endif
    // Written beside the target and renamed over it, so that a failed write leaves the old
    // file whole.
    std::random_device random;
    const fs::path temporary =
        output.parent_path() / fmt::format(".{}.{:08x}.tmp", output.filename().string(), random());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) throw_file_error("Unable to write file", output, errno ? errno : EIO);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw_file_error("Unable to write file", output, EIO);
        }
    }
    std::error_code ec;
    fs::rename(temporary, output, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw fs::filesystem_error("Unable to write file", output, ec);
    }
}

std::vector<std::string> SuiteInfoModifier::get_helper_suites() const {
    return read_path_list(dict_, HELPER_KEY, "Unable to read helper suites from SuiteInfo");
}

std::vector<std::string> SuiteInfoModifier::get_helped_suites() const {
    return read_path_list(dict_, HELPED_KEY, "Unable to read helped suites from SuiteInfo");
}

void SuiteInfoModifier::replace_help_suite_paths(const std::vector<std::string>& helper_paths,
                                                 const std::vector<std::string>& helped_paths) {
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
