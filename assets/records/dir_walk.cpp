/*
 * Lists one folder at a time and sorts its entries into kinds without following links; what a link
 * leads to is a separate question, answered by the points_to functions. A tree walk can list a
 * folder, build child paths with join_path and list those in turn. POSIX systems use readdir
 * directly and Windows uses std::filesystem, both under the same declarations, while the log
 * message is shared.
 */
#include "assets/records/dir_walk.h"

#include "common/log.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace velmora::assets::detail {

namespace fs = std::filesystem;

// Names at most the first five paths, to keep the line short: seven paths give five names and "
// and 2 more".
void log_not_regular_files(const fs::path& folder, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    constexpr std::size_t NAMED = 5;
    std::string names;
    for (std::size_t i = 0; i < paths.size() && i < NAMED; ++i) {
        if (i > 0) names += ", ";
        names += paths[i];
    }
    if (paths.size() > NAMED) names += fmt::format(" and {} more", paths.size() - NAMED);
    log::named(log::VAM_LOGGER)
        ->info("Left out {} in {}, as {}: {}",
               paths.size() == 1 ? std::string("1 entry") : fmt::format("{} entries", paths.size()),
               folder.string(),
               paths.size() == 1 ? "it is not a regular file" : "they are not regular files",
               names);
}

#ifndef _WIN32

namespace {

// The mode must come from a call that does not follow links, or a symlink would show up as its
// target.
EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::directory;
    if (S_ISREG(mode)) return EntryKind::regular;
    if (S_ISLNK(mode)) return EntryKind::symlink;
    return EntryKind::other;
}

}  // namespace

bool list_directory(const std::string& folder, DirListing& entries, std::error_code& ec) {
    entries.clear();
    ec.clear();
    // An empty folder text means the current directory, which opendir does not accept as "".
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // Belongs to `dir` and is closed by closedir, so it must not be closed on its own.
    const int dir_fd = ::dirfd(dir);
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart. It
        // is reset on each round because fstatat below may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ec.assign(errno, std::generic_category());
            break;
        }
        const char* name = entry->d_name;
        // Skips just "." and ".."; names such as ".vam" or "..." are kept.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        EntryKind kind;
        switch (entry->d_type) {
            case DT_DIR:
                kind = EntryKind::directory;
                break;
            case DT_REG:
                kind = EntryKind::regular;
                break;
            case DT_LNK:
                kind = EntryKind::symlink;
                break;
            case DT_UNKNOWN: {
                // Some file systems leave the type out; ask for it without following links.
                struct stat st {};
                if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
                kind = kind_of_mode(st.st_mode);
                break;
            }
            default:
                kind = EntryKind::other;
                break;
        }
        // The name lies in readdir's own buffer, which the next call may overwrite; add copies it.
        entries.add(name, kind);
    }
    ::closedir(dir);
    return !ec;
}

// stat follows links, and any failure, not only a missing target, counts as false.
bool points_to_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool points_to_regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "a" and "a/" both give "a/b" for the name "b", and an empty base gives "b".
std::string join_path(std::string_view base, std::string_view name) {
    std::string joined;
    joined.reserve(base.size() + name.size() + 1);
    joined.append(base);
    if (!base.empty() && base.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

#else  // _WIN32

bool list_directory(const std::string& folder, DirListing& entries, std::error_code& ec) {
    entries.clear();
    ec.clear();
    fs::directory_iterator it(fs::u8path(folder), ec);
    if (ec) return false;
    // A failed increment makes the iterator equal to the end, so the loop stops with `ec` set and
    // the final return reports it.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::error_code kind_ec;
        // Has an error code of its own, so that one unreadable entry is left out without failing
        // the listing.
        const auto status = it->symlink_status(kind_ec);
        if (kind_ec) continue;
        EntryKind kind = EntryKind::other;
        if (fs::is_symlink(status))
            kind = EntryKind::symlink;
        else if (fs::is_directory(status))
            kind = EntryKind::directory;
        else if (fs::is_regular_file(status))
            kind = EntryKind::regular;
        // The cast below serves both std::string and C++20's std::u8string, either of which
        // u8string() may return.
        const auto name = it->path().filename().u8string();
        entries.add(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()),
                    kind);
    }
    return !ec;
}

bool points_to_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::u8path(path), ec);
}

bool points_to_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::u8path(path), ec);
}

// No separator follows a drive colon: "C:" and "x" give "C:x", which is relative to that drive's
// current folder.
std::string join_path(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!base.empty() && base.back() != '/' && base.back() != '\\' && base.back() != ':')
        joined.push_back('\\');
    joined.append(name);
    return joined;
}

#endif

}  // namespace velmora::assets::detail
