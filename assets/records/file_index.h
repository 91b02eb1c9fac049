#pragma once

#include "assets/records/asset_constants.h"
#include "assets/records/ignore_rules.h"
#include "assets/records/record.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::assets {

// One file of a version.
class IndexEntry : public Record<IndexEntry> {
public:
    std::string local_path;   // relative to the asset folder, "/" between components
    std::string remote_path;  // "{version url}/files/{local path}"
    std::int64_t size = 0;
    std::string checksum;  // SHA-1, 40 lower-case hex digits

    IndexEntry() = default;
    IndexEntry(std::string local, std::string remote, std::int64_t bytes, std::string digest)
        : local_path(std::move(local)),
          remote_path(std::move(remote)),
          size(bytes),
          checksum(std::move(digest)) {}

    static const CustomSchema<IndexEntry>& schema();

    // Whether `file` (a file of the folder scan) differs from this entry: by size (through
    // links), or, only when the sizes agree, by digest.
    bool is_modified(const std::filesystem::path& file) const;

    std::string str() const { return "IndexEntry<" + local_path + ">"; }
};

// Entries sort by local path, plain text order.
inline bool operator<(const IndexEntry& a, const IndexEntry& b) {
    return a.local_path < b.local_path;
}

std::ostream& operator<<(std::ostream& out, const IndexEntry& entry);

// The difference between an index and a folder.
class Changes : public Record<Changes> {
public:
    std::vector<std::string> added;    // local paths the index does not list
    std::vector<IndexEntry> deleted;   // the index's entries of files no longer there
    std::vector<IndexEntry> modified;  // the index's entries of files whose content differs

    Changes() = default;
    Changes(std::vector<std::string> added_paths, std::vector<IndexEntry> deleted_entries,
            std::vector<IndexEntry> modified_entries)
        : added(std::move(added_paths)),
          deleted(std::move(deleted_entries)),
          modified(std::move(modified_entries)) {}

    static const CustomSchema<Changes>& schema();

    std::vector<std::string> deleted_local_paths() const;
    std::vector<std::string> modified_local_paths() const;
    std::set<std::string> all_paths() const;

    struct Combined;

    // Folds `other`, measured against the state after this change set, into one change set
    // against this one's base.
    Combined combine(const Changes& other) const;

protected:
    // A path that is not UTF-8 cannot be sent: AssetManagerException naming the file.
    void check_text() const override;
};

// What Changes::combine gives.
struct Changes::Combined {
    Changes changes;                 // the net change set against the earlier one's base
    std::vector<std::string> store;  // paths whose current content the store must take in
    std::vector<std::string> drop;   // paths whose stored content is to be dropped
};

// apply_changes was given a modified or deleted entry that the index does not hold.
class IndexUpdateError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The index of one version.
class Index : public Record<Index> {
public:
    std::string asset_name;
    std::string version_url;
    std::vector<IndexEntry> entries;  // in the order the service gave them

    Index() = default;
    Index(std::string asset, std::string url, std::vector<IndexEntry> files = {})
        : asset_name(std::move(asset)), version_url(std::move(url)), entries(std::move(files)) {}

    static const CustomSchema<Index>& schema();

    // Compares the folder with this index, skipping the files that `rules` ignore. File
    // failures throw std::filesystem::filesystem_error; InvalidIgnorePatternError for rules
    // that cannot be used.
    Changes find_changes(const std::filesystem::path& folder, const IgnoreRules& rules) const;

    // Takes in a change set: the version URL becomes `version_url`, added and modified files
    // (read from `changes_folder` at their local paths) come first with remote paths into the
    // new version, followed by the untouched entries. Throws, before changing anything,
    // IndexUpdateError for a modified or deleted entry the index does not hold and
    // PathOutsideFolderError for a local path that would lead outside `changes_folder`.
    void apply_changes(const Changes& changes, const std::string& version_url,
                       const std::filesystem::path& changes_folder);

    // The first entry with exactly this local path.
    std::optional<IndexEntry> get_entry(std::string_view local_path) const;
    std::optional<IndexEntry> get_ignore_rules_entry() const {
        return get_entry(IGNORE_RULES_FILE_NAME);
    }
};

// The files below `folder` in the order the file system lists them: real folders are scanned
// where they stand; regular files and links to regular files are produced. Anything else (a
// FIFO, a socket, a device, a link to a folder or to nothing) is no file of an asset: it goes
// to `left_out` when given. Listing failures throw std::filesystem::filesystem_error.
void scantree(const std::filesystem::path& folder,
              const std::function<void(const std::filesystem::path&)>& visit,
              std::vector<std::filesystem::path>* left_out = nullptr);
std::vector<std::filesystem::path> scantree(const std::filesystem::path& folder);

// SHA-1 of the file's content as 40 lower-case hex digits; std::filesystem::filesystem_error
// when it cannot be read.
std::string calculate_checksum(const std::filesystem::path& file);

// A digest's bytes as lower-case hexadecimal digits, two per byte.
std::string hex_digest(const unsigned char* digest, unsigned int length);

// The file's path relative to the asset folder, with "/" between components. Only the
// platform's separator becomes "/": elsewhere than on Windows a backslash is part of a name.
std::string get_local_path(const std::filesystem::path& file, const std::filesystem::path& folder);

// "{version_url}/files/{local_path}".
std::string get_remote_path(std::string_view local_path, std::string_view version_url);

}  // namespace velmora::assets
