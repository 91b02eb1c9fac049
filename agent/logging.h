#pragma once

#include <spdlog/common.h>

#include <memory>
#include <string>

namespace velmora::agent {

class LogQueue;  // the live-log queue of the main screen; defined with setup_logging

// The record layout of the console and the log file.
extern const char* const DEFAULT_LOG_PATTERN;

// Sets up the root log and the named loggers on one set of sinks: the console (stderr), the
// log file (AGENT_LOG_FILE or a new file per start) and, when given, the live-log queue.
void setup_logging(spdlog::level::level_enum level, const std::string& format,
                   std::shared_ptr<LogQueue> log_queue);

}  // namespace velmora::agent
