#pragma once

// Files and bytes of a running catalogue download, for progress displays on another thread.

#include "assets/client/file_downloader.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora::suites {

using assets::Version;

struct DownloadProgressSnapshot {
    std::size_t files_done = 0;
    std::size_t files_total = 0;  // the files to fetch of the versions that reached that phase
    std::uint64_t bytes_done = 0;
    std::chrono::steady_clock::duration elapsed{};  // since on_start

    // Bytes per second since the start; 0 before any time has passed.
    double bytes_per_second() const;
};

// Counts every version of the download, where the base report keeps only the last version's
// file counts. Byte counts come from the sizes in each version's stored index.
class DownloadProgressCounter : public assets::DownloadProgressReport {
public:
    explicit DownloadProgressCounter(std::filesystem::path assets_dir);

    void on_start(const std::vector<Version>& versions) override;
    void on_start_download_version(const Version& version) override;
    void on_end_download_version(const Version& version) override;
    void on_start_download_files(std::size_t file_count) override;
    void on_file_downloaded(const std::string& path) override;

    // From any thread.
    DownloadProgressSnapshot snapshot() const;

private:
    struct VersionFiles {
        std::string asset_name;
        std::map<std::string, std::int64_t> sizes;  // local path -> size, from the index
        std::set<std::string> done;
    };

    std::filesystem::path assets_dir_;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point started_{};
    bool started_set_ = false;
    std::size_t files_done_ = 0;
    std::size_t files_total_ = 0;
    std::uint64_t bytes_done_ = 0;
    std::string last_started_;            // asset whose file phase comes next
    std::vector<VersionFiles> in_files_;  // versions in their file phase
};

// "1.5 MB" and the like (powers of 1000).
std::string format_bytes(double bytes);

}  // namespace velmora::suites
