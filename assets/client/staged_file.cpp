/*
 * Writes new files under staging names inside the asset folder and gives them their final names in
 * a separate last step. An AssetFolderWriter holds the asset and staging folders open; its stage
 * method walks to the target's parent folder and hands that, with a new staging file, to a
 * StagedFile. The caller then writes, may take the checksum, and calls put_in_place once; a
 * staging file that was not renamed is deleted by the destructor. Below the asset folder, each
 * step goes from one open folder to the next and refuses links.
 */
#include "assets/client/staged_file.h"

#include "assets/records/asset_constants.h"
#include "assets/records/file_index.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::assets {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void close_fd(int fd) {
    if (fd >= 0) ::close(fd);
}

FileStamp stamp_from(const struct stat& st) {
    FileStamp stamp;
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.inode = static_cast<std::uint64_t>(st.st_ino);
    stamp.size = static_cast<std::int64_t>(st.st_size);
    stamp.modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    stamp.changed_ns =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    return stamp;
}

// Opens (creating it when asked and missing) the folder `name` inside `parent`, never through a
// link. -1 with errno set on failure; a link or a non-folder gives ELOOP or ENOTDIR.
int open_folder_at(int parent, const char* name, bool create) {
    // A missing folder takes two rounds: the first makes it, the second opens it. EEXIST is
    // accepted, as another process may have made it in between; the second open still checks that
    // it is a folder and no link.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || !create) return fd;
        if (::mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return -1;
    }
    return -1;
}

}  // namespace

// lstat describes a link itself, not its target. A missing file gives no value, and so does one
// that cannot be examined.
std::optional<FileStamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

// ------------------------------------------------------------------ folder

AssetFolderWriter::AssetFolderWriter(const fs::path& asset_dir) : asset_dir_(asset_dir) {
    fs::create_directories(asset_dir);
    asset_fd_ = ::open(asset_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (asset_fd_ < 0) fail("Cannot open the asset folder", asset_dir, errno);
    const int vam_fd = open_folder_at(asset_fd_, VAM_DIR_NAME, true);
    if (vam_fd < 0) fail("Cannot open the bookkeeping folder", asset_dir / VAM_DIR_NAME, errno);
    const std::string staging(STAGING_DIR_NAME);
    staging_fd_ = open_folder_at(vam_fd, staging.c_str(), true);
    const int error = errno;
    ::close(vam_fd);
    if (staging_fd_ < 0) fail("Cannot open the staging folder", asset_dir / VAM_DIR_NAME, error);

    // What a download that was killed left: none of it ever had a file's name.
    const int listing_fd = ::dup(staging_fd_);
    // closedir closes the descriptor it was given, so the listing works on a duplicate and
    // staging_fd_ stays open. When the listing cannot be opened, the leftovers simply stay.
    DIR* dir = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (dir == nullptr) {
        close_fd(listing_fd);
        return;
    }
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") leftovers.emplace_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : leftovers) ::unlinkat(staging_fd_, name.c_str(), 0);
}

AssetFolderWriter::~AssetFolderWriter() {
    close_fd(staging_fd_);
    close_fd(asset_fd_);
}

// Returns an open descriptor of the folder that holds the file, which the caller must close, and
// puts the file's own name in name. For "a/b/c.txt" it opens a, then b inside a, and name is
// "c.txt". That last part is not examined, so it may be missing or a link.
int AssetFolderWriter::open_parent(std::string_view local_path, bool create, std::string& name) {
    // Works on the text alone: "a/../b.txt" becomes "b.txt" and passes, while "a/../../b.txt"
    // becomes "../b.txt" and is refused.
    const fs::path normal = fs::path(std::string(local_path)).lexically_normal();
    if (local_path.empty() || normal.is_absolute() || normal.empty() || normal == "." ||
        *normal.begin() == "..") {
        throw RefusedPathError(fmt::format("{} leads outside the asset folder", local_path));
    }
    std::vector<std::string> parts;
    for (const fs::path& part : normal) parts.push_back(part.string());
    if (parts.back().empty()) parts.pop_back();  // "dir/" names the folder itself
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
        throw RefusedPathError(fmt::format("{} names no file", local_path));

    // A duplicate, so that the loop and the caller can close what they hold without closing
    // asset_fd_, even when the file lies directly in the asset folder.
    int fd = ::dup(asset_fd_);
    if (fd < 0) fail("Cannot open the asset folder", asset_dir_, errno);
    fs::path walked;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        walked /= parts[i];
        const int next = open_folder_at(fd, parts[i].c_str(), create);
        const int error = errno;
        if (next < 0) {
            struct stat st {};
            const bool is_link = ::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(st.st_mode);
            ::close(fd);
            if (is_link) {
                throw RefusedPathError(
                    fmt::format("{} passes through the link {}", local_path, walked.string()));
            }
            if (error == ENOTDIR || error == ELOOP) {
                throw RefusedPathError(fmt::format("{} passes through {}, which is not a folder",
                                                   local_path, walked.string()));
            }
            fail("Cannot create folder", asset_dir_ / walked, error);
        }
        ::close(fd);
        fd = next;
    }
    name = parts.back();
    return fd;
}

std::unique_ptr<StagedFile> AssetFolderWriter::stage(std::string_view local_path) {
    std::string name;
    const int parent = open_parent(local_path, true, name);
    const fs::path target = asset_dir_ / fs::path(std::string(local_path));

    // A file that stands there and that this user may not write is not replaced behind its back.
    struct stat st {};
    // The later rename needs write permission on the folders only, so without this test it would
    // replace a read-only file without complaint.
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::faccessat(parent, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
        ::close(parent);
        fail("Cannot write file", target, EACCES);
    }

    // A name already taken moves on to the next number: process 4711 goes from 4711-3.part to
    // 4711-4.part. O_EXCL makes the open fail instead of reusing an existing file.
    for (;;) {
        std::string temp = fmt::format("{}-{}.part", ::getpid(), next_name_++);
        const int fd = ::openat(staging_fd_, temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            return std::unique_ptr<StagedFile>(
                new StagedFile(*this, parent, std::move(name), std::move(temp), fd, target));
        }
        if (errno == EEXIST) continue;
        const int error = errno;
        ::close(parent);
        fail("Cannot create a file", target, error);
    }
}

// Gives false for a missing or changed file and for a path that open_parent refuses or cannot
// walk, and creates no folders on the way. It throws when the deletion itself fails.
bool AssetFolderWriter::remove_if_unchanged(std::string_view local_path, const FileStamp& stamp) {
    std::string name;
    int parent = -1;
    try {
        parent = open_parent(local_path, false, name);
    } catch (const std::exception&) {
        return false;
    }
    struct stat st {};
    const bool same =
        ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && stamp_from(st) == stamp;
    bool removed = false;
    if (same) {
        if (::unlinkat(parent, name.c_str(), 0) != 0) {
            const int error = errno;
            ::close(parent);
            fail("Cannot delete file", asset_dir_ / fs::path(std::string(local_path)), error);
        }
        removed = true;
    }
    ::close(parent);
    return removed;
}

// ------------------------------------------------------------------ file

struct StagedFile::Hash {
    Hash() : ctx(EVP_MD_CTX_new()) {
        if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) != 1)
            throw std::runtime_error("SHA-1 is not available");
    }
    ~Hash() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
};

// Takes over parent_fd and fd, which the destructor closes. The folder is only referred to, and
// its staging_fd_ is used up to the destructor, so it must outlive this object.
StagedFile::StagedFile(AssetFolderWriter& folder, int parent_fd, std::string name,
                       std::string temp_name, int fd, fs::path target)
    : folder_(folder),
      parent_fd_(parent_fd),
      name_(std::move(name)),
      temp_name_(std::move(temp_name)),
      fd_(fd),
      target_(std::move(target)),
      hash_(std::make_unique<Hash>()) {}

StagedFile::~StagedFile() {
    close_fd(fd_);
    if (!placed_) ::unlinkat(folder_.staging_fd_, temp_name_.c_str(), 0);
    close_fd(parent_fd_);
}

// Bytes given to append directly reach the file but not the checksum.
void StagedFile::write(const char* data, std::size_t size) {
    EVP_DigestUpdate(hash_->ctx, data, size);
    append(data, size);
}

void StagedFile::append(const char* data, std::size_t size) {
    bytes_ += size;
    // The system may take only a part: of 1000 bytes, 600 may be written, and the next round sends
    // the other 400. A call interrupted by a signal is repeated.
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write file", target_, errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

// Ends the hash, so it can be called once, after the last write.
std::string StagedFile::finish_checksum() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(hash_->ctx, digest, &length);
    return hex_digest(digest, length);
}

// Returns false when the rule forbids replacing; the destructor then deletes the staging file.
// IfUnchanged refuses a present file that has no stamp or a different one, but accepts an absent
// one. It closes the file, so nothing can be written afterwards and a second call fails.
bool StagedFile::put_in_place(ReplaceRule rule, const std::optional<FileStamp>& stamp) {
    // A full disk can show only when the file is closed (network file systems).
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) fail("Cannot write file", target_, errno);

    struct stat st {};
    const bool present = ::fstatat(parent_fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (rule == ReplaceRule::IfAbsent && present) return false;
    if (rule == ReplaceRule::IfUnchanged && present && (!stamp || stamp_from(st) != *stamp))
        return false;
    // A regular file that is replaced passes its permission bits on to the new one; a failure to
    // set them is ignored.
    if (present && S_ISREG(st.st_mode))
        ::fchmodat(folder_.staging_fd_, temp_name_.c_str(), st.st_mode & 07777, 0);

    const int staging = folder_.staging_fd_;
    if (rule != ReplaceRule::Always && !present) {
        // Nothing stood there at the last look: refuse to replace what may have appeared since.
        if (::renameat2(staging, temp_name_.c_str(), parent_fd_, name_.c_str(), RENAME_NOREPLACE) ==
            0) {
            placed_ = true;
            return true;
        }
        if (errno == EEXIST) return false;
        if (errno != EINVAL && errno != ENOSYS) fail("Cannot put file in place", target_, errno);
        // A file system without that kind of rename: a hard link refuses to replace as well.
        if (::linkat(staging, temp_name_.c_str(), parent_fd_, name_.c_str(), 0) != 0) {
            if (errno == EEXIST) return false;
            fail("Cannot put file in place", target_, errno);
        }
        return true;  // the staged name goes with the destructor
    }
    // Reached with Always, or with IfUnchanged when the file matched its stamp. The rename swaps
    // the name in one step, so a reader opening it finds either the old file or the new one.
    if (::renameat(staging, temp_name_.c_str(), parent_fd_, name_.c_str()) != 0)
        fail("Cannot put file in place", target_, errno);
    placed_ = true;
    return true;
}

}  // namespace velmora::assets
