#include "assets/records/file_index.h"

#include "assets/records/dir_walk.h"
#include "assets/records/exceptions.h"
#include "common/file_io.h"
#include "common/paths.h"
#include "common/stop_scope.h"
#include "common/utf8.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace velmora::assets {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Size through links, as the comparison needs it.
std::int64_t size_through_links(const fs::path& file) {
#ifndef _WIN32
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw_file_error("Unable to get file size", file, errno);
    return static_cast<std::int64_t>(st.st_size);
#else
    return static_cast<std::int64_t>(fs::file_size(file));
#endif
}

// Files are read in blocks of this size; the digest is the same whatever the block size, and
// larger blocks cost fewer system calls than 4096-byte pieces.
constexpr std::size_t READ_BLOCK = 256 * 1024;

// Digests of several files at once, on up to two threads; results keep the input order, and a
// failure stays with its file.
struct DigestResult {
    std::string checksum;
    std::exception_ptr failure;
};

// `sizes` runs parallel to `files`. The largest files are hashed first, so that the two threads
// end together rather than one hashing a large file alone at the end.
std::vector<DigestResult> calculate_checksums(const std::vector<fs::path>& files,
                                              const std::vector<std::int64_t>& sizes) {
    std::vector<DigestResult> results(files.size());
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });
    const std::int64_t total_bytes = std::accumulate(sizes.begin(), sizes.end(), std::int64_t{0});
    std::atomic<std::size_t> next{0};
    const std::stop_token stop = StopScope::current();
    const auto work = [&] {
        const StopScope scope(stop);
        for (std::size_t n = next++; n < files.size() && !stop.stop_requested(); n = next++) {
            const std::size_t i = order[n];
            try {
                results[i].checksum = calculate_checksum(files[i]);
            } catch (...) {
                results[i].failure = std::current_exception();
            }
        }
    };
    // A second thread pays off only for more than a little data.
    constexpr std::int64_t PARALLEL_THRESHOLD = 4 * 1024 * 1024;
    const unsigned threads = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
    if (threads > 1 && files.size() > 1 && total_bytes >= PARALLEL_THRESHOLD) {
        std::thread helper;
        try {
            helper = std::thread(work);
        } catch (const std::system_error&) {
            // No thread to be had: this one does all the work.
        }
        work();
        if (helper.joinable()) helper.join();
    } else {
        work();
    }
    if (stop.stop_requested()) throw OperationStopped();
    return results;
}

}  // namespace

std::string hex_digest(const unsigned char* digest, unsigned int length) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(length * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = HEX[digest[i] >> 4];
        text[2 * i + 1] = HEX[digest[i] & 0x0F];
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Schemas

const CustomSchema<IndexEntry>& IndexEntry::schema() {
    static const CustomSchema<IndexEntry> s{
        field("local_path", &IndexEntry::local_path, REQUIRED),
        field("remote_path", &IndexEntry::remote_path, REQUIRED),
        field("size", &IndexEntry::size, REQUIRED),
        field("checksum", &IndexEntry::checksum, REQUIRED),
    };
    return s;
}

const CustomSchema<Index>& Index::schema() {
    static const CustomSchema<Index> s{
        field("asset_name", &Index::asset_name, REQUIRED),
        field<kinds::Url>("version_url", &Index::version_url, REQUIRED),
        field("entries", &Index::entries, REQUIRED),
    };
    return s;
}

const CustomSchema<Changes>& Changes::schema() {
    static const CustomSchema<Changes> s{
        field("added", &Changes::added),
        field("deleted", &Changes::deleted),
        field("modified", &Changes::modified),
    };
    return s;
}

std::ostream& operator<<(std::ostream& out, const IndexEntry& entry) {
    return out << entry.str();
}

// ---------------------------------------------------------------------------------------------
// Files

namespace {

void scan_folder(const std::string& folder, const fs::path& folder_path,
                 const std::function<void(const fs::path&)>& visit,
                 std::vector<fs::path>* left_out) {
    detail::DirListing entries;
    std::error_code ec;
    if (!detail::list_directory(folder, entries, ec))
        throw fs::filesystem_error("Unable to list folder", folder_path, ec);
    for (const auto& item : entries.items()) {
        std::string path = detail::join_path(folder, entries.name(item));
#ifdef _WIN32
        fs::path file = fs::u8path(path);
#else
        fs::path file(path);
#endif
        switch (item.kind) {
            case detail::EntryKind::directory:
                scan_folder(path, file, visit, left_out);
                break;
            case detail::EntryKind::regular:
                visit(file);
                break;
            case detail::EntryKind::symlink:
                if (detail::points_to_regular_file(path)) {
                    visit(file);
                    break;
                }
                [[fallthrough]];
            case detail::EntryKind::other:
                if (left_out != nullptr) left_out->push_back(std::move(file));
                break;
        }
    }
}

}  // namespace

void scantree(const fs::path& folder, const std::function<void(const fs::path&)>& visit,
              std::vector<fs::path>* left_out) {
#ifdef _WIN32
    const auto folder_u8 = folder.u8string();
    const std::string folder_text(folder_u8.begin(), folder_u8.end());
#else
    const std::string& folder_text = folder.native();
#endif
    scan_folder(folder_text, folder, visit, left_out);
}

std::vector<fs::path> scantree(const fs::path& folder) {
    std::vector<fs::path> files;
    scantree(folder, [&](const fs::path& file) { files.push_back(file); });
    return files;
}

std::string calculate_checksum(const fs::path& file) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("SHA-1 is not available");
    thread_local std::unique_ptr<char[]> buffer(new char[READ_BLOCK]);
    InputFile in(file);
    while (const std::size_t n = in.read(buffer.get(), READ_BLOCK)) {
        throw_if_stop_requested();
        EVP_DigestUpdate(ctx.get(), buffer.get(), n);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    return hex_digest(digest, length);
}

std::string get_local_path(const fs::path& file, const fs::path& folder) {
    return relative_path_text(file, folder);
}

std::string get_remote_path(std::string_view local_path, std::string_view version_url) {
    std::string remote;
    remote.reserve(version_url.size() + local_path.size() + 7);
    remote.append(version_url).append("/files/").append(local_path);
    return remote;
}

bool IndexEntry::is_modified(const fs::path& file) const {
    if (size_through_links(file) != size) return true;
    return calculate_checksum(file) != checksum;
}

// ---------------------------------------------------------------------------------------------
// Index

Changes Index::find_changes(const fs::path& folder, const IgnoreRules& rules) const {
    // Local path to entry; a later entry replaces an earlier one but the path keeps its place.
    std::vector<std::string_view> order;
    std::unordered_map<std::string_view, const IndexEntry*> remaining;
    remaining.reserve(entries.size());
    for (const auto& entry : entries) {
        auto [it, inserted] = remaining.try_emplace(entry.local_path, &entry);
        if (inserted)
            order.push_back(entry.local_path);
        else
            it->second = &entry;
    }

    const PathSet ignored = rules.get_ignored_files(folder);

    // The scan, in order: what each file is, and which files need their digest compared. The
    // digests are computed together afterwards so that they can use both cores.
    struct Seen {
        std::string local_path;
        const IndexEntry* entry;        // null: added
        std::size_t digest = SIZE_MAX;  // index into `to_digest`, when the sizes agree
        bool size_differs = false;
    };
    std::vector<Seen> seen;
    std::vector<fs::path> to_digest;
    std::vector<std::int64_t> digest_sizes;
    std::exception_ptr scan_failure;
    std::vector<fs::path> not_files;
    try {
        scantree(
            folder,
            [&](const fs::path& file) {
                if (!ignored.empty() && ignored.contains(file)) return;
                Seen item{get_local_path(file, folder), nullptr};
                const auto found = remaining.find(item.local_path);
                if (found != remaining.end()) {
                    item.entry = found->second;
                    remaining.erase(found);
                    if (size_through_links(file) != item.entry->size) {
                        item.size_differs = true;
                    } else {
                        item.digest = to_digest.size();
                        to_digest.push_back(file);
                        digest_sizes.push_back(item.entry->size);
                    }
                }
                seen.push_back(std::move(item));
            },
            &not_files);
    } catch (const fs::filesystem_error&) {
        // Report the failure that a file-by-file comparison would have met first: a digest of
        // an earlier file may fail too.
        scan_failure = std::current_exception();
    }

    const auto digests = calculate_checksums(to_digest, digest_sizes);
    for (const auto& result : digests)
        if (result.failure) std::rethrow_exception(result.failure);
    if (scan_failure) std::rethrow_exception(scan_failure);
    std::vector<std::string> left_out;
    for (const fs::path& entry : not_files)
        if (!ignored.contains(entry)) left_out.push_back(get_local_path(entry, folder));
    detail::log_not_regular_files(folder, left_out);

    Changes changes;
    for (auto& item : seen) {
        if (item.entry == nullptr) {
            changes.added.push_back(std::move(item.local_path));
        } else if (item.size_differs || digests[item.digest].checksum != item.entry->checksum) {
            changes.modified.push_back(*item.entry);
        }
    }
    for (const auto& local_path : order) {
        const auto found = remaining.find(local_path);
        if (found != remaining.end()) changes.deleted.push_back(*found->second);
    }
    return changes;
}

void Index::apply_changes(const Changes& changes, const std::string& new_version_url,
                          const fs::path& changes_folder) {
    std::unordered_set<std::string_view> held;
    for (const auto& entry : entries) held.insert(entry.local_path);
    for (const auto* list : {&changes.modified, &changes.deleted}) {
        for (const auto& entry : *list) {
            if (!held.contains(entry.local_path))
                throw IndexUpdateError("The index has no entry for " + entry.local_path);
        }
    }

    // Everything is read before the index changes, so a file failure leaves it as it was.
    std::vector<std::string> new_paths(changes.added);
    for (const auto& entry : changes.modified) new_paths.push_back(entry.local_path);
    std::vector<fs::path> files;
    std::vector<std::int64_t> sizes;
    for (const auto& local_path : new_paths) {
        files.push_back(contained_path(changes_folder, local_path));
        sizes.push_back(size_through_links(files.back()));
    }
    const auto digests = calculate_checksums(files, sizes);
    for (const auto& result : digests)
        if (result.failure) std::rethrow_exception(result.failure);

    std::vector<IndexEntry> updated;
    updated.reserve(new_paths.size() + entries.size());
    for (std::size_t i = 0; i < new_paths.size(); ++i) {
        updated.emplace_back(new_paths[i], get_remote_path(new_paths[i], new_version_url), sizes[i],
                             digests[i].checksum);
    }
    std::unordered_set<std::string_view> replaced;
    for (const auto& entry : changes.modified) replaced.insert(entry.local_path);
    for (const auto& entry : changes.deleted) replaced.insert(entry.local_path);
    for (auto& entry : entries) {
        if (!replaced.contains(entry.local_path)) updated.push_back(entry);
    }
    version_url = new_version_url;
    entries = std::move(updated);
}

std::optional<IndexEntry> Index::get_entry(std::string_view local_path) const {
    for (const auto& entry : entries)
        if (entry.local_path == local_path) return entry;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Changes

std::vector<std::string> Changes::deleted_local_paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : deleted) paths.push_back(entry.local_path);
    return paths;
}

std::vector<std::string> Changes::modified_local_paths() const {
    std::vector<std::string> paths;
    for (const auto& entry : modified) paths.push_back(entry.local_path);
    return paths;
}

std::set<std::string> Changes::all_paths() const {
    std::set<std::string> paths(added.begin(), added.end());
    for (const auto& entry : deleted) paths.insert(entry.local_path);
    for (const auto& entry : modified) paths.insert(entry.local_path);
    return paths;
}

Changes::Combined Changes::combine(const Changes& other) const {
    const std::unordered_set<std::string_view> later_added(other.added.begin(), other.added.end());
    std::unordered_set<std::string_view> later_modified;
    for (const auto& entry : other.modified) later_modified.insert(entry.local_path);
    std::unordered_set<std::string_view> later_deleted;
    for (const auto& entry : other.deleted) later_deleted.insert(entry.local_path);

    const std::unordered_set<std::string_view> earlier_added(added.begin(), added.end());
    std::unordered_set<std::string_view> earlier_modified;
    for (const auto& entry : modified) earlier_modified.insert(entry.local_path);
    std::unordered_set<std::string_view> earlier_all(earlier_added);
    earlier_all.insert(earlier_modified.begin(), earlier_modified.end());
    for (const auto& entry : deleted) earlier_all.insert(entry.local_path);

    std::vector<std::string> store;
    std::vector<std::string> drop;
    std::vector<std::string> added_kept;
    std::vector<IndexEntry> modified_kept;
    std::vector<IndexEntry> deleted_after_modified;
    std::vector<IndexEntry> modified_after_deleted;
    std::vector<IndexEntry> deleted_kept;

    for (const auto& path : added) {
        if (later_added.contains(path)) {
            added_kept.push_back(path);
        } else if (later_modified.contains(path)) {
            added_kept.push_back(path);
            store.push_back(path);
        } else if (later_deleted.contains(path)) {
            drop.push_back(path);
        } else {
            added_kept.push_back(path);
        }
    }
    for (const auto& entry : modified) {
        const auto& path = entry.local_path;
        if (earlier_added.contains(path)) continue;  // decided by the added row
        if (later_modified.contains(path)) {
            modified_kept.push_back(entry);
            store.push_back(path);
        } else if (later_deleted.contains(path)) {
            deleted_after_modified.push_back(entry);
            drop.push_back(path);
        } else {
            modified_kept.push_back(entry);
        }
    }
    for (const auto& entry : deleted) {
        const auto& path = entry.local_path;
        if (earlier_added.contains(path) || earlier_modified.contains(path)) continue;
        if (later_added.contains(path)) {
            modified_after_deleted.push_back(entry);
            store.push_back(path);
        } else {
            deleted_kept.push_back(entry);
        }
    }

    Changes combined;
    combined.added = std::move(added_kept);
    for (const auto& path : other.added) {
        if (earlier_all.contains(path)) continue;
        combined.added.push_back(path);
        store.push_back(path);
    }
    combined.modified = std::move(modified_kept);
    combined.modified.insert(combined.modified.end(), modified_after_deleted.begin(),
                             modified_after_deleted.end());
    for (const auto& entry : other.modified) {
        if (earlier_all.contains(entry.local_path)) continue;
        combined.modified.push_back(entry);
        store.push_back(entry.local_path);
    }
    combined.deleted = std::move(deleted_after_modified);
    combined.deleted.insert(combined.deleted.end(), deleted_kept.begin(), deleted_kept.end());
    for (const auto& entry : other.deleted) {
        if (earlier_all.contains(entry.local_path)) continue;
        combined.deleted.push_back(entry);
    }
    return {std::move(combined), std::move(store), std::move(drop)};
}

namespace {

// A file name for a message: bytes that are not UTF-8 shown as \xNN.
std::string shown_name(std::string_view name) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t good;
        if (const std::size_t length = utf8::sequence_length(name, i, good); length != 0) {
            out.append(name.substr(i, length));
            i += length;
        } else {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(name[i++]));
        }
    }
    return out;
}

void check_name(std::string_view name) {
    if (!utf8::is_valid(name))
        throw AssetManagerException(fmt::format(
            "The file name \"{}\" is not UTF-8 text and cannot be sent", shown_name(name)));
}

}  // namespace

void Changes::check_text() const {
    for (const auto& path : added) check_name(path);
    for (const auto* list : {&deleted, &modified}) {
        for (const auto& entry : *list) {
            check_name(entry.local_path);
            check_name(entry.remote_path);
        }
    }
}

}  // namespace velmora::assets
