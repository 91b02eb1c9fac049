#pragma once

#include "assets/client/asset_manager_config.h"
#include "assets/client/staged_file.h"
#include "assets/records/asset_records.h"
#include "assets/records/exceptions.h"
#include "assets/records/file_index.h"
#include "common/clock.h"
#include "http/session.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::assets {

// A file request of a download batch failed in transport (name not resolved, connection refused
// or dropped, certificate rejected, too many redirects, a body cut short). Names the file.
class DownloadTransportError : public AssetManagerException {
public:
    using AssetManagerException::AssetManagerException;
};

// Files of a batch did not arrive whole and right (an error status, a wrong size or checksum, a
// path that may not be written), or a file could not be written (a full disk, no permission).
// The message names the file, or the count and the first few when there are several.
class DownloadFileError : public AssetManagerException {
public:
    using AssetManagerException::AssetManagerException;
};

// A file request of a download batch exceeded the download time-out. Carries no message text.
class DownloadTimeoutError : public std::runtime_error {
public:
    DownloadTimeoutError() : std::runtime_error("") {}
};

// How a download tells its caller what it is doing. Overrides must call the base operation,
// which keeps the counters and writes the log lines. Called on the download's thread only.
class DownloadProgressReport {
public:
    std::vector<Version> versions_to_download;
    std::size_t total_file_count = 0;
    std::size_t files_downloaded = 0;

    DownloadProgressReport() = default;
    virtual ~DownloadProgressReport() = default;

    virtual void on_start(const std::vector<Version>& versions);
    virtual void on_start_download_version(const Version& version);
    virtual void on_end_download_version(const Version& version);
    virtual void on_start_download_files(std::size_t file_count);
    // `path`: the index entry's local path, relative to the asset folder.
    virtual void on_file_downloaded(const std::string& path);
    // A file of the batch is in place under its name. The base calls on_file_downloaded with
    // the entry's local path; an override that wants the entry's size overrides this one.
    virtual void on_entry_downloaded(const IndexEntry& entry);

    // files_downloaded / total_file_count * 100, unrounded; 0.0 before any file phase.
    double get_percent_complete() const;
};

// How the download may put one file of a batch in place (FileDownloader::download_files).
struct FileGuard {
    ReplaceRule rule = ReplaceRule::Always;
    std::optional<FileStamp> stamp;  // what IfUnchanged may replace
};

// Fetches the files of an asset version: the ignore-rule file with one blocking request, and
// batches of index entries with concurrent requests on the caller's event loop.
class FileDownloader {
public:
    // `clock` runs the batches' time limit; a test may hand in a ManualClock.
    FileDownloader(const AssetManagerConfig& config, http::Transport& session,
                   const Clock& clock = Clock::steady());

    // base_url + "/assets"
    std::string assets_url() const;

    // The raw bytes of the version's ".vamignore", fetched through the blocking session without
    // "Authorization". The Http*Error failures come through untranslated; an index without a
    // ".vamignore" entry throws std::invalid_argument.
    std::string get_ignore_rules(const Index& index);

    // Downloads every entry into `target_path` (the asset folder) on the awaiting coroutine's
    // executor, which must be an io_context's. At most max_connections requests are in flight;
    // each must end within download_timeout of its issue. Each file streams into the staging
    // folder under ".vam" and gets its name only when its size and SHA-1 match its entry, by the
    // rule of its guard (`guards` runs parallel to the entries; none: replace whatever stands
    // there). Entries answered with an error status, arriving wrong, or whose local path leads
    // outside the asset folder or through a link are logged and left out, and the batch goes on;
    // at its end DownloadFileError names them. A transport failure throws
    // DownloadTransportError, a time-out DownloadTimeoutError, a file that cannot be written
    // DownloadFileError; the remaining requests are then abandoned. No file that did not arrive
    // whole ever appears under its name. Cancelling the awaiting coroutine stops the batch at
    // its next wait.
    boost::asio::awaitable<void> download_files(std::vector<IndexEntry> index_entries,
                                                std::filesystem::path target_path,
                                                DownloadProgressReport& progress_report,
                                                std::vector<FileGuard> guards = {});

    const AssetManagerConfig& config() const { return config_; }

private:
    const AssetManagerConfig& config_;
    http::Transport& session_;
    const Clock& clock_;
};

}  // namespace velmora::assets
