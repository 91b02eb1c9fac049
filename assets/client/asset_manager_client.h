#pragma once

#include "assets/client/asset_manager_config.h"
#include "assets/records/asset_records.h"
#include "assets/records/file_index.h"
#include "assets/records/record.h"
#include "http/session.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::assets {

// One blocking call per endpoint of the asset service. Every call carries the bearer header and
// the session's extra headers; answers are loaded strictly into records (a body that is not
// JSON throws JsonParseError, one that does not fit RecordValidationError). Transport failures
// come out as the Http*Error types, except for the three uploads, which turn every time-out into
// TimeoutException "Failed to upload asset {}. Request timed out".
class AssetManagerClient {
public:
    AssetManagerClient(const AssetManagerConfig& config, http::Transport& session);

    Asset get_asset(const std::string& asset_name);
    std::vector<Asset> list_assets(
        bool include_archived = false, const std::optional<std::string>& asset_name = std::nullopt,
        const std::optional<std::string>& asset_type_name = std::nullopt);
    Version create_asset(const std::string& asset_name, const std::string& version_name,
                         AssetType asset_type, const std::vector<std::string>& dependencies,
                         const std::filesystem::path& tar_path);
    Asset update_asset(const std::string& asset_name, bool is_archived);
    void delete_asset(const std::string& asset_name);

    Lock lock_asset(const std::string& asset_name, const std::string& version_url);
    void unlock_asset(const std::string& asset_name);
    Lock get_asset_lock_details(const std::string& asset_name);

    Version get_asset_version(const std::string& asset_name, const std::string& version_name);
    Version get_latest_asset_version(const std::string& asset_name);
    Version get_asset_version_by_id(const std::string& version_id);
    Index get_index(const std::string& asset_name, const std::string& version_name);
    std::vector<Version> list_asset_versions(const std::string& asset_name);
    Version publish_version(const std::string& asset_name, const std::string& version_name,
                            const std::string& new_name);
    Version save_asset(const std::string& asset_name, const std::filesystem::path& changes_path,
                       const std::filesystem::path& tar_path);
    Version save_and_publish_new_asset_version(const std::string& asset_name,
                                               const std::string& version_url,
                                               const std::string& version_name,
                                               const std::vector<std::string>& dependencies,
                                               const std::filesystem::path& changes_path,
                                               const std::filesystem::path& tar_path);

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

    // The service's answer as it is.
    Json ping();

    // "Bearer <token>"
    std::string get_authorization_header() const;

    const AssetManagerConfig& config() const { return config_; }

private:
    http::Response call(http::Request request);  // with rest_timeout and rest_call_limit
    http::Response call(http::Request request, Seconds timeout, Seconds limit);
    Version upload(const std::string& asset_name, http::Request request);

    const AssetManagerConfig& config_;
    http::Transport& session_;
};

}  // namespace velmora::assets
