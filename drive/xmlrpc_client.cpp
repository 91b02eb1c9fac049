#include "drive/xmlrpc_client.h"

#include <curl/curl.h>

#include <memory>

namespace velmora::drive::xmlrpc {

namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl_global() {
    static CurlGlobal once;
    (void)once;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

[[noreturn]] void throw_transport(CURLcode code, const char* detail) {
    // curl's detail names the cause more precisely than its generic code text.
    const std::string message = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_COULDNT_CONNECT:
            throw ConnectionRefused(message);
        case CURLE_OPERATION_TIMEDOUT:
            throw TimedOut(message);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            throw ConnectionAborted(message);
        default:
            throw TransportError(message);
    }
}

}  // namespace

Client::Client(std::string host, int port, std::chrono::milliseconds timeout)
    : url_("http://" + host + ":" + std::to_string(port) + "/"), timeout_(timeout) {}

std::string Client::post(const std::string& body) const {
    ensure_curl_global();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw TransportError("cannot create an HTTP handle");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    headers.reset(curl_slist_append(headers.release(), "Content-Type: text/xml"));
    // The drive does not do 100-continue; without this curl would wait before large bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));

    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "velmora-qra-agent");
    // The drive is on the loopback address: never through a proxy from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw_transport(code, error);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        throw ProtocolError("HTTP status " + std::to_string(status) + " from " + url_);
    return answer;
}

}  // namespace velmora::drive::xmlrpc
