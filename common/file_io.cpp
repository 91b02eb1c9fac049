/*
 * Reads whole files and turns their bytes into checked text with LF line ends. read_text_file
 * chains the steps: read_file fetches the bytes, then decode_text validates them and folds line
 * ends in the same buffer. File failures surface as filesystem_error, bad text as TextDecodeError.
 * encode_text goes the other way.
 */
#include "common/file_io.h"

#include "common/file_io_detail.h"
#include "common/utf8.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;

namespace detail {

// `error` is an errno value; save it before any clean-up call that could change errno.
[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throw_not_regular(const fs::path& path, bool folder) {
    if (folder) throw_file_error("Cannot read a folder as a file", path, EISDIR);
    throw_file_error("Not a regular file", path, EINVAL);
}

namespace {

std::string hex_suffix() {
    // One generator per thread, so that no lock is needed.
    thread_local std::mt19937_64 random{std::random_device{}()};
    static constexpr char HEX[] = "0123456789abcdef";
    std::uint64_t v = random();
    std::string s;
    // Twelve digits use up the low 48 of the 64 random bits.
    for (int k = 0; k < 12; ++k, v >>= 4) s += HEX[v & 0xF];
    return s;
}

}  // namespace

// Appended piece by piece (GCC 12 at -O3 warns falsely about a chain of + on strings here).
std::string temporary_name(const fs::path& target) {
    std::string name = ".";
    name += target.filename().string();
    name += '.';
    name += hex_suffix();
    name += ".tmp";
    return name;
}

}  // namespace detail

using detail::temporary_name;
using detail::throw_file_error;
using detail::throw_not_regular;

// ---------------------------------------------------------------------------------------------
// Reading

std::string InputFile::read_rest() {
    std::string s;
    s.resize(static_cast<std::size_t>(size_));
    std::size_t got = 0;
    while (got < s.size()) {
        const std::size_t k = read(s.data() + got, s.size() - got);
        // A read may return less than asked, so only 0 means the end: the file shrank, or part of
        // it had been read before.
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
    // `w` never passes `r`, so writing cannot destroy unread text. "a\r\nb\rc" becomes "a\nb\nc":
    // six bytes in, `w` ends at 5 and the string is cut there.
    char* data = bytes.data();
    const std::size_t n = bytes.size();
    for (;;) {
        const auto* cr = static_cast<const char*>(std::memchr(data + r, '\r', n - r));
        const std::size_t end = cr ? static_cast<std::size_t>(cr - data) : n;
        // The ranges may overlap, hence memmove; until something has been dropped the text already
        // lies in place.
        if (w != r) std::memmove(data + w, data + r, end - r);
        w += end - r;
        if (!cr) break;
        data[w++] = '\n';
        r = end + 1;
        // Skipping the LF of a pair keeps CR LF from yielding two line ends.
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
    // Checked before anything moves, so the reported offset counts from the file's first byte and
    // a failure leaves `bytes` untouched.
    check_utf8(bytes, "");
    const std::size_t n = bytes.size();
    const std::size_t r = (n >= 3 && std::memcmp(bytes.data(), "\xEF\xBB\xBF", 3) == 0) ? 3 : 0;
    if (r == 0 && std::memchr(bytes.data(), '\r', n) == nullptr) return;
    // Starting at 3 and writing at 0 drops the byte-order mark by shifting the text forward, even
    // when there is no CR.
    fold_line_ends(bytes, r, 0);
}

std::string read_text_file(const fs::path& path) {
    std::string text = read_file(path);
    // decode_text does not know the path, so its error is thrown anew with the path in front.
    try {
        decode_text(text);
    } catch (const TextDecodeError& e) {
        throw TextDecodeError(path.string() + ": " + e.what());
    }
    return text;
}

std::string encode_text(std::string_view text) {
    check_utf8(text, "text");
    return detail::native_line_ends(text);
}

}  // namespace velmora
