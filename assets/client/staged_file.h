#pragma once

// The write path of a download: each file streams into a staging folder under ".vam", is
// counted and hashed as it arrives, and is renamed to its name only when it is whole and right.
// Folders are opened one by one from the asset folder without following links, so nothing is
// written through a link, also one swapped in while the download runs.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::assets {

// Where a staged file may go when it is put in place.
enum class ReplaceRule : std::uint8_t {
    Always,       // whatever stands at the name (a link there is replaced, never followed)
    IfAbsent,     // only where nothing stands: a file that appeared meanwhile is kept
    IfUnchanged,  // only over the file that stood there when the download looked at it
};

// What identifies the state of a file without reading it: a file rewritten or replaced since
// the stamp was taken gets a different one.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the entry at `path` itself (a link is not followed); nothing when it is missing.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// A local path that the download may not write: it leads outside the asset folder, or through
// a link or something else that is not a folder.
class RefusedPathError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class StagedFile;

// The asset folder of one batch, open for staging. Creating it removes what an earlier download
// that was killed left in the staging folder.
class AssetFolderWriter {
public:
    // The name of the staging folder inside ".vam".
    static constexpr std::string_view STAGING_DIR_NAME = "download";

    explicit AssetFolderWriter(const std::filesystem::path& asset_dir);
    ~AssetFolderWriter();
    AssetFolderWriter(const AssetFolderWriter&) = delete;
    AssetFolderWriter& operator=(const AssetFolderWriter&) = delete;

    // Opens the folder that `local_path` names its file in (creating missing folders) and a new
    // staging file for it. Throws RefusedPathError for a path that may not be written and
    // std::filesystem::filesystem_error when a folder or the file cannot be made.
    std::unique_ptr<StagedFile> stage(std::string_view local_path);

    // Removes the file at `local_path` when it still has `stamp`, without following a link on
    // the way. Gives false when it changed (and stays) or is gone.
    bool remove_if_unchanged(std::string_view local_path, const FileStamp& stamp);

    const std::filesystem::path& asset_dir() const { return asset_dir_; }

private:
    friend class StagedFile;
    // The folder of `local_path`, open, and the file's name in it.
    int open_parent(std::string_view local_path, bool create, std::string& name);

    std::filesystem::path asset_dir_;
    int asset_fd_ = -1;
    int staging_fd_ = -1;
    std::uint64_t next_name_ = 0;
};

// One file on its way: bytes are written to the staging folder and hashed as they come.
class StagedFile {
public:
    ~StagedFile();  // removes the staging file unless it was put in place
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Throws std::filesystem::filesystem_error (a full disk, say).
    void write(const char* data, std::size_t size);
    // The same without hashing, for a caller that hashes the bytes itself; `finish_checksum`
    // then covers only what `write` gave.
    void append(const char* data, std::size_t size);

    std::uint64_t bytes_written() const { return bytes_; }
    // The SHA-1 of the bytes written, as 40 lower-case hexadecimal digits; ends the hashing.
    std::string finish_checksum();

    // Renames the file to its name under `rule` (`stamp`: the state that IfUnchanged allows to
    // replace). Gives false, removing the staged copy, when the rule keeps what stands there.
    // A file that stood there keeps its permission bits. Throws std::filesystem::filesystem_error.
    bool put_in_place(ReplaceRule rule, const std::optional<FileStamp>& stamp);

private:
    friend class AssetFolderWriter;
    StagedFile(AssetFolderWriter& folder, int parent_fd, std::string name, std::string temp_name,
               int fd, std::filesystem::path target);

    AssetFolderWriter& folder_;
    int parent_fd_;
    std::string name_;
    std::string temp_name_;
    int fd_;
    std::filesystem::path target_;
    std::uint64_t bytes_ = 0;
    struct Hash;
    std::unique_ptr<Hash> hash_;
    bool placed_ = false;
};

}  // namespace velmora::assets
