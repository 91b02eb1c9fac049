// Background downloads against the simulated asset service, and over an in-process transport.
#include "suites/asset_controller.h"
#include "assets/client/tests/fake_transport.h"
#include "assets/client/tests/sim_service_test.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace velmora::suites {
namespace {

namespace fs = std::filesystem;
using assets::testing::SimServiceTest;

class AssetControllerTest : public SimServiceTest {
protected:
    void SetUp() override {
        SimServiceTest::SetUp();
        controller_.start();
    }
    void TearDown() override {
        controller_.stop();
        sim_->control("POST", "release");
    }

    // The new version's id: the last segment of its URL.
    std::string seed(const std::string& name, const Json& files) {
        const std::string url =
            sim_->seed({{"asset_name", name}, {"asset_type", "Generic"}, {"files", files}})["url"];
        return url.substr(url.rfind('/') + 1);
    }

    // Polls the slot until it leaves IN_PROGRESS (bounded).
    Json wait_until_done() { return wait_until_done(controller_); }
    static Json wait_until_done(AssetController& controller) {
        for (int i = 0; i < 600; ++i) {
            const Json result = controller.get_result();
            if (result["status"] != 1) return result;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return controller.get_result();
    }

    // Every path under the folder with its size.
    std::map<std::string, std::uintmax_t> tree() const {
        std::map<std::string, std::uintmax_t> out;
        for (const auto& e : fs::recursive_directory_iterator(dir_.root()))
            out[e.path().string()] = e.is_regular_file() ? e.file_size() : 0;
        return out;
    }

    velmora::testing::TempTree dir_;
    AssetController controller_{create_asset_manager(sim_->address, false, sim_->token)};
};

TEST_F(AssetControllerTest, CompletedDownloadReportsItsVersionUntilCancelled) {
    EXPECT_EQ(controller_.get_result(),
              Json::parse(R"({"status": 0, "error_message": null, "version": null})"));
    const auto id = seed("Cars", {{"main.script", "drive"}, {"data/a.csv", "1,2"}});

    controller_.download_asset(dir_.root(), id);
    const Json done = wait_until_done();
    ASSERT_EQ(done["status"], 2) << done.dump();
    EXPECT_TRUE(done["error_message"].is_null());
    EXPECT_EQ(done["version"]["url"], "/versions/" + id);
    EXPECT_EQ(done["version"]["asset"]["name"], "Cars");
    std::ifstream in(dir_ / "Cars" / "data" / "a.csv");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "1,2");

    // A cancel after the end clears the version.
    controller_.cancel_download();
    EXPECT_EQ(controller_.get_result(),
              Json::parse(R"({"status": 4, "error_message": null, "version": null})"));
}

// A controller given a way to make its manager makes it, and starts its worker, on the first
// download request: a run without one makes nothing and stops at once, and the first request of a
// later run is served.
TEST_F(AssetControllerTest, ManagerIsMadeByTheFirstDownloadRequest) {
    int made = 0;
    AssetController lazy([&] {
        ++made;
        return create_asset_manager(sim_->address, false, sim_->token);
    });
    lazy.start();
    lazy.cancel_download();
    EXPECT_EQ(lazy.get_result()["status"], 4);
    const auto start = std::chrono::steady_clock::now();
    lazy.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(made, 0);
    EXPECT_THROW(lazy.download_asset(dir_.root(), "any"), std::logic_error);
    EXPECT_EQ(made, 0);

    lazy.start();
    const auto first = seed("First", {{"main.script", "drive"}});
    lazy.download_asset(dir_.root(), first);
    EXPECT_EQ(made, 1);
    Json done = wait_until_done(lazy);
    ASSERT_EQ(done["status"], 2) << done.dump();
    EXPECT_TRUE(fs::exists(dir_ / "First" / "main.script"));

    // The manager is kept for the requests after the first, across a stop and start.
    lazy.stop();
    lazy.start();
    const auto second = seed("Second", {{"a.txt", "a"}});
    lazy.download_asset(dir_.root(), second);
    done = wait_until_done(lazy);
    ASSERT_EQ(done["status"], 2) << done.dump();
    EXPECT_EQ(made, 1);
    lazy.stop();
}

TEST_F(AssetControllerTest, FailureReportsTheMessage) {
    controller_.download_asset(dir_.root(), "00000000-0000-4000-8000-000000000000");
    const Json done = wait_until_done();
    EXPECT_EQ(done["status"], 3) << done.dump();
    ASSERT_TRUE(done["error_message"].is_string());
    EXPECT_FALSE(done["error_message"].get<std::string>().empty());
    EXPECT_TRUE(done["version"].is_null());
}

TEST_F(AssetControllerTest, CancelDuringAHeldRequestReadsCancelledAtOnce) {
    const auto id = seed("Held", {{"a.txt", "a"}});
    // Holds the blocking fetch of the ignore rules, which a cancel cannot cut short.
    sim_->add_fault({{"action", "hang"}, {"route", "file"}, {"times", -1}});
    controller_.download_asset(dir_.root(), id);
    // Wait until the file request is held by the service.
    for (int i = 0; i < 400 && sim_->state()["held"].get<int>() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GT(sim_->state()["held"].get<int>(), 0);

    // A second request while one runs changes nothing.
    controller_.download_asset(dir_.root(), "another-id");
    EXPECT_EQ(controller_.get_result()["status"], 1);

    controller_.cancel_download();
    EXPECT_EQ(controller_.get_result()["status"], 4);
    // The held request ending later does not overwrite the cancel.
    sim_->control("POST", "release");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(controller_.get_result()["status"], 4);
}

TEST_F(AssetControllerTest, StopAbandonsARunningDownload) {
    const auto id = seed("Abandoned", {{"a.txt", "a"}, {"b.txt", "b"}});
    // Holds one file of the batch; the other arrives.
    sim_->add_fault({{"action", "hang"}, {"route", "file"}, {"path", "a.txt"}, {"times", -1}});
    controller_.download_asset(dir_.root(), id);
    for (int i = 0; i < 400 && sim_->state()["held"].get<int>() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (int i = 0; i < 400 && !fs::exists(dir_ / "Abandoned" / "b.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    controller_.stop();
    EXPECT_EQ(controller_.get_result()["status"], 1);
    EXPECT_TRUE(fs::exists(dir_ / "Abandoned" / "b.txt"));
    // Nothing more is written once the controller has stopped.
    const auto before = tree();
    sim_->control("POST", "release");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(tree(), before);
}

TEST_F(AssetControllerTest, StopEndsAHeldBlockingRequestPromptly) {
    sim_->add_fault({{"action", "hang"}, {"route", "get_asset_version_by_id"}, {"times", -1}});
    controller_.download_asset(dir_.root(), "00000000-0000-4000-8000-000000000000");
    for (int i = 0; i < 400 && sim_->state()["held"].get<int>() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_GT(sim_->state()["held"].get<int>(), 0);
    const auto start = std::chrono::steady_clock::now();
    controller_.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // Abandoned where it stood.
    EXPECT_EQ(controller_.get_result()["status"], 1);
    EXPECT_EQ(sim_->count("GET get_asset_version_by_id"), 1);
}

// Polls the slot until it leaves IN_PROGRESS (bounded).
Json wait_until_done(const AssetController& controller) {
    for (int i = 0; i < 600; ++i) {
        const Json result = controller.get_result();
        if (result["status"] != 1) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return controller.get_result();
}

// A version whose only file is the ignore file runs the whole download through the blocking
// requests, so the slot's outcomes are seen without a service.
TEST(AssetControllerOverTransport, TheSlotReportsTheVersionOrWhatFailed) {
    const std::string api = "http://assets.test/asset_manager/api/v1";
    velmora::testing::TempTree dir;
    const std::string ignore_text = "*.tmp\n";
    const std::string checksum = assets::calculate_checksum(dir.write("scratch", ignore_text));
    fs::remove(dir / "scratch");
    const Version version(
        "v1", assets::AssetWithoutVersion("Cars", "id-1", false, assets::AssetType::GENERIC),
        "/versions/ab12", assets::DateTime{}, "ann");
    const assets::Index index(
        "Cars", version.url,
        {assets::IndexEntry(".vamignore", "/versions/ab12/files/.vamignore",
                            static_cast<std::int64_t>(ignore_text.size()), checksum)});
    auto transport = std::make_shared<assets::testing::FakeTransport>();
    using assets::testing::reply_json;
    transport->on("GET", api + "/versions/ab12", reply_json(version.dump()));
    transport->on("GET", api + "/assets/Cars/versions/v1/dependencies", reply_json(Json::array()));
    transport->on("GET", api + "/assets/Cars/versions/v1/index", reply_json(index.dump()));
    transport->on("GET", "http://assets.test/assets/versions/ab12/files/.vamignore",
                  assets::testing::reply(200, ignore_text));
    transport->on(
        "GET", api + "/versions/missing",
        assets::testing::problem(404, assets::ERROR_VERSION_NOT_FOUND, "No such version"));

    AssetController controller(create_asset_manager("assets.test", false, "tok", transport));
    controller.start();
    controller.download_asset(dir.root(), "ab12");
    const Json done = wait_until_done(controller);
    EXPECT_EQ(done["status"], 2) << done.dump();
    EXPECT_TRUE(done["error_message"].is_null());
    EXPECT_EQ(done["version"], version.dump());
    EXPECT_TRUE(fs::exists(dir / "Cars" / ".vam" / "index.json"));

    controller.download_asset(dir.root(), "missing");
    const Json failed = wait_until_done(controller);
    EXPECT_EQ(failed["status"], 3) << failed.dump();
    ASSERT_TRUE(failed["error_message"].is_string());
    EXPECT_NE(failed["error_message"].get<std::string>().find("/versions/missing"),
              std::string::npos)
        << failed.dump();
    EXPECT_TRUE(failed["version"].is_null());
    controller.stop();
}

}  // namespace
}  // namespace velmora::suites
