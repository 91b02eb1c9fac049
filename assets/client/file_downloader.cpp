#include "assets/client/file_downloader.h"

#include "assets/records/asset_constants.h"
#include "common/log.h"

#include <stdexcept>

namespace velmora::assets {

void DownloadProgressReport::on_start(const std::vector<Version>& versions) {
    versions_to_download = versions;
}

void DownloadProgressReport::on_start_download_version(const Version& version) {
    log::named(SERVICE_NAME)
        ->info("Downloading version {} of asset {}", version.name, version.asset.name);
}

void DownloadProgressReport::on_end_download_version(const Version& version) {
    log::named(SERVICE_NAME)
        ->info("Download complete for version {} of asset {}", version.name, version.asset.name);
}

void DownloadProgressReport::on_start_download_files(std::size_t file_count) {
    total_file_count = file_count;
    files_downloaded = 0;
}

void DownloadProgressReport::on_file_downloaded(const std::string& path) {
    log::named(SERVICE_NAME)->debug("Downloaded {}", path);
    ++files_downloaded;
}

double DownloadProgressReport::get_percent_complete() const {
    if (total_file_count == 0) return 0.0;
    return static_cast<double>(files_downloaded) / static_cast<double>(total_file_count) * 100.0;
}

FileDownloader::FileDownloader(const AssetManagerConfig& config, HttpSession& session)
    : config_(config), session_(session) {}

std::string FileDownloader::assets_url() const {
    return config_.base_url() + "/assets";
}

std::string FileDownloader::get_ignore_rules(const Index& index) {
    (void)index;
    throw std::logic_error("get_ignore_rules: not implemented yet");
}

boost::asio::awaitable<void> FileDownloader::download_files(std::vector<IndexEntry> index_entries,
                                                            std::filesystem::path target_path,
                                                            DownloadProgressReport& progress_report) {
    (void)index_entries;
    (void)target_path;
    (void)progress_report;
    throw std::logic_error("download_files: not implemented yet");
    co_return;
}

}  // namespace velmora::assets
