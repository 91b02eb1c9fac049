#include "assets/client/file_downloader.h"
#include "assets/client/asset_manager_client.h"
#include "assets/client/tests/log_capture.h"
#include "assets/client/tests/sim_service_test.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace velmora::assets {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SimServiceTest;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloaderTest : public SimServiceTest {
protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        folder_ = root_.mkdir("asset");
    }

    void configure(int max_connections = 6, double download_timeout = 20) {
        config_ = std::make_unique<AssetManagerConfig>(sim_->address, "http", sim_->token,
                                                       max_connections, Seconds{30},
                                                       Seconds{download_timeout}, Seconds{10}, 1);
        session_ = std::make_unique<http::Session>(session_options(*config_));
        client_ = std::make_unique<AssetManagerClient>(*config_, *session_);
        downloader_ = std::make_unique<FileDownloader>(*config_, *session_);
    }

    Index seed(const Json& args) {
        const Json version = sim_->seed(args);
        return client_->get_index(version["asset"]["name"], version["name"]);
    }

    // Runs one batch on a loop of its own; rethrows its failure.
    void download(const std::vector<IndexEntry>& entries, DownloadProgressReport& progress,
                  asio::cancellation_slot slot = {}) {
        asio::io_context io;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, downloader_->download_files(entries, folder_, progress),
                       asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                           failure = e;
                           done = true;
                       }));
        io.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(done) << "the batch did not end";
        if (failure) std::rethrow_exception(failure);
    }

    velmora::testing::TempTree root_;
    fs::path folder_;
    std::unique_ptr<AssetManagerConfig> config_;
    std::unique_ptr<http::Session> session_;
    std::unique_ptr<AssetManagerClient> client_;
    std::unique_ptr<FileDownloader> downloader_;
};

TEST_F(DownloaderTest, WritesFilesAndLeavesOutWhatItMustNot) {
    configure();
    const std::string big(300 * 1024 + 7, 'x');
    const fs::path outside = root_ / "outside.txt";
    const Index index =
        seed({{"asset_name", "dl"},
              {"files", {{"a.txt", "A"}, {"sub dir/b ü.txt", big}, {"empty.txt", ""}}},
              {"raw_entries",
               {{{"local_path", "../outside.txt"}, {"content", "escaped"}},
                {{"local_path", outside.string()}, {"content", "absolute"}},
                {{"local_path", "gone.txt"}, {"missing", true}}}}});
    // An existing file is rewritten in place.
    std::ofstream(folder_ / "a.txt") << "old and longer content";
    struct stat before {};
    ::stat((folder_ / "a.txt").c_str(), &before);

    DownloadProgressReport progress;
    download({}, progress);
    EXPECT_EQ(progress.total_file_count, 0u);
    EXPECT_EQ(progress.get_percent_complete(), 0.0);
    EXPECT_EQ(sim_->count("GET file"), 0);

    LogCapture capture;
    download(index.entries, progress);

    EXPECT_EQ(read_file(folder_ / "a.txt"), "A");
    struct stat after {};
    ::stat((folder_ / "a.txt").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_file(folder_ / "sub dir" / "b ü.txt"), big);
    EXPECT_TRUE(fs::exists(folder_ / "empty.txt"));
    EXPECT_TRUE(fs::exists(folder_ / ".vamignore"));
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(folder_ / "gone.txt"));

    const std::size_t entries = index.entries.size();
    EXPECT_EQ(progress.total_file_count, entries);
    EXPECT_EQ(progress.files_downloaded, entries - 3);
    EXPECT_LT(progress.get_percent_complete(), 100.0);

    const std::string log = capture.text();
    const auto gone = index.get_entry("gone.txt");
    ASSERT_TRUE(gone);
    EXPECT_NE(log.find("[error] Error downloading " + downloader_->assets_url() +
                       gone->remote_path + ": status code: 404"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("../outside.txt leads outside the asset folder"), std::string::npos);
    EXPECT_NE(log.find("[debug] Downloaded sub dir/b ü.txt"), std::string::npos);
    for (const auto& r : sim_->control("GET", "requests")) {
        if (r["route"] == "file") {
            EXPECT_FALSE(r["headers"].contains("Authorization"));
        }
    }
}

TEST_F(DownloaderTest, KeepsAtMostMaxConnectionsInFlight) {
    configure(6);
    Json files = Json::object();
    for (int i = 0; i < 20; ++i) files["f" + std::to_string(i) + ".txt"] = std::to_string(i);
    const Index index = seed({{"asset_name", "many"}, {"files", files}, {"vamignore", false}});
    ASSERT_EQ(index.entries.size(), 20u);
    sim_->configure({{"delays", {{"file", 0.3}}}});
    DownloadProgressReport progress;
    download(index.entries, progress);
    EXPECT_EQ(progress.files_downloaded, 20u);
    const int peak = sim_->state()["files_in_flight_peak"].get<int>();
    EXPECT_LE(peak, 6);
    EXPECT_GE(peak, 2);
    EXPECT_EQ(read_file(folder_ / "f19.txt"), "19");
}

TEST_F(DownloaderTest, TransportFailuresAndTimeOutsEndTheBatch) {
    configure(6, 1.0);
    const Index index = seed(
        {{"asset_name", "bad"}, {"files", {{"a.txt", std::string(200000, 'a')}, {"b.txt", "B"}}}});
    enum Kind { TRANSPORT, TIMEOUT };
    struct Case {
        std::string what;
        Json fault;
        Kind kind;
    };
    const Case cases[] = {
        {"dropped", {{"action", "drop"}, {"route", "file"}, {"times", -1}}, TRANSPORT},
        {"cut mid-body", {{"action", "cut"}, {"route", "file"}, {"times", -1}}, TRANSPORT},
        {"redirect loop", {{"action", "redirect"}, {"route", "file"}, {"times", -1}}, TRANSPORT},
        {"too slow",
         {{"action", "delay"}, {"route", "file"}, {"seconds", 4}, {"times", -1}},
         TIMEOUT},
    };
    for (const auto& c : cases) {
        sim_->reset();
        sim_->add_fault(c.fault);
        DownloadProgressReport progress;
        try {
            download(index.entries, progress);
            ADD_FAILURE() << c.what;
        } catch (const DownloadTransportError& e) {
            EXPECT_EQ(c.kind, TRANSPORT) << c.what << ": " << e.what();
        } catch (const DownloadTimeoutError& e) {
            EXPECT_EQ(c.kind, TIMEOUT) << c.what;
            EXPECT_STREQ(e.what(), "");
        }
    }
    // Followed redirects end at the file.
    sim_->reset();
    const auto b = index.get_entry("b.txt");
    sim_->add_fault({{"action", "redirect"},
                     {"route", "file"},
                     {"path", "a.txt"},
                     {"location", downloader_->assets_url() + b->remote_path}});
    DownloadProgressReport progress;
    download(index.entries, progress);
    EXPECT_EQ(read_file(folder_ / "a.txt"), "B");

    // Nothing listens: a transport failure too.
    AssetManagerConfig nowhere("127.0.0.1:9", "http", "t", 6, Seconds{5}, Seconds{5});
    FileDownloader lost(nowhere, *session_);
    asio::io_context io;
    std::exception_ptr failure;
    asio::co_spawn(io, lost.download_files(index.entries, folder_, progress),
                   [&](std::exception_ptr e) { failure = e; });
    io.run_for(std::chrono::seconds(30));
    EXPECT_THROW(std::rethrow_exception(failure), DownloadTransportError);
}

TEST_F(DownloaderTest, CancellationStopsTheBatchAtItsNextWait) {
    configure();
    const Index index = seed({{"asset_name", "slow"}, {"files", {{"a.txt", "A"}}}});
    sim_->configure({{"delays", {{"file", 10}}}});
    asio::cancellation_signal signal;
    DownloadProgressReport progress;
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, downloader_->download_files(index.entries, folder_, progress),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    asio::steady_timer timer(io, std::chrono::milliseconds(300));
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(progress.files_downloaded, 0u);
}

}  // namespace
}  // namespace velmora::assets
