#pragma once

// A throw-away folder for tests that need real files, removed with everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/fsuid.h>
#include <unistd.h>
#endif

namespace velmora::testing {

class TempTree {
public:
    TempTree() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        // Readable by others, so that a test may look at it with fewer rights.
        std::filesystem::permissions(root_, std::filesystem::perms(0755));
    }
    ~TempTree() {
        std::error_code ec;
        // Folders made unreadable by a test must be opened again before they can be removed.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root_, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(root_, ec);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

    // Writes a file, making its folders.
    std::filesystem::path write(std::string_view relative, std::string_view content = "x") const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }
    std::filesystem::path mkdir(std::string_view relative) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path);
        return path;
    }
    void symlink(std::string_view target, std::string_view relative) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_symlink(target, path);
    }

private:
    std::filesystem::path root_;
};

// Takes away the file access rights of root for this thread: files are then opened and made
// as the user and group "nobody" (65534), so that tests running as root see permissions
// enforced as an ordinary user does.
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess() {
#ifndef _WIN32
        if (::geteuid() == 0) {
            ::setfsgid(NOBODY);
            ::setfsuid(NOBODY);
            active_ = true;
        }
#endif
    }
    ~UnprivilegedFileAccess() {
#ifndef _WIN32
        if (active_) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
#endif
    }
    UnprivilegedFileAccess(const UnprivilegedFileAccess&) = delete;
    static constexpr unsigned NOBODY = 65534;
    UnprivilegedFileAccess& operator=(const UnprivilegedFileAccess&) = delete;

private:
    bool active_ = false;
};

}  // namespace velmora::testing
