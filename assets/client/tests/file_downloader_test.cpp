/*
 * Downloads seeded assets from the simulated service and checks the files on disk, the progress
 * report, the log and the type of failure. A test calls configure() first, because seed() reads
 * the index through the client built there and download() uses its downloader. seed() publishes a
 * version and returns its index, whose entries are then handed to the downloader as a batch. The
 * batch is a coroutine that makes progress only while an io_context runs, and its failure comes
 * back as an exception_ptr to rethrow.
 */
#include "assets/client/file_downloader.h"
#include "assets/client/asset_manager_client.h"
#include "assets/client/tests/log_capture.h"
#include "assets/client/tests/sim_service_test.h"
#include "common/clock.h"
#include "common/tests/temp_tree.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace velmora::assets {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SimServiceTest;

// A file that cannot be opened also reads as an empty string, so tests check with fs::exists where
// a missing file and an empty one must differ.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloaderTest : public SimServiceTest {
protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        // The usual target of download(); a test may point folder_ elsewhere before it starts a
        // batch.
        folder_ = root_.mkdir("asset");
    }

    // Builds the config before the session and the session before the client and downloader, since
    // each is made from the ones before it. The time limit is in seconds and may be a fraction.
    void configure(int max_connections = 6, double download_timeout = 20) {
        config_ = std::make_unique<AssetManagerConfig>(sim_->address, "http", sim_->token,
                                                       max_connections, Seconds{30},
                                                       Seconds{download_timeout}, Seconds{10}, 1);
        session_ = std::make_unique<http::Session>(session_options(*config_));
        client_ = std::make_unique<AssetManagerClient>(*config_, *session_);
        downloader_ = std::make_unique<FileDownloader>(*config_, *session_);
    }

    // Reads the version back through the real client, so the entries carry the checksums and
    // remote paths that the service gave them.
    Index seed(const Json& args) {
        const Json version = sim_->seed(args);
        return client_->get_index(version["asset"]["name"], version["name"]);
    }

    // Runs one batch on a loop of its own; rethrows its failure.
    void download(const std::vector<IndexEntry>& entries, DownloadProgressReport& progress,
                  asio::cancellation_slot slot = {}) {
        // A fresh loop for each batch, so that nothing left from an earlier one can run in it.
        asio::io_context io;
        std::exception_ptr failure;
        bool done = false;
        asio::co_spawn(io, downloader_->download_files(entries, folder_, progress),
                       asio::bind_cancellation_slot(slot, [&](std::exception_ptr e) {
                           // The pointer is null when the batch succeeded, so `done` is what tells
                           // a success from a batch that never ended.
                           failure = e;
                           done = true;
                       }));
        // Returns as soon as the batch is over; the 60 seconds only bound a batch that hangs.
        io.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(done) << "the batch did not end";
        if (failure) std::rethrow_exception(failure);
    }

    velmora::testing::TempTree root_;
    fs::path folder_;
    // Members are destroyed in reverse order, so the downloader and the client go before the
    // session and the config they were made with.
    std::unique_ptr<AssetManagerConfig> config_;
    std::unique_ptr<http::Session> session_;
    std::unique_ptr<AssetManagerClient> client_;
    std::unique_ptr<FileDownloader> downloader_;
};

TEST_F(DownloaderTest, PutsOnlyWholeAndRightFilesInPlaceAndNamesTheRest) {
    configure();
    // 307,207 bytes: more than one block, and not a round number, so the last piece is a short
    // one.
    const std::string big(300 * 1024 + 7, 'x');
    const fs::path outside = root_.mkdir("outside");
    // The raw entries hold paths that a downloader must refuse, one climbing out of the folder and
    // one absolute, and a file the service lists but cannot deliver.
    const Index index =
        seed({{"asset_name", "dl"},
              {"files",
               {{"a.txt", "A"},
                {"sub dir/b ü.txt", big},
                {"empty.txt", ""},
                {"wrong.txt", "server"},
                {"lib/new.txt", "through a link"},
                {"cfg.ini", "server cfg"}}},
              {"raw_entries",
               {{{"local_path", "../outside.txt"}, {"content", "escaped"}},
                {{"local_path", (outside / "abs.txt").string()}, {"content", "absolute"}},
                {{"local_path", "gone.txt"}, {"missing", true}}}}});
    // A copy, so that `index` keeps the service's own checksums for the later lookups.
    std::vector<IndexEntry> entries = index.entries;
    for (IndexEntry& entry : entries) {
        // The content arrives whole, but the comparison with this altered checksum has to fail.
        if (entry.local_path == "wrong.txt") entry.checksum = std::string(40, '0');
    }
    // 22 characters against the one of the new content: writing over the old file without cutting
    // it would leave a visible tail.
    std::ofstream(folder_ / "a.txt") << "old and longer content";
    std::ofstream(folder_ / "wrong.txt") << "mine";
    // Links to outside the asset folder: a folder on a file's way, and a file.
    fs::create_directory_symlink(outside, folder_ / "lib");
    std::ofstream(outside / "cfg.ini") << "outside cfg";
    fs::create_symlink(outside / "cfg.ini", folder_ / "cfg.ini");
    // A staging file that a killed download left.
    fs::create_directories(folder_ / ".vam" / "download");
    // The empty batch below must already clear this away.
    std::ofstream(folder_ / ".vam" / "download" / "1-0.part") << "half";

    // With no files the percentage must come out as 0 and not as a division by zero, and no file
    // is requested; the staging folder is tidied all the same.
    DownloadProgressReport progress;
    download({}, progress);
    EXPECT_EQ(progress.total_file_count, 0u);
    EXPECT_EQ(progress.get_percent_complete(), 0.0);
    EXPECT_EQ(sim_->count("GET file"), 0);
    EXPECT_TRUE(fs::is_empty(folder_ / ".vam" / "download"));

    LogCapture capture;
    try {
        // One bad file does not end the batch: the others are still fetched, and a single error at
        // the end names the failures.
        download(entries, progress);
        ADD_FAILURE() << "no failure";
    } catch (const DownloadFileError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Failed to download 5 files into " + folder_.string() + ": ", 0),
                  0u)
            << message;
        // The fifth failure is the absolute path, which is checked further down by its file not
        // existing.
        for (const char* named :
             {"wrong.txt (the checksum does not match)", "gone.txt (status code 404)",
              "lib/new.txt passes through the link lib",
              "../outside.txt leads outside the asset folder"}) {
            EXPECT_NE(message.find(named), std::string::npos) << named << " in " << message;
        }
    }

    EXPECT_EQ(read_file(folder_ / "a.txt"), "A");
    EXPECT_EQ(read_file(folder_ / "sub dir" / "b ü.txt"), big);
    EXPECT_TRUE(fs::exists(folder_ / "empty.txt"));
    EXPECT_TRUE(fs::exists(folder_ / ".vamignore"));
    // What did not arrive right never appears under its name.
    EXPECT_EQ(read_file(folder_ / "wrong.txt"), "mine");
    EXPECT_FALSE(fs::exists(folder_ / "gone.txt"));
    // Nothing is written through a link: the linked file is replaced by the file itself.
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    // folder_ is "asset" under root_, so "../outside.txt" would have landed here.
    EXPECT_FALSE(fs::exists(root_ / "outside.txt"));
    EXPECT_FALSE(fs::exists(outside / "abs.txt"));
    EXPECT_EQ(read_file(outside / "cfg.ini"), "outside cfg");
    EXPECT_FALSE(fs::is_symlink(folder_ / "cfg.ini"));
    EXPECT_EQ(read_file(folder_ / "cfg.ini"), "server cfg");
    EXPECT_TRUE(fs::is_empty(folder_ / ".vam" / "download"));

    // Taken from the index and not from the lists above, because the version also holds a
    // .vamignore that they do not name. Five entries fail: wrong.txt, gone.txt, lib/new.txt and
    // the two paths that lead outside.
    const std::size_t all = entries.size();
    EXPECT_EQ(progress.total_file_count, all);
    EXPECT_EQ(progress.files_downloaded, all - 5);
    EXPECT_LT(progress.get_percent_complete(), 100.0);

    const std::string log = capture.text();
    const auto gone = index.get_entry("gone.txt");
    ASSERT_TRUE(gone);
    EXPECT_NE(log.find("[error] Error downloading " + downloader_->assets_url() +
                       gone->remote_path + ": status code: 404"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[debug] Downloaded sub dir/b ü.txt"), std::string::npos);
    // File requests must go out without the service token; requests on other routes are left alone
    // here.
    for (const auto& r : sim_->control("GET", "requests")) {
        if (r["route"] == "file") {
            EXPECT_FALSE(r["headers"].contains("Authorization"));
        }
    }

    // A file of more than one block, hashed on the second thread, that arrives wrong.
    const auto big_entry = index.get_entry("sub dir/b ü.txt");
    ASSERT_TRUE(big_entry);
    IndexEntry big_wrong = *big_entry;
    big_wrong.checksum = std::string(40, '0');
    // The first batch put a good copy here, which would hide whether the wrong one was kept back.
    fs::remove(folder_ / "sub dir" / "b ü.txt");
    try {
        download({big_wrong}, progress);
        ADD_FAILURE() << "no failure";
    } catch (const DownloadFileError& e) {
        // With a single failure the message names the file itself in place of a count.
        EXPECT_EQ(std::string(e.what()), "Failed to download sub dir/b ü.txt into " +
                                             folder_.string() + ": the checksum does not match");
    }
    EXPECT_FALSE(fs::exists(folder_ / "sub dir" / "b ü.txt"));
    EXPECT_TRUE(fs::is_empty(folder_ / ".vam" / "download"));
}

// A small file system that fills up mid-download, where this machine lets the test mount one:
// a file hashed where it is received (one block or less) and one hashed on the second thread.
TEST_F(DownloaderTest, AFullDiskFailsNamingTheFileAndLeavesNoPartOfIt) {
    configure();
    const fs::path mount_point = root_.mkdir("small");
    // Mounting needs privileges that a test run often lacks, so a refusal skips the test. The 128
    // KiB are less than either file below.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // Unmounts on every way out of the test, also by an exception, and before root_ is destroyed.
    // MNT_DETACH works even while something still uses the mount. It is declared after the mount
    // succeeded, so a skipped test unmounts nothing.
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    for (const std::size_t size : {200u * 1024, 600u * 1024}) {
        SCOPED_TRACE(size);
        // A folder of its own for each size, left for the downloader to create.
        folder_ = mount_point / ("asset-" + std::to_string(size));
        // Without the .vamignore the index holds big.bin alone, so the error can name no other
        // file.
        const Index index = seed({{"asset_name", "full-" + std::to_string(size)},
                                  {"files", {{"big.bin", std::string(size, 'b')}}},
                                  {"vamignore", false}});
        DownloadProgressReport progress;
        try {
            download(index.entries, progress);
            ADD_FAILURE() << "no failure";
        } catch (const DownloadFileError& e) {
            // A local write error has its own wording, "Cannot write", with the system's reason,
            // and is not reported as a failed transfer.
            EXPECT_EQ(std::string(e.what()), "Cannot write big.bin into " + folder_.string() +
                                                 ": No space left on device");
        }
        EXPECT_FALSE(fs::exists(folder_ / "big.bin"));
        EXPECT_TRUE(fs::is_empty(folder_ / ".vam" / "download"));
    }
}

TEST_F(DownloaderTest, KeepsAtMostMaxConnectionsInFlight) {
    configure(6);
    Json files = Json::object();
    // Each file holds its own number, so content delivered under the wrong name would show:
    // f19.txt must read "19".
    for (int i = 0; i < 20; ++i) files[fmt::format("f{}.txt", i)] = std::to_string(i);
    const Index index = seed({{"asset_name", "many"}, {"files", files}, {"vamignore", false}});
    ASSERT_EQ(index.entries.size(), 20u);
    // The delay makes requests overlap long enough to be counted. Twenty files, six at a time,
    // need at least four rounds of 0.3 s.
    sim_->configure({{"delays", {{"file", 0.3}}}});
    DownloadProgressReport progress;
    download(index.entries, progress);
    EXPECT_EQ(progress.files_downloaded, 20u);
    const int peak = sim_->state()["files_in_flight_peak"].get<int>();
    EXPECT_LE(peak, 6);
    // The upper bound alone would also pass if files were fetched one by one.
    EXPECT_GE(peak, 2);
    EXPECT_EQ(read_file(folder_ / "f19.txt"), "19");
}

TEST_F(DownloaderTest, TimeLimitRunsOnTheDownloadersClock) {
    // Five minutes of limit, a server that holds the file for 20 s, and a clock that jumps six
    // minutes: the limit ends the batch, not the server and not real minutes.
    configure(6, 300);
    ManualClock clock;
    // Replaces the downloader from configure() with one on the manual clock; config and session
    // stay the same.
    downloader_ = std::make_unique<FileDownloader>(*config_, *session_, clock);
    const Index index = seed({{"asset_name", "held"}, {"files", {{"a.txt", "A"}}}});
    sim_->add_fault({{"action", "delay"}, {"route", "file"}, {"seconds", 20}, {"times", -1}});
    std::thread mover([&clock] {
        // Real time for the batch to start. The limit has to be running before the clock jumps, as
        // a jump made earlier would not count against it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        clock.advance(std::chrono::minutes(6));
    });
    const auto started = std::chrono::steady_clock::now();
    DownloadProgressReport progress;
    // EXPECT_THROW catches other exceptions too and does not leave the test, so the join below is
    // reached; destroying a thread not yet joined would end the process.
    EXPECT_THROW(download(index.entries, progress), DownloadTimeoutError);
    mover.join();
    // Measured in real time: under 15 s shows that the batch did not wait out the server's 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_FALSE(fs::exists(folder_ / "a.txt"));
}

TEST_F(DownloaderTest, TransportFailuresAndTimeOutsEndTheBatch) {
    // A limit of 1 s, well below the 4 s delay of the "too slow" case.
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
        // Removes the fault of the case before, which would otherwise still act in this one. The
        // seeded version stays, so the same index serves all cases.
        sim_->reset();
        sim_->add_fault(c.fault);
        DownloadProgressReport progress;
        try {
            download(index.entries, progress);
            ADD_FAILURE() << c.what;
        } catch (const DownloadTransportError& e) {
            // Both error types are caught, so a case that fails in the wrong way is reported by
            // its name.
            EXPECT_EQ(c.kind, TRANSPORT) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("Failed to download "), std::string::npos);
        } catch (const DownloadTimeoutError& e) {
            EXPECT_EQ(c.kind, TIMEOUT) << c.what;
            EXPECT_STREQ(e.what(), "");
        }
        // A file cut short never has its name; nothing of it is left behind.
        EXPECT_FALSE(fs::exists(folder_ / "a.txt")) << c.what;
        EXPECT_TRUE(fs::is_empty(folder_ / ".vam" / "download")) << c.what;
    }
    // Followed redirects end at the file.
    sim_->reset();
    const auto a = index.get_entry("a.txt");
    // The target is the file's own URL, so the redirect must stop applying before the second
    // request. The loop case above sets `times`, this one leaves it out.
    sim_->add_fault({{"action", "redirect"},
                     {"route", "file"},
                     {"path", "a.txt"},
                     {"location", downloader_->assets_url() + a->remote_path}});
    DownloadProgressReport progress;
    download(index.entries, progress);
    EXPECT_EQ(read_file(folder_ / "a.txt"), std::string(200000, 'a'));

    // Nothing listens: a transport failure too.
    AssetManagerConfig nowhere("127.0.0.1:9", "http", "t", 6, Seconds{5}, Seconds{5});
    // Shares the session but has its own config: the address comes from the config, not from the
    // session.
    FileDownloader lost(nowhere, *session_);
    asio::io_context io;
    std::exception_ptr failure;
    // download() runs downloader_, so the batch of this other downloader is spawned by hand.
    asio::co_spawn(io, lost.download_files(index.entries, folder_, progress),
                   [&](std::exception_ptr e) { failure = e; });
    io.run_for(std::chrono::seconds(30));
    EXPECT_THROW(std::rethrow_exception(failure), DownloadTransportError);
}

TEST_F(DownloaderTest, CancellationStopsTheBatchAtItsNextWait) {
    configure();
    const Index index = seed({{"asset_name", "slow"}, {"files", {{"a.txt", "A"}}}});
    // Ten seconds of delay keep the batch waiting for the server when the signal comes.
    sim_->configure({{"delays", {{"file", 10}}}});
    asio::cancellation_signal signal;
    DownloadProgressReport progress;
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    // Spawned here and not through download(), because the timer that cancels must run on the same
    // loop as the batch.
    asio::co_spawn(io, downloader_->download_files(index.entries, folder_, progress),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       failure = e;
                       done = true;
                   }));
    asio::steady_timer timer(io, std::chrono::milliseconds(300));
    // Emitted from a handler on the loop's one thread, so the signal never fires while the
    // coroutine is running; cancellation signals are not thread-safe.
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(done);
    // Well below the 10 s delay, so the batch ended by the cancellation and not by the server's
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        // Cancellation surfaces as Asio's own operation_aborted, not as one of the download
        // errors; an exception of another type would leave this block and fail the test.
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(progress.files_downloaded, 0u);
}

}  // namespace
}  // namespace velmora::assets
