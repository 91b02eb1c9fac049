/*
 * Sends one request body by HTTP POST and returns the body of the answer as text. Each post sets
 * up its own curl handle, collect gathers the answer piece by piece, and throw_transport turns a
 * failed transfer into the exception type that tells the caller what went wrong.
 */
#include "drive/xmlrpc_client.h"

#include "http/curl_options.h"

namespace velmora::drive::xmlrpc {

namespace {

// libcurl may call this several times per answer, so it appends. Returning any other number than
// it was given would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// The type matters to xml_rpc_call, which replaces ConnectionRefused and ConnectionAborted with
// its own error.
[[noreturn]] void throw_transport(CURLcode code, const char* detail) {
    const std::string message = http::failure_reason(code, detail);
    switch (http::classify(code)) {
        case http::TransportFailure::Connect:
            throw ConnectionRefused(message);
        case http::TransportFailure::Timeout:
            throw TimedOut(message);
        case http::TransportFailure::Dropped:
            throw ConnectionAborted(message);
        default:
            throw TransportError(message);
    }
}

}  // namespace

Client::Client(std::string host, int port, std::chrono::milliseconds timeout)
    : url_("http://" + host + ":" + std::to_string(port) + "/"), timeout_(timeout) {}

std::string Client::post(const std::string& body) const {
    const http::EasyHandle curl = http::make_easy();
    // The drive does not do 100-continue: the header list leaves "Expect" out.
    const http::HeaderList headers = http::make_header_list({}, {{"Content-Type", "text/xml"}});

    std::string answer;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so body must stay alive until the transfer is over. The
    // explicit size below spares it from looking for a terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The drive is on the loopback address: never through a proxy from the environment.
    http::CommonOptions options;
    options.proxy = http::Proxy::None;
    http::apply_common_options(h, options);
    // One connection per call, never reused: a call is never sent twice.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    // Limits the whole transfer, connecting included; libcurl takes 0 as no limit.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw_transport(code, error);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // CURLE_OK speaks for the transfer only, so the status needs its own test.
    if (status != 200)
        throw ProtocolError("HTTP status " + std::to_string(status) + " from " + url_);
    return answer;
}

}  // namespace velmora::drive::xmlrpc
