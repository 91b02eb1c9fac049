// The live log under load: a thread logs LINES_PER_SECOND records for SECONDS seconds through
// the program's logging into the main screen's queue, while the screen polls every 200 ms.
// Each poll takes everything queued; the GUI keeps up when a poll takes well under the 200 ms
// period. Reports how long each poll took and how late a 10 ms GUI timer fired meanwhile (the
// window's responsiveness). Runs offscreen.
#include "agent/logging.h"
#include "common/log.h"
#include "gui/log_view.h"
#include "gui/main_frame.h"
#include "gui/settings_table.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace velmora;

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const int lines_per_second = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;

    auto queue = std::make_shared<agent::LogQueue>();
    agent::setup_logging(spdlog::level::info, "%v", queue);
    // The console and the log file take every line too, as in the program (run it with
    // 2>/dev/null).

    // Every key starts empty.
    gui::SettingsTable settings;
    gui::TokenServices services;
    // Only the measured poll below drains the queue.
    gui::MainFrame::Options options;
    options.log_check_period = std::chrono::hours(1);
    gui::MainFrame frame(
        settings, queue, [] {}, services, options);
    frame.resize(900, 760);
    frame.show();

    // Measure each poll: wrap the screen's own poll in a timer of the same period.
    std::vector<double> poll_ms;
    std::atomic<bool> producing{true};
    QTimer poller;
    poller.setInterval(200);
    QObject::connect(&poller, &QTimer::timeout, [&] {
        QElapsedTimer t;
        t.start();
        frame.periodicLogWrite();
        poll_ms.push_back(t.nsecsElapsed() / 1e6);
    });
    poller.start();

    std::vector<double> timer_lateness_ms;
    QElapsedTimer since_tick;
    since_tick.start();
    QTimer ticker;
    ticker.setInterval(10);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        timer_lateness_ms.push_back(std::max(0.0, since_tick.nsecsElapsed() / 1e6 - 10.0));
        since_tick.restart();
    });
    ticker.start();

    std::thread producer([&] {
        const auto start = std::chrono::steady_clock::now();
        long long sent = 0;
        const long long total = static_cast<long long>(lines_per_second) * seconds;
        while (sent < total) {
            const auto due = start + std::chrono::microseconds(sent * 1000000 / lines_per_second);
            std::this_thread::sleep_until(due);
            // A mix of plain and coloured lines, as a busy agent writes them.
            switch (sent % 4) {
                case 0:
                    log::root()->info("Received from server \"Server ping\" {}", sent);
                    break;
                case 1:
                    log::root()->info("01/02/2021, 10:11:12 tool output line {}", sent);
                    break;
                case 2:
                    log::root()->info("executing on velDrive StartSession {}", sent);
                    break;
                default:
                    log::root()->info("plain log line number {}", sent);
            }
            ++sent;
        }
        producing = false;
    });

    QTimer::singleShot(std::chrono::milliseconds(seconds * 1000 + 600), &application,
                       &QApplication::quit);
    QApplication::exec();
    producer.join();

    auto percentile = [](std::vector<double> v, double p) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
    };
    std::printf("log load: %d lines/s for %d s, %zu polls\n", lines_per_second, seconds,
                poll_ms.size());
    std::printf("poll time ms: median %.1f, p95 %.1f, max %.1f\n", percentile(poll_ms, 0.5),
                percentile(poll_ms, 0.95), percentile(poll_ms, 1.0));
    std::printf("10 ms timer lateness ms: median %.1f, p95 %.1f, max %.1f\n",
                percentile(timer_lateness_ms, 0.5), percentile(timer_lateness_ms, 0.95),
                percentile(timer_lateness_ms, 1.0));
    std::printf("lines in view: %d (cap %d)\n", frame.log_view()->blockCount() - 1,
                gui::LogView::MAX_LINES);
    return 0;
}
