#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora::assets {

// The entries of a SuiteInfo file: key to raw value text, in file order. Setting an existing
// key keeps its place; a new key goes to the end.
class SuiteInfoDict {
public:
    using Entry = std::pair<std::string, std::string>;

    void set(std::string key, std::string value);
    const std::string* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

    friend bool operator==(const SuiteInfoDict& a, const SuiteInfoDict& b) {
        return a.entries_ == b.entries_;
    }

private:
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> positions_;
};

// The braces of a dictionary do not pair up.
class SuiteInfoSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A dictionary lacks a key that must be there; the message is the key.
class SuiteInfoKeyError : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// The entry texts of a dictionary body (the text between its outer braces), each trimmed;
// text after the last entry-ending ";" is dropped. Throws SuiteInfoSyntaxError when a "}"
// has no "{" to close.
std::vector<std::string> get_key_value_pairs(std::string_view text);

// The dictionary of a body: for each entry, the trimmed text before the first "=" is the key
// and the trimmed rest the value. An entry without "=" is skipped.
SuiteInfoDict parse_dict(std::string_view text);

// Reads and writes one SuiteInfo file.
class ReadWriteSuiteInfo {
public:
    explicit ReadWriteSuiteInfo(std::filesystem::path path) : path_(std::move(path)) {}

    // Throws UnableToLoadSuiteInfoException for a missing or unparsable file, TextDecodeError
    // (common/file_io.h) for text that is not UTF-8, std::filesystem::filesystem_error when it
    // cannot be read (a folder, a FIFO or a device included).
    SuiteInfoDict get_suite_info_dict() const;

    // The dictionary of the file's bytes, with the failures of get_suite_info_dict.
    SuiteInfoDict parse_file_content(std::string_view bytes) const;

    // Writes `dict` in the one-line form, UTF-8 with a byte-order mark, replacing the file's
    // contents as replace_file_contents (common/file_io.h) does: the file keeps its owner,
    // permissions and links, and a failure leaves the old contents and no other file behind.
    static void write_to_file(const SuiteInfoDict& dict, const std::filesystem::path& output);

    // The text write_to_file writes after the byte-order mark (line breaks as held).
    static std::string written_form(const SuiteInfoDict& dict);

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Reads and rewrites the helper and helped suite lists of a SuiteInfo dictionary.
class SuiteInfoModifier {
public:
    explicit SuiteInfoModifier(SuiteInfoDict dict) : dict_(std::move(dict)) {}

    // Throw UnableToLoadSuiteInfoException when the list is missing, SuiteInfoKeyError when an
    // item has no "filePath".
    std::vector<std::string> get_helper_suites() const;
    std::vector<std::string> get_helped_suites() const;

    void replace_help_suite_paths(const std::vector<std::string>& helper_paths,
                                  const std::vector<std::string>& helped_paths);

    // Turns backslashes into "/", sets both lists and writes the whole dictionary to `output`.
    void update_help_suite_paths(const std::filesystem::path& output,
                                 const std::vector<std::string>& helper_paths,
                                 const std::vector<std::string>& helped_paths);

    static std::vector<std::string> replace_backslash_in_path_list(std::vector<std::string> paths);

    const SuiteInfoDict& suite_info_dict() const { return dict_; }

private:
    SuiteInfoDict dict_;
};

}  // namespace velmora::assets
