#pragma once

// The asset service's records: assets, versions, version dependencies and locks.

#include "assets/records/asset_constants.h"
#include "assets/records/record.h"

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::assets {

enum class AssetType { GENERIC, XQT_SUITE };

inline constexpr std::array<std::pair<AssetType, std::string_view>, 2> ASSET_TYPE_MEMBERS{{
    {AssetType::GENERIC, "Generic"},
    {AssetType::XQT_SUITE, "XQT Suite"},
}};

// Members of AssetType with their values, for the record machinery.
inline const auto& enum_members(AssetType) {
    return ASSET_TYPE_MEMBERS;
}

// The value text ("Generic", "XQT Suite").
std::string_view asset_type_value(AssetType type);
// The member whose value is `value`, if any.
std::optional<AssetType> asset_type_from_value(std::string_view value);
inline constexpr AssetType default_asset_type() {
    return AssetType::XQT_SUITE;
}

// An asset without its version.
class AssetWithoutVersion : public Record<AssetWithoutVersion> {
public:
    std::string name;
    std::string id;
    bool is_archived = false;
    AssetType asset_type = AssetType::XQT_SUITE;

    AssetWithoutVersion() = default;
    explicit AssetWithoutVersion(std::string name_, std::string id_ = {}, bool is_archived_ = false,
                                 AssetType asset_type_ = AssetType::XQT_SUITE);

    static const CustomSchema<AssetWithoutVersion>& schema();

    // "AssetWithoutVersion<name>"
    std::string str() const;
    // By name, plain text order.
    friend bool operator<(const AssetWithoutVersion& a, const AssetWithoutVersion& b) {
        return a.name < b.name;
    }
};

// A version without its asset.
class VersionWithoutAsset : public Record<VersionWithoutAsset> {
public:
    std::string name;
    std::string url;  // relative, beginning with "/"
    DateTime created{};
    std::string user;

    VersionWithoutAsset() = default;
    VersionWithoutAsset(std::string name_, std::string url_, DateTime created_, std::string user_);

    static const CustomSchema<VersionWithoutAsset>& schema();

    // The part of the URL after its last "/" (empty when the URL ends with "/").
    std::string id() const;
    // The URL without its leading "/", as a normalised relative path of this system.
    // PathOutsideFolderError (common/paths.h) when it is absolute or climbs out with "..".
    std::filesystem::path relative_path() const;

    // "VersionWithoutAsset<name>"
    std::string str() const;
    // By creation time, earlier first.
    friend bool operator<(const VersionWithoutAsset& a, const VersionWithoutAsset& b) {
        return a.created < b.created;
    }
};

// An asset with its latest version.
class Asset : public Record<Asset, AssetWithoutVersion> {
public:
    VersionWithoutAsset latest_version;

    Asset() = default;
    Asset(std::string name_, std::string id_, bool is_archived_, AssetType asset_type_,
          VersionWithoutAsset latest_version_);

    static const CustomSchema<Asset>& schema();

    // "Asset<name>"
    std::string str() const;
};

// A version with its asset.
class Version : public Record<Version, VersionWithoutAsset> {
public:
    AssetWithoutVersion asset;

    Version() = default;
    Version(std::string name_, AssetWithoutVersion asset_, std::string url_, DateTime created_,
            std::string user_);

    static const CustomSchema<Version>& schema();

    // "Version<asset name:version name>"
    std::string str() const;
    // Versions of one asset (by name) by creation time; otherwise by asset name.
    friend bool operator<(const Version& a, const Version& b) {
        if (a.asset.name == b.asset.name) return a.created < b.created;
        return a.asset.name < b.asset.name;
    }
};

// Version `version` of one asset needs version `depends_on_version` of another.
class VersionDependency : public Record<VersionDependency> {
public:
    Version version;
    Version depends_on_version;

    VersionDependency() = default;
    VersionDependency(Version version_, Version depends_on_version_);

    static const CustomSchema<VersionDependency>& schema();
};

// A lock that a user holds on an asset; `expires` is carried but not compared.
class Lock : public Record<Lock> {
public:
    std::string asset_name;
    std::string user;
    DateTime created{};
    DateTime last_accessed{};
    DateTime expires{};

    Lock() = default;
    Lock(std::string asset_name_, std::string user_, DateTime created_, DateTime last_accessed_,
         DateTime expires_);

    static const CustomSchema<Lock>& schema();

    // Whether `now` is later than the expiry.
    bool has_expired(DateTime now) const { return now > expires; }
    bool has_expired() const;

    // "Lock<asset=name, user=user>"
    std::string str() const;
};

std::ostream& operator<<(std::ostream& out, const AssetWithoutVersion& r);
std::ostream& operator<<(std::ostream& out, const Asset& r);
std::ostream& operator<<(std::ostream& out, const VersionWithoutAsset& r);
std::ostream& operator<<(std::ostream& out, const Version& r);
std::ostream& operator<<(std::ostream& out, const Lock& r);

}  // namespace velmora::assets
