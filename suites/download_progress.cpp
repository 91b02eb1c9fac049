/*
 * Adds up a download's progress as its events arrive and hands out copies of the totals, with
 * helpers for rate and readable sizes. Events and snapshot() share one mutex, so a snapshot never
 * shows half an update. Each event goes to the base class before that mutex is taken.
 */
#include "suites/download_progress.h"

#include <fmt/format.h>

#include <algorithm>

namespace velmora::suites {

double DownloadProgressSnapshot::bytes_per_second() const {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0.0;
}

void DownloadProgressCounter::on_start(const std::vector<Version>& versions) {
    DownloadProgressReport::on_start(versions);
    std::lock_guard lock(mutex_);
    started_ = clock_.now();
    started_set_ = true;
}

void DownloadProgressCounter::on_start_download_files(std::size_t file_count) {
    DownloadProgressReport::on_start_download_files(file_count);
    std::lock_guard lock(mutex_);
    // Adds up over calls: 3 files, then 5, make a total of 8.
    files_total_ += file_count;
}

void DownloadProgressCounter::on_entry_downloaded(const assets::IndexEntry& entry) {
    DownloadProgressReport::on_entry_downloaded(entry);
    std::lock_guard lock(mutex_);
    ++files_done_;
    // A negative size counts as 0; cast directly, it would wrap to a huge number.
    bytes_done_ += static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0));
}

DownloadProgressSnapshot DownloadProgressCounter::snapshot() const {
    std::lock_guard lock(mutex_);
    DownloadProgressSnapshot snap;
    snap.files_done = files_done_;
    snap.files_total = files_total_;
    snap.bytes_done = bytes_done_;
    if (started_set_) snap.elapsed = clock_.now() - started_;
    return snap;
}

std::string format_bytes(double bytes) {
    static const char* const UNITS[] = {"B", "kB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    // Divides by 1000 up to TB: 1234567 takes two steps and gives "1.2 MB".
    while (bytes >= 1000.0 && unit + 1 < std::size(UNITS)) {
        bytes /= 1000.0;
        ++unit;
    }
    if (unit == 0) return fmt::format("{:.0f} B", bytes);
    return fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

}  // namespace velmora::suites
