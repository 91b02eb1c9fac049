// The catalogue's load against the simulated asset service: eight listings at a time, and a
// failing listing; download progress in files and bytes. The rows of a load over an in-process
// transport.

#include "suites/suite_manager.h"
#include "suites/asset_controller.h"
#include "suites/command_line_dialog.h"
#include "suites/download_progress.h"

#include "assets/client/tests/fake_transport.h"
#include "assets/client/tests/sim_service_test.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::suites {
namespace {

namespace fs = std::filesystem;
using assets::testing::SimServiceTest;

const char* const SUITE_INFO =
    "\xEF\xBB\xBF{helperSuitesInfo = (); helpedSuitesInfo = (); name = \"suite\"; }";

class SuiteManagerTest : public SimServiceTest {
protected:
    // Suites "<prefix>00", "<prefix>01", ... with one version each.
    void seed_suites(const std::string& prefix, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + (i < 10 ? "0" : "") + std::to_string(i);
            sim_->seed({{"asset_name", name}, {"files", {{"SuiteInfo", SUITE_INFO}}}});
        }
    }

    int held() { return sim_->state()["held"].get<int>(); }

    // Waits (bounded) until `want` requests are held; fails when more ever are.
    void wait_held(int want) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            const int now = held();
            ASSERT_LE(now, static_cast<int>(LISTING_THREADS));
            if (now == want) return;
            ASSERT_LT(std::chrono::steady_clock::now(), until)
                << "held " << now << " of " << want << " " << sim_->state().dump();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    velmora::testing::TempTree tmp_;
};

TEST_F(SuiteManagerTest, LoadListsEightSuitesAtATime) {
    seed_suites("eight", 20);
    // Every listing waits on the server until released (then answers 503).
    sim_->add_fault({{"action", "hang"}, {"route", "list_asset_versions"}, {"times", -1}});
    CommandLineDialog dialog;
    SuiteManager manager(create_asset_manager(sim_->address, false, sim_->token), tmp_.root(),
                         dialog);
    manager.load_suites();
    wait_held(8);
    // A while later still eight: no ninth listing starts while they run.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(held(), 8);
    EXPECT_EQ(sim_->count("GET list_asset_versions"), 8);
    sim_->control("POST", "release");
    ASSERT_TRUE(dialog.wait(std::chrono::seconds(60))) << "jobs did not end";
    ASSERT_TRUE(dialog.information.has_value());
    EXPECT_EQ(dialog.information->rfind("Unable to load suites: ", 0), 0u) << *dialog.information;
    EXPECT_EQ(sim_->count("GET list_asset_versions"), 8);
}

TEST_F(SuiteManagerTest, FailedListingEndsTheLoadOnceTheListingsUnderWayHaveEnded) {
    seed_suites("fail", 20);
    // The suites are listed in name order; the first listing fails once another one is under
    // way (however slowly the listing threads start), and the others wait.
    sim_->add_fault({{"action", "status"},
                     {"route", "list_asset_versions"},
                     {"path", "/fail00/"},
                     {"status", 500},
                     {"detail", "listing broke"},
                     {"after_held", 1}});
    sim_->add_fault({{"action", "hang"}, {"route", "list_asset_versions"}, {"times", -1}});
    CommandLineDialog dialog;
    SuiteManager manager(create_asset_manager(sim_->address, false, sim_->token), tmp_.root(),
                         dialog);
    manager.load_suites();

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (held() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Still waiting for the held listings: no outcome yet.
    EXPECT_TRUE(dialog.run_deliveries(std::chrono::milliseconds(300)));
    EXPECT_FALSE(dialog.information.has_value());
    sim_->control("POST", "release");
    ASSERT_TRUE(dialog.wait(std::chrono::seconds(60))) << "jobs did not end";

    ASSERT_TRUE(dialog.information.has_value());
    EXPECT_EQ(dialog.information->rfind("Unable to load suites: ", 0), 0u) << *dialog.information;
    EXPECT_EQ(dialog.information_severity, Severity::ERROR);
    EXPECT_FALSE(dialog.rows.has_value());
    // No listing was handed out after the failure.
    EXPECT_LE(sim_->count("GET list_asset_versions"), static_cast<int>(LISTING_THREADS));
}

TEST_F(SuiteManagerTest, DownloadProgressCountsFilesAndBytesOfEveryVersion) {
    sim_->seed({{"asset_name", "helper"},
                {"files", {{"SuiteInfo", SUITE_INFO}, {"h.bin", std::string(3000, 'h')}}}});
    sim_->seed({{"asset_name", "main"},
                {"dependencies", Json::array({"helper"})},
                {"files",
                 {{"SuiteInfo", SUITE_INFO},
                  {"a.bin", std::string(1000, 'a')},
                  {"sub/b.bin", std::string(2000, 'b')}}}});
    CommandLineDialog dialog;
    SuiteManager manager(create_asset_manager(sim_->address, false, sim_->token), tmp_.root(),
                         dialog);
    manager.set_reload_after_change(false);
    manager.load_suites();
    ASSERT_TRUE(dialog.wait(std::chrono::seconds(60))) << "jobs did not end";
    auto progress = std::make_shared<DownloadProgressCounter>();
    manager.download_suite("main", true, progress);
    ASSERT_TRUE(dialog.wait(std::chrono::seconds(60))) << "jobs did not end";
    ASSERT_EQ(dialog.information, "Downloaded version version-1 of suite main");

    const DownloadProgressSnapshot snap = progress->snapshot();
    // Both SuiteInfo files and the three data files; ".vamignore" is written before the files.
    const std::uint64_t suite_info_bytes = std::string(SUITE_INFO).size();
    EXPECT_EQ(snap.files_total, 5u);
    EXPECT_EQ(snap.files_done, 5u);
    EXPECT_EQ(snap.bytes_done, 6000u + 2 * suite_info_bytes);
    EXPECT_TRUE(fs::exists(tmp_ / "helper" / "h.bin"));
}

// The rows join the server's suites and their latest versions with the folders under the root:
// a folder's version is the listed version its index names, "<UNKNOWN>" for one not listed, and
// empty for a suite the server does not have.
TEST(SuiteManagerRows, LoadJoinsTheServersListingsWithTheLocalFolders) {
    const std::string api = "http://assets.test/asset_manager/api/v1";
    const auto version = [](const std::string& asset, const std::string& name, int day) {
        return Version(name, assets::AssetWithoutVersion(asset, "id-" + asset),
                       "/versions/" + asset + "-" + name,
                       assets::DateTime{std::chrono::hours(24 * (19000 + day))}, "ann");
    };
    const auto asset = [](const Version& latest) {
        return assets::Asset(latest.asset.name, latest.asset.id, false,
                             assets::AssetType::XQT_SUITE, latest);
    };
    const Version alpha1 = version("alpha", "v1", 1), alpha2 = version("alpha", "v2", 2);
    const Version beta1 = version("Beta", "b1", 1), delta1 = version("delta", "d1", 1);
    auto transport = std::make_shared<assets::testing::FakeTransport>();
    using assets::testing::reply_json;
    transport->on(
        "GET", api + "/assets?include_archived=False&asset_type_name=XQT+Suite",
        reply_json(Json::array({asset(alpha2).dump(), asset(beta1).dump(), asset(delta1).dump()})));
    transport->on("GET", api + "/assets/alpha/versions",
                  reply_json(Json::array({alpha2.dump(), alpha1.dump()})));
    transport->on("GET", api + "/assets/Beta/versions", reply_json(Json::array({beta1.dump()})));
    transport->on("GET", api + "/assets/delta/versions", reply_json(Json::array({delta1.dump()})));

    velmora::testing::TempTree root;
    root.write("alpha/.vam/index.json", assets::Index("alpha", alpha1.url).dumps());
    root.write("delta/.vam/index.json", assets::Index("delta", "/versions/gone").dumps());
    root.mkdir("Gamma");
    root.mkdir(".run");

    CommandLineDialog dialog;
    SuiteManager manager(assets::create_asset_manager("assets.test", false, "tok", transport),
                         root.root(), dialog);
    manager.load_suites();
    ASSERT_TRUE(dialog.wait(std::chrono::seconds(60))) << "jobs did not end";
    ASSERT_TRUE(dialog.rows.has_value()) << dialog.information.value_or("");

    std::vector<std::string> rows;
    for (const Suite& suite : *dialog.rows) {
        rows.push_back(suite.name + " local=" + suite.local_version.value_or("(none)") +
                       " latest=" + (suite.remote_version ? suite.remote_version->name : "(none)"));
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "alpha local=v1 latest=v2", "Beta local=(none) latest=b1",
                        "delta local=<UNKNOWN> latest=d1", "Gamma local= latest=(none)"}));
}

}  // namespace
}  // namespace velmora::suites
