#pragma once

// Reading and writing whole files. Every module reads files through here, so that no reader
// can be made to wait on a FIFO or to read a device without end, and writes files through
// replace_file_contents, so that a write keeps the file what it was (owner, mode, links).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// Bytes that should be UTF-8 text and are not.
class TextDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open regular file, read front to back. Opening never waits (a FIFO or a device could
// block or never end) and anything that is not a regular file is refused. Failures throw
// std::filesystem::filesystem_error naming the path.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Size when opened; the file may grow or shrink while it is read.
    std::uint64_t size() const { return size_; }

    // Up to `room` bytes into `into`; 0 at the end of the file.
    std::size_t read(char* into, std::size_t room);

    // Everything from here to the end of the file.
    std::string read_rest();

private:
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
#ifdef _WIN32
    std::unique_ptr<std::ifstream> stream_;
#else
    int fd_ = -1;
#endif
};

// The whole file's bytes (regular files only, as InputFile).
std::string read_file(const std::filesystem::path& path);

// Throws TextDecodeError, naming `what` (a file, a name) when the bytes are not UTF-8.
void check_utf8(std::string_view bytes, std::string_view what);

// Line ends of every system as LF: each CR LF pair and each lone CR becomes LF.
std::string normalise_line_ends(std::string_view text);

// Turns a file's bytes into its text, in place: strict UTF-8 (TextDecodeError otherwise), a
// leading byte-order mark dropped, every CR LF and every lone CR turned into LF.
void decode_text(std::string& bytes);

// The file's text as decode_text makes it; a decoding failure names the file.
std::string read_text_file(const std::filesystem::path& path);

// The bytes that saving `text` writes: UTF-8 with each LF written as this system's line end.
// TextDecodeError when the text is not valid UTF-8, as nothing could be written for it.
std::string encode_text(std::string_view text);

// Replaces the file's contents with `bytes` the way a careful editor saves:
// - only where this user may write the file (or create it in its folder);
// - the file stays what it was: owner, group, permissions, hard links, and a symbolic link
//   stays a link while the file it points at is written;
// - when a new file put in its place keeps all of that, the bytes go to a new file in the
//   same folder, are flushed to disk, and the new file is renamed over the old one, so that
//   readers see either the old or the new contents; otherwise the file is written where it
//   is, with the room for the new contents reserved first so that a full disk fails before
//   the old contents are touched;
// - a failure leaves no temporary file behind.
// Throws std::filesystem::filesystem_error; a folder, a FIFO or a device is refused.
void replace_file_contents(const std::filesystem::path& path, std::string_view bytes);

}  // namespace velmora
