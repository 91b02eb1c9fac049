#pragma once

#include <algorithm>
#include <string_view>

namespace velmora::http {

// Whether any byte of the request had left when a try failed.
enum class RequestSent { No, Yes };

// When a blocking request is tried again. A try that failed before the request left (name not
// resolved, connection refused, connect time-out, TLS failure) is tried again for every method.
// One that failed after the request left is tried again only for methods that may be repeated
// (GET, PUT, DELETE); a POST leaves once, since the server may have acted on it. Answers are
// never tried again, whatever their status, and neither is a stopped request or one past its
// overall limit.
struct RetryPolicy {
    int max_retries = 5;  // tries after the first one

    int tries() const { return 1 + std::max(0, max_retries); }

    static bool repeatable(std::string_view method) {
        return method == "GET" || method == "PUT" || method == "DELETE";
    }

    bool try_again(std::string_view method, RequestSent sent, int tries_made) const {
        if (tries_made >= tries()) return false;
        return sent == RequestSent::No || repeatable(method);
    }
};

}  // namespace velmora::http
