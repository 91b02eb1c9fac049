#include "assets/client/upload_archive.h"

#include "assets/client/parallel_gzip.h"
#include "common/file_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace velmora::assets {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t COPY_BUFFER_SIZE = 64 * 1024;

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// Where the tar writer's output goes: through the compressor into the file. A failure there is
// kept to be thrown as itself once the tar writer has given up.
struct TarSink {
    ParallelGzipWriter* gzip = nullptr;
    std::exception_ptr error;
};

[[noreturn]] void fail_archive(archive* a, const TarSink& sink, const fs::path& archive_path,
                               const char* what) {
    if (sink.error) std::rethrow_exception(sink.error);
    const char* detail = archive_error_string(a);
    throw std::runtime_error(std::string("Cannot write archive ") + archive_path.string() + ": " +
                             what + (detail ? std::string(": ") + detail : std::string()));
}

[[noreturn]] void fail_file(const fs::path& file, const char* what) {
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

// The archive file being written, replaced if it exists.
class OutputFd {
public:
    explicit OutputFd(const fs::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail_file(path, "Cannot create archive");
    }
    ~OutputFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutputFd(const OutputFd&) = delete;
    OutputFd& operator=(const OutputFd&) = delete;

    void write(const unsigned char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t wrote = ::write(fd_, data, size);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                fail_file(path_, "Cannot write archive");
            }
            data += wrote;
            size -= static_cast<std::size_t>(wrote);
        }
    }

    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail_file(path_, "Cannot write archive");
    }

private:
    fs::path path_;
    int fd_ = -1;
};

la_ssize_t write_tar_bytes(archive* a, void* client, const void* data, size_t size) {
    auto* sink = static_cast<TarSink*>(client);
    try {
        sink->gzip->write(data, size);
        return static_cast<la_ssize_t>(size);
    } catch (...) {
        sink->error = std::current_exception();
        archive_set_error(a, EIO, "compressed output failed");
        return -1;
    }
}

}  // namespace

void write_upload_archive(const fs::path& archive_path, const fs::path& asset_dir,
                          const std::vector<std::string>& members) {
    // libarchive writes the tar stream; gzip level 9 is ours, so that it runs on every core
    // and still gives one standard gzip stream.
    OutputFd output(archive_path);
    ParallelGzipWriter gzip(
        [&output](const unsigned char* data, std::size_t size) { output.write(data, size); });
    TarSink sink{&gzip, nullptr};

    std::unique_ptr<archive, ArchiveFree> out(archive_write_new());
    if (!out) throw std::runtime_error("Cannot create an archive writer");
    archive* a = out.get();
    if (archive_write_set_format_gnutar(a) != ARCHIVE_OK)
        fail_archive(a, sink, archive_path, "tar format");
    // Unblocked: the tar stream goes to the compressor as it is written, with no padding
    // beyond what tar itself needs.
    archive_write_set_bytes_per_block(a, 0);
    if (archive_write_open2(a, &sink, nullptr, write_tar_bytes, nullptr, nullptr) != ARCHIVE_OK)
        fail_archive(a, sink, archive_path, "open");

    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    std::unique_ptr<char[]> buffer(new char[COPY_BUFFER_SIZE]);
    for (const std::string& local_path : members) {
        const fs::path file = asset_dir / fs::path(local_path);
        // Refuses anything but a regular file (a FIFO would block the upload for good).
        InputFile input(file);
        struct stat info {};
        if (::stat(file.c_str(), &info) != 0) fail_file(file, "Cannot read file status");
        const auto size = static_cast<std::int64_t>(input.size());

        archive_entry_clear(entry.get());
        // Local paths are UTF-8 already; handing them over as they are keeps the writer from
        // converting them through the process locale (which mangles them in the C locale).
        archive_entry_copy_pathname(entry.get(), local_path.c_str());
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), info.st_mode & 07777);
        archive_entry_set_size(entry.get(), size);
        archive_entry_set_mtime(entry.get(), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
        if (archive_write_header(a, entry.get()) < ARCHIVE_WARN)
            fail_archive(a, sink, archive_path, "member header");

        // The header promised `size` bytes: write exactly that many, padding with zeros if the
        // file shrank meanwhile, so that the archive stays well formed.
        std::int64_t left = size;
        while (left > 0) {
            const std::size_t got = input.read(buffer.get(), COPY_BUFFER_SIZE);
            if (got == 0) break;
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(got), left));
            if (archive_write_data(a, buffer.get(), take) < 0)
                fail_archive(a, sink, archive_path, "member data");
            left -= static_cast<std::int64_t>(take);
        }
        if (left > 0) {
            std::fill_n(buffer.get(), COPY_BUFFER_SIZE, '\0');
            while (left > 0) {
                const auto take = static_cast<std::size_t>(
                    std::min<std::int64_t>(left, static_cast<std::int64_t>(COPY_BUFFER_SIZE)));
                if (archive_write_data(a, buffer.get(), take) < 0)
                    fail_archive(a, sink, archive_path, "member data");
                left -= static_cast<std::int64_t>(take);
            }
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK) fail_archive(a, sink, archive_path, "close");
    gzip.finish();
    output.close();
}

}  // namespace velmora::assets
