#pragma once

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::log {

inline constexpr std::string_view XQT_LOGGER = "xqt";
inline constexpr std::string_view VAM_LOGGER = "versioned-asset-manager";

// The program's root log (spdlog's default logger, set up by setup_logging).
inline std::shared_ptr<spdlog::logger> root() { return spdlog::default_logger(); }

// A named logger sharing the root log's sinks; made on first use when logging was set up
// without it (unit tests).
std::shared_ptr<spdlog::logger> named(std::string_view name);

// The type name of a failure, demangled ("std::runtime_error").
std::string type_name(const std::exception& e);

// The failure and its causes, one per line, for the lines that follow a record that carries
// a failure: "<type>: <message>", then "caused by <type>: <message>" for each nested cause.
std::string trace(const std::exception& e);

// The source file name that marks the records of log_failure; their source line is the byte
// length of the message, which the payload "<message>\n<trace>" starts with. The log layout
// uses it to cut the message and keep the trace whole.
inline constexpr const char* FAILURE_RECORD_SOURCE = "<failure record>";

// Logs a record that carries a failure: the message (cut like any other), then the failure's
// trace on the following lines (never cut).
void log_failure(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                 const std::exception& e);

}  // namespace velmora::log
