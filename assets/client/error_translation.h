#pragma once

#include "assets/records/exceptions.h"
#include "http/errors.h"

#include <utility>

namespace velmora::assets {

// Turns an error answer into the exception of the family that its Problem body names (by the
// exact type URI; unknown or empty gives AssetManagerException), with the Problem's detail as
// message and `http_error` as the cause. A body that is not a Problem logs "Failed to
// deserialize exception" and gives AssetManagerException with the status error's text.
[[noreturn]] void translate_exception(const http::HttpStatusError& http_error);

// To be called inside a catch block: throws the failure being handled, translated:
// http::HttpConnectionError -> ConnectionException "Failed to connect to {url}",
// http::HttpTimeoutError -> TimeoutException "Request timed out: {url}",
// http::HttpStatusError -> translate_exception; anything else unchanged.
[[noreturn]] void rethrow_translated();

// Runs `operation` and passes its result through; its failures come out translated.
template <typename F>
decltype(auto) translate_exceptions(F&& operation) {
    try {
        return std::forward<F>(operation)();
    } catch (...) {
        rethrow_translated();
    }
}

}  // namespace velmora::assets
