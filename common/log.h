#pragma once

#include "common/logger_names.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::log {

// The program's root log (spdlog's default logger, set up by setup_logging).
inline std::shared_ptr<spdlog::logger> root() {
    return spdlog::default_logger();
}

// A named logger sharing the root log's sinks; made on first use when logging was set up
// without it (unit tests).
std::shared_ptr<spdlog::logger> named(std::string_view name);

// The type name of a failure, demangled ("std::runtime_error").
std::string type_name(const std::exception& e);

// The failure and its causes, one per line, for the lines that follow a record that carries
// a failure: "<type>: <message>", then "caused by <type>: <message>" for each nested cause.
std::string trace(const std::exception& e);

// Logs a record that carries a failure: the message (cut like any other), then the failure's
// trace on the following lines (never cut).
void log_failure(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                 const std::exception& e);

// The two parts of a record as the outputs need them: the message, which the layout cuts and
// the live log shows, and for a record made by log_failure the trace, which is written whole.
struct RecordParts {
    std::string_view message;
    std::optional<std::string_view> trace;
};

// How the parts travel: a spdlog record has one text and no room for data of ours, so
// log_failure writes "<message>\n<trace>" and says where the message ends in the record's
// source location, a location that no code of ours uses otherwise (file FAILURE_RECORD,
// line = the message's length in bytes). failure_record_location() makes that mark and
// record_parts() reads it; nothing else looks at source locations.
inline constexpr char FAILURE_RECORD[] = "<failure record>";
spdlog::source_loc failure_record_location(std::size_t message_bytes);
RecordParts record_parts(const spdlog::details::log_msg& record);

}  // namespace velmora::log
