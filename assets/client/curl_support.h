#pragma once

// libcurl pieces shared by the blocking session and the download batches (library-internal).

#include <curl/curl.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora::assets::detail {

// Sets up libcurl once per process.
void ensure_curl_global();

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The extra headers, with each of `overrides` replacing an extra header of the same name (any
// case) and then added in order.
HeaderList make_header_list(const std::map<std::string, std::string>& extra_headers,
                            const std::vector<std::pair<std::string, std::string>>& overrides);

// Certificate checking against the system's trusted certificates (or the bundle the program
// names in CURL_CA_BUNDLE), or none when `verify` is false; plus the settings every request of
// ours has (no signals, TCP keep-alive, our user agent).
void apply_common_options(CURL* handle, bool verify);

}  // namespace velmora::assets::detail
