// Administration of assets on the service: deletion, locks, archiving, dependencies.

#include "assets/client/asset_manager.h"
#include "assets/client/asset_manager_detail.h"

#include <algorithm>
#include <set>

namespace velmora::assets {

namespace fs = std::filesystem;
using detail::translated;
using detail::vam_log;

// Passes administrative requests to the service through client_, with every method but ping
// running its calls inside translated, which hands back what the lambda returns. Locking,
// unlocking and the dependency check also use the local asset folder: a lock request carries the
// version URL read from the stored index, an unlock replaces that index with the latest one, and
// the check reads the helper suites named on disk. The other methods touch no local file. State
// shared between calls lives in the service and in each folder's index, so a folder must hold a
// readable index before its asset can be locked.
void AssetManager::delete_asset(const std::string& asset_name) {
    translated([&] { client_->delete_asset(asset_name); });
}

// The lock is asked for the version this folder was taken from, not for the latest one. A missing
// folder or an unreadable index throws before the service is asked, so no lock is taken in those
// cases.
Lock AssetManager::lock_asset(const std::string& asset_name, const fs::path& assets_dir) {
    return translated([&] {
        vam_log()->info("Locking asset {} in {}", asset_name, (assets_dir / asset_name).string());
        const fs::path asset_dir = _get_asset_dir(asset_name, assets_dir);
        const std::string version_url = _get_current_client_version(asset_dir);
        vam_log()->debug("Current client version URL is {}", version_url);
        return client_->lock_asset(asset_name, version_url);
    });
}

// The folder is looked up before the lock is given up, so a wrong assets_dir leaves the lock in
// place. Only the index is refreshed here; the asset's own files stay as they are and may differ
// from what the new index lists.
void AssetManager::unlock_asset(const std::string& asset_name, const fs::path& assets_dir) {
    translated([&] {
        vam_log()->info("Unlocking asset {} in {}", asset_name, assets_dir.string());
        const fs::path asset_dir = _get_asset_dir(asset_name, assets_dir);
        client_->unlock_asset(asset_name);
        // Any unpublished version is gone now: the local copy is based on the latest one.
        _get_and_store_index(client_->get_latest_asset_version(asset_name), asset_dir);
    });
}

Lock AssetManager::get_asset_lock_details(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Getting lock details for asset {}", asset_name);
        return client_->get_asset_lock_details(asset_name);
    });
}

Asset AssetManager::archive_asset(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Archiving asset {}", asset_name);
        // The flag is the archived state to set: true here, false in unarchive_asset. Both go
        // through the same update call.
        return client_->update_asset(asset_name, true);
    });
}

Asset AssetManager::unarchive_asset(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Unarchiving asset {}", asset_name);
        return client_->update_asset(asset_name, false);
    });
}

VersionDependency AssetManager::create_dependency(const std::string& asset_name,
                                                  const std::string& version_name,
                                                  const std::string& depends_on_asset,
                                                  const std::string& depends_on_version) {
    return translated([&] {
        vam_log()->info("Creating dependency between asset {}, version {}, and asset {}, version {}",
                        asset_name, version_name, depends_on_asset, depends_on_version);
        return client_->create_dependency(asset_name, version_name, depends_on_asset,
                                          depends_on_version);
    });
}

void AssetManager::delete_dependency(const std::string& asset_name,
                                     const std::string& version_name,
                                     const std::string& depends_on_asset,
                                     const std::string& depends_on_version) {
    translated([&] {
        vam_log()->info("Deleting dependency between asset {}, version {}, and asset {}, version {}",
                        asset_name, version_name, depends_on_asset, depends_on_version);
        client_->delete_dependency(asset_name, version_name, depends_on_asset,
                                   depends_on_version);
    });
}

std::vector<Version> AssetManager::list_dependants(const std::string& asset_name,
                                                   const std::string& version_name) {
    return translated([&] {
        vam_log()->info("Listing dependants for asset {}, version {}", asset_name, version_name);
        return client_->list_dependants(asset_name, version_name);
    });
}

// Compares the dependencies the service records for a version with the helper suites named in the
// local folder. Nothing is changed on either side.
NamedLists AssetManager::check_dependencies(const std::string& asset_name,
                                            const std::string& version_name,
                                            const fs::path& assets_dir) {
    return translated([&] {
        vam_log()->info("Checking dependencies for asset {}, version {}", asset_name,
                        version_name);
        // std::set keeps each name once, in character-code order.
        std::set<std::string> existing;
        for (const Version& dependency : client_->list_dependencies(asset_name, version_name))
            existing.insert(dependency.asset.name);
        // The version is fetched for its asset type, which decides whether the local folder is
        // read at all.
        const Version version = client_->get_asset_version(asset_name, version_name);

        std::set<std::string> required, missing, extra;
        // For other asset types required, missing and extra stay empty, even when existing holds
        // names. A suite folder without a suite info file gives an empty required set, so every
        // existing name is then reported as extra.
        if (version.asset.asset_type == AssetType::XQT_SUITE) {
            for (std::string& name : _get_helper_suites(assets_dir / asset_name))
                required.insert(std::move(name));
            // set_difference needs both ranges in the same sorted order, which the sets provide.
            // With existing {a, b} and required {b, c}, missing becomes {c} and the call below
            // makes extra {a}.
            std::set_difference(required.begin(), required.end(), existing.begin(),
                                existing.end(), std::inserter(missing, missing.end()));
            std::set_difference(existing.begin(), existing.end(), required.begin(),
                                required.end(), std::inserter(extra, extra.end()));
        }
        const auto list = [](const std::set<std::string>& names) {
            return std::vector<std::string>(names.begin(), names.end());
        };
        return NamedLists{{"existing_asset_dependencies", list(existing)},
                          {"required_asset_dependencies", list(required)},
                          {"missing_asset_dependencies", list(missing)},
                          {"extra_asset_dependencies", list(extra)}};
    });
}

Json AssetManager::ping() {
    return client_->ping();
}

}  // namespace velmora::assets
