// Queries, creating assets, saving and publishing versions, and reporting local changes.

#include "assets/client/asset_manager.h"
#include "assets/client/asset_manager_detail.h"
#include "assets/client/client_file_helpers.h"
#include "assets/client/upload_archive.h"
#include "assets/records/exceptions.h"
#include "assets/records/suite_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <type_traits>

namespace velmora::assets {

namespace fs = std::filesystem;
using detail::translated;
using detail::vam_log;

namespace {

// Removes an upload archive once its upload has been tried, whatever the outcome.
class ArchiveRemoval {
public:
    explicit ArchiveRemoval(fs::path path) : path_(std::move(path)) {}
    // A copy would delete the archive when the first of the two objects is destroyed, possibly
    // while the upload still needs it.
    ArchiveRemoval(const ArchiveRemoval&) = delete;
    ArchiveRemoval& operator=(const ArchiveRemoval&) = delete;
    ~ArchiveRemoval() {
        // The error_code overload reports failure without throwing. An exception leaving this
        // destructor would end the program, all the more so while a failed upload is unwinding the
        // stack.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

private:
    fs::path path_;
};

std::vector<std::string> sorted(std::vector<std::string> texts) {
    // std::string compares as unsigned bytes, which for UTF-8 is the order of character codes.
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Gives the number behind the enum, since a value that matches no enumerator has no name to print.
std::string describe_asset_type(AssetType type) {
    return fmt::format("the value {} of type AssetType",
                       static_cast<std::underlying_type_t<AssetType>>(type));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queries

Asset AssetManager::get_asset(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Getting asset {}", asset_name);
        return client_->get_asset(asset_name);
    });
}

std::vector<Asset> AssetManager::list_assets(bool include_archived,
                                             const std::optional<std::string>& asset_name,
                                             const std::optional<std::string>& asset_type_name) {
    return translated([&] {
        vam_log()->info("Listing assets");
        return client_->list_assets(include_archived, asset_name, asset_type_name);
    });
}

std::vector<Version> AssetManager::list_asset_versions(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Listing available versions for asset {}", asset_name);
        return client_->list_asset_versions(asset_name);
    });
}

Version AssetManager::get_latest_asset_version(const std::string& asset_name) {
    return translated([&] {
        vam_log()->info("Getting latest version of asset {}", asset_name);
        return client_->get_latest_asset_version(asset_name);
    });
}

Version AssetManager::get_asset_version(const std::string& asset_name,
                                        const std::string& version_name) {
    return translated([&] {
        vam_log()->info("Getting asset {} version {}", asset_name, version_name);
        return client_->get_asset_version(asset_name, version_name);
    });
}

// ---------------------------------------------------------------------------------------------
// Steps

Changes AssetManager::_calculate_changes(const std::string& asset_name, const fs::path& asset_dir,
                                         LatestIndex latest_index) {
    // The comparison is with the latest version on the service, not with the one the folder was
    // taken from. Store also replaces the folder's index with the fetched one, while Keep leaves
    // it alone. The ignore rules are written in both cases, before find_changes applies them.
    const Version latest = client_->get_latest_asset_version(asset_name);
    const Index index = latest_index == LatestIndex::Store ? _get_and_store_index(latest, asset_dir)
                                                           : fetch_index_(latest);
    const IgnoreRules rules = _get_and_store_ignore_rules(index, asset_dir);
    return index.find_changes(asset_dir, rules);
}

// The archive is named after the folder and lies in its bookkeeping directory: a folder assets/foo
// gives foo.tar.gz there. One asset has one such path, so two uploads from the same folder must
// not run at once.
fs::path AssetManager::_get_tar_path(const fs::path& asset_dir) {
    return asset_dir / VAM_DIR_NAME / (detail::asset_name_of_folder(asset_dir) + ".tar.gz");
}

// Packs every file the ignore rules let through, for the first upload of an asset. Paths are made
// relative to asset_dir and sorted, so the member order does not depend on how the directory was
// walked.
fs::path AssetManager::_create_tar(const fs::path& asset_dir, const IgnoreRules& ignore_rules) {
    std::vector<std::string> members;
    for (const PathText& file : ignore_rules.get_noticed_files(asset_dir))
        members.push_back(get_local_path(fs::path(file), asset_dir));
    std::sort(members.begin(), members.end());
    const fs::path tar_path = _get_tar_path(asset_dir);
    write_upload_archive(tar_path, asset_dir, members);
    return tar_path;
}

// Packs only what the service lacks: files that are new and files whose contents differ. Deleted
// files have nothing to pack and reach the service through the changes file alone. With no
// additions or modifications the archive is still written, from an empty member list.
fs::path AssetManager::_create_changes_tar(const fs::path& asset_dir, const Changes& changes) {
    std::vector<std::string> members = changes.added;
    for (const IndexEntry& entry : changes.modified) members.push_back(entry.local_path);
    const fs::path tar_path = _get_tar_path(asset_dir);
    write_upload_archive(tar_path, asset_dir, members);
    return tar_path;
}

// Returns the last component of each helper suite path, in order of first mention and without
// repeats: x/help, y/util and z/help give help, util. A missing suite info file, or an error while
// looking for it, gives an empty list, but a file that exists and cannot be read may throw.
std::vector<std::string> AssetManager::_get_helper_suites(const fs::path& asset_dir) {
    const fs::path suite_info = asset_dir / SUITE_INFO_FILE_NAME;
    std::error_code ec;
    if (!fs::exists(suite_info, ec)) return {};
    const SuiteInfoModifier modifier(ReadWriteSuiteInfo(suite_info).get_suite_info_dict());
    std::vector<std::string> names;
    for (const std::string& path : modifier.get_helper_suites()) {
        std::string name = detail::last_path_component(path);
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    return names;
}

// Only suites have dependencies derived from their contents; for other types the folder is not
// read.
std::vector<std::string> AssetManager::_get_dependencies(AssetType asset_type,
                                                         const fs::path& asset_dir) {
    if (asset_type != AssetType::XQT_SUITE) return {};
    return _get_helper_suites(asset_dir);
}

// _ensure_vam_dir runs first, so the directory exists and is not a link when the record is
// written. The returned path is what the save calls hand to the client.
fs::path AssetManager::write_changes_file_(const fs::path& asset_dir, const Changes& changes) {
    const fs::path path = _ensure_vam_dir(asset_dir) / CHANGES_FILE_NAME;
    detail::write_record_file(path, changes);
    return path;
}

// ---------------------------------------------------------------------------------------------
// Authoring

Version AssetManager::create_asset(const fs::path& asset_dir, const IgnoreRules& ignore_rules,
                                   const std::string& version_name, AssetType asset_type) {
    return translated([&] {
        // An enum variable can hold a number outside its enumerators through a cast, so the type
        // is checked at run time. All the checks up to the folder name come before the first
        // write, and a refused call leaves the folder as it was.
        if (asset_type != AssetType::GENERIC && asset_type != AssetType::XQT_SUITE) {
            throw std::invalid_argument(
                fmt::format("asset_type must be an AssetType instance, but {} was passed",
                            describe_asset_type(asset_type)));
        }
        std::error_code ec;
        if (!fs::is_directory(asset_dir, ec))
            throw AssetManagerException(fmt::format("{} is not a directory", asset_dir.string()));
        // The asset takes its name from the folder, not from a parameter. A trailing separator
        // makes no difference: work/foo and work/foo/ both give foo.
        const std::string asset_name = detail::asset_name_of_folder(asset_dir);
        if (!is_legal_directory_name(asset_name)) {
            throw IllegalAssetNameException(fmt::format(
                "{} is not a legal directory name on all supported systems", asset_name));
        }
        vam_log()->info("Creating asset {} in directory {}", asset_name, asset_dir.string());
        // The bookkeeping directory must exist before the archive is written into it, and the
        // ignore file is on disk before the folder's files are gathered.
        _ensure_vam_dir(asset_dir);
        _store_ignore_rules(asset_dir, ignore_rules);
        const fs::path tar_path = _create_tar(asset_dir, ignore_rules);
        const std::vector<std::string> dependencies = _get_dependencies(asset_type, asset_dir);
        Version version;
        {
            // The inner block ends the archive's life right after the request, whether it returned
            // or threw, and before the index is fetched. The version is declared outside so that
            // it survives the block.
            const ArchiveRemoval removal(tar_path);
            version =
                client_->create_asset(asset_name, version_name, asset_type, dependencies, tar_path);
            vam_log()->info("Created asset {}, version URL={}", asset_name, version.url);
        }
        // Runs only once the service has accepted the asset. If fetching the index fails here, the
        // asset exists on the service while the folder holds no new index.
        _get_and_store_index(version, asset_dir);
        return version;
    });
}

Version AssetManager::save_asset(const std::string& asset_name, const fs::path& assets_dir) {
    return translated([&] {
        vam_log()->info("Saving changes to asset {} in {}", asset_name, assets_dir.string());
        const fs::path asset_dir = _get_asset_dir(asset_name, assets_dir);
        // Also stores the latest index and ignore rules in the folder, so from here on the
        // folder's index names the version the changes were computed against, even if the upload
        // later fails.
        const Changes changes = _calculate_changes(asset_name, asset_dir);
        // The changes file stays in the bookkeeping directory after the upload and is overwritten
        // by the next save; only the archive is removed.
        const fs::path changes_path = write_changes_file_(asset_dir, changes);
        const fs::path tar_path = _create_changes_tar(asset_dir, changes);
        Version version;
        {
            const ArchiveRemoval removal(tar_path);
            version = client_->save_asset(asset_name, changes_path, tar_path);
        }
        // Saving yields a version with its own URL. Storing its index makes the folder name that
        // version, so a later lock or comparison starts from what was just uploaded.
        _get_and_store_index(version, asset_dir);
        return version;
    });
}

Version AssetManager::publish_asset_version(const std::string& asset_name,
                                            const std::string& version_name,
                                            const std::string& existing_version_name) {
    return translated([&] {
        vam_log()->info("Publishing version {} of asset {}", version_name, asset_name);
        // The client takes the existing version first and the new name second, the reverse of this
        // method's own parameters. All are strings, so the compiler would not notice a swap. No
        // local folder is involved, and a folder's index keeps the URL it had.
        return client_->publish_version(asset_name, existing_version_name, version_name);
    });
}

Version AssetManager::save_and_publish_new_asset_version(const std::string& asset_name,
                                                         const fs::path& assets_dir,
                                                         const std::string& version_name) {
    return translated([&] {
        vam_log()->info("Saving changes to asset {} in {}", asset_name, assets_dir.string());
        const fs::path asset_dir = _get_asset_dir(asset_name, assets_dir);
        // The version the local copy was taken from, before the index is replaced below.
        const std::string version_url = _get_current_client_version(asset_dir);
        const Changes changes = _calculate_changes(asset_name, asset_dir);
        const fs::path changes_path = write_changes_file_(asset_dir, changes);
        const fs::path tar_path = _create_changes_tar(asset_dir, changes);
        // The asset's type comes from the service, and it decides whether the suite info file is
        // read for dependencies.
        const Asset asset = get_asset(asset_name);
        const std::vector<std::string> dependencies =
            _get_dependencies(asset.asset_type, asset_dir);
        Version version;
        {
            const ArchiveRemoval removal(tar_path);
            // Unlike save_asset, the request also carries the URL of the version the folder
            // started from, the new version's name and the dependencies, so saving and publishing
            // happen in one call.
            version = client_->save_and_publish_new_asset_version(
                asset_name, version_url, version_name, dependencies, changes_path, tar_path);
        }
        _get_and_store_index(version, asset_dir);
        return version;
    });
}

NamedLists AssetManager::report_changes(const std::string& asset_name, const fs::path& assets_dir) {
    return translated([&] {
        vam_log()->info("Reporting changes to asset {} in directory {}", asset_name,
                        assets_dir.string());
        const fs::path asset_dir = _get_asset_dir(asset_name, assets_dir);
        // A look changes nothing the folder records: its index keeps naming the version its
        // files came from.
        const Changes changes = _calculate_changes(asset_name, asset_dir, LatestIndex::Keep);
        // Seen from the local folder: added files are not in the latest version, deleted ones are
        // in it but not on disk. All three lists are present even when empty.
        return NamedLists{{"added", sorted(changes.added)},
                          {"deleted", sorted(changes.deleted_local_paths())},
                          {"modified", sorted(changes.modified_local_paths())}};
    });
}

}  // namespace velmora::assets
