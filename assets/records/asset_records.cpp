/*
 * Defines the field schemas, text forms and derived values of the service's records. Each schema
 * is a static built on the first call and returned by reference from then on, so later calls cost
 * nothing and the reference stays valid. Asset and Version hand their base's schema to their own
 * and add one nested record to it, so a field added to the base reaches them as well. The values
 * worked out from a version's URL and the expiry test of a lock are computed afresh on each call.
 */
#include "assets/records/asset_records.h"

#include "common/paths.h"

#include <chrono>

namespace velmora::assets {

// Scans ASSET_TYPE_MEMBERS, the same table that asset_type_from_value reads, so the two stay
// inverse to each other. A value outside the table, such as one cast from an integer, gives an
// empty view.
std::string_view asset_type_value(AssetType type) {
    for (const auto& [member, value] : ASSET_TYPE_MEMBERS)
        if (member == type) return value;
    return {};
}

// The match is exact, including case and spaces: "XQT Suite" gives XQT_SUITE, while "xqt suite"
// gives nullopt.
std::optional<AssetType> asset_type_from_value(std::string_view value) {
    for (const auto& [member, text] : ASSET_TYPE_MEMBERS)
        if (text == value) return member;
    return std::nullopt;
}

// --- AssetWithoutVersion

AssetWithoutVersion::AssetWithoutVersion(std::string name_, std::string id_, bool is_archived_,
                                         AssetType asset_type_)
    : name(std::move(name_)),
      id(std::move(id_)),
      is_archived(is_archived_),
      asset_type(asset_type_) {}

// is_archived is the one field that may be missing from loaded data, in which case it becomes
// false.
const CustomSchema<AssetWithoutVersion>& AssetWithoutVersion::schema() {
    static const CustomSchema<AssetWithoutVersion> s{
        field("name", &AssetWithoutVersion::name, REQUIRED),
        field("id", &AssetWithoutVersion::id, REQUIRED),
        field("is_archived", &AssetWithoutVersion::is_archived, {.load_default = false}),
        field("asset_type", &AssetWithoutVersion::asset_type, REQUIRED),
    };
    return s;
}

// Shows the name only, so two assets that differ just in id print alike.
std::string AssetWithoutVersion::str() const {
    return fmt::format("AssetWithoutVersion<{}>", name);
}

// --- Asset

Asset::Asset(std::string name_, std::string id_, bool is_archived_, AssetType asset_type_,
             VersionWithoutAsset latest_version_)
    : Record(std::move(name_), std::move(id_), is_archived_, asset_type_),
      latest_version(std::move(latest_version_)) {}

// Calling the base's schema() inside the initialiser makes sure that the base's static is built
// first, whichever record is used first.
const CustomSchema<Asset>& Asset::schema() {
    static const CustomSchema<Asset> s{
        AssetWithoutVersion::schema(),
        {field("latest_version", &Asset::latest_version, REQUIRED)},
    };
    return s;
}

std::string Asset::str() const {
    return fmt::format("Asset<{}>", name);
}

// --- VersionWithoutAsset

VersionWithoutAsset::VersionWithoutAsset(std::string name_, std::string url_, DateTime created_,
                                         std::string user_)
    : name(std::move(name_)), url(std::move(url_)), created(created_), user(std::move(user_)) {}

// The kind of url is given explicitly because its C++ type, std::string, is the same as that of
// name and user.
const CustomSchema<VersionWithoutAsset>& VersionWithoutAsset::schema() {
    static const CustomSchema<VersionWithoutAsset> s{
        field("name", &VersionWithoutAsset::name, REQUIRED),
        field<kinds::Url>("url", &VersionWithoutAsset::url, REQUIRED),
        field("created", &VersionWithoutAsset::created, REQUIRED),
        field("user", &VersionWithoutAsset::user, REQUIRED),
    };
    return s;
}

// "/suites/42" gives "42". Without any "/" the whole URL is the id.
std::string VersionWithoutAsset::id() const {
    const auto slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Relies on the URL beginning with "/", since the first character is dropped without a look at it.
// "/a/x/../7/" becomes "a/x/../7/", passes through normalisation as "a/7/" and comes out as "a/7".
std::filesystem::path VersionWithoutAsset::relative_path() const {
    const std::string_view rest_text =
        url.empty() ? std::string_view() : std::string_view(url).substr(1);
    // The service names the folder a version is downloaded into: it must stay below the
    // folder it is taken from.
    if (!is_contained_relative_path(rest_text))
        throw PathOutsideFolderError("The version URL \"" + url + "\" leads outside its folder");
    const std::filesystem::path rest = path_from_text(rest_text);
    std::filesystem::path normal = rest.lexically_normal();
    // lexically_normal keeps a trailing separator ("a/b/"); a folder path has none.
    if (!normal.empty() && !normal.has_filename()) normal = normal.parent_path();
    // An empty path stays empty through lexically_normal; "." names the folder itself instead.
    if (normal.empty()) normal = ".";
    return normal.make_preferred();
}

std::string VersionWithoutAsset::str() const {
    return fmt::format("VersionWithoutAsset<{}>", name);
}

// --- Version

Version::Version(std::string name_, AssetWithoutVersion asset_, std::string url_, DateTime created_,
                 std::string user_)
    : Record(std::move(name_), std::move(url_), created_, std::move(user_)),
      asset(std::move(asset_)) {}

// Built like Asset's schema: the fields of VersionWithoutAsset plus the nested asset.
const CustomSchema<Version>& Version::schema() {
    static const CustomSchema<Version> s{
        VersionWithoutAsset::schema(),
        {field("asset", &Version::asset, REQUIRED)},
    };
    return s;
}

std::string Version::str() const {
    return fmt::format("Version<{}:{}>", asset.name, name);
}

// --- VersionDependency

VersionDependency::VersionDependency(Version version_, Version depends_on_version_)
    : version(std::move(version_)), depends_on_version(std::move(depends_on_version_)) {}

// Both fields are whole Version records, so each side carries an asset of its own.
const CustomSchema<VersionDependency>& VersionDependency::schema() {
    static const CustomSchema<VersionDependency> s{
        field("version", &VersionDependency::version, REQUIRED),
        field("depends_on_version", &VersionDependency::depends_on_version, REQUIRED),
    };
    return s;
}

// --- Lock

Lock::Lock(std::string asset_name_, std::string user_, DateTime created_, DateTime last_accessed_,
           DateTime expires_)
    : asset_name(std::move(asset_name_)),
      user(std::move(user_)),
      created(created_),
      last_accessed(last_accessed_),
      expires(expires_) {}

// The expiry must be present in loaded data, yet two locks that differ only in it compare equal.
const CustomSchema<Lock>& Lock::schema() {
    static const CustomSchema<Lock> s{
        field("asset_name", &Lock::asset_name, REQUIRED),
        field("user", &Lock::user, REQUIRED),
        field("created", &Lock::created, REQUIRED),
        field("last_accessed", &Lock::last_accessed, REQUIRED),
        field("expires", &Lock::expires, {.required = true, .compared = false}),
    };
    return s;
}

// Uses this machine's clock. The cast is needed because system_clock may tick finer than
// microseconds and chrono does not convert to a coarser unit implicitly. A lock is still valid at
// the very instant of its expiry.
bool Lock::has_expired() const {
    return has_expired(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

std::string Lock::str() const {
    return fmt::format("Lock<asset={}, user={}>", asset_name, user);
}

// The stream operators hand over to str(), so a record's text form is changed there alone.
std::ostream& operator<<(std::ostream& out, const AssetWithoutVersion& r) {
    return out << r.str();
}
std::ostream& operator<<(std::ostream& out, const Asset& r) {
    return out << r.str();
}
std::ostream& operator<<(std::ostream& out, const VersionWithoutAsset& r) {
    return out << r.str();
}
std::ostream& operator<<(std::ostream& out, const Version& r) {
    return out << r.str();
}
std::ostream& operator<<(std::ostream& out, const Lock& r) {
    return out << r.str();
}

}  // namespace velmora::assets
