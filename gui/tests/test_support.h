#pragma once

#include "agent/logging.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <QTest>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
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

// The simulated server (gui/tests/sim_server_driver.py), driven over its standard input. With
// an assets token it also serves the asset service and the token check, accepting that token.
class SimServerProcess {
public:
    explicit SimServerProcess(const QString& assets_token = {}) {
        // The driver is a script that runs itself.
        process_.setProgram(QString(VELMORA_TEST_SOURCE_DIR) + "/gui/tests/sim_server_driver.py");
        QStringList args;
        if (!assets_token.isEmpty()) args << "--assets" << assets_token;
        process_.setArguments(args);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        const QString line = read_line(20000);
        if (!line.startsWith("port ")) throw std::runtime_error("simulated server did not start");
        port_ = line.mid(5).toInt();
    }
    ~SimServerProcess() {
        process_.write("quit\n");
        if (!process_.waitForFinished(10000)) process_.kill();
    }
    SimServerProcess(const SimServerProcess&) = delete;
    SimServerProcess& operator=(const SimServerProcess&) = delete;

    int port() const { return port_; }
    QString address() const { return QString("127.0.0.1:%1").arg(port_); }
    // Sends one command line and returns the answer line (empty after `timeout_ms`).
    QString command(const QString& text, int timeout_ms = 30000) {
        process_.write((text + "\n").toUtf8());
        return read_line(timeout_ms);
    }

private:
    QString read_line(int timeout_ms) {
        QElapsedTimer timer;
        timer.start();
        while (!process_.canReadLine()) {
            if (timer.elapsed() > timeout_ms || process_.state() == QProcess::NotRunning) return {};
            process_.waitForReadyRead(100);
        }
        return QString::fromUtf8(process_.readLine()).trimmed();
    }
    QProcess process_;
    int port_ = 0;
};

}  // namespace velmora::gui::testing
