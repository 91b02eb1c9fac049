/*
 * Builds the header lists and common options for libcurl requests. The global set-up has to come
 * before handles are made; a header list must outlive the transfers that use it, since libcurl
 * keeps only the pointer.
 */
#include "assets/client/curl_support.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace velmora::assets::detail {
namespace {

bool same_name(std::string_view a, std::string_view b) {
    // The four-iterator form also compares lengths, so a name never matches one that it merely
    // begins.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

void append(HeaderList& list, const std::string& name, const std::string& value) {
    // "Name;" is how libcurl sends a header with an empty value; "Name:" would remove it.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    // On failure libcurl leaves the old list untouched, and the HeaderList still owns and frees
    // it.
    if (grown == nullptr) throw std::bad_alloc();
    // Appending to a non-empty list returns the same head, so a plain reset would free the very
    // list it is about to keep.
    list.release();
    list.reset(grown);
}

}  // namespace

void ensure_curl_global() {
    // A local static is initialised once even when several threads arrive together; the later ones
    // wait for it.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

HeaderList make_header_list(const std::map<std::string, std::string>& extra_headers,
                            const std::vector<std::pair<std::string, std::string>>& overrides) {
    HeaderList list;
    for (const auto& header : extra_headers) {
        // An override "Authorization" drops an extra header "authorization", so the two are not
        // both sent.
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return same_name(o.first, header.first);
        });
        if (!replaced) append(list, header.first, header.second);
    }
    for (const auto& [name, value] : overrides) append(list, name, value);
    // Bodies go out at once instead of after a wait for "100 Continue".
    curl_slist* grown = curl_slist_append(list.get(), "Expect:");
    if (grown == nullptr) throw std::bad_alloc();
    list.release();
    list.reset(grown);
    return list;
}

void apply_common_options(CURL* handle, bool verify) {
    // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "velmora-qra-agent");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (verify) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // The value 2 requires the certificate to match the host name.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        // The curl program reads this variable but the library does not, so it is passed on here;
        // an empty value counts as unset.
        if (const char* bundle = std::getenv("CURL_CA_BUNDLE"); bundle != nullptr && *bundle) {
            curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        }
    } else {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
}

}  // namespace velmora::assets::detail
