/*
 * Moves path text between its local form and the "/"-separated form, and checks text from outside
 * before it is joined to a folder. The check works on the text alone, without looking at the file
 * system. In the other direction, a local path is cut down to the part below its folder and then
 * written with forward slashes.
 */
#include "common/paths.h"

#include <algorithm>

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Printable form of a path for messages: bytes that are not text are shown as \xNN.
std::string shown(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, so that bytes from 0x80 up do not compare as below 0x20 where char is signed.
        // They are copied as they are, which keeps UTF-8 names readable; a line feed becomes \x0a.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char HEX[] = "0123456789abcdef";
            out += "\\x";
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

bool is_contained_relative_path(std::string_view relative) {
    if (!relative.empty() && is_separator(relative.front())) return false;
#ifdef _WIN32
    // "C:", "C:name" and "\\server\share" all leave the folder.
    if (relative.size() >= 2 && relative[1] == ':') return false;
#endif
    // Number of folders below the start. "a/../b" goes 1, 0, 1 and passes; "a/../../b" reaches -1
    // at the second ".." and fails there, whatever follows.
    long depth = 0;
    std::size_t start = 0;
    // `start` may equal the size: the element is then empty and changes nothing, and `end + 1`
    // ends the loop.
    while (start <= relative.size()) {
        std::size_t end = start;
        while (end < relative.size() && !is_separator(relative[end])) ++end;
        const std::string_view element = relative.substr(start, end - start);
        if (element == "..") {
            if (--depth < 0) return false;
        } else if (!element.empty() && element != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

fs::path contained_path(const fs::path& folder, std::string_view relative) {
    if (!is_contained_relative_path(relative))
        throw PathOutsideFolderError("The path \"" + shown(relative) +
                                     "\" leads outside its folder");
    // Joining with an absolute path would drop `folder` altogether, so the check has to come
    // first.
    return folder / path_from_text(relative);
}

std::string path_text(const fs::path& path) {
#ifdef _WIN32
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
#else
    return path.native();
#endif
}

fs::path path_from_text(std::string_view text) {
#ifdef _WIN32
    return fs::path(std::u8string(text.begin(), text.end()));
#else
    return fs::path(std::string(text));
#endif
}

std::string with_forward_slashes(std::string_view text) {
    std::string out(text);
#ifdef _WIN32
    std::replace(out.begin(), out.end(), '\\', '/');
#endif
    return out;
}

std::string relative_path_text(const fs::path& file, const fs::path& folder) {
    const auto& f = file.native();
    const auto& base = folder.native();
    constexpr auto SEP = fs::path::preferred_separator;
    const auto separator = [](auto c) { return c == '/' || c == SEP; };
    fs::path::string_type rel;
    if (base.empty()) {
        rel = f;
    } else if (f.size() > base.size() && f.compare(0, base.size(), base) == 0 &&
               (separator(base.back()) || separator(f[base.size()]))) {
        // The usual case: the file was found by walking the folder, so its path begins with
        // the folder's text.
        rel = f.substr(base.size());
    } else {
        // Also reached when only the text matches: "/a/bc" begins with "/a/b", but the next
        // character is no separator, and the result is "../bc".
        rel = file.lexically_normal().lexically_relative(folder.lexically_normal()).native();
    }
    // Cutting "/a/b" off "/a/b/c" leaves "/c"; without this step the result would look absolute.
    const auto first = std::find_if_not(rel.begin(), rel.end(), separator);
    rel.erase(rel.begin(), first);
    return with_forward_slashes(path_text(fs::path(std::move(rel))));
}

}  // namespace velmora
