/*
 * Hands out loggers that share the default logger's sinks, and turns exceptions with their nested
 * causes into text. A failure is logged as one payload of message, line end and trace, with the
 * message's length carried in the source location's line. The payload is split again at that
 * length, so the code that writes the mark and the code that reads it must change together.
 */
#include "common/log.h"

#include <boost/core/demangle.hpp>

#include <algorithm>
#include <climits>
#include <typeinfo>

namespace velmora::log {

std::shared_ptr<spdlog::logger> named(std::string_view name) {
    const std::string key(name);
    if (auto existing = spdlog::get(key)) return existing;
    auto base = spdlog::default_logger();
    // The sinks are shared, but the level and flush level are copied as they stand now.
    auto made = std::make_shared<spdlog::logger>(key, base->sinks().begin(), base->sinks().end());
    made->set_level(base->level());
    made->flush_on(base->flush_level());
    try {
        spdlog::register_logger(made);
    } catch (const spdlog::spdlog_ex&) {
        // Another thread registered it first.
        if (auto other = spdlog::get(key)) return other;
    }
    return made;
}

std::string type_name(const std::exception& e) {
    std::string name = boost::core::demangle(typeid(e).name());
    // std::throw_with_nested throws a library wrapper derived from the thrown type: name the
    // type the program threw.
    constexpr std::string_view WRAPPER = "std::_Nested_exception<";
    // Cuts the wrapper's prefix and its closing bracket:
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
    if (name.starts_with(WRAPPER) && name.ends_with('>'))
        name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
    return name;
}

namespace {
void append_trace(std::string& out, const std::exception& e, bool cause) {
    if (cause) out += "\ncaused by ";
    out += type_name(e);
    out += ": ";
    out += e.what();
    try {
        // Does nothing when the exception carries no nested one, which ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_trace(out, inner, true);
    } catch (...) {
        out += "\ncaused by an unknown failure";
    }
}
}  // namespace

spdlog::source_loc failure_record_location(std::size_t message_bytes) {
    return spdlog::source_loc{FAILURE_RECORD,
                              static_cast<int>(std::min<std::size_t>(message_bytes, INT_MAX)), ""};
}

RecordParts record_parts(const spdlog::details::log_msg& record) {
    const std::string_view text(record.payload.data(), record.payload.size());
    const char* file = record.source.filename;
    // Compared by address: the mark is this one array, never a copy of its text.
    if (file != FAILURE_RECORD || record.source.line < 0) return {text, std::nullopt};
    const auto message_bytes = static_cast<std::size_t>(record.source.line);
    // A message of 9 bytes has its line end at index 9 and its trace from index 10; a length that
    // reaches the payload's end leaves no room for the line end, so the whole text counts as
    // message.
    if (message_bytes >= text.size()) return {text, std::nullopt};
    return {text.substr(0, message_bytes), text.substr(message_bytes + 1)};
}

void log_failure(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                 const std::exception& e) {
    // Checked first so that no trace is built for a level that is switched off.
    if (!logger.should_log(level)) return;
    logger.log(failure_record_location(message.size()), level, "{}\n{}", message, trace(e));
}

std::string trace(const std::exception& e) {
    std::string out;
    append_trace(out, e, false);
    return out;
}

}  // namespace velmora::log
