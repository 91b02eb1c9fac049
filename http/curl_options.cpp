/*
 * Wraps the set-up that libcurl requests share: one-time initialisation, owned easy handles,
 * header lists, common transfer options and the translation of result codes into exceptions. A
 * caller makes a handle with make_easy, which initialises libcurl first, applies the common
 * options and attaches a header list that has to outlive the transfer. After a failure,
 * failure_reason picks the text, and classify sorts the code for throw_transport_failure, which
 * picks the exception.
 */
#include "http/curl_options.h"

#include "common/trust_store.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

namespace velmora::http {
namespace {

// The four-iterator form of std::equal is false for different lengths, so "Accept" does not match
// "Accept-Language". The casts are needed because std::tolower is undefined for negative char
// values.
bool same_name(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// If the append fails, `list` still owns the old lines and frees them. After a success the old
// pointer is released before reset, because for a non-empty list `grown` is the same head, and
// reset would free the list it had just taken.
void append_line(HeaderList& list, const char* line) {
    curl_slist* grown = curl_slist_append(list.get(), line);
    if (grown == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(grown);
}

// A variable that is set but empty counts as not set.
const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// Every TLS connection of the program trusts the same authorities: the system's, plus those that
// SSL_CERT_FILE and SSL_CERT_DIR name (libcurl alone would take only the system's).
CURLcode add_environment_certificates(CURL*, void* ssl_ctx, void*) {
    // libcurl passes the context as void*; with its OpenSSL back end it is an SSL_CTX.
    add_trusted_certificates(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

}  // namespace

void ensure_global_init() {
    // A static's initialiser runs once, even when several threads make their first handle
    // together; the others wait until it has finished.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

EasyHandle make_easy() {
    ensure_global_init();
    EasyHandle handle(curl_easy_init());
    if (!handle) throw std::bad_alloc();
    return handle;
}

// The set of refused characters is given with its length of 3, since a plain literal would end at
// the NUL and not include it.
void append_header(HeaderList& list, const std::string& name, const std::string& value) {
    // libcurl sends a header line as it is given: a line break inside would start a header of
    // its own.
    if ((name + value).find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("The value of header " + name +
                                    " holds a line break or a NUL character");
    }
    // "Name:" with nothing after the colon would tell libcurl to leave the header out, hence the
    // semicolon form for an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    append_line(list, line.c_str());
}

HeaderList make_header_list(const std::map<std::string, std::string>& extra_headers,
                            const std::vector<std::pair<std::string, std::string>>& overrides) {
    HeaderList list;
    for (const auto& header : extra_headers) {
        // Only the extra headers are filtered: two overrides of the same name are both sent.
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return same_name(o.first, header.first);
        });
        if (!replaced) append_header(list, header.first, header.second);
    }
    for (const auto& [name, value] : overrides) append_header(list, name, value);
    // This line removes the Expect header that libcurl adds by itself to some uploads. It bypasses
    // append_header, which would turn an empty value into "Expect;".
    append_line(list, "Expect:");
    return list;
}

void apply_common_options(CURL* handle, const CommonOptions& options) {
    // Keeps libcurl from using signals for its time-outs, which a program with several threads
    // needs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, "velmora-qra-agent");
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects have a list of their own; it holds when libcurl itself follows one.
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (options.proxy == Proxy::None) {
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    }
    if (options.connect_timeout.count() > 0) {
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
    }
    if (options.tls == TlsVerify::On) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        // 2 requires the certificate to name the host. The peer check alone would accept a valid
        // certificate issued for another host.
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (const char* bundle = environment("CURL_CA_BUNDLE")) {
            // This replaces libcurl's default bundle, whereas the callback set below adds to
            // whatever is loaded.
            curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        }
        if (environment("SSL_CERT_FILE") != nullptr || environment("SSL_CERT_DIR") != nullptr) {
            curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &add_environment_certificates);
        }
    } else {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
}

TransportFailure classify(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportFailure::Connect;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return TransportFailure::Tls;
        // libcurl has one code for a time-out while connecting and one while waiting for data.
        // Callers tell them apart by whether the request was sent.
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::Timeout;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return TransportFailure::Dropped;
        default:
            return TransportFailure::Other;
    }
}

// The caller has to empty the buffer before each try, or the text of an earlier failure would be
// reported.
std::string failure_reason(CURLcode code, const char* error_buffer) {
    return error_buffer != nullptr && *error_buffer != '\0' ? std::string(error_buffer)
                                                            : std::string(curl_easy_strerror(code));
}

void throw_transport_failure(const std::string& url, CURLcode code, const std::string& reason,
                             bool request_sent) {
    switch (classify(code)) {
        case TransportFailure::Tls:
            throw HttpTlsError(url, reason);
        case TransportFailure::Timeout:
            // CURLE_OPERATION_TIMEDOUT before the request left becomes an HttpConnectionError with
            // ConnectTimeout; after it left, an HttpTimeoutError.
            if (!request_sent)
                throw HttpConnectionError(url, TransportFailure::ConnectTimeout, reason);
            throw HttpTimeoutError(url, reason);
        case TransportFailure::Connect:
            throw HttpConnectionError(url, TransportFailure::Connect, reason);
        case TransportFailure::Dropped:
            throw HttpConnectionError(url, TransportFailure::Dropped, reason);
        default:
            throw HttpConnectionError(url, TransportFailure::Other, reason);
    }
}

}  // namespace velmora::http
