#pragma once

// The rows of the suite catalogue and the tree of changed files of one suite.

#include "assets/records/asset_records.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::suites {

using assets::Version;

// How serious a message of the catalogue is.
enum class Severity { ERROR, WARN, INFO };

// "error", "warning", "informational"
std::string_view severity_text(Severity severity);

// What a scan found out about one suite.
enum class SuiteState {
    LOCAL_ONLY = 0,
    REMOTE_ONLY = 1,
    LOCAL_OUT_OF_DATE = 2,
    REMOTE_OUT_OF_DATE = 3,
    UP_TO_DATE = 4
};

// "LOCAL_ONLY", "REMOTE_ONLY", ...
std::string_view suite_state_name(SuiteState state);

// The local version text of a copy whose recorded version the server does not list.
inline constexpr std::string_view UNKNOWN_VERSION = "<UNKNOWN>";

// One row of the suite table: a suite under the root folder, on the server, or both.
class Suite {
public:
    enum class State {
        MISSING_FROM_REMOTE = 0,
        MISSING_FROM_LOCAL = 1,
        OUT_OF_DATE = 2,
        UP_TO_DATE = 3
    };

    Suite(std::string name_, std::optional<std::string> local_version_,
          std::optional<Version> remote_version_)
        : name(std::move(name_)),
          local_version(std::move(local_version_)),
          remote_version(std::move(remote_version_)) {}

    std::string name;
    // The name of the server version the local copy belongs to, UNKNOWN_VERSION, or empty when
    // the server has no such suite; absent when there is no local folder.
    std::optional<std::string> local_version;
    // The latest version on the server.
    std::optional<Version> remote_version;

    std::string local_version_name() const { return local_version.value_or(""); }
    std::string remote_version_name() const;
    // The creation time in the local time zone, "%x at %I:%M %p" in the locale's LC_TIME form.
    std::string remote_version_created_at() const;
    std::string remote_version_author() const;
    State state() const;
    // "No remote version", "No local version", "Out of date", "Up to date"
    std::string_view state_text() const;
};

// A UTC time as local time in the form "%x at %I:%M %p".
std::string format_local_created_at(assets::DateTime created);

// The kinds of change a file can show.
inline constexpr std::string_view ADDED = "added";
inline constexpr std::string_view MODIFIED = "modified";
inline constexpr std::string_view DELETED = "deleted";

// A folder of the tree of changed files. The top of a tree has an empty name.
class Folder {
public:
    // (file name, change kind)
    using File = std::pair<std::string, std::string>;

    explicit Folder(std::string name = {}) : name_(std::move(name)) {}
    // Trees as deep as a path has elements are taken apart without recursion.
    ~Folder();
    Folder(Folder&&) noexcept = default;
    Folder& operator=(Folder&&) noexcept = default;
    Folder(const Folder& other);
    Folder& operator=(const Folder& other);

    const std::string& name() const { return name_; }

    // The sub-folder of that name, added when there is none yet. The reference stays valid as
    // long as this folder lives.
    Folder& add_folder(const std::string& name);
    void add_file(std::string name, std::string kind);

    // Sub-folders sorted by name (byte order, so case-sensitive).
    std::vector<const Folder*> get_folders() const;
    // Files sorted by file name; files of equal names keep the order they were added in.
    std::vector<File> get_files() const;
    // No file here or anywhere below.
    bool is_empty() const;

private:
    std::string name_;
    std::vector<File> files_;
    // By name; a folder is found in logarithmic time and its address stays while it lives.
    std::map<std::string, std::unique_ptr<Folder>> folders_;
};

// Puts `relative_path` (relative to the tree's top, "/" or native separators) into the tree:
// normalised ("." and ".." resolved, no repeated separators), one folder per element but the
// last, the last element as a file of `kind`.
void add_file_to_folder(Folder& top, const std::string& relative_path, const std::string& kind);

// Every file of the tree as (path with "/" separators, kind), files of a folder before its
// sub-folders, both in their sorted order.
std::vector<Folder::File> list_tree_files(const Folder& top);

// A key that orders names without regard to case (Unicode case folding); equal keys fall back
// to the names' byte order in sort_names_ignoring_case.
std::string case_fold(std::string_view text);
void sort_names_ignoring_case(std::vector<std::string>& names);

}  // namespace velmora::suites
