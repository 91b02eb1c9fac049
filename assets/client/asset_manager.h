#pragma once

// The asset library's main class: downloads, authoring and administration of the assets of one
// asset service, and the bookkeeping kept beside each asset folder (".vam", ".vamignore").

#include "assets/client/asset_manager_client.h"
#include "assets/client/asset_manager_config.h"
#include "assets/client/file_downloader.h"
#include "assets/records/asset_constants.h"
#include "assets/records/asset_records.h"
#include "assets/records/exceptions.h"
#include "assets/records/file_index.h"
#include "assets/records/ignore_rules.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::assets {

namespace detail {
struct DownloadJoin;
}

// The index the service gave for a version names another version: bad data from the server, a
// failure of the asset family.
class IndexMismatchError : public AssetManagerException {
public:
    using AssetManagerException::AssetManagerException;
};

// Lists of names or paths by key ("added", "deleted", "modified"; or the four dependency lists).
using NamedLists = std::map<std::string, std::vector<std::string>>;

class AssetManager {
public:
    // Makes the HTTP session, the client and the file downloader; sends nothing.
    explicit AssetManager(AssetManagerConfig config);
    // The same over a given transport, which carries every blocking request of the manager (the
    // client's calls and the ignore-rule fetch); the file batches of a download open their own
    // connections. Several managers may share one transport.
    AssetManager(AssetManagerConfig config, std::shared_ptr<http::Transport> transport);
    ~AssetManager();
    AssetManager(const AssetManager&) = delete;
    AssetManager& operator=(const AssetManager&) = delete;

    const AssetManagerConfig& config() const { return config_; }
    AssetManagerClient& client() { return *client_; }
    FileDownloader& file_downloader() { return *file_downloader_; }

    // ---- Downloads ----

    // Downloads a version (by id, or by asset and version name, or the asset's latest version)
    // into `assets_dir`/<asset name>, and with `download_dependencies` the versions it depends
    // on into sibling folders. Runs on a loop of its own on the calling thread, which must not
    // be running a loop. Returns the version asked for.
    Version download_asset(const std::filesystem::path& assets_dir,
                           std::optional<std::string> asset_name = std::nullopt,
                           std::optional<std::string> version_name = std::nullopt,
                           std::optional<std::string> version_id = std::nullopt,
                           bool overwrite = true, bool download_dependencies = true,
                           DownloadProgressReport* progress_report = nullptr);

    // The same on the caller's loop; failures are not translated. `progress_report`, when
    // given, must outlive the download.
    boost::asio::awaitable<Version> download_asset_async(
        std::filesystem::path assets_dir, std::optional<std::string> asset_name = std::nullopt,
        std::optional<std::string> version_name = std::nullopt,
        std::optional<std::string> version_id = std::nullopt, bool overwrite = true,
        bool download_dependencies = true, DownloadProgressReport* progress_report = nullptr);

    // The version URL of the local copy, or nothing when there is no readable local index.
    std::optional<std::string> get_current_version(const std::string& asset_name,
                                                   const std::filesystem::path& assets_dir);

    // ---- Queries ----

    Asset get_asset(const std::string& asset_name);
    std::vector<Asset> list_assets(
        bool include_archived = false, const std::optional<std::string>& asset_name = std::nullopt,
        const std::optional<std::string>& asset_type_name = std::nullopt);
    std::vector<Version> list_asset_versions(const std::string& asset_name);
    Version get_latest_asset_version(const std::string& asset_name);
    Version get_asset_version(const std::string& asset_name, const std::string& version_name);

    // ---- Authoring ----

    Version create_asset(const std::filesystem::path& asset_dir,
                         const IgnoreRules& ignore_rules = xqt_suite_ignore_rules,
                         const std::string& version_name = std::string(DEFAULT_FIRST_VERSION_NAME),
                         AssetType asset_type = AssetType::XQT_SUITE);
    Version save_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
    Version publish_asset_version(
        const std::string& asset_name, const std::string& version_name,
        const std::string& existing_version_name = std::string(UNPUBLISHED_VERSION_NAME));
    Version save_and_publish_new_asset_version(const std::string& asset_name,
                                               const std::filesystem::path& assets_dir,
                                               const std::string& version_name);
    // "added", "deleted" and "modified" local paths, each sorted by character code.
    NamedLists report_changes(const std::string& asset_name,
                              const std::filesystem::path& assets_dir);

    // ---- Administration ----

    void delete_asset(const std::string& asset_name);
    Lock lock_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
    void unlock_asset(const std::string& asset_name, const std::filesystem::path& assets_dir);
    Lock get_asset_lock_details(const std::string& asset_name);
    Asset archive_asset(const std::string& asset_name);
    Asset unarchive_asset(const std::string& asset_name);
    VersionDependency create_dependency(const std::string& asset_name,
                                        const std::string& version_name,
                                        const std::string& depends_on_asset,
                                        const std::string& depends_on_version);
    void delete_dependency(const std::string& asset_name, const std::string& version_name,
                           const std::string& depends_on_asset,
                           const std::string& depends_on_version);
    std::vector<Version> list_dependants(const std::string& asset_name,
                                         const std::string& version_name);
    std::vector<Version> list_dependencies(const std::string& asset_name,
                                           const std::string& version_name);
    // "existing_asset_dependencies", "required_asset_dependencies",
    // "missing_asset_dependencies" and "extra_asset_dependencies", each sorted, each name once.
    NamedLists check_dependencies(const std::string& asset_name, const std::string& version_name,
                                  const std::filesystem::path& assets_dir);
    // The service's answer, unchanged; transport failures are not translated.
    Json ping();

    // ---- Bookkeeping steps ----

    std::filesystem::path _ensure_vam_dir(const std::filesystem::path& asset_dir);
    Index _get_and_store_index(const Version& version, const std::filesystem::path& asset_dir);
    IgnoreRules _get_and_store_ignore_rules(const Index& index,
                                            const std::filesystem::path& asset_dir);
    void _store_ignore_rules(const std::filesystem::path& asset_dir, const IgnoreRules& rules);
    Index _get_index(const std::filesystem::path& asset_dir);
    std::string _get_current_client_version(const std::filesystem::path& asset_dir);
    std::filesystem::path _get_asset_dir(const std::string& asset_name,
                                         const std::filesystem::path& assets_dir);

    // ---- Authoring steps ----

    // Whether finding the changes stores the latest version's index as the folder's own.
    enum class LatestIndex : std::uint8_t { Store, Keep };
    Changes _calculate_changes(const std::string& asset_name,
                               const std::filesystem::path& asset_dir,
                               LatestIndex latest_index = LatestIndex::Store);
    std::filesystem::path _create_tar(const std::filesystem::path& asset_dir,
                                      const IgnoreRules& ignore_rules);
    std::filesystem::path _create_changes_tar(const std::filesystem::path& asset_dir,
                                              const Changes& changes);
    std::filesystem::path _get_tar_path(const std::filesystem::path& asset_dir);
    std::vector<std::string> _get_dependencies(AssetType asset_type,
                                               const std::filesystem::path& asset_dir);
    std::vector<std::string> _get_helper_suites(const std::filesystem::path& asset_dir);

private:
    boost::asio::awaitable<Version> download_(std::filesystem::path assets_dir,
                                              std::optional<std::string> asset_name,
                                              std::optional<std::string> version_name,
                                              std::optional<std::string> version_id, bool overwrite,
                                              bool download_dependencies,
                                              DownloadProgressReport* progress_report);
    boost::asio::awaitable<void> download_version_(
        std::filesystem::path assets_dir, Version version,
        std::shared_ptr<const std::vector<Version>> versions, bool overwrite,
        std::shared_ptr<DownloadProgressReport> report, std::shared_ptr<detail::DownloadJoin> join);
    // The version's index from the service, checked to name the version.
    Index fetch_index_(const Version& version);
    void store_index_(const Index& index, const std::filesystem::path& asset_dir);
    void rewrite_helper_suites_(const std::filesystem::path& assets_dir,
                                const std::filesystem::path& asset_dir,
                                const std::vector<Version>& versions);
    std::filesystem::path write_changes_file_(const std::filesystem::path& asset_dir,
                                              const Changes& changes);

    AssetManagerConfig config_;
    std::shared_ptr<http::Transport> transport_;
    std::unique_ptr<AssetManagerClient> client_;
    std::unique_ptr<FileDownloader> file_downloader_;
};

// The asset service client of a login: the server address, https or http, and the token; every
// other setting keeps its default. A token that cannot go into a request header (a control
// character, or not UTF-8) is refused with AssetManagerException before anything is sent.
std::shared_ptr<AssetManager> create_asset_manager(const std::string& server, bool ssl,
                                                   const std::string& token);
// The same over a given transport in place of a new HTTP session.
std::shared_ptr<AssetManager> create_asset_manager(const std::string& server, bool ssl,
                                                   const std::string& token,
                                                   std::shared_ptr<http::Transport> transport);

}  // namespace velmora::assets
