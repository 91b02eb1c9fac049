#include "assets/client/error_translation.h"

#include "assets/records/asset_constants.h"
#include "assets/records/problem.h"
#include "assets/records/record.h"
#include "common/log.h"

#include <exception>
#include <optional>

namespace velmora::assets {

void translate_exception(const HttpStatusError& http_error) {
    std::optional<Problem> problem;
    try {
        problem = Problem::load(parse_json_text(http_error.body()));
    } catch (const std::exception& e) {
        log::log_failure(*log::named(SERVICE_NAME), spdlog::level::err,
                         "Failed to deserialize exception", e);
    }
    // Thrown and caught again so that the status error becomes the cause of what follows.
    try {
        throw http_error;
    } catch (const HttpStatusError&) {
        if (!problem) raise_for_error_type({}, http_error.what(), true);
        raise_for_error_type(problem->type_, problem->detail, true);
    }
}

void rethrow_translated() {
    try {
        throw;
    } catch (const HttpConnectionError& e) {
        std::throw_with_nested(ConnectionException("Failed to connect to " + e.url()));
    } catch (const HttpTimeoutError& e) {
        std::throw_with_nested(TimeoutException("Request timed out: " + e.url()));
    } catch (const HttpStatusError& e) {
        translate_exception(e);
    }
}

}  // namespace velmora::assets
