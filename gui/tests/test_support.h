#pragma once

#include "agent/logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::gui::testing {

// Logging into a queue that the tests read (and a file in the runner's scratch folder).
inline std::shared_ptr<agent::LogQueue> setup_test_logging() {
    auto queue = std::make_shared<agent::LogQueue>();
    agent::setup_logging(spdlog::level::debug, agent::DEFAULT_LOG_PATTERN, queue);
    return queue;
}

// Processes events until the condition holds or `timeout_ms` passes.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

inline std::vector<std::string> messages(agent::LogQueue& queue) {
    std::vector<std::string> out;
    for (auto& record : queue.pop_all()) out.push_back(record.message);
    return out;
}

}  // namespace velmora::gui::testing
