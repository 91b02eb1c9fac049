// Feeds arbitrary bytes as an error answer of the asset service through its translation into the
// asset library's exceptions. The first two bytes pick the status (400 to 599), the rest is the
// body: a Problem, an HTML page or anything else. Every answer must come out as an exception of
// the family, with the status error as its cause; a Problem with a known type must give that
// type's exception with the Problem's detail as message.

#include "assets/client/error_translation.h"
#include "assets/client/http_errors.h"
#include "assets/records/exceptions.h"
#include "assets/records/problem.h"
#include "assets/records/record.h"
#include "common/log.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace velmora::assets;

// The Problem the body holds, when it is one (the same reading the translation does).
std::optional<Problem> problem_of(const std::string& body) {
    try {
        return Problem::load(parse_json(body));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // "Failed to deserialize exception" is logged for every body that is not a Problem.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const long status = 400 + (data[0] << 8 | data[1]) % 200;
    const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const HttpStatusError error(status, "Reason", "http://127.0.0.1/asset_manager/api/v1/x", body);
    const auto problem = problem_of(body);
    try {
        translate_exception(error);
    } catch (const AssetManagerException& e) {
        const std::string thrown = velmora::log::type_name(e);
        if (problem) {
            if (e.what() != problem->detail) std::abort();
            std::string_view expected = "AssetManagerException";
            for (const auto& mapping : ERROR_TO_EXCEPTION_MAP())
                if (mapping.type_uri == problem->type_) expected = mapping.exception_name;
            if (thrown != "velmora::assets::" + std::string(expected)) std::abort();
        } else if (std::string_view(e.what()) != error.what()) {
            std::abort();
        }
        try {
            std::rethrow_if_nested(e);
            std::abort();  // the status error must be the cause
        } catch (const HttpStatusError& cause) {
            if (cause.status() != status || cause.body() != body) std::abort();
        }
        return 0;
    }
    std::abort();  // translate_exception returned or threw something else
}
