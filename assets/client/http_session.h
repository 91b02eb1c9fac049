#pragma once

#include "assets/client/asset_manager_config.h"

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::assets {

// One part of a multipart form: a text field, or a file sent under its file name.
struct FormPart {
    std::string name;
    std::string text;            // a text field's value
    std::filesystem::path file;  // set for a file part
    std::string file_name;       // the name the file is sent under
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // query included
    // Added after the session's extra headers; an entry with the same name (any case) replaces
    // the extra header.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;            // sent when not empty (and no form is given)
    std::vector<FormPart> form;  // multipart form-data when not empty
    Seconds timeout{30};         // connecting, and each wait for data
    bool follow_redirects = false;
};

struct HttpResponse {
    long status = 0;
    std::string reason;
    std::string body;
};

// The blocking HTTP session of one asset manager: keeps connections alive between calls, may be
// used by several threads at once, retries as described at `send`, checks certificates per the
// configuration and sends the configuration's extra headers with every request.
class HttpSession {
public:
    HttpSession(int max_retries, bool verify_ssl_cert,
                std::map<std::string, std::string> extra_headers);
    explicit HttpSession(const AssetManagerConfig& config);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // Tries the request at most 1 + max_retries times, with no pause between tries. A failure
    // before the request was sent is tried again for every method; one after it was sent only
    // for GET, PUT and DELETE (any other method fails at once: HttpTimeoutError when the answer
    // did not come in time, HttpConnectionError otherwise). An answer with status 400..599
    // throws HttpStatusError and is never retried. Used-up tries throw HttpConnectionError.
    HttpResponse send(const HttpRequest& request);

    bool verify_ssl_cert() const;
    const std::map<std::string, std::string>& extra_headers() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::assets
