// libarchive, loaded at its first call: only an upload makes an archive, and the program does
// not load the library (and the compression and XML libraries it brings) before one. Every
// libarchive function this program calls is defined here and forwards to the library; calling
// one that is missing here fails at link time, as this file replaces linking with libarchive.

#include <archive.h>
#include <archive_entry.h>

#include "common/shared_library.h"

#include <cstdarg>
#include <cstdio>

namespace {

// Declares a pointer member named after the function, typed from its declaration in the header and
// looked up by that name. VELMORA_ARCHIVE(archive_format) thus yields a member archive_format
// found under "archive_format". The leading :: is needed because the member hides the global
// function of the same name.
#define VELMORA_ARCHIVE(name) decltype(&::name) name = library.function<decltype(::name)>(#name)

// The table of looked-up functions. Members are initialised in the order of declaration, so
// library has to stay first: every pointer below is fetched from it. A further function needs a
// line here and a forwarding definition below.
struct Archive {
    velmora::SharedLibrary library{VELMORA_ARCHIVE_SONAME};
    VELMORA_ARCHIVE(archive_write_new);
    VELMORA_ARCHIVE(archive_write_free);
    VELMORA_ARCHIVE(archive_write_set_format_gnutar);
    VELMORA_ARCHIVE(archive_write_set_bytes_per_block);
    VELMORA_ARCHIVE(archive_write_open2);
    VELMORA_ARCHIVE(archive_write_header);
    VELMORA_ARCHIVE(archive_write_data);
    VELMORA_ARCHIVE(archive_write_close);
    VELMORA_ARCHIVE(archive_set_error);
    VELMORA_ARCHIVE(archive_error_string);
    VELMORA_ARCHIVE(archive_format);
    VELMORA_ARCHIVE(archive_read_new);
    VELMORA_ARCHIVE(archive_read_free);
    VELMORA_ARCHIVE(archive_read_support_filter_gzip);
    VELMORA_ARCHIVE(archive_read_support_format_gnutar);
    VELMORA_ARCHIVE(archive_read_open_filename);
    VELMORA_ARCHIVE(archive_read_next_header);
    VELMORA_ARCHIVE(archive_read_data);
    VELMORA_ARCHIVE(archive_entry_new);
    VELMORA_ARCHIVE(archive_entry_free);
    VELMORA_ARCHIVE(archive_entry_clear);
    VELMORA_ARCHIVE(archive_entry_copy_pathname);
    VELMORA_ARCHIVE(archive_entry_pathname);
    VELMORA_ARCHIVE(archive_entry_set_filetype);
    VELMORA_ARCHIVE(archive_entry_filetype);
    VELMORA_ARCHIVE(archive_entry_set_perm);
    VELMORA_ARCHIVE(archive_entry_perm);
    VELMORA_ARCHIVE(archive_entry_set_mtime);
    VELMORA_ARCHIVE(archive_entry_mtime);
    VELMORA_ARCHIVE(archive_entry_set_size);
    VELMORA_ARCHIVE(archive_entry_size);
};

#undef VELMORA_ARCHIVE

const Archive& library() {
    // Built by the first forwarded call, and once only even when threads race for it. Should the
    // construction throw, the next call tries again.
    static const Archive loaded;
    return loaded;
}

}  // namespace

// These definitions take their C linkage from the declarations in the libarchive headers, so
// callers using those headers link to them. Inside, library().archive_write_new is the pointer
// member, not this function, so the call does not recurse.
archive* archive_write_new() {
    return library().archive_write_new();
}
int archive_write_free(archive* a) {
    return library().archive_write_free(a);
}
// Format and block size are set before the archive is opened for writing.
int archive_write_set_format_gnutar(archive* a) {
    return library().archive_write_set_format_gnutar(a);
}
int archive_write_set_bytes_per_block(archive* a, int bytes) {
    return library().archive_write_set_bytes_per_block(a, bytes);
}
// libarchive passes data to each of the callbacks, so it has to outlive the archive, up to
// archive_write_free.
int archive_write_open2(archive* a, void* data, archive_open_callback* open,
                        archive_write_callback* write, archive_close_callback* close,
                        archive_free_callback* free) {
    return library().archive_write_open2(a, data, open, write, close, free);
}
int archive_write_header(archive* a, archive_entry* entry) {
    return library().archive_write_header(a, entry);
}
la_ssize_t archive_write_data(archive* a, const void* data, size_t size) {
    return library().archive_write_data(a, data, size);
}
// Closing writes out the end of the archive, so its result matters as much as that of the data
// writes.
int archive_write_close(archive* a) {
    return library().archive_write_close(a);
}

// A function with "..." cannot pass its arguments on to another such function, so the text is
// formatted here first.
void archive_set_error(archive* a, int error, const char* format, ...) {
    if (!format) {  // clears the error
        library().archive_set_error(a, error, nullptr);
        return;
    }
    // The library is handed the finished text.
    char text[1024];
    va_list values;
    va_start(values, format);
    // Writes at most 1023 characters and the closing zero; a longer message is cut.
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    // The text goes in as a value, not as the format: a path such as "50%s" in it would otherwise
    // be read as a conversion.
    library().archive_set_error(a, error, "%s", text);
}

// The text belongs to the archive, so copy it before freeing the archive.
const char* archive_error_string(archive* a) {
    return library().archive_error_string(a);
}
int archive_format(archive* a) {
    return library().archive_format(a);
}

archive* archive_read_new() {
    return library().archive_read_new();
}
int archive_read_free(archive* a) {
    return library().archive_read_free(a);
}
// The filter and the format are enabled before archive_read_open_filename.
int archive_read_support_filter_gzip(archive* a) {
    return library().archive_read_support_filter_gzip(a);
}
int archive_read_support_format_gnutar(archive* a) {
    return library().archive_read_support_format_gnutar(a);
}
int archive_read_open_filename(archive* a, const char* path, size_t block_size) {
    return library().archive_read_open_filename(a, path, block_size);
}
// The entry handed back belongs to the archive and is reused by the next call; it is not for
// archive_entry_free.
int archive_read_next_header(archive* a, archive_entry** entry) {
    return library().archive_read_next_header(a, entry);
}
// Returns the number of bytes read, 0 at the end of the entry and a negative value on failure,
// hence the signed type.
la_ssize_t archive_read_data(archive* a, void* buffer, size_t size) {
    return library().archive_read_data(a, buffer, size);
}

// The caller owns this entry and gives it back with archive_entry_free.
archive_entry* archive_entry_new() {
    return library().archive_entry_new();
}
void archive_entry_free(archive_entry* entry) {
    library().archive_entry_free(entry);
}
// Empties the entry for reuse and returns the same pointer, so one entry can serve many files.
archive_entry* archive_entry_clear(archive_entry* entry) {
    return library().archive_entry_clear(entry);
}
// Copies the path, so the caller's buffer need not outlive the call.
void archive_entry_copy_pathname(archive_entry* entry, const char* path) {
    library().archive_entry_copy_pathname(entry, path);
}
const char* archive_entry_pathname(archive_entry* entry) {
    return library().archive_entry_pathname(entry);
}
void archive_entry_set_filetype(archive_entry* entry, unsigned int type) {
    library().archive_entry_set_filetype(entry, type);
}
mode_t archive_entry_filetype(archive_entry* entry) {
    return library().archive_entry_filetype(entry);
}
void archive_entry_set_perm(archive_entry* entry, mode_t perm) {
    library().archive_entry_set_perm(entry, perm);
}
mode_t archive_entry_perm(archive_entry* entry) {
    return library().archive_entry_perm(entry);
}
// Takes seconds and nanoseconds apart; archive_entry_mtime returns the seconds alone.
void archive_entry_set_mtime(archive_entry* entry, time_t seconds, long nanoseconds) {
    library().archive_entry_set_mtime(entry, seconds, nanoseconds);
}
time_t archive_entry_mtime(archive_entry* entry) {
    return library().archive_entry_mtime(entry);
}
// Set it before archive_write_header: a tar header carries the size ahead of the data.
void archive_entry_set_size(archive_entry* entry, la_int64_t size) {
    library().archive_entry_set_size(entry, size);
}
la_int64_t archive_entry_size(archive_entry* entry) {
    return library().archive_entry_size(entry);
}
