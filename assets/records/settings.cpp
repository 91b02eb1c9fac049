/*
 * Turns environment variables into strictly checked integers, derives the Keycloak switch from one
 * of them and caches it on first use, and hands out the library's logger.
 */
#include "assets/records/settings.h"

#include "assets/records/asset_constants.h"
#include "common/log.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace velmora::assets {
namespace {

bool is_space(char c) {
    // The cast matters: std::isspace is undefined for a negative char, which bytes above 127 can
    // be.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

long long try_int_environ_get(const std::string& name, long long default_value) {
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) return default_value;
    const std::string text(raw);
    const auto fail = [&]() -> long long {
        throw EnvironmentValueError(fmt::format(
            "Environment variable {} expected to be an integer, actually '{}'", name, text));
    };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    const std::string digits = text.substr(begin, end - begin);
    std::size_t pos = 0;
    if (pos < digits.size() && (digits[pos] == '+' || digits[pos] == '-')) ++pos;
    // Nothing left after the optional sign means an empty, all-blank or bare "+" value; strtoll
    // would turn these into 0, so they fail here.
    if (pos == digits.size()) return fail();
    for (std::size_t k = pos; k < digits.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(digits[k]))) return fail();
    // Values beyond the range saturate (strtoll): still integers, never equal to a small setting.
    return std::strtoll(digits.c_str(), nullptr, 10);
}

bool read_keycloak_enabled() {
    return try_int_environ_get("KEYCLOAK_ENABLED", 0) == 1;
}

bool KEYCLOAK_ENABLED() {
    // If the read throws, the static stays uninitialised and the next call reads the variable
    // again.
    static const bool enabled = read_keycloak_enabled();
    return enabled;
}

std::shared_ptr<spdlog::logger> vam_logger() {
    return velmora::log::named(SERVICE_NAME);
}

}  // namespace velmora::assets
