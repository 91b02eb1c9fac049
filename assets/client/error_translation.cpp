/*
 * Turns HTTP failures into the asset exception family, keeping the original as the nested cause.
 * translate_exceptions calls rethrow_translated from its catch block, which sorts the failure by
 * type and hands error statuses to translate_exception to be read as a Problem.
 */
#include "assets/client/error_translation.h"

#include "assets/records/asset_constants.h"
#include "assets/records/problem.h"
#include "assets/records/record.h"
#include "common/json_text.h"
#include "common/log.h"

#include <exception>
#include <optional>

namespace velmora::assets {

void translate_exception(const http::HttpStatusError& http_error) {
    std::optional<Problem> problem;
    try {
        // Text that is not JSON and JSON that is not a Problem both end in the catch below and
        // leave `problem` empty.
        problem = Problem::load(parse_json(http_error.body()));
    } catch (const std::exception& e) {
        log::log_failure(*log::named(SERVICE_NAME), spdlog::level::err,
                         "Failed to deserialize exception", e);
    }
    // Thrown and caught again so that the status error becomes the cause of what follows.
    try {
        throw http_error;
    } catch (const http::HttpStatusError&) {
        // This call must not return, because the next line reads `problem`.
        if (!problem) raise_for_error_type({}, http_error.what(), Cause::CurrentFailure);
        raise_for_error_type(problem->type_, problem->detail, Cause::CurrentFailure);
    }
}

void rethrow_translated() {
    try {
        // Needs an exception in handling; without one, a bare throw ends the program.
        throw;
    } catch (const http::HttpConnectionError& e) {
        if (e.last_failure() == http::TransportFailure::Tls) {
            log::named(SERVICE_NAME)->error("TLS failure with {}: {}", e.url(), e.reason());
        }
        std::throw_with_nested(ConnectionException("Failed to connect to " + e.url()));
    } catch (const http::HttpTimeoutError& e) {
        std::throw_with_nested(TimeoutException("Request timed out: " + e.url()));
    } catch (const http::HttpStatusError& e) {
        translate_exception(e);
    } catch (const http::HttpBodyTooLargeError& e) {
        std::throw_with_nested(AssetManagerException(e.what()));
    }
}

}  // namespace velmora::assets
