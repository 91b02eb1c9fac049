#include "suites/download_progress.h"

#include "assets/client/asset_manager.h"
#include "assets/records/file_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace velmora::suites {

double DownloadProgressSnapshot::bytes_per_second() const {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes_done) / seconds : 0.0;
}

DownloadProgressCounter::DownloadProgressCounter(std::filesystem::path assets_dir)
    : assets_dir_(std::move(assets_dir)) {}

void DownloadProgressCounter::on_start(const std::vector<Version>& versions) {
    DownloadProgressReport::on_start(versions);
    std::lock_guard lock(mutex_);
    started_ = std::chrono::steady_clock::now();
    started_set_ = true;
}

void DownloadProgressCounter::on_start_download_version(const Version& version) {
    DownloadProgressReport::on_start_download_version(version);
    std::lock_guard lock(mutex_);
    last_started_ = version.asset.name;
}

void DownloadProgressCounter::on_end_download_version(const Version& version) {
    DownloadProgressReport::on_end_download_version(version);
    std::lock_guard lock(mutex_);
    std::erase_if(in_files_,
                  [&](const VersionFiles& v) { return v.asset_name == version.asset.name; });
}

void DownloadProgressCounter::on_start_download_files(std::size_t file_count) {
    DownloadProgressReport::on_start_download_files(file_count);
    // A version's blocking steps (index, ignore rules, comparison) hold the download's loop, so
    // the files phase that starts now belongs to the version that started last; its index has
    // just been stored.
    VersionFiles files;
    {
        std::lock_guard lock(mutex_);
        files.asset_name = last_started_;
        files_total_ += file_count;
    }
    if (file_count == 0) return;
    try {
        const auto index = assets::Index::load_from_file_path(
            assets_dir_ / files.asset_name / assets::VAM_DIR_NAME / assets::INDEX_FILE_NAME);
        for (const assets::IndexEntry& entry : index.entries) {
            files.sizes[entry.local_path] = entry.size;
        }
    } catch (const std::exception&) {
        // Byte counts are a display only; the files are still counted.
    }
    std::lock_guard lock(mutex_);
    in_files_.push_back(std::move(files));
}

void DownloadProgressCounter::on_file_downloaded(const std::string& path) {
    DownloadProgressReport::on_file_downloaded(path);
    std::lock_guard lock(mutex_);
    ++files_done_;
    // The version in its file phase that lists the path and has not had it yet.
    for (VersionFiles& files : in_files_) {
        const auto found = files.sizes.find(path);
        if (found == files.sizes.end() || files.done.count(path) != 0) continue;
        files.done.insert(path);
        bytes_done_ += static_cast<std::uint64_t>(std::max<std::int64_t>(found->second, 0));
        return;
    }
}

DownloadProgressSnapshot DownloadProgressCounter::snapshot() const {
    std::lock_guard lock(mutex_);
    DownloadProgressSnapshot snap;
    snap.files_done = files_done_;
    snap.files_total = files_total_;
    snap.bytes_done = bytes_done_;
    if (started_set_) snap.elapsed = std::chrono::steady_clock::now() - started_;
    return snap;
}

std::string format_bytes(double bytes) {
    static const char* const UNITS[] = {"B", "kB", "MB", "GB", "TB"};
    std::size_t unit = 0;
    while (bytes >= 1000.0 && unit + 1 < std::size(UNITS)) {
        bytes /= 1000.0;
        ++unit;
    }
    if (unit == 0) return fmt::format("{:.0f} B", bytes);
    return fmt::format("{:.1f} {}", bytes, UNITS[unit]);
}

}  // namespace velmora::suites
