/*
 * Attaches one in-memory spdlog sink to the root logger and the library's named logger for the
 * life of an object, so a test can read back what either wrote.
 */
#pragma once

#include "assets/records/asset_constants.h"
#include "common/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

namespace velmora::assets::testing {

// Collects what the root log and the library's logger write while it lives.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
        sink_->set_pattern("[%l] %v");
        vam_ = log::named(SERVICE_NAME);
        root_ = log::root();
        for (auto& logger : {root_, vam_}) {
            logger->sinks().push_back(sink_);
            logger->set_level(spdlog::level::debug);
        }
    }
    ~LogCapture() {
        for (auto& logger : {root_, vam_}) {
            auto& sinks = logger->sinks();
            std::erase(sinks, std::static_pointer_cast<spdlog::sinks::sink>(sink_));
        }
    }
    std::string text() const { return text_.str(); }

private:
    // The sink holds a reference to this stream, so it is declared first: built before the sink
    // and destroyed after it.
    std::ostringstream text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> vam_;
    std::shared_ptr<spdlog::logger> root_;
};

}  // namespace velmora::assets::testing
