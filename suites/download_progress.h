#pragma once

// Files and bytes of a running catalogue download, for progress displays on another thread.

#include "assets/client/file_downloader.h"
#include "common/clock.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::suites {

using assets::Version;

struct DownloadProgressSnapshot {
    std::size_t files_done = 0;
    std::size_t files_total = 0;  // the files to fetch of the versions that reached that phase
    std::uint64_t bytes_done = 0;
    Clock::duration elapsed{};  // since on_start

    // Bytes per second since the start; 0 before any time has passed.
    double bytes_per_second() const;
};

// Counts every version of the download, where the base report keeps only the last version's
// file counts. Byte counts are the sizes of the index entries that the downloader reports
// placed; nothing is read from disk. The elapsed time is read from `clock`, which must outlive
// the counter.
class DownloadProgressCounter : public assets::DownloadProgressReport {
public:
    explicit DownloadProgressCounter(const Clock& clock = Clock::steady()) : clock_(clock) {}

    void on_start(const std::vector<Version>& versions) override;
    void on_start_download_files(std::size_t file_count) override;
    void on_entry_downloaded(const assets::IndexEntry& entry) override;

    // From any thread.
    DownloadProgressSnapshot snapshot() const;

private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    Clock::time_point started_{};
    bool started_set_ = false;
    std::size_t files_done_ = 0;
    std::size_t files_total_ = 0;
    std::uint64_t bytes_done_ = 0;
};

// "1.5 MB" and the like (powers of 1000).
std::string format_bytes(double bytes);

}  // namespace velmora::suites
