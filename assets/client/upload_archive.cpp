#include "assets/client/upload_archive.h"

#include "common/file_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

[[noreturn]] void fail_archive(archive* a, const fs::path& archive_path, const char* what) {
    const char* detail = archive_error_string(a);
    throw std::runtime_error(std::string("Cannot write archive ") + archive_path.string() + ": " +
                             what + (detail ? std::string(": ") + detail : std::string()));
}

[[noreturn]] void fail_file(const fs::path& file, const char* what) {
    throw fs::filesystem_error(what, file, std::error_code(errno, std::generic_category()));
}

}  // namespace

void write_upload_archive(const fs::path& archive_path, const fs::path& asset_dir,
                          const std::vector<std::string>& members) {
    std::unique_ptr<archive, ArchiveFree> out(archive_write_new());
    if (!out) throw std::runtime_error("Cannot create an archive writer");
    archive* a = out.get();
    if (archive_write_set_format_gnutar(a) != ARCHIVE_OK)
        fail_archive(a, archive_path, "tar format");
    if (archive_write_add_filter_gzip(a) != ARCHIVE_OK) fail_archive(a, archive_path, "gzip");
    if (archive_write_set_filter_option(a, "gzip", "compression-level", "9") != ARCHIVE_OK)
        fail_archive(a, archive_path, "compression level");
    // No padding of the last block beyond what tar itself needs.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_filename(a, archive_path.c_str()) != ARCHIVE_OK)
        fail_archive(a, archive_path, "open");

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
            fail_archive(a, archive_path, "member header");

        // The header promised `size` bytes: write exactly that many, padding with zeros if the
        // file shrank meanwhile, so that the archive stays well formed.
        std::int64_t left = size;
        while (left > 0) {
            const std::size_t got = input.read(buffer.get(), COPY_BUFFER_SIZE);
            if (got == 0) break;
            const auto take =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(got), left));
            if (archive_write_data(a, buffer.get(), take) < 0)
                fail_archive(a, archive_path, "member data");
            left -= static_cast<std::int64_t>(take);
        }
        if (left > 0) {
            std::fill_n(buffer.get(), COPY_BUFFER_SIZE, '\0');
            while (left > 0) {
                const auto take = static_cast<std::size_t>(
                    std::min<std::int64_t>(left, static_cast<std::int64_t>(COPY_BUFFER_SIZE)));
                if (archive_write_data(a, buffer.get(), take) < 0)
                    fail_archive(a, archive_path, "member data");
                left -= static_cast<std::int64_t>(take);
            }
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK) fail_archive(a, archive_path, "close");
}

}  // namespace velmora::assets
