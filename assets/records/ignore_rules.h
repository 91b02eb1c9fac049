#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velmora::assets {

#ifdef _WIN32
inline constexpr bool FILE_NAMES_IGNORE_CASE = true;
#else
inline constexpr bool FILE_NAMES_IGNORE_CASE = false;
#endif

// The selections are sets of path texts (the folder joined with each file's relative path).
// Members compare by their text, without regard to letter case where file names ignore it;
// lookups take a std::filesystem::path as well. The selections and the folder scan join child
// paths the same way, so paths found under the same folder argument compare as expected.
using PathText = std::filesystem::path::string_type;
using PathTextView = std::basic_string_view<std::filesystem::path::value_type>;

namespace detail {
inline PathTextView path_text(const std::filesystem::path& path) {
    return path.native();
}
inline PathTextView path_text(const PathText& text) {
    return text;
}
inline PathTextView path_text(PathTextView text) {
    return text;
}
std::size_t hash_path_text(PathTextView text) noexcept;
bool equal_path_texts(PathTextView a, PathTextView b) noexcept;
}  // namespace detail

struct PathHash {
    using is_transparent = void;
    // Deliberately not noexcept: the standard library then keeps each member's hash instead of
    // hashing whole paths again on every rehash and bucket scan.
    template <typename T>
    std::size_t operator()(const T& path) const {
        return detail::hash_path_text(detail::path_text(path));
    }
};
struct PathEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return detail::equal_path_texts(detail::path_text(a), detail::path_text(b));
    }
};
using PathSet = std::unordered_set<PathText, PathHash, PathEqual>;

// A pattern that cannot be used: empty, without components, absolute, or with "**" inside a
// longer component.
class InvalidIgnorePatternError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

namespace detail {

// One component of a pattern, matched against one file name: "*" (a leading dot too), "?",
// "[set]" and "[!set]"; everything else matches itself.
class ComponentMatcher {
public:
    ComponentMatcher(std::string_view component, bool ignore_case);

    bool matches(std::string_view name) const;
    bool is_recursive() const { return recursive_; }  // exactly "**"
    bool matches_everything() const { return match_all_; }

    struct Token {
        enum Kind : unsigned char { literal, any_char, star, set } kind;
        bool negated = false;
        char32_t ch = 0;
        std::vector<std::pair<char32_t, char32_t>> ranges;  // inclusive, for sets
    };

private:
    bool match_code_points(std::u32string_view name) const;

    bool recursive_ = false;
    bool match_all_ = false;
    bool ignore_case_ = false;
    bool literal_only_ = false;
    std::string literal_;  // for literal-only components without case folding
    std::vector<Token> tokens_;
};

struct CompiledPattern {
    std::vector<ComponentMatcher> components;
};

struct CompiledRules;

}  // namespace detail

// A set of glob patterns that select files of an asset folder. ".vam/" is always a member.
class IgnoreRules {
public:
    IgnoreRules() : IgnoreRules(std::vector<std::string>{}) {}
    explicit IgnoreRules(const std::vector<std::string>& patterns);

    // Reads a ".vamignore" text: one pattern per line, blank lines and lines starting with "#"
    // skipped, white space trimmed. Bad patterns are kept and reported by the selections.
    static IgnoreRules read_vam_ignore(std::istream& in);
    static IgnoreRules read_vam_ignore_text(std::string_view text);
    // A ".vamignore" file, which must be UTF-8 (TextDecodeError, common/file_io.h); a
    // byte-order mark stays part of the first line. File failures throw
    // std::filesystem::filesystem_error.
    static IgnoreRules read_vam_ignore_file(const std::filesystem::path& path);

    // All patterns sorted by character code, one per line, no line break after the last.
    void write_vam_ignore(std::ostream& out) const;

    // Paths of the files below `folder` that some pattern selects (a selected folder selects
    // everything below it). Throws InvalidIgnorePatternError for an unusable pattern.
    PathSet get_ignored_files(const std::filesystem::path& folder) const;

    // Paths of the files below `folder` (links to files count, links to folders are not
    // entered) that no pattern selects. Throws InvalidIgnorePatternError as above.
    PathSet get_noticed_files(const std::filesystem::path& folder) const;

    const std::set<std::string>& patterns() const { return patterns_; }
    std::string to_string() const;  // "IgnoreRules<5 patterns>"

    friend bool operator==(const IgnoreRules& a, const IgnoreRules& b) {
        return a.patterns_ == b.patterns_;
    }

private:
    std::set<std::string> patterns_;
    std::shared_ptr<const detail::CompiledRules> compiled_;  // shared by copies, never changed
};

std::ostream& operator<<(std::ostream& out, const IgnoreRules& rules);

// The default rules of functional-tool suites.
extern const IgnoreRules xqt_suite_ignore_rules;

}  // namespace velmora::assets
