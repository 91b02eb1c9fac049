// The file reader and writer on POSIX systems (file_io_windows.cpp has Windows's).

#include "common/file_io.h"
#include "common/file_io_detail.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace velmora {

namespace fs = std::filesystem;
using detail::temporary_name;
using detail::throw_file_error;
using detail::throw_not_regular;

std::string detail::native_line_ends(std::string_view text) {
    return std::string(text);
}

// ---------------------------------------------------------------------------------------------
// Reading

InputFile::InputFile(const fs::path& path) : path_(path) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, for good if none comes.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) throw_file_error("Cannot open file", path, errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        const int error = errno;
        ::close(fd_);
        throw_file_error("Cannot open file", path, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw_not_regular(path, S_ISDIR(st.st_mode));
    }
    size_ = static_cast<std::uint64_t>(st.st_size);
}

InputFile::~InputFile() {
    ::close(fd_);
}

std::size_t InputFile::read(char* into, std::size_t room) {
    for (;;) {
        const ssize_t k = ::read(fd_, into, room);
        if (k >= 0) return static_cast<std::size_t>(k);
        if (errno != EINTR) throw_file_error("Cannot read file", path_, errno);
    }
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the close's failure (a write-back error shows only here).
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

void write_all(int fd, std::string_view bytes, off_t offset, const fs::path& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                   offset + static_cast<off_t>(done));
        if (k < 0) {
            if (errno == EINTR) continue;
            throw_file_error("Cannot write file", path, errno);
        }
        done += static_cast<std::size_t>(k);
    }
}

// Flushes the folder's entry of a renamed file to disk; some file systems refuse, which only
// costs durability across a crash.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    [[maybe_unused]] const int ignored = ::fsync(fd);
    ::close(fd);
}

bool has_access_control_list(int fd) {
    return ::fgetxattr(fd, "system.posix_acl_access", nullptr, 0) >= 0;
}

// The file that a write of `path` changes: through every symbolic link, to the file it
// finally names (which need not exist yet).
fs::path write_target(const fs::path& path) {
    fs::path target = path;
    for (int hops = 0;; ++hops) {
        std::error_code ec;
        const auto st = fs::symlink_status(target, ec);
        if (ec || !fs::is_symlink(st)) return target;
        if (hops == 40) throw_file_error("Cannot write file", path, ELOOP);
        const fs::path next = fs::read_symlink(target, ec);
        if (ec) throw fs::filesystem_error("Cannot write file", path, ec);
        target = next.is_absolute() ? next : target.parent_path() / next;
    }
}

enum class Replaced { Yes, NotPossible };

// Writes the bytes into a new file in the target's folder (unnamed until it is complete where
// the file system allows), gives it `st`'s owner, group and mode and renames it over `target`:
// Replaced::Yes. Replaced::NotPossible, with nothing left behind, when this user may not make
// files there, the new file cannot take that owner, group and mode, or the folder lets only
// the owner replace the file. With st null the new file keeps this user's owner and the
// default permissions.

Replaced replace_by_rename(const fs::path& target, const struct stat* st, std::string_view bytes) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    Descriptor fd;
    bool named = false;  // an unnamed file gets its name only once it is complete
    fd.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) return Replaced::NotPossible;
        for (int attempt = 0; fd.get() < 0; ++attempt) {
            temp = folder / temporary_name(target);
            fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd.get() < 0 && (errno != EEXIST || attempt == 8)) {
                if (errno == EACCES || errno == EPERM || errno == EROFS)
                    return Replaced::NotPossible;
                throw_file_error("Cannot write file", target, errno);
            }
        }
        named = true;
    }
    const auto discard = [&] {
        fd.reset();
        if (named) ::unlink(temp.c_str());
    };
    try {
        if (st != nullptr) {
            struct stat mine {};
            if (::fstat(fd.get(), &mine) != 0) throw_file_error("Cannot write file", target, errno);
            if ((mine.st_uid != st->st_uid || mine.st_gid != st->st_gid) &&
                ::fchown(fd.get(), st->st_uid, st->st_gid) != 0) {
                discard();
                return Replaced::NotPossible;
            }
            if (::fchmod(fd.get(), st->st_mode & 07777) != 0) {
                discard();
                return Replaced::NotPossible;
            }
        }
        write_all(fd.get(), bytes, 0, target);
        // The data must be on disk before the rename makes it the file, or a crash could leave
        // an empty file where the old contents were.
        if (::fsync(fd.get()) != 0) throw_file_error("Cannot write file", target, errno);
        if (!named) {
            // Named only now, right before the rename, so that a crash while writing leaves
            // nothing in the folder that a scan would take for a file of the suite.
            const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
            for (int attempt = 0; !named; ++attempt) {
                temp = folder / temporary_name(target);
                if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) ==
                    0) {
                    named = true;
                } else if (errno != EEXIST || attempt == 8) {
                    discard();
                    return Replaced::NotPossible;
                }
            }
        }
        if (fd.close() != 0) throw_file_error("Cannot write file", target, errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int error = errno;
            discard();
            // A sticky folder lets only the owner replace a file: write it in place then.
            if (error == EPERM || error == EACCES) return Replaced::NotPossible;
            throw_file_error("Cannot write file", target, error);
        }
    } catch (...) {
        discard();
        throw;
    }
    sync_folder(folder);
    return Replaced::Yes;
}

void write_in_place(int fd, const struct stat& st, std::string_view bytes, const fs::path& path) {
    // Room for the new contents first: a full disk then fails before anything is changed.
    if (static_cast<off_t>(bytes.size()) > st.st_size) {
        const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(bytes.size()));
        if (error != 0 && error != EOPNOTSUPP && error != EINVAL)
            throw_file_error("Cannot write file", path, error);
    }
    write_all(fd, bytes, 0, path);
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
        throw_file_error("Cannot write file", path, errno);
    if (::fsync(fd) != 0) throw_file_error("Cannot write file", path, errno);
}

}  // namespace

void replace_file_contents(const fs::path& path, std::string_view bytes) {
    const fs::path target = write_target(path);
    // Opening for writing asks the system whether this user may write the file; nothing is
    // changed by it. O_NONBLOCK: a FIFO must not hold the write up.
    Descriptor fd(::open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == EISDIR) throw_not_regular(target, true);
        if (errno != ENOENT && errno != ENXIO) throw_file_error("Cannot write file", target, errno);
        if (errno == ENXIO) throw_not_regular(target, false);  // a FIFO without a reader
        // A new file: made complete under a temporary name and renamed into place.
        if (replace_by_rename(target, nullptr, bytes) == Replaced::Yes) return;
        fd.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.get() < 0) throw_file_error("Cannot write file", target, errno);
        write_all(fd.get(), bytes, 0, target);
        if (::fsync(fd.get()) != 0 || fd.close() != 0)
            throw_file_error("Cannot write file", target, errno);
        return;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw_file_error("Cannot write file", target, errno);
    if (!S_ISREG(st.st_mode)) throw_not_regular(target, S_ISDIR(st.st_mode));

    // A new file in its place keeps the file's identity only for a file with one name and no
    // access list; owner, group and mode are checked on the new file itself.
    if (st.st_nlink == 1 && !has_access_control_list(fd.get()) &&
        replace_by_rename(target, &st, bytes) == Replaced::Yes)
        return;
    write_in_place(fd.get(), st, bytes, target);
    if (fd.close() != 0) throw_file_error("Cannot write file", target, errno);
}

}  // namespace velmora
