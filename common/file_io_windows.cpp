// The file reader and writer on Windows: the same contracts as file_io.cpp, with the standard
// streams in place of the POSIX calls.

#include "common/file_io.h"
#include "common/file_io_detail.h"

#include <cerrno>
#include <fstream>
#include <system_error>

namespace velmora {

namespace fs = std::filesystem;
using detail::temporary_name;
using detail::throw_file_error;
using detail::throw_not_regular;

// Expects bare '\n' line ends: a '\r' already in the text is kept, so "a\r\n" comes out as
// "a\r\r\n".
std::string detail::native_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

InputFile::InputFile(const fs::path& path) : path_(path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec) throw fs::filesystem_error("Cannot open file", path, ec);
    if (!fs::is_regular_file(status)) throw_not_regular(path, fs::is_directory(status));
    stream_ = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*stream_) throw_file_error("Cannot open file", path, errno ? errno : EIO);
    size_ = static_cast<std::uint64_t>(fs::file_size(path, ec));
}

InputFile::~InputFile() = default;

std::size_t InputFile::read(char* into, std::size_t room) {
    auto& in = *stream_;
    in.read(into, static_cast<std::streamsize>(room));
    // The end of the file sets eof and fail but not bad, so a short read is no error: with 10
    // bytes left and room for 64 this returns 10, then 0.
    if (in.bad()) throw_file_error("Cannot read file", path_, EIO);
    return static_cast<std::size_t>(in.gcount());
}

// Writes a temporary file beside the target and renames it over the target last, so a failure
// while writing leaves the old contents in place.
void replace_file_contents(const fs::path& path, std::string_view bytes) {
    fs::path target = path;
    // Follows a link first, so that the rename replaces the file it points to and the link itself
    // stays.
    if (fs::is_symlink(fs::symlink_status(path))) target = fs::weakly_canonical(path);
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (fs::exists(st) && !fs::is_regular_file(st)) throw_not_regular(target, fs::is_directory(st));
    const fs::path temp = target.parent_path() / temporary_name(target);
    try {
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Closing flushes the stream, so a write that fails late is seen by the check below,
            // before the rename.
            out.close();
            if (!out) throw_file_error("Cannot write file", temp, errno ? errno : EIO);
        }
        if (fs::exists(st)) fs::permissions(temp, st.permissions());
        fs::rename(temp, target);
    } catch (...) {
        // The error code overload keeps a failed removal from replacing the failure that is
        // rethrown.
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace velmora
