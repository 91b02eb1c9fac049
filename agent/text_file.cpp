#include "agent/text_file.h"

#include "common/utf8.h"

#include <array>
#include <bit>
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
#include <unistd.h>
#endif

namespace velmora::agent {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t ONES = 0x0101010101010101ULL;

std::uint64_t load8(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

#ifdef _WIN32
constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }
#else
constexpr bool is_separator(char c) { return c == '/'; }
#endif

std::string hex_suffix() {
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t v = random();
    std::string s;
    for (int k = 0; k < 12; ++k, v >>= 4) s += HEX[v & 0xF];
    return s;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    return utf8::find_invalid(bytes) == std::string_view::npos;
}

void decode_text(std::string& bytes) {
    if (const auto bad = utf8::find_invalid(bytes); bad != std::string_view::npos) {
        char byte[8];
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[bad]));
        throw TextDecodeError("not valid UTF-8: byte " + std::string(byte) + " at offset " +
                              std::to_string(bad));
    }
    char* data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t r = (n >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    const void* first_cr = std::memchr(data + r, '\r', n - r);
    if (r == 0 && first_cr == nullptr) return;
    std::size_t w = 0;
    for (;;) {
        const auto* cr = static_cast<const char*>(std::memchr(data + r, '\r', n - r));
        const std::size_t end = cr ? static_cast<std::size_t>(cr - data) : n;
        std::memmove(data + w, data + r, end - r);
        w += end - r;
        if (!cr) break;
        data[w++] = '\n';
        r = end + 1;
        if (r < n && data[r] == '\n') ++r;
    }
    bytes.resize(w);
}

#ifdef _WIN32

std::string read_file_bytes(const fs::path& path) {
    if (fs::is_directory(path))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), path.string());
    return s;
}

#else

std::string read_file_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
    if (S_ISDIR(st.st_mode))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), path.string());
    std::string s;
    s.resize(S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0);
    std::size_t got = 0;
    const auto read_some = [&](char* into, std::size_t room) {
        for (;;) {
            const ssize_t k = ::read(fd, into, room);
            if (k >= 0) return static_cast<std::size_t>(k);
            if (errno != EINTR) throw std::system_error(errno, std::generic_category(), path.string());
        }
    };
    while (got < s.size()) {
        const std::size_t k = read_some(s.data() + got, s.size() - got);
        if (k == 0) break;
        got += k;
    }
    s.resize(got);
    // The file may have grown since we asked its size (the functional tool writes these
    // files): read to the end we find, not the end we expected.
    std::array<char, 65536> more;
    while (const std::size_t k = read_some(more.data(), more.size())) s.append(more.data(), k);
    return s;
}

#endif

std::string read_text_file(const fs::path& path) {
    std::string text = read_file_bytes(path);
    try {
        decode_text(text);
    } catch (const TextDecodeError& e) {
        throw TextDecodeError(path.string() + ": " + e.what());
    }
    return text;
}

std::string encode_text(std::string_view text) {
    if (!is_valid_utf8(text)) throw TextDecodeError("text is not valid UTF-8");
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

#ifdef _WIN32

void replace_file_contents(const fs::path& path, std::string_view bytes) {
    fs::path target = path;
    if (fs::is_symlink(fs::symlink_status(path))) target = fs::weakly_canonical(path);
    if (fs::is_directory(target))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), target.string());
    const fs::path temp = target.parent_path() /
                          ("." + target.filename().string() + "." + hex_suffix() + ".tmp");
    try {
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.close();
            if (!out) throw std::system_error(errno, std::generic_category(), temp.string());
        }
        std::error_code ec;
        const auto st = fs::status(target, ec);
        if (!ec && fs::exists(st)) fs::permissions(temp, st.permissions());
        fs::rename(temp, target);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

#else

void replace_file_contents(const fs::path& path, std::string_view bytes) {
    fs::path target = path;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) {
        auto resolved = fs::canonical(path, ec);
        if (!ec) target = std::move(resolved);
    }
    struct stat old {};
    const bool existed = ::stat(target.c_str(), &old) == 0;
    if (existed && S_ISDIR(old.st_mode))
        throw std::system_error(std::make_error_code(std::errc::is_a_directory), target.string());

    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = folder / ("." + target.filename().string() + "." + hex_suffix() + ".tmp");
        // 0666 so that a new file gets the umask's permissions, like any other new file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt == 8))
            throw std::system_error(errno, std::generic_category(), temp.string());
    }
    const auto fail = [&](const std::string& what) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(err, std::generic_category(), what);
    };
    if (existed) {
        // Owner and group as before where we may set them (as root, or a group of ours); the
        // permission bits always, but for set-user/group-ID, which a rewrite clears anyway.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            [[maybe_unused]] const int group_only = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        }
        if (::fchmod(fd, old.st_mode & 01777) != 0) fail(temp.string());
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (k < 0) {
            if (errno == EINTR) continue;
            fail(temp.string());
        }
        done += static_cast<std::size_t>(k);
    }
    // The data must be on disk before the rename makes it the file, or a crash could leave
    // an empty file where the old contents were.
    if (::fsync(fd) != 0) fail(temp.string());
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail(temp.string());
    if (::rename(temp.c_str(), target.c_str()) != 0) fail(target.string());
}

#endif

namespace {

// Per byte: how many characters it counts as (0 for a byte of a non-ASCII character, 2 for LF,
// which counts as CR LF) and what it adds at its place.
struct CrcTables {
    std::array<std::uint8_t, 256> units{};
    std::array<std::uint32_t, 256> adds{};
    std::array<std::uint32_t, 17> powers{};  // 31^k, k up to 2 units for each of 8 bytes
    constexpr CrcTables() {
        for (unsigned b = 0; b < 128; ++b) units[b] = 1, adds[b] = b;
        units['\n'] = 2;
        adds['\n'] = 13 * 31 + '\n';
        std::uint32_t p = 1;
        for (auto& power : powers) power = p, p *= 31;
    }
};
constexpr CrcTables CRC_TABLES;

}  // namespace

std::uint32_t Utilities::calculateCRC(std::string_view s) {
    // Unsigned arithmetic wraps modulo 2^32, a multiple of 2^25, so one mask at the end gives
    // the same value as reducing after every step. Eight bytes are folded in at a time,
    // h = 31^k h + (their value), so that the one long chain of dependent steps is per block
    // rather than per byte; plain ASCII blocks (the usual case) skip the tables.
    const auto& t = CRC_TABLES;
    constexpr std::uint32_t P1 = 31, P2 = P1 * 31, P3 = P2 * 31, P4 = P3 * 31, P5 = P4 * 31,
                            P6 = P5 * 31, P7 = P6 * 31, P8 = P7 * 31;
    constexpr std::uint64_t LINE_FEEDS = ONES * '\n';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::uint32_t h = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(p + i);
        const std::uint64_t x = w ^ LINE_FEEDS;
        const std::uint64_t has_lf = (x - ONES) & ~x & HIGH_BITS;
        if (((w & HIGH_BITS) | has_lf) == 0) {
            h = h * P8 + (p[i] * P7 + p[i + 1] * P6 + p[i + 2] * P5 + p[i + 3] * P4) +
                (p[i + 4] * P3 + p[i + 5] * P2 + p[i + 6] * P1 + p[i + 7]);
            continue;
        }
        std::uint32_t value = 0;
        unsigned units = 0;
        for (int k = 7; k >= 0; --k) {
            const unsigned char b = p[i + k];
            value += t.adds[b] * t.powers[units];
            units += t.units[b];
        }
        h = h * t.powers[units] + value;
    }
    for (; i < n; ++i) h = h * t.powers[t.units[p[i]]] + t.adds[p[i]];
    return h & 0x1FFFFFFu;
}

std::pair<std::string, std::string> Utilities::fileNameFromPath(std::string_view path) {
    std::size_t cut = path.size();
    while (cut > 0 && !is_separator(path[cut - 1])) --cut;
    std::string_view head = path.substr(0, cut);
    std::string_view tail = path.substr(cut);
    // The folder part loses its trailing separators, unless it is nothing but separators
    // (the root).
    std::size_t keep = head.size();
    while (keep > 0 && is_separator(head[keep - 1])) --keep;
    if (keep > 0) head = head.substr(0, keep);
    if (tail.empty()) {
        std::size_t start = head.size();
        while (start > 0 && !is_separator(head[start - 1])) --start;
        tail = head.substr(start);
    }
    return {std::string(head), std::string(tail)};
}

std::string Utilities::toForwardSlash(std::string_view fileName) {
    std::string out;
    std::size_t i = 0;
    while (i < fileName.size()) {
        if (is_separator(fileName[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < fileName.size() && !is_separator(fileName[j])) ++j;
        if (!out.empty()) out += '/';
        out.append(fileName.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace velmora::agent
