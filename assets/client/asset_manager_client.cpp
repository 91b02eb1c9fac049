/*
 * Turns each asset operation into one HTTP request and its JSON answer into records. A method
 * takes its URL from the configuration, builds a bodiless, JSON or form request, and hands it to
 * `call`, which adds the time limits and the bearer header and sends it over the session. Requests
 * that carry files go through `upload` instead, which wraps `call` with the upload limits and
 * reports timeouts as the asset family's own exception. Answers are then parsed by `decode` or
 * `decode_list`, except where the caller needs only success or the raw JSON.
 */
#include "assets/client/asset_manager_client.h"

#include "assets/records/exceptions.h"
#include "common/json_text.h"
#include "http/errors.h"

#include <fmt/format.h>
#include "http/url.h"

#include <memory>

namespace velmora::assets {
namespace {

// Packs a list into one form field: {"a", "b"} gives "a|b", one name gives just that name, and an
// empty list gives an empty string. Names are not escaped, so a name must not itself contain '|'.
std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += '|';
        out += names[i];
    }
    return out;
}

// Leaves the timeout, the limit and the authorization unset, because `call` fills them in for
// every request; the same holds for `plain_request`.
http::Request json_request(std::string method, std::string url, const Json& body) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.body = body.dump();
    request.headers.emplace_back("Content-Type", "application/json");
    return request;
}

http::Request plain_request(std::string method, std::string url) {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

http::FormPart text_part(std::string name, std::string value) {
    return http::FormPart{std::move(name), std::move(value), {}, {}};
}

// Records only the path and does not open the file here, so the file must stay in place until the
// upload returns. The part's file name is the last path component alone: "/tmp/work/files.tar" is
// announced as "files.tar", which keeps local directories out of the request.
http::FormPart file_part(std::string name, const std::filesystem::path& path) {
    return http::FormPart{std::move(name), {}, path, path.filename().string()};
}

// R must offer a static `load` that takes parsed JSON. A body that does not parse or does not fit
// the record raises from here straight to the caller.
template <typename R>
R decode(const http::Response& response) {
    return R::load(parse_json(response.body));
}

template <typename R>
std::vector<R> decode_list(const http::Response& response) {
    return R::load_many(parse_json(response.body));
}

}  // namespace

// The session is taken by reference and is not owned here, so it must outlive the client.
AssetManagerClient::AssetManagerClient(const AssetManagerConfig& config, http::Transport& session)
    : config_(config), session_(session) {}

std::string AssetManagerClient::get_authorization_header() const {
    return "Bearer " + config_.auth_token;
}

// Applies the ordinary REST limits; transport errors reach the caller unchanged, unlike those of
// `upload`.
http::Response AssetManagerClient::call(http::Request request) {
    return call(std::move(request), config_.rest_timeout, config_.rest_call_limit);
}

http::Response AssetManagerClient::call(http::Request request, Seconds timeout, Seconds limit) {
    request.timeout = timeout;
    request.limit = limit;
    // The bearer header replaces any "Authorization" among the extra headers.
    request.headers.emplace_back("Authorization", get_authorization_header());
    return session_.send(request);
}

// Both ways of running out of time, on the request itself or while connecting, become a
// TimeoutException that names the asset. The transport's exception stays nested inside it, so the
// cause can still be read.
Version AssetManagerClient::upload(const std::string& asset_name, http::Request request) {
    http::Response response;
    try {
        response = call(std::move(request), config_.upload_timeout, config_.upload_call_limit);
    } catch (const http::HttpTimeoutError&) {
        std::throw_with_nested(TimeoutException(
            fmt::format("Failed to upload asset {}. Request timed out", asset_name)));
    } catch (const http::HttpConnectionError& e) {
        // Only a connection error caused by a connect timeout is translated. Any other one, such
        // as a refused connection, is rethrown as the same object with its type intact.
        if (!e.connect_timeout()) throw;
        std::throw_with_nested(TimeoutException(
            fmt::format("Failed to upload asset {}. Request timed out", asset_name)));
    }
    // Decoding stands outside the try block, so a bad answer is never reported as a timeout.
    return decode<Version>(response);
}

Asset AssetManagerClient::get_asset(const std::string& asset_name) {
    return decode<Asset>(call(plain_request("GET", config_.api_asset_url(asset_name))));
}

std::vector<Asset> AssetManagerClient::list_assets(
    bool include_archived, const std::optional<std::string>& asset_name,
    const std::optional<std::string>& asset_type_name) {
    std::string url = config_.api_url("assets");
    // This parameter is always present and takes the '?', which is why each optional filter can
    // begin with '&'. With archived assets included and the name "tools" the query is
    // "?include_archived=True&asset_name=tools". A filter that is set but empty is still sent,
    // with an empty value.
    url += "?include_archived=";
    url += include_archived ? "True" : "False";
    if (asset_name) url += "&asset_name=" + http::form_encode(*asset_name);
    if (asset_type_name) url += "&asset_type_name=" + http::form_encode(*asset_type_name);
    return decode_list<Asset>(call(plain_request("GET", std::move(url))));
}

Version AssetManagerClient::create_asset(const std::string& asset_name,
                                         const std::string& version_name, AssetType asset_type,
                                         const std::vector<std::string>& dependencies,
                                         const std::filesystem::path& tar_path) {
    http::Request request = plain_request("POST", config_.api_url("assets"));
    // An empty dependency list still sends the "dependencies" field, with an empty value.
    request.form = {text_part("asset_name", asset_name), text_part("version_name", version_name),
                    text_part("asset_type", std::string(asset_type_value(asset_type))),
                    text_part("dependencies", join_names(dependencies)),
                    file_part("asset_files_tar", tar_path)};
    return upload(asset_name, std::move(request));
}

// Archiving and unarchiving are the same request and differ only in the flag.
Asset AssetManagerClient::update_asset(const std::string& asset_name, bool is_archived) {
    return decode<Asset>(call(json_request("PUT", config_.api_asset_url(asset_name),
                                           Json{{"is_archived", is_archived}})));
}

void AssetManagerClient::delete_asset(const std::string& asset_name) {
    // The answer is dropped, so an exception is the only sign of failure.
    call(plain_request("DELETE", config_.api_asset_url(asset_name)));
}

// Locking, unlocking and reading the lock share one URL and differ by method: POST, DELETE and
// GET. Only locking sends a body, the URL of the version.
Lock AssetManagerClient::lock_asset(const std::string& asset_name, const std::string& version_url) {
    return decode<Lock>(call(json_request("POST", config_.api_asset_url(asset_name, "lock"),
                                          Json{{"version_url", version_url}})));
}

void AssetManagerClient::unlock_asset(const std::string& asset_name) {
    call(plain_request("DELETE", config_.api_asset_url(asset_name, "lock")));
}

Lock AssetManagerClient::get_asset_lock_details(const std::string& asset_name) {
    return decode<Lock>(call(plain_request("GET", config_.api_asset_url(asset_name, "lock"))));
}

Version AssetManagerClient::get_asset_version(const std::string& asset_name,
                                              const std::string& version_name) {
    return decode<Version>(
        call(plain_request("GET", config_.api_version_url(asset_name, version_name))));
}

Version AssetManagerClient::get_latest_asset_version(const std::string& asset_name) {
    return decode<Version>(
        call(plain_request("GET", config_.api_asset_url(asset_name, "latest_version"))));
}

Version AssetManagerClient::get_asset_version_by_id(const std::string& version_id) {
    return decode<Version>(call(plain_request("GET", config_.api_url("versions", version_id))));
}

Index AssetManagerClient::get_index(const std::string& asset_name,
                                    const std::string& version_name) {
    return decode<Index>(
        call(plain_request("GET", config_.api_version_url(asset_name, version_name, "index"))));
}

std::vector<Version> AssetManagerClient::list_asset_versions(const std::string& asset_name) {
    return decode_list<Version>(
        call(plain_request("GET", config_.api_asset_url(asset_name, "versions"))));
}

// `version_name` picks the existing version through the URL, while `new_name` travels in the body
// under the key "version_name". Both are plain strings, so swapped arguments would compile;
// `AssetManager::publish_asset_version` takes the new name first.
Version AssetManagerClient::publish_version(const std::string& asset_name,
                                            const std::string& version_name,
                                            const std::string& new_name) {
    return decode<Version>(
        call(json_request("PUT", config_.api_version_url(asset_name, version_name),
                          Json{{"version_name", new_name}})));
}

Version AssetManagerClient::save_asset(const std::string& asset_name,
                                       const std::filesystem::path& changes_path,
                                       const std::filesystem::path& tar_path) {
    http::Request request = plain_request("POST", config_.api_asset_url(asset_name, "versions"));
    // Sends no version name and no dependencies, unlike `save_and_publish_new_asset_version`,
    // which posts to a different URL and adds them as text parts before the same two files.
    request.form = {file_part("changes", changes_path), file_part("changed_files_tar", tar_path)};
    return upload(asset_name, std::move(request));
}

Version AssetManagerClient::save_and_publish_new_asset_version(
    const std::string& asset_name, const std::string& version_url, const std::string& version_name,
    const std::vector<std::string>& dependencies, const std::filesystem::path& changes_path,
    const std::filesystem::path& tar_path) {
    http::Request request = plain_request("POST", config_.api_asset_url(asset_name, "new_version"));
    request.form = {text_part("version_url", version_url), text_part("version_name", version_name),
                    text_part("dependencies", join_names(dependencies)),
                    file_part("changes", changes_path), file_part("changed_files_tar", tar_path)};
    return upload(asset_name, std::move(request));
}

VersionDependency AssetManagerClient::create_dependency(const std::string& asset_name,
                                                        const std::string& version_name,
                                                        const std::string& depends_on_asset,
                                                        const std::string& depends_on_version) {
    // The URL names the version that depends, and the body names the one it depends on.
    // `delete_dependency` sends no body, so it puts all four names into the URL.
    return decode<VersionDependency>(
        call(json_request("POST", config_.api_version_dependency_url(asset_name, version_name),
                          Json{{"asset", depends_on_asset}, {"version", depends_on_version}})));
}

void AssetManagerClient::delete_dependency(const std::string& asset_name,
                                           const std::string& version_name,
                                           const std::string& depends_on_asset,
                                           const std::string& depends_on_version) {
    call(plain_request(
        "DELETE", config_.api_version_dependency_url(asset_name, version_name, depends_on_asset,
                                                     depends_on_version)));
}

std::vector<Version> AssetManagerClient::list_dependants(const std::string& asset_name,
                                                         const std::string& version_name) {
    return decode_list<Version>(
        call(plain_request("GET", config_.api_version_dependant_url(asset_name, version_name))));
}

std::vector<Version> AssetManagerClient::list_dependencies(const std::string& asset_name,
                                                           const std::string& version_name) {
    return decode_list<Version>(
        call(plain_request("GET", config_.api_version_dependency_url(asset_name, version_name))));
}

Json AssetManagerClient::ping() {
    // The parsed JSON is returned without being loaded into a record, so no fields are required of
    // it.
    return parse_json(call(plain_request("GET", config_.api_url("ping"))).body);
}

}  // namespace velmora::assets
