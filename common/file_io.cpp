#include "common/file_io.h"

#include "common/utf8.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

#ifdef _WIN32
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace velmora {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_not_regular(const fs::path& path, bool folder) {
    if (folder) throw_file_error("Cannot read a folder as a file", path, EISDIR);
    throw_file_error("Not a regular file", path, EINVAL);
}

std::string hex_suffix() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t v = random();
    std::string s;
    for (int k = 0; k < 12; ++k, v >>= 4) s += HEX[v & 0xF];
    return s;
}

// ".<name>.<random hex>.tmp": hidden, and unlike any name a suite would hold. Appended piece by
// piece (GCC 12 at -O3 warns falsely about a chain of + on strings here).
std::string temporary_name(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += hex_suffix();
    name += ".tmp";
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

#ifdef _WIN32

InputFile::InputFile(const fs::path& path) : path_(path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) throw fs::filesystem_error("Cannot open file", path, ec);
    if (!fs::is_regular_file(status)) throw_not_regular(path, fs::is_directory(status));
    auto* in = new std::ifstream(path, std::ios::binary);
    if (!*in) {
        delete in;
        throw_file_error("Cannot open file", path, errno ? errno : EIO);
    }
    stream_ = in;
    size_ = static_cast<std::uint64_t>(fs::file_size(path, ec));
}

InputFile::~InputFile() {
    delete static_cast<std::ifstream*>(stream_);
}

std::size_t InputFile::read(char* into, std::size_t room) {
    auto& in = *static_cast<std::ifstream*>(stream_);
    in.read(into, static_cast<std::streamsize>(room));
    if (in.bad()) throw_file_error("Cannot read file", path_, EIO);
    return static_cast<std::size_t>(in.gcount());
}

#else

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

#endif

std::string InputFile::read_rest() {
    std::string s;
    s.resize(static_cast<std::size_t>(size_));
    std::size_t got = 0;
    while (got < s.size()) {
        const std::size_t k = read(s.data() + got, s.size() - got);
        if (k == 0) break;
        got += k;
    }
    s.resize(got);
    // The file may have grown since it was opened (the functional tool writes these files):
    // read to the end we find, not the end we expected.
    if (got == size_) {
        std::array<char, 65536> more;
        while (const std::size_t k = read(more.data(), more.size())) s.append(more.data(), k);
    }
    return s;
}

std::string read_file(const fs::path& path) {
    InputFile file(path);
    return file.read_rest();
}

// ---------------------------------------------------------------------------------------------
// Text

void check_utf8(std::string_view bytes, std::string_view what) {
    const auto bad = utf8::find_invalid(bytes);
    if (bad == std::string_view::npos) return;
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[bad]));
    std::string message(what);
    message += what.empty() ? "" : ": ";
    message +=
        "not UTF-8 text (byte " + std::string(byte) + " at offset " + std::to_string(bad) + ")";
    throw TextDecodeError(message);
}

namespace {

// Turns CR LF and lone CR into LF in place, from offset `r` on; writes from offset `w`.
void fold_line_ends(std::string& bytes, std::size_t r, std::size_t w) {
    char* data = bytes.data();
    const std::size_t n = bytes.size();
    for (;;) {
        const auto* cr = static_cast<const char*>(std::memchr(data + r, '\r', n - r));
        const std::size_t end = cr ? static_cast<std::size_t>(cr - data) : n;
        if (w != r) std::memmove(data + w, data + r, end - r);
        w += end - r;
        if (!cr) break;
        data[w++] = '\n';
        r = end + 1;
        if (r < n && data[r] == '\n') ++r;
    }
    bytes.resize(w);
}

}  // namespace

std::string normalise_line_ends(std::string_view text) {
    std::string out(text);
    if (out.find('\r') != std::string::npos) fold_line_ends(out, 0, 0);
    return out;
}

void decode_text(std::string& bytes) {
    check_utf8(bytes, "");
    const std::size_t n = bytes.size();
    const std::size_t r = (n >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    if (r == 0 && std::memchr(bytes.data(), '\r', n) == nullptr) return;
    fold_line_ends(bytes, r, 0);
}

std::string read_text_file(const fs::path& path) {
    std::string text = read_file(path);
    try {
        decode_text(text);
    } catch (const TextDecodeError& e) {
        throw TextDecodeError(path.string() + ": " + e.what());
    }
    return text;
}

std::string encode_text(std::string_view text) {
    check_utf8(text, "text");
#ifdef _WIN32
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
#else
    return std::string(text);
#endif
}

// ---------------------------------------------------------------------------------------------
// Writing

#ifdef _WIN32

void replace_file_contents(const fs::path& path, std::string_view bytes) {
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path))) target = fs::weakly_canonical(path);
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) throw_not_regular(target, fs::is_directory(st));
    const fs::path temp = target.parent_path() / temporary_name(target);
    try {
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw_file_error("Cannot write file", temp, errno ? errno : EIO);
        }
        if (fs::exists(st)) fs::permissions(temp, st.permissions());
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

#else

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

// Writes the bytes into a new file in `folder` that has no name until it is complete, then
// gives it `name_for_link` and returns true; false (with nothing left behind) when the file
// system has no unnamed files or when the file cannot take `st`'s owner, group and mode.
// With st null the new file keeps this user's owner and the default permissions.
enum class Replaced { yes, not_possible };

Replaced replace_by_rename(const fs::path& target, const struct stat* st, std::string_view bytes) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    Descriptor fd;
    bool named = false;  // an unnamed file gets its name only once it is complete
    fd.reset(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS) return Replaced::not_possible;
        for (int attempt = 0; fd.get() < 0; ++attempt) {
            temp = folder / temporary_name(target);
            fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd.get() < 0 && (errno != EEXIST || attempt == 8)) {
                if (errno == EACCES || errno == EPERM || errno == EROFS)
                    return Replaced::not_possible;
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
                return Replaced::not_possible;
            }
            if (::fchmod(fd.get(), st->st_mode & 07777) != 0) {
                discard();
                return Replaced::not_possible;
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
                    return Replaced::not_possible;
                }
            }
        }
        if (fd.close() != 0) throw_file_error("Cannot write file", target, errno);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            const int error = errno;
            discard();
            // A sticky folder lets only the owner replace a file: write it in place then.
            if (error == EPERM || error == EACCES) return Replaced::not_possible;
            throw_file_error("Cannot write file", target, error);
        }
    } catch (...) {
        discard();
        throw;
    }
    sync_folder(folder);
    return Replaced::yes;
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
        if (replace_by_rename(target, nullptr, bytes) == Replaced::yes) return;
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
        replace_by_rename(target, &st, bytes) == Replaced::yes)
        return;
    write_in_place(fd.get(), st, bytes, target);
    if (fd.close() != 0) throw_file_error("Cannot write file", target, errno);
}

#endif

}  // namespace velmora
