/*
 * Turns ignore patterns into token lists and walks a folder tree once to give the set of files
 * they select, or the set they leave over. The IgnoreRules constructor compiles its patterns a
 * single time, and copies share the result. A selection passes it through checked(), which throws
 * for an unusable pattern, and then runs a RuleWalker that carries (pattern, component) positions
 * down from folder to folder. Paths stay UTF-8 text during the walk and become native path texts
 * when the sets are built.
 */
#include "assets/records/ignore_rules.h"

#include "assets/records/dir_walk.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/utf8.h"

#include <algorithm>
#include <cctype>
#include <cwctype>
#include <istream>
#include <iterator>
#include <optional>
#include <ostream>

namespace velmora::assets {

namespace fs = std::filesystem;

namespace {

using utf8::trim_white_space;

// Names that are not UTF-8 still take part: each broken byte is a code point of its own.
void decode_utf8(std::string_view text, std::u32string& out) {
    // Clearing first lets callers reuse one buffer. The loop has no increment because
    // decode_or_byte moves pos forward itself.
    out.clear();
    for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8::decode_or_byte(text, pos));
}

// The cast matters where char is signed: a byte from 0x80 up would be negative there and pass the
// test.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Folds one code point to one code point, so a folded name keeps its length. wint_t has 16 bits on
// Windows, so anything above 0xFFFF would be cut short by towlower and is returned unchanged.
char32_t fold_case(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
    if (c <= 0xFFFF) return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
    return c;
}

#ifdef _WIN32
constexpr bool WINDOWS_PATHS = true;
#else
constexpr bool WINDOWS_PATHS = false;
#endif

// Elsewhere a backslash is an ordinary character of a file name and must not split a pattern.
bool is_separator(char c) {
    return c == '/' || (WINDOWS_PATHS && c == '\\');  // Windows takes both
}

// Splits at LF, CR, CR LF and the other line and paragraph separators.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The returned views point into text, which has to outlive them. "a\r\nb" gives "a" and "b":
    // the CR ends the first line and the LF after it is skipped, so no empty line appears between
    // them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Decoding moves pos past the separator, which may be several bytes long, so the end of
        // the line is remembered beforehand.
        const std::size_t at = pos;
        const char32_t c = utf8::decode_or_byte(text, pos);
        const bool line_break = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C ||
                                c == 0x1D || c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!line_break) continue;
        lines.push_back(text.substr(start, at - start));
        if (c == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
        start = pos;
    }
    // A text that ends with a line break adds no empty line after it.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths as set members

namespace detail {

// Must fold exactly as equal_path_texts does. If two equal paths had different hashes, a lookup
// would search the wrong bucket and the set could hold both.
std::size_t hash_path_text(PathTextView text) noexcept {
    if constexpr (FILE_NAMES_IGNORE_CASE) {
        PathText folded;
        for (auto c : text) folded.push_back(static_cast<PathText::value_type>(std::towlower(c)));
        return std::hash<PathText>{}(folded);
    } else {
        return std::hash<PathTextView>{}(text);
    }
}

bool equal_path_texts(PathTextView a, PathTextView b) noexcept {
    if constexpr (FILE_NAMES_IGNORE_CASE) {
        // The sizes are compared first because this form of std::equal reads as many units from b
        // as a has.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](auto c, auto d) { return std::towlower(c) == std::towlower(d); });
    } else {
        return a == b;
    }
}

}  // namespace detail

namespace {

// The walk builds UTF-8 texts; the set holds the system's own form.
PathText native_text(std::string&& text) {
#ifdef _WIN32
    return path_from_text(text).native();
#else
    return std::move(text);
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Component matching

namespace detail {

// Compiles a component to tokens and sets the flags that let matches() take shortcuts. "*.suite"
// becomes a star followed by six literals.
ComponentMatcher::ComponentMatcher(std::string_view component, bool ignore_case)
    : ignore_case_(ignore_case) {
    // A recursive component gets no tokens: it spans whole folders, so the walk handles it through
    // is_recursive().
    if (component == "**") {
        recursive_ = true;
        return;
    }
    std::u32string pattern;
    decode_utf8(component, pattern);
    const std::size_t n = pattern.size();
    for (std::size_t i = 0; i < n;) {
        const char32_t c = pattern[i++];
        Token token{};
        if (c == '*') {
            // Neighbouring stars match the same names as one star, so a run is stored once.
            if (!tokens_.empty() && tokens_.back().kind == Token::star) continue;
            token.kind = Token::star;
        } else if (c == '?') {
            token.kind = Token::any_char;
        } else if (c == '[') {
            // A set runs to the next "]"; a "]" right after "[" or "[!" is a member. Without a
            // closing bracket the "[" is an ordinary character.
            std::size_t j = i;
            // From here j looks for the closing bracket while i stays right after the "[". In
            // "[!]]" both "!" and the first "]" are stepped over, which leaves a negated set with
            // "]" as its member.
            if (j < n && pattern[j] == '!') ++j;
            if (j < n && pattern[j] == ']') ++j;
            while (j < n && pattern[j] != ']') ++j;
            if (j >= n) {
                // i has not moved, so the characters after the bracket are read as ordinary
                // tokens: "[ab" becomes the three literals "[", "a" and "b".
                token.kind = Token::literal;
                token.ch = c;
            } else {
                token.kind = Token::set;
                std::size_t k = i;
                if (pattern[k] == '!') {
                    token.negated = true;
                    ++k;
                }
                while (k < j) {
                    const char32_t lo = pattern[k];
                    // A "-" makes a range only with a member on both sides before the closing
                    // bracket. In "[a-c]" k is 1 and j is 4, so k + 2 < j holds and the range is a
                    // to c; in "[a-]" j is 3, so "a" and "-" are members of their own.
                    if (k + 2 < j && pattern[k + 1] == '-') {
                        const char32_t hi = pattern[k + 2];
                        if (lo <= hi) token.ranges.emplace_back(lo, hi);  // a-z; z-a is empty
                        k += 3;
                    } else {
                        token.ranges.emplace_back(lo, lo);
                        ++k;
                    }
                }
                if (ignore_case_) {
                    // Names are folded before matching, so a member matches in either case
                    // when its folded form is a member too.
                    std::vector<std::pair<char32_t, char32_t>> folded;
                    for (const auto& [lo, hi] : token.ranges) {
                        // Folded members need not lie next to each other, so a short range is
                        // folded one code point at a time: "[Z-a]" gains a separate "z". The limit
                        // of 256 bounds the work and the number of entries added; a wider range
                        // adds one range made from its folded ends.
                        if (hi - lo < 256) {
                            for (char32_t x = lo; x <= hi; ++x)
                                if (fold_case(x) != x)
                                    folded.emplace_back(fold_case(x), fold_case(x));
                        } else {
                            folded.emplace_back(fold_case(lo), fold_case(hi));
                        }
                    }
                    // The ranges as written stay in, since members that folding leaves alone are
                    // found through them.
                    token.ranges.insert(token.ranges.end(), folded.begin(), folded.end());
                }
                i = j + 1;
            }
        } else {
            token.kind = Token::literal;
            // matches() folds the name before comparing, so an upper-case literal left as written
            // could not match.
            token.ch = ignore_case_ ? fold_case(c) : c;
        }
        tokens_.push_back(std::move(token));
    }
    match_all_ = tokens_.size() == 1 && tokens_[0].kind == Token::star;
    literal_only_ = std::all_of(tokens_.begin(), tokens_.end(),
                                [](const Token& t) { return t.kind == Token::literal; });
    // Keeps the raw bytes, so that matches() can compare the name directly without decoding it.
    if (literal_only_ && !ignore_case_) literal_.assign(component);
}

namespace {

// Tests one code point against one token. Stars use up a variable number of characters and are
// dealt with in match_code_points before this is called.
bool token_matches(const ComponentMatcher::Token& token, char32_t c) {
    switch (token.kind) {
        case ComponentMatcher::Token::literal:
            return token.ch == c;
        case ComponentMatcher::Token::any_char:
            return true;
        case ComponentMatcher::Token::set: {
            bool found = false;
            for (const auto& [lo, hi] : token.ranges) {
                if (c >= lo && c <= hi) {
                    found = true;
                    break;
                }
            }
            // Negation flips the result: "[!a]" on "b" has found false and negated true, which is
            // a match.
            return found != token.negated;
        }
        case ComponentMatcher::Token::star:
            break;
    }
    return false;
}

}  // namespace

bool ComponentMatcher::match_code_points(std::u32string_view name) const {
    // Greedy matching with a single back-track point at the last star: linear in practice and
    // never recursive, whatever the pattern.
    std::size_t t = 0;
    std::size_t n = 0;
    // Only the latest star is remembered. Whatever an earlier star could take instead, the later
    // one can take as well, so going further back would gain nothing.
    std::size_t star_t = std::u32string_view::npos;
    std::size_t star_n = 0;
    const std::size_t token_count = tokens_.size();
    while (n < name.size()) {
        if (t < token_count && tokens_[t].kind == Token::star) {
            star_t = t++;
            star_n = n;
            continue;
        }
        if (t < token_count && token_matches(tokens_[t], name[n])) {
            ++t;
            ++n;
            continue;
        }
        // On a mismatch the last star takes one more character and matching resumes behind it. For
        // "*ab" on "aab", "a" matches, then "b" fails on the second "a"; star_n goes from 0 to 1
        // and the retry matches "ab" to the end.
        if (star_t != std::u32string_view::npos) {
            t = star_t + 1;
            n = ++star_n;
            continue;
        }
        return false;
    }
    while (t < token_count && tokens_[t].kind == Token::star) ++t;
    // Tokens left over still need characters: "a?" on "a" stops with t at 1 of 2 and fails.
    return t == token_count;
}

// Tries the cheapest tests first and decodes the name only when its characters have to be looked
// at one by one.
bool ComponentMatcher::matches(std::string_view name) const {
    if (recursive_) return false;
    if (match_all_) return true;
    if (literal_only_ && !ignore_case_) return name == literal_;
    // One buffer per thread saves an allocation per name and keeps this const method usable from
    // several threads at once.
    thread_local std::u32string decoded;
    decoded.clear();
    if (is_ascii(name)) {
        for (char c : name) decoded.push_back(static_cast<unsigned char>(c));
    } else {
        decode_utf8(name, decoded);
    }
    if (ignore_case_) {
        for (auto& c : decoded) c = fold_case(c);
    }
    return match_code_points(decoded);
}

// Filled by the IgnoreRules constructor and read-only afterwards. With error set, patterns lacks
// the unusable ones, so selections obtain the rules through checked().
struct CompiledRules {
    std::vector<CompiledPattern> patterns;
    std::optional<std::string> error;  // the first unusable pattern, reported when used
};

}  // namespace detail

namespace {

// Returns the error text, or nothing on success. After an error compiled may hold some components
// already, so the caller has to discard it.
std::optional<std::string> compile_pattern(const std::string& pattern,
                                           detail::CompiledPattern& compiled) {
    if (pattern.empty()) return "Invalid ignore pattern '': the pattern is empty";
    // A drive letter counts on Windows only; elsewhere "c:x" is a plain file name.
    const bool has_drive = WINDOWS_PATHS && pattern.size() >= 2 && pattern[1] == ':' &&
                           std::isalpha(static_cast<unsigned char>(pattern[0]));
    if (is_separator(pattern[0]) || has_drive)
        return "Invalid ignore pattern '" + pattern + "': absolute patterns are not allowed";
    std::size_t start = 0;
    // Runs one step past the end so that the last component is closed like the others.
    for (std::size_t pos = 0; pos <= pattern.size(); ++pos) {
        if (pos < pattern.size() && !is_separator(pattern[pos])) continue;
        const std::string_view component(pattern.data() + start, pos - start);
        start = pos + 1;
        // Empty and "." components vanish: "a//./b/" compiles to "a" and "b". A trailing slash
        // therefore does not limit a pattern to folders, and "Results/" selects a file of that
        // name too.
        if (component.empty() || component == ".") continue;
        if (component != "**" && component.find("**") != std::string_view::npos)
            return "Invalid ignore pattern '" + pattern +
                   "': '**' can only be an entire path component";
        compiled.components.emplace_back(component, FILE_NAMES_IGNORE_CASE);
    }
    // Reached by patterns such as "." or "./", whose components were all skipped. Each pattern
    // that passes has at least one component, which the walk relies on when it looks up component
    // 0.
    if (compiled.components.empty())
        return "Invalid ignore pattern '" + pattern + "': the pattern has no path component";
    return std::nullopt;
}

// One walk serves every pattern at once: each folder carries the pattern positions that are
// still alive there, and is listed once, however many patterns look into it.
class RuleWalker {
public:
    // Paths are gathered in lists first and put into the sets at the end, with room made for
    // all of them at once: growing a set of 100,000 paths step by step costs more than the
    // walk itself.
    RuleWalker(const std::vector<detail::CompiledPattern>& patterns, bool want_ignored,
               bool want_noticed)
        : patterns_(patterns),
          ignored_(want_ignored ? &ignored_list_ : nullptr),
          noticed_(want_noticed ? &noticed_list_ : nullptr) {}

    // Moves the texts out and empties the list, so a second call on the same list gives an empty
    // set.
    static PathSet to_set(std::vector<std::string>& paths) {
        PathSet set;
        set.reserve(paths.size());
        for (auto& path : paths) set.insert(native_text(std::move(path)));
        paths.clear();
        return set;
    }
    PathSet ignored() { return to_set(ignored_list_); }
    PathSet noticed() { return to_set(noticed_list_); }
    // Entries of the noticed walk that are not regular files nor links to one.
    const std::vector<std::string>& not_regular() const { return not_regular_; }

    // A position in a pattern: the component that the names in the current folder are matched
    // against next.
    struct State {
        std::uint32_t pattern;
        std::uint32_t component;
        friend bool operator==(const State&, const State&) = default;
        friend bool operator<(const State& a, const State& b) {
            return a.pattern != b.pattern ? a.pattern < b.pattern : a.component < b.component;
        }
    };

    // Patterns are anchored at the top folder, since each begins there with its first component.
    // Only a "**" keeps a position alive at deeper levels.
    void start(const std::string& folder) {
        std::vector<State> states;
        for (std::uint32_t p = 0; p < patterns_.size(); ++p) states.push_back({p, 0});
        walk(folder, std::move(states), noticed_ != nullptr);
    }

private:
    // The listing of the folder being walked: one per depth, reused from folder to folder.
    // Deeper folders may grow the list and move the listings, so it is looked up afresh on
    // every use instead of being held by reference across a descent.
    class ListingScope {
    public:
        // Takes the next depth and gives it back on destruction, so early returns from the walk
        // keep the count right. A copy would give the same depth back twice, hence the deleted
        // copy operations.
        explicit ListingScope(RuleWalker& walker) : walker_(walker), depth_(walker.depth_++) {
            if (walker_.listings_.size() <= depth_) walker_.listings_.resize(depth_ + 1);
        }
        ~ListingScope() { --walker_.depth_; }
        ListingScope(const ListingScope&) = delete;
        ListingScope& operator=(const ListingScope&) = delete;

        detail::DirListing& listing() const { return walker_.listings_[depth_]; }

    private:
        RuleWalker& walker_;
        std::size_t depth_;
    };

    const detail::ComponentMatcher& component(const State& s) const {
        return patterns_[s.pattern].components[s.component];
    }
    bool is_last(const State& s) const {
        return s.component + 1 == patterns_[s.pattern].components.size();
    }

    // `collect` is true while walking the real tree below the top folder, where noticed files
    // are gathered; it is false below a link that a pattern component leads through.
    void walk(const std::string& folder, std::vector<State> states, bool collect) {
        // "**" stands for this folder too: the pattern continues here with its next component,
        // and a trailing "**" selects this folder itself.
        for (std::size_t i = 0; i < states.size(); ++i) {
            // Copied because push_back may move the vector. The loop also reaches the positions it
            // appends, so several "**" in a row are all opened here.
            const State s = states[i];
            if (!component(s).is_recursive()) continue;
            if (is_last(s)) {
                // In a noticed walk this call does nothing, and the return leaves the whole folder
                // out.
                ignore_everything_below(folder);
                return;
            }
            const State next{s.pattern, s.component + 1};
            if (std::find(states.begin(), states.end(), next) == states.end())
                states.push_back(next);
        }
        if (states.empty() && !collect) return;

        const ListingScope scope(*this);
        std::error_code ec;
        // A failed listing ends the walk here only when it is empty; entries it does hold are
        // still handled.
        if (!detail::list_directory(folder, scope.listing(), ec) && scope.listing().empty())
            return;  // unreadable or vanished: passed over
        std::vector<State> child_states;
        for (std::size_t i = 0; i < scope.listing().items().size(); ++i) {
            // Copied, and the name is used only until path is built, because a descent may resize
            // listings_.
            const auto item = scope.listing().items()[i];
            const std::string_view name = scope.listing().name(item);
            bool selected = false;
            bool explicit_child = false;  // a component other than "**" continues inside
            child_states.clear();
            for (const State& s : states) {
                const auto& matcher = component(s);
                if (matcher.is_recursive()) {
                    // "**" stays at its own position for real folders only, so it never leads
                    // through a link.
                    if (item.kind == detail::EntryKind::directory) child_states.push_back(s);
                } else if (matcher.matches(name)) {
                    if (is_last(s)) {
                        // One selecting pattern decides the entry, so the positions of the others
                        // no longer matter.
                        selected = true;
                        break;
                    }
                    child_states.push_back({s.pattern, s.component + 1});
                    explicit_child = true;
                }
            }
            std::string path = detail::join_path(folder, name);
            if (selected) {
                select(std::move(path), item.kind);
                continue;
            }
            switch (item.kind) {
                case detail::EntryKind::directory:
                    // A noticed walk enters each unselected folder to gather its files. An ignored
                    // walk enters only where a pattern can still match.
                    if (collect || !child_states.empty()) walk(path, child_states, collect);
                    break;
                case detail::EntryKind::regular:
                    if (collect) noticed_->push_back(std::move(path));
                    break;
                case detail::EntryKind::symlink: {
                    if (explicit_child) {
                        // Components other than "**" go through links to folders.
                        if (detail::points_to_directory(path)) {
                            // Every position passed on here has moved one component forward, so a
                            // pattern crosses at most as many links as it has components and a
                            // cycle of links cannot trap the walk.
                            walk(path, child_states, false);
                            break;
                        }
                    }
                    if (!collect) break;
                    if (detail::points_to_regular_file(path))
                        noticed_->push_back(std::move(path));
                    else
                        not_regular_.push_back(std::move(path));
                    break;
                }
                case detail::EntryKind::other:
                    if (collect) not_regular_.push_back(std::move(path));
                    break;
            }
        }
    }

    void select(std::string path, detail::EntryKind kind) {
        if (ignored_ == nullptr) return;  // only noticed files are wanted: skip the subtree
        if (kind == detail::EntryKind::directory) {
            ignore_everything_below(path);
            return;
        }
        // A selected link to a folder yields the files below it and the link itself, whereas a
        // real folder yields only its contents.
        if (kind == detail::EntryKind::symlink && detail::points_to_directory(path))
            ignore_everything_below(path);
        ignored_->push_back(std::move(path));
    }

    // Everything below a selected folder that is not itself a real folder, as the folder scan
    // would produce it.
    void ignore_everything_below(const std::string& folder) {
        if (ignored_ == nullptr) return;
        const ListingScope scope(*this);
        std::error_code ec;
        detail::list_directory(folder, scope.listing(), ec);
        for (std::size_t i = 0; i < scope.listing().items().size(); ++i) {
            const auto item = scope.listing().items()[i];
            std::string path = detail::join_path(folder, scope.listing().name(item));
            // Links found here are added but not entered, which keeps the recursion within real
            // folders.
            if (item.kind == detail::EntryKind::directory)
                ignore_everything_below(path);
            else
                ignored_->push_back(std::move(path));
        }
    }

    // Held by reference: the compiled rules must outlive the walker.
    const std::vector<detail::CompiledPattern>& patterns_;
    std::vector<std::string> ignored_list_;
    std::vector<std::string> noticed_list_;
    std::vector<std::string> not_regular_;
    // Each points to its own list above, or is null when that selection is not wanted; select()
    // and the walk take their mode from this.
    std::vector<std::string>* ignored_;
    std::vector<std::string>* noticed_;
    std::vector<detail::DirListing> listings_;  // by depth
    std::size_t depth_ = 0;
};

// Defers the failure to the moment of use, so rules with a bad pattern can still be built,
// compared and written.
const detail::CompiledRules& checked(const std::shared_ptr<const detail::CompiledRules>& rules) {
    if (rules->error) throw InvalidIgnorePatternError(*rules->error);
    return *rules;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IgnoreRules

IgnoreRules::IgnoreRules(const std::vector<std::string>& patterns)
    : patterns_(patterns.begin(), patterns.end()) {
    // The set drops a duplicate, so naming ".vam/" in the input as well changes nothing.
    patterns_.insert(".vam/");
    auto compiled = std::make_shared<detail::CompiledRules>();
    for (const auto& pattern : patterns_) {
        detail::CompiledPattern one;
        auto error = compile_pattern(pattern, one);
        if (error) {
            // The set is visited in byte order, so the error kept is the first in that order, not
            // in the order the caller gave.
            if (!compiled->error) compiled->error = std::move(error);
            continue;
        }
        compiled->patterns.push_back(std::move(one));
    }
    compiled_ = std::move(compiled);
}

IgnoreRules IgnoreRules::read_vam_ignore_text(std::string_view text) {
    std::vector<std::string> patterns;
    for (std::string_view line : split_lines(text)) {
        // Tested before trimming: a line with white space ahead of its "#" is a pattern, not a
        // comment.
        if (!line.empty() && line.front() == '#') continue;
        const std::string_view pattern = trim_white_space(line);
        if (pattern.empty()) continue;
        patterns.emplace_back(pattern);
    }
    return IgnoreRules(patterns);
}

IgnoreRules IgnoreRules::read_vam_ignore(std::istream& in) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return read_vam_ignore_text(text);
}

IgnoreRules IgnoreRules::read_vam_ignore_file(const fs::path& path) {
    const std::string text = read_file(path);
    check_utf8(text, path_text(path));
    return read_vam_ignore_text(text);
}

void IgnoreRules::write_vam_ignore(std::ostream& out) const {
    bool first = true;
    for (const auto& pattern : patterns_) {  // std::set<std::string> orders by byte value
        // The line break goes ahead of every pattern but the first, so none follows the last.
        if (!first) out << '\n';
        out << pattern;
        first = false;
    }
}

PathSet IgnoreRules::get_ignored_files(const fs::path& folder) const {
    const auto& rules = checked(compiled_);
    RuleWalker walker(rules.patterns, true, false);
    walker.start(path_text(folder));
    return walker.ignored();
}

PathSet IgnoreRules::get_noticed_files(const fs::path& folder) const {
    const auto& rules = checked(compiled_);
    RuleWalker walker(rules.patterns, false, true);
    const std::string top = path_text(folder);
    walker.start(top);
    std::vector<std::string> left_out;
    for (const std::string& path : walker.not_regular()) {
        std::string_view relative(path);
        // The log gets paths relative to the folder: with top "/a/b", "/a/b/c" becomes "/c" here
        // and "c" once the separators are stripped.
        if (relative.substr(0, top.size()) == top) relative.remove_prefix(top.size());
        while (!relative.empty() && (relative.front() == '/' || relative.front() == '\\'))
            relative.remove_prefix(1);
        left_out.emplace_back(relative);
    }
    detail::log_not_regular_files(folder, left_out);
    return walker.noticed();
}

std::string IgnoreRules::to_string() const {
    const auto count = patterns_.size();
    return "IgnoreRules<" + std::to_string(count) + " pattern" + (count == 1 ? "" : "s") + ">";
}

std::ostream& operator<<(std::ostream& out, const IgnoreRules& rules) {
    return out << rules.to_string();
}

// Being anchored, "Results/" covers the top folder only, and "*.suite/Results/" adds the suites
// directly below it. The object is built during static initialization, so initializers in other
// source files cannot count on it being ready.
const IgnoreRules xqt_suite_ignore_rules(std::vector<std::string>{
    "Results/", ".DS_Store", ".timestamp", "*.suite/Results/", ".vam/"});

}  // namespace velmora::assets
