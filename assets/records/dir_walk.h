#pragma once

// Directory listing shared by the folder scan and the ignore-rule walk. Both build child paths
// with join_path so that paths found by one compare equal to paths found by the other.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora::assets::detail {

enum class EntryKind : std::uint8_t { directory, regular, symlink, other };

// The entries of one folder. Names share one buffer, so that listing a large folder costs a
// few allocations instead of one per entry.
class DirListing {
public:
    struct Item {
        std::uint32_t offset;
        std::uint32_t length;
        EntryKind kind;  // of the entry itself: a link is a symlink, whatever it points at
    };

    void clear() {
        names_.clear();
        items_.clear();
    }
    void add(std::string_view name, EntryKind kind) {
        items_.push_back({static_cast<std::uint32_t>(names_.size()),
                          static_cast<std::uint32_t>(name.size()), kind});
        names_.append(name);
    }
    const std::vector<Item>& items() const { return items_; }
    std::string_view name(const Item& item) const {
        return std::string_view(names_).substr(item.offset, item.length);
    }
    bool empty() const { return items_.empty(); }

private:
    std::string names_;
    std::vector<Item> items_;
};

// Lists the entries of a folder (never "." and ".."), in the order the file system gives them.
// The kind comes from the directory entry where the file system provides it, so that large
// trees are walked without a stat per file. Returns false with `ec` set when the folder cannot
// be opened or read (what was read before a read failure stays in `entries`).
bool list_directory(const std::string& folder, DirListing& entries, std::error_code& ec);

// `base` joined with a relative name, as std::filesystem::path's operator/ joins them.
std::string join_path(std::string_view base, std::string_view name);

// Says once, at info level, which entries below `folder` a walk left out because they are not
// regular files (nor links to one); `paths` relative to the folder. Nothing when empty.
void log_not_regular_files(const std::filesystem::path& folder,
                           const std::vector<std::string>& paths);

// What a path points at, through links. Gives false for a missing target.
bool points_to_directory(const std::string& path);
bool points_to_regular_file(const std::string& path);

}  // namespace velmora::assets::detail
