#include "agent/file_pattern.h"

#include "common/paths.h"
#include "common/utf8.h"

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

constexpr char SEPARATOR = static_cast<char>(fs::path::preferred_separator);

// Names are compared by code point so that "?" takes one character, not one byte. Bytes that
// are not valid UTF-8 still take part, each as a code point of its own.
std::u32string code_points(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(utf8::decode_or_byte(s, i));
    return out;
}

char32_t fold(char32_t c) {
#ifdef _WIN32
    if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
#endif
    return c;
}

// Matches c against the set starting after the "[" at p[open]; returns the index after its
// "]", or nothing when the "[" has no closing "]" (then it is an ordinary character).
std::optional<std::size_t> match_set(const std::u32string& p, std::size_t open, char32_t c,
                                     bool& matched) {
    std::size_t j = open + 1;
    const bool negate = j < p.size() && p[j] == U'!';
    if (negate) ++j;
    const std::size_t first = j;
    if (j < p.size() && p[j] == U']') ++j;  // a leading "]" is a member
    while (j < p.size() && p[j] != U']') ++j;
    if (j >= p.size()) return std::nullopt;
    bool in = false;
    for (std::size_t k = first; k < j;) {
        if (k + 2 < j && p[k + 1] == U'-') {
            in = in || (fold(p[k]) <= fold(c) && fold(c) <= fold(p[k + 2]));
            k += 3;
        } else {
            in = in || fold(p[k]) == fold(c);
            ++k;
        }
    }
    matched = in != negate;
    return j + 1;
}

bool match_code_points(const std::u32string& p, const std::u32string& n) {
    // Every token but "*" takes exactly one character, so remembering the last "*" is enough.
    std::size_t pi = 0, ni = 0;
    std::optional<std::pair<std::size_t, std::size_t>> star;  // (pattern after "*", name pos)
    while (ni < n.size()) {
        if (pi < p.size()) {
            if (p[pi] == U'*') {
                star.emplace(++pi, ni);
                continue;
            }
            if (p[pi] == U'?') {
                ++pi, ++ni;
                continue;
            }
            if (p[pi] == U'[') {
                bool matched = false;
                if (auto next = match_set(p, pi, n[ni], matched)) {
                    if (matched) {
                        pi = *next, ++ni;
                        continue;
                    }
                } else if (n[ni] == U'[') {
                    ++pi, ++ni;
                    continue;
                }
            } else if (fold(p[pi]) == fold(n[ni])) {
                ++pi, ++ni;
                continue;
            }
        }
        if (!star) return false;
        pi = star->first;
        ni = ++star->second;
    }
    while (pi < p.size() && p[pi] == U'*') ++pi;
    return pi == p.size();
}

bool is_hidden(std::string_view name) {
    return !name.empty() && name.front() == '.';
}

struct Element {
    std::string text;
    bool wildcard = false;
    bool recursive = false;  // "**"
    bool below = false;      // part of `below`, so it counts towards the relative path
    std::u32string pattern;
};

struct Entry {
    std::string name;
    fs::file_type type;  // symbolic links followed
    bool symlink;
};

fs::file_type type_of(const fs::directory_entry& e) {
    std::error_code ec;
    // These use the type the listing reported; only links cost a stat.
    if (e.is_regular_file(ec)) return fs::file_type::regular;
    if (e.is_directory(ec)) return fs::file_type::directory;
    const auto st = e.status(ec);
    return ec ? fs::file_type::not_found : st.type();
}

// A folder that is gone, or is no folder at all, holds nothing; anything else is a failure.
bool is_absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::vector<Entry> list_folder(const std::string& dir) {
    std::vector<Entry> entries;
    const fs::path where = dir.empty() ? fs::path(".") : fs::path(dir);
    std::error_code ec;
    fs::directory_iterator it(where, ec);
    if (ec) {
        if (is_absent(ec)) return entries;
        throw fs::filesystem_error("cannot list folder", where, ec);
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) throw fs::filesystem_error("cannot list folder", where, ec);
        std::error_code lec;
        entries.push_back({it->path().filename().string(), type_of(*it), it->is_symlink(lec)});
    }
    if (ec) throw fs::filesystem_error("cannot list folder", where, ec);
    return entries;
}

#ifndef _WIN32
using FolderId = std::pair<std::uint64_t, std::uint64_t>;
std::optional<FolderId> folder_id(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return std::nullopt;
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}
#endif

class Matcher {
public:
    Matcher(std::vector<Element> elements, std::vector<PatternMatch>& out)
        : elements_(std::move(elements)), out_(out) {}

    void run(const std::string& start) {
        if (elements_.empty()) return;
        match_from(0, start, "");
    }

private:
    static std::string join(const std::string& dir, std::string_view name, char separator) {
        if (dir.empty()) return std::string(name);
        std::string p = dir;
        if (!is_separator(p.back())) p += separator;
        p += name;
        return p;
    }

    // The folder and the part below it are joined with "/", whatever the platform.
    static char separator_for(const Element& e, const std::string& rel) {
        return e.below && rel.empty() ? '/' : SEPARATOR;
    }

    static std::string extend(const std::string& rel, const Element& e, std::string_view name) {
        if (!e.below) return rel;
        return rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    }

    void emit(std::string path, std::string rel, fs::file_type type) {
        out_.push_back({std::move(path), std::move(rel), type});
    }

    // Matches elements_[i..] inside the folder `dir`.
    void match_from(std::size_t i, const std::string& dir, const std::string& rel) {
        const Element& e = elements_[i];
        if (e.recursive) {
            walk(i, dir, rel);
            return;
        }
        if (!e.wildcard) {
            const std::string p = join(dir, e.text, separator_for(e, rel));
            if (i + 1 < elements_.size()) {
                match_from(i + 1, p, extend(rel, e, e.text));
                return;
            }
            std::error_code ec;
            const auto link = fs::symlink_status(p, ec);
            if (ec && !is_absent(ec)) throw fs::filesystem_error("cannot look up", p, ec);
            if (ec || !fs::exists(link)) return;
            const auto st = fs::status(p, ec);
            emit(p, extend(rel, e, e.text), ec ? fs::file_type::not_found : st.type());
            return;
        }
        match_entries(i, dir, rel, list_folder(dir));
    }

    // Matches the wildcard element elements_[i] against `entries`, the listing of `dir`.
    void match_entries(std::size_t i, const std::string& dir, const std::string& rel,
                       const std::vector<Entry>& entries) {
        const Element& e = elements_[i];
        const bool last = i + 1 == elements_.size();
        const char sep = separator_for(e, rel);
        const bool show_hidden = is_hidden(e.text);
        for (const Entry& entry : entries) {
            if (!show_hidden && is_hidden(entry.name)) continue;
            if (!match_code_points(e.pattern, code_points(entry.name))) continue;
            std::string p = join(dir, entry.name, sep);
            if (last)
                emit(std::move(p), extend(rel, e, entry.name), entry.type);
            else if (entry.type == fs::file_type::directory)
                match_from(i + 1, p, extend(rel, e, entry.name));
        }
    }

    // The "**" at elements_[i]: `dir` itself, then every folder below it, depth first. Each
    // folder is listed once, for the element after "**" and for the way down alike.
    void walk(std::size_t i, const std::string& dir, const std::string& rel) {
        const bool last = i + 1 == elements_.size();
        const std::vector<Entry> entries = list_folder(dir);
        if (!last) {
            const Element& next = elements_[i + 1];
            if (next.wildcard && !next.recursive)
                match_entries(i + 1, dir, rel, entries);
            else
                match_from(i + 1, dir, rel);
        }
#ifndef _WIN32
        const auto id = folder_id(dir);
        if (id) ancestors_.push_back(*id);
#endif
        const char sep = separator_for(elements_[i], rel);
        for (const Entry& entry : entries) {
            if (is_hidden(entry.name)) continue;
            std::string p = join(dir, entry.name, sep);
            std::string r = extend(rel, elements_[i], entry.name);
            if (entry.type != fs::file_type::directory) {
                if (last) emit(std::move(p), std::move(r), entry.type);
                continue;
            }
            if (entry.symlink && !may_enter(p)) continue;
            if (last) emit(p, r, entry.type);
            walk(i, p, r);
        }
#ifndef _WIN32
        if (id) ancestors_.pop_back();
#endif
    }

    // A linked folder is entered unless it is one of the folders we are already inside.
    bool may_enter([[maybe_unused]] const std::string& linked) const {
#ifdef _WIN32
        return false;  // no cheap identity for a folder here; don't follow links
#else
        const auto id = folder_id(linked);
        if (!id) return false;
        for (const auto& a : ancestors_)
            if (a == *id) return false;
        return true;
#endif
    }

    std::vector<Element> elements_;
    std::vector<PatternMatch>& out_;
#ifndef _WIN32
    std::vector<FolderId> ancestors_;
#endif
};

void split_elements(std::string_view text, bool below, std::vector<Element>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        Element e;
        e.text = std::string(text.substr(i, j - i));
        e.below = below;
        e.recursive = e.text == "**";
        e.wildcard = has_wildcards(e.text);
        if (e.wildcard) e.pattern = code_points(e.text);
        // "**/**" walks the same folders twice over; one is enough.
        if (!(e.recursive && !out.empty() && out.back().recursive && out.back().below == below))
            out.push_back(std::move(e));
        i = j;
    }
}

}  // namespace

bool has_wildcards(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

bool name_matches(std::string_view pattern, std::string_view name) {
    return match_code_points(code_points(pattern), code_points(name));
}

std::vector<PatternMatch> find_matching(std::string_view folder, std::string_view below) {
    // The folder's leading wildcard-free elements are used as written; the rest is matched
    // element by element.
    std::size_t root_end = 0;
    while (root_end < folder.size() && is_separator(folder[root_end])) ++root_end;
    std::size_t prefix_end = root_end;
    std::size_t pos = root_end;
    while (pos < folder.size()) {
        std::size_t end = pos;
        while (end < folder.size() && !is_separator(folder[end])) ++end;
        if (has_wildcards(folder.substr(pos, end - pos))) break;
        prefix_end = end;
        pos = end;
        while (pos < folder.size() && is_separator(folder[pos])) ++pos;
    }
    std::vector<Element> elements;
    split_elements(folder.substr(prefix_end), false, elements);
    split_elements(below, true, elements);

    std::vector<PatternMatch> out;
    Matcher(std::move(elements), out).run(std::string(folder.substr(0, prefix_end)));
    return out;
}

}  // namespace velmora::agent
