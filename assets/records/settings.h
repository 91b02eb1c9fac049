#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::assets {

// The error type of an authorisation failure.
inline constexpr std::string_view ERROR_AUTHORIZATION = "error/authorization";

// Text of an environment variable that should hold an integer but does not.
class EnvironmentValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The integer value of environment variable `name` (base 10, white space around it allowed),
// or `default_value` when the variable is not set. Throws EnvironmentValueError with
// "Environment variable {} expected to be an integer, actually '{}'" otherwise.
long long try_int_environ_get(const std::string& name, long long default_value);

// Reads "KEYCLOAK_ENABLED" now: true exactly when it holds the integer 1 (unset means 0).
bool read_keycloak_enabled();

// The KEYCLOAK_ENABLED setting, read once on first use and kept for the program's life.
// Call it at start so a malformed value stops the program before anything else happens.
bool KEYCLOAK_ENABLED();

// The asset library's logger, "versioned-asset-manager": no output of its own, its records go
// wherever the program's log set-up sends them.
std::shared_ptr<spdlog::logger> vam_logger();

}  // namespace velmora::assets
