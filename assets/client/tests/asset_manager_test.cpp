// AssetManager against the simulated asset service: downloads, authoring round trips and
// administration, through real sockets.

#include "assets/client/asset_manager.h"
#include "assets/client/error_translation.h"
#include "assets/client/tests/sim_service_test.h"
#include "assets/records/exceptions.h"
#include "assets/records/suite_info.h"
#include "common/tests/temp_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SimServiceTest;
using velmora::testing::TempTree;

using Tree = std::map<std::string, std::string>;

// An unreadable or missing file reads as an empty string. Tests that expect a file to be absent
// therefore ask fs::exists instead.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Every file below `folder` by local path, ".vam" left out.
Tree tree_of(const fs::path& folder) {
    // Keys are paths relative to the folder with forward slashes, such as "sub/deeper/b.bin". Only
    // regular files are entered, so an empty directory leaves no trace in the tree and cannot make
    // two trees differ.
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
        if (it->path().filename() == ".vam") {
            // This has to be called before the loop advances the iterator, because it is the
            // increment that would step down into ".vam".
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            tree[it->path().lexically_relative(folder).generic_string()] = read_bytes(it->path());
    }
    return tree;
}

std::string suite_info(const std::vector<std::string>& helpers,
                       const std::vector<std::string>& helped = {}) {
    // Two paths a and b give ({filePath = "a"; }, {filePath = "b"; }) and an empty list gives ().
    // Paths are put between the quotes as they are, so they must not contain a quote or a
    // backslash.
    const auto list = [](const std::vector<std::string>& paths) {
        std::string text = "(";
        for (std::size_t i = 0; i < paths.size(); ++i)
            text += (i ? ", " : "") + std::string("{filePath = \"") + paths[i] + "\"; }";
        return text + ")";
    };
    return "{\n    helperSuitesInfo = " + list(helpers) +
           ";\n    helpedSuitesInfo = " + list(helped) + ";\n    name = \"suite\";\n}\n";
}

// Remembers what a download reported, in order.
class RecordingReport : public DownloadProgressReport {
public:
    std::vector<std::string> events;
    // Kept apart from the events so that a test can check how many files were left to fetch
    // without fixing where that report falls among the others.
    std::vector<std::size_t> file_phases;

    void on_start(const std::vector<Version>& versions) override {
        // Each override passes the call on first, because get_percent_complete is inherited and
        // the base class can only answer it if it still sees the progress calls.
        DownloadProgressReport::on_start(versions);
        std::string names;
        for (const auto& v : versions) names += v.asset.name + ";";
        events.push_back("start " + names);
    }
    void on_start_download_version(const Version& version) override {
        DownloadProgressReport::on_start_download_version(version);
        events.push_back("version " + version.asset.name);
    }
    void on_start_download_files(std::size_t count) override {
        DownloadProgressReport::on_start_download_files(count);
        file_phases.push_back(count);
    }
    void on_end_download_version(const Version& version) override {
        DownloadProgressReport::on_end_download_version(version);
        events.push_back("end " + version.asset.name);
    }
};

template <typename T>
T run_on_loop(boost::asio::awaitable<T> task) {
    // Drives one task to its end on a loop of its own and hands back its value. A failure is
    // stored by the completion handler and rethrown after the loop has ended, so callers see the
    // task's own exception, as they would from a blocking call.
    boost::asio::io_context loop;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
        failure = e;
        // The value means something only when no exception is reported, so it is kept just in that
        // case.
        if (!e) result = std::move(value);
    });
    loop.run();
    if (failure) std::rethrow_exception(failure);
    // run() returns once no work is left, which is after the completion handler has run. Without a
    // failure the optional is therefore filled.
    return std::move(*result);
}

class AssetManagerTest : public SimServiceTest {
protected:
    // Short time-outs and a single retry keep the failure tests quick. Tests that need a tighter
    // limit change a copy and build a second manager from it.
    AssetManagerConfig config() const {
        AssetManagerConfig c(sim_->address, "http", sim_->token);
        c.rest_timeout = Seconds{10};
        c.upload_timeout = Seconds{20};
        c.download_timeout = Seconds{20};
        c.max_retries = 1;
        return c;
    }

    // An asset name that no other test uses.
    static std::string unique(const std::string& stem) {
        // The counter is shared by all stems and lives as long as the process, so the numbers run
        // on from test to test: "Alpha-1" may be followed by "Overwrite-2".
        static int counter = 0;
        return stem + "-" + std::to_string(++counter);
    }

    Json seed(const std::string& name, const Json& files, const std::string& type = "Generic",
              const Json& extra = Json::object()) {
        Json args{{"asset_name", name}, {"asset_type", type}, {"files", files}};
        // Entries of extra are written last and win over the defaults above; this is how a test
        // sets "version_name" or "dependencies".
        for (const auto& [key, value] : extra.items()) args[key] = value;
        return sim_->seed(args);
    }

    TempTree temp_;
    // config() reads sim_ during the construction of the fixture, so the base class must have the
    // service ready by then; starting it in SetUp would be too late.
    AssetManager manager_{config()};
};

// ---------------------------------------------------------------------------------------------
// Downloads

TEST_F(AssetManagerTest, FirstDownloadWritesTheVersionAndAnUnchangedOneFetchesNothing) {
    const std::string name = unique("Alpha");
    // The set covers a plain file, a nested one of 100000 bytes and a name with non-ASCII letters
    // and a space, which has to survive both the address and the local path.
    const Tree files{{"a.txt", "A"},
                     {"sub/deeper/b.bin", std::string(100000, 'b')},
                     {"Grüße ü.txt", "non-ASCII"}};
    Json seeded = Json::object();
    for (const auto& [path, content] : files) seeded[path] = content;
    const Json version = seed(name, seeded);

    const fs::path assets = temp_.mkdir("assets");
    RecordingReport report;
    const Version got =
        manager_.download_asset(assets, name, std::nullopt, std::nullopt, true, true, &report);
    EXPECT_EQ(got.name, "version-1");
    EXPECT_EQ(got.url, version["url"].get<std::string>());

    Tree expected = files;
    // The service adds the ignore file itself, so its text is taken from the disk, and the next
    // check makes sure that it was really written.
    expected[".vamignore"] = read_bytes(assets / name / ".vamignore");
    EXPECT_FALSE(expected[".vamignore"].empty());
    EXPECT_EQ(tree_of(assets / name), expected);
    EXPECT_TRUE(fs::is_regular_file(assets / name / ".vam" / "index.json"));
    EXPECT_EQ(manager_.get_current_version(name, assets), got.url);
    EXPECT_THAT(report.events,
                ElementsAre("start " + name + ";", "version " + name, "end " + name));
    // ".vamignore" was stored before the comparison, so it is not fetched again.
    EXPECT_THAT(report.file_phases, ElementsAre(files.size()));
    EXPECT_DOUBLE_EQ(report.get_percent_complete(), 100.0);
    // Three seeded files plus the ignore file make four file requests.
    EXPECT_EQ(sim_->count("GET file"), static_cast<int>(files.size()) + 1);

    // Clears the request counts, so that the figures below belong to the second download alone.
    sim_->control("POST", "reset");
    RecordingReport again;
    manager_.download_asset(assets, name, "version-1", std::nullopt, true, true, &again);
    EXPECT_THAT(again.file_phases, ElementsAre(0u));
    EXPECT_EQ(sim_->count("GET file"), 1);  // the ignore rules only
    EXPECT_EQ(tree_of(assets / name), expected);
}

TEST_F(AssetManagerTest, OverwriteDecidesWhetherLocalChangesSurvive) {
    struct Case {
        bool overwrite;
        std::optional<std::string> changed;  // content of the changed file afterwards
        bool added_kept;
    };
    // With overwrite the edited file returns to "original" and the added file goes; without it
    // both stay as the user left them.
    for (const Case& c : {Case{true, "original", false}, Case{false, "edited", true}}) {
        SCOPED_TRACE(c.overwrite ? "overwrite" : "keep");
        const std::string name = unique("Overwrite");
        seed(name, Json{{"changed.txt", "original"}, {"deleted.txt", "gone"}, {"same.txt", "s"}});
        const fs::path assets = temp_.mkdir(name + "-assets");
        manager_.download_asset(assets, name);

        const fs::path dir = assets / name;
        std::ofstream(dir / "changed.txt", std::ios::trunc) << "edited";
        std::ofstream(dir / "added.txt") << "mine";
        // "Results" is covered by the ignore rules. Its file must survive even with overwrite,
        // which removes added.txt, a file the version does not know either.
        fs::create_directories(dir / "Results");
        std::ofstream(dir / "Results" / "run.log") << "ignored by the rules";
        fs::remove(dir / "deleted.txt");

        manager_.download_asset(assets, name, std::nullopt, std::nullopt, c.overwrite);
        EXPECT_EQ(read_bytes(dir / "changed.txt"), *c.changed);
        EXPECT_EQ(fs::exists(dir / "added.txt"), c.added_kept);
        // "gone" is the file's seeded content. A file deleted locally is fetched again in both
        // cases, so a deletion is not kept as a local change.
        EXPECT_EQ(read_bytes(dir / "deleted.txt"), "gone");
        EXPECT_EQ(read_bytes(dir / "Results" / "run.log"), "ignored by the rules");
    }
}

TEST_F(AssetManagerTest, KeepingLocalChangesStillBringsTheServersChanges) {
    const std::string name = unique("Colleague");
    // Each file stands for one situation: changed only by the server, changed by both sides,
    // dropped by the server, edited while the download runs, and changed by nobody.
    seed(name, Json{{"theirs.txt", "one"},
                    {"mine.txt", "one"},
                    {"dropped.txt", "d"},
                    {"late.txt", "one"},
                    {"same.txt", "s"}});
    const fs::path assets = temp_.mkdir(name + "-assets");
    const fs::path dir = assets / name;
    manager_.download_asset(assets, name);
    std::ofstream(dir / "mine.txt", std::ios::trunc) << "my edit";

    // A colleague's version changes every file but same.txt, drops one and adds two.
    seed(name,
         Json{{"theirs.txt", "two"},
              {"mine.txt", "two"},
              {"late.txt", "two"},
              {"new.txt", "server's"},
              {"same.txt", "s"}},
         "Generic", Json{{"version_name", "version-2"}});
    // While the download waits for these two files, the user creates one of them and edits
    // the other: neither is replaced.
    for (const char* path : {"new.txt", "late.txt"}) {
        // Both files are held back for 1.5 s and the timer below fires after 0.7 s. The user's
        // writes thus fall after the comparison of the folder but before the contents arrive,
        // which a check made only at the start would miss.
        sim_->add_fault(
            Json{{"action", "delay"}, {"route", "file"}, {"path", path}, {"seconds", 1.5}});
    }
    boost::asio::io_context loop;
    std::exception_ptr failure;
    boost::asio::co_spawn(
        loop, manager_.download_asset_async(assets, name, std::nullopt, std::nullopt, false),
        [&](std::exception_ptr e, const Version&) { failure = e; });
    // The timer shares the loop with the download, so its handler runs on the same thread between
    // two steps of the task. This is why run_on_loop, which has a private loop, is not used here.
    boost::asio::steady_timer meanwhile(loop, std::chrono::milliseconds(700));
    meanwhile.async_wait([&](auto) {
        std::ofstream(dir / "new.txt") << "created meanwhile";
        std::ofstream(dir / "late.txt", std::ios::trunc) << "edited meanwhile";
    });
    loop.run();
    ASSERT_FALSE(failure);

    // Only the server changed theirs.txt, so it is replaced, and dropped.txt, untouched locally,
    // is removed. The local edit of mine.txt wins although the server changed that file too.
    EXPECT_EQ(read_bytes(dir / "theirs.txt"), "two");
    EXPECT_EQ(read_bytes(dir / "mine.txt"), "my edit");
    EXPECT_FALSE(fs::exists(dir / "dropped.txt"));
    EXPECT_EQ(read_bytes(dir / "new.txt"), "created meanwhile");
    EXPECT_EQ(read_bytes(dir / "late.txt"), "edited meanwhile");
    // Only the user's own edits are local changes now.
    const NamedLists changes = manager_.report_changes(name, assets);
    // The folder is now compared with version-2. That version lists new.txt with other content, so
    // the user's file counts as modified and not as added.
    EXPECT_EQ(changes, (NamedLists{{"added", {}},
                                   {"deleted", {}},
                                   {"modified", {"late.txt", "mine.txt", "new.txt"}}}));
}

TEST_F(AssetManagerTest, DependenciesGoBesideTheSuiteAndItsSuiteInfoPointsAtThem) {
    const std::string helper = unique("Common");
    const std::string suite = unique("Main");
    seed(helper, Json{{"SuiteInfo", suite_info({})}, {"h.script", "helper"}}, "XQT Suite");
    // Helper paths are matched to dependencies by their last part. "C:/Suites/" plus the helper's
    // name is such a match and gets rewritten; "../elsewhere/Other" names no dependency and must
    // stay as it is.
    seed(suite,
         Json{{"SuiteInfo",
               suite_info({"C:/Suites/" + helper, "../elsewhere/Other"}, {"x/Unrelated"})},
              {"main.script", "main"}},
         "XQT Suite", Json{{"dependencies", Json::array({helper})}});

    const fs::path assets = temp_.mkdir("assets");
    RecordingReport report;
    const Version got =
        manager_.download_asset(assets, suite, std::nullopt, std::nullopt, true, true, &report);
    EXPECT_EQ(got.asset.name, suite);
    // The requested suite comes first and its dependency after it.
    EXPECT_EQ(report.events.front(), "start " + suite + ";" + helper + ";");
    EXPECT_EQ(read_bytes(assets / helper / "h.script"), "helper");
    EXPECT_EQ(read_bytes(assets / suite / "main.script"), "main");

    const SuiteInfoModifier info(
        ReadWriteSuiteInfo(assets / suite / "SuiteInfo").get_suite_info_dict());
    // The rewritten entry is the full path of the helper's folder with forward slashes, and the
    // order of the list is kept. Helped suites are not rewritten.
    EXPECT_THAT(info.get_helper_suites(),
                ElementsAre((assets / helper).generic_string(), "../elsewhere/Other"));
    EXPECT_THAT(info.get_helped_suites(), ElementsAre("x/Unrelated"));

    // Without dependencies only the suite itself is fetched, and its helper paths stay.
    const fs::path alone = temp_.mkdir("alone");
    manager_.download_asset(alone, suite, std::nullopt, std::nullopt, true, false);
    EXPECT_FALSE(fs::exists(alone / helper));
    const SuiteInfoModifier kept(
        ReadWriteSuiteInfo(alone / suite / "SuiteInfo").get_suite_info_dict());
    EXPECT_THAT(kept.get_helper_suites(), ElementsAre("C:/Suites/" + helper, "../elsewhere/Other"));
}

TEST_F(AssetManagerTest, AsyncDownloadFindsTheVersionByIdAlone) {
    const std::string name = unique("ById");
    const Json version = seed(name, Json{{"f.txt", "F"}});
    const std::string url = version["url"];
    // The id is what follows the last slash of the url: "/versions/ab12" would give "ab12".
    const std::string id = url.substr(url.rfind('/') + 1);
    const fs::path assets = temp_.mkdir("assets");
    // Both names are unknown to the service, so the download can only succeed if the id takes
    // precedence over them.
    const Version got = run_on_loop(manager_.download_asset_async(
        assets, std::string("no such asset"), std::string("no such version"), id));
    EXPECT_EQ(got.asset.name, name);
    EXPECT_EQ(read_bytes(assets / name / "f.txt"), "F");
}

TEST_F(AssetManagerTest, DownloadFailuresEndWithTheirOwnErrors) {
    const fs::path assets = temp_.mkdir("assets");

    // Nothing to find the version by.
    try {
        manager_.download_asset(assets);
        ADD_FAILURE() << "no failure";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "asset_name and version_id cannot both be None");
    }

    // An unknown asset: translated for the blocking form, the status error for the task.
    EXPECT_THROW(manager_.download_asset(assets, unique("Nobody")), AssetDoesNotExistException);
    EXPECT_THROW(run_on_loop(manager_.download_asset_async(assets, unique("Nobody"))),
                 http::HttpStatusError);

    // A server that cannot be reached while finding the version.
    {
        AssetManagerConfig c = config();
        // Port 1 on the local machine normally has no listener, so the connection is refused at
        // once, and with no retries the test does not have to wait.
        c.address = "127.0.0.1:1";
        c.max_retries = 0;
        AssetManager unreachable(c);
        try {
            unreachable.download_asset(assets, "Far");
            ADD_FAILURE() << "no failure";
        } catch (const TimeoutException& e) {
            // A failed connection during the search for the version is also reported as a
            // time-out, and this message carries the asset's name.
            EXPECT_STREQ(e.what(), "Failed to download asset Far. Timed out");
        }
    }

    // A suite without SuiteInfo: its files are written, then the rewrite fails.
    const std::string bare = unique("Bare");
    seed(bare, Json{{"x.script", "x"}}, "XQT Suite");
    // Rewriting the helper paths needs SuiteInfo and comes after the files are written, so this
    // failure leaves a filled folder behind.
    EXPECT_THROW(manager_.download_asset(assets, bare), UnableToLoadSuiteInfoException);
    EXPECT_EQ(read_bytes(assets / bare / "x.script"), "x");

    // A file the service no longer has is left out; the rest arrives.
    const std::string holey = unique("Holey");
    // The raw entry puts gone.txt into the index although the service answers 404 for its content.
    seed(holey, Json{{"here.txt", "here"}}, "Generic",
         Json{{"raw_entries", Json::array({Json{{"local_path", "gone.txt"}, {"missing", true}}})}});
    RecordingReport report;
    try {
        manager_.download_asset(assets, holey, std::nullopt, std::nullopt, true, true, &report);
        ADD_FAILURE() << "no failure";
    } catch (const DownloadFileError& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to download gone.txt into " +
                                             (assets / holey).string() + ": status code 404");
    }
    EXPECT_EQ(read_bytes(assets / holey / "here.txt"), "here");
    EXPECT_FALSE(fs::exists(assets / holey / "gone.txt"));
    // The file that failed is not counted as done, so the report stays below the full percentage.
    EXPECT_LT(report.get_percent_complete(), 100.0);
    // The folder does not name a version it does not wholly hold.
    EXPECT_EQ(manager_.get_current_version(holey, assets), std::nullopt);

    // A connection dropped in the middle of a file.
    const std::string cut = unique("Cut");
    seed(cut, Json{{"big.bin", std::string(300000, 'c')}});
    sim_->add_fault(Json{{"action", "cut"}, {"route", "file"}, {"path", "big.bin"}});
    EXPECT_THROW(manager_.download_asset(assets, cut), DownloadTransportError);
    // The connection breaks after part of the 300000 bytes may have arrived; no partial file may
    // remain under the final name.
    EXPECT_FALSE(fs::exists(assets / cut / "big.bin"));
    EXPECT_EQ(manager_.get_current_version(cut, assets), std::nullopt);
    // Takes away the faults, so that the next download of the same asset gets the whole file.
    sim_->reset();
    // The next download completes the folder.
    manager_.download_asset(assets, cut, std::nullopt, std::nullopt, false);
    EXPECT_EQ(read_bytes(assets / cut / "big.bin"), std::string(300000, 'c'));
    EXPECT_NE(manager_.get_current_version(cut, assets), std::nullopt);

    // A file that takes longer than the download time-out.
    const std::string slow = unique("Slow");
    seed(slow, Json{{"slow.txt", "s"}});
    // The delay of 5 s is well past the time-out of 1 s set below, and two times leaves a delayed
    // answer for each of the two downloads that follow, the blocking one and the task.
    sim_->add_fault(Json{{"action", "delay"},
                         {"route", "file"},
                         {"path", "slow.txt"},
                         {"seconds", 5},
                         {"times", 2}});
    {
        AssetManagerConfig c = config();
        c.download_timeout = Seconds{1};
        AssetManager impatient(c);
        try {
            impatient.download_asset(assets, slow);
            ADD_FAILURE() << "no failure";
        } catch (const TimeoutException& e) {
            // Once the files are being fetched, the message no longer names the asset, unlike the
            // one for a failure while finding the version.
            EXPECT_STREQ(e.what(), "Failed to download asset. Timed out");
        }
        EXPECT_THROW(run_on_loop(impatient.download_asset_async(assets, slow)),
                     DownloadTimeoutError);
    }
}

TEST_F(AssetManagerTest, TheFirstFailingVersionEndsTheDownload) {
    // The suite's slow file is still on its way when its helper's file fails. Both forms stop
    // the suite's version before the failure comes out: nothing of the download writes after.
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "task");
        // Removes what is left of the faults of the previous round, which would otherwise apply to
        // this round's files of the same names.
        sim_->reset();
        const std::string helper = unique("FailingHelper");
        const std::string suite = unique("SlowSuite");
        seed(helper, Json{{"SuiteInfo", suite_info({})}, {"cut.bin", std::string(200000, 'c')}},
             "XQT Suite");
        seed(suite, Json{{"SuiteInfo", suite_info({"../" + helper})}, {"slow.txt", "slow"}},
             "XQT Suite", Json{{"dependencies", Json::array({helper})}});
        // The suite's file is held for 3 s while the helper's connection is cut without delay, so
        // the helper fails first and the suite is still unfinished at that moment.
        sim_->add_fault(
            Json{{"action", "delay"}, {"route", "file"}, {"path", "slow.txt"}, {"seconds", 3}});
        sim_->add_fault(Json{{"action", "cut"}, {"route", "file"}, {"path", "cut.bin"}});

        const fs::path assets = temp_.mkdir(suite + "-assets");
        if (blocking) {
            EXPECT_THROW(manager_.download_asset(assets, suite), DownloadTransportError);
        } else {
            EXPECT_THROW(run_on_loop(manager_.download_asset_async(assets, suite)),
                         DownloadTransportError);
        }
        EXPECT_FALSE(fs::exists(assets / suite / "slow.txt"));
        // The suite whose download did not finish keeps its SuiteInfo as it was fetched.
        const SuiteInfoModifier info(
            ReadWriteSuiteInfo(assets / suite / "SuiteInfo").get_suite_info_dict());
        // A finished download would have replaced "../" plus the helper's name with the helper's
        // full path. Finding anything else here shows that the rewrite did not run.
        EXPECT_NE(info.get_helper_suites().front(), (assets / helper).generic_string());
    }
}

TEST_F(AssetManagerTest, CancellingTheDownloadTaskAbandonsItsFileRequests) {
    const std::string name = unique("Held");
    seed(name, Json{{"held.txt", "h"}});
    // The service accepts the request and keeps it open until it is told to release it, so the
    // download cannot finish by itself before it is cancelled.
    sim_->add_fault(Json{{"action", "hang"}, {"route", "file"}, {"path", "held.txt"}});
    const fs::path assets = temp_.mkdir("assets");

    boost::asio::io_context loop;
    boost::asio::cancellation_signal cancel;
    std::exception_ptr failure;
    bool done = false;
    // Binding the slot to the completion handler is what links the signal to the spawned task;
    // without it emit would reach nothing.
    boost::asio::co_spawn(loop, manager_.download_asset_async(assets, name),
                          boost::asio::bind_cancellation_slot(
                              cancel.slot(), [&](std::exception_ptr e, const Version&) {
                                  failure = e;
                                  done = true;
                              }));
    // Runs the loop in steps of 100 ms, for at most about 10 s, until the service reports the held
    // request. Cancelling earlier could hit the search for the version instead of the file
    // request.
    for (int i = 0; i < 100 && sim_->state()["held"] == 0; ++i)
        loop.run_for(std::chrono::milliseconds(100));
    ASSERT_EQ(sim_->state()["held"], 1);

    // The loop is not running at this point, so the signal is emitted from the same thread that
    // drives the task and cannot race with it.
    cancel.emit(boost::asio::cancellation_type::terminal);
    // The loop stops when it has no work left, so reaching that state means that neither a request
    // nor a timer of the download is still pending.
    for (int i = 0; i < 100 && !loop.stopped(); ++i) loop.run_for(std::chrono::milliseconds(100));
    // Checked first because failure is set only by the completion handler, and rethrowing an empty
    // exception_ptr is undefined.
    ASSERT_TRUE(done);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    EXPECT_FALSE(fs::exists(assets / name / "held.txt"));
    // Lets the service end the request it is still holding, so that it does not stay open into
    // later tests.
    sim_->control("POST", "release");
}

TEST_F(AssetManagerTest, AServiceAnswerCannotPlaceFilesOutsideTheAssetsFolder) {
    const std::string name = unique("Honest");
    const Json version = seed(name, Json{{"f.txt", "F"}});
    // The assets folder lies one level down, so that the place ".." leads to is still inside the
    // temporary tree and can be examined.
    const fs::path assets = temp_.mkdir("deep/assets");

    // A version whose asset name climbs out of the assets folder.
    Json hostile = version;
    // Joined to the assets folder this name would mean its parent, "deep". The download must stop
    // before it creates anything in either folder.
    hostile["asset"]["name"] = "..";
    sim_->add_fault(Json{
        {"action", "respond"}, {"route", "get_latest_asset_version"}, {"body", hostile.dump()}});
    EXPECT_THROW(manager_.download_asset(assets, name), IllegalAssetNameException);
    EXPECT_TRUE(fs::is_empty(temp_ / "deep/assets"));
    EXPECT_FALSE(fs::exists(temp_ / "deep" / ".vam"));

    // An index that names another version is not stored.
    Json other_index{
        {"asset_name", name}, {"version_url", "/versions/other"}, {"entries", Json::array()}};
    // The faked version answer has been used up by the first download, so this one gets the real
    // version and goes on to the index, whose version_url does not match.
    sim_->add_fault(
        Json{{"action", "respond"}, {"route", "get_index"}, {"body", other_index.dump()}});
    EXPECT_THROW(manager_.download_asset(assets, name), IndexMismatchError);
    EXPECT_FALSE(fs::exists(assets / name / ".vam" / "index.json"));
}

TEST_F(AssetManagerTest, CurrentVersionIsNothingWithoutAReadableLocalIndex) {
    // The folders fail at successive stages: no folder, no ".vam", no index file, and an index
    // whose JSON breaks off. Each gives an empty result instead of an exception, so callers can
    // ask about any folder.
    const fs::path assets = temp_.mkdir("assets");
    temp_.mkdir("assets/NoVam");
    temp_.mkdir("assets/NoIndex/.vam");
    temp_.write("assets/Broken/.vam/index.json", "{\"asset_name\": ");
    // An index without entries is enough, since the answer is just its version url.
    temp_.write("assets/Good/.vam/index.json", Index("Good", "/versions/1234", {}).dumps());
    for (const char* name : {"Missing", "NoVam", "NoIndex", "Broken"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(manager_.get_current_version(name, assets), std::nullopt);
    }
    EXPECT_EQ(manager_.get_current_version("Good", assets), "/versions/1234");
}

// ---------------------------------------------------------------------------------------------
// Authoring

TEST_F(AssetManagerTest, CreateChangeReportPublishAndDownloadGiveTheSameTree) {
    const std::string name = unique("RoundTrip");
    const fs::path assets = temp_.mkdir("authoring");
    const fs::path dir = assets / name;
    temp_.write("authoring/" + name + "/SuiteInfo", suite_info({}));
    temp_.write("authoring/" + name + "/Scripts/first.script", "first");
    temp_.write("authoring/" + name + "/Scripts/gone.script", "to delete");
    temp_.write("authoring/" + name + "/Data/Ölwerte.csv", "a,b\n1,2\n");
    temp_.write("authoring/" + name + "/Results/old/run.log", "not uploaded");
    temp_.write("authoring/" + name + "/.DS_Store", "not uploaded");
    // Directories without files are not part of a version: this one appears neither in the
    // uploaded index nor in the trees compared at the end.
    fs::create_directories(dir / "Empty");

    // Called with its default rules and type, which make the folder an XQT suite. A folder without
    // SuiteInfo has to be given AssetType::GENERIC, as other tests here do.
    const Version first = manager_.create_asset(dir);
    EXPECT_EQ(first.name, "version-1");
    EXPECT_EQ(first.asset.asset_type, AssetType::XQT_SUITE);
    EXPECT_EQ(manager_.get_current_version(name, assets), first.url);
    EXPECT_FALSE(fs::exists(dir / ".vam" / (name + ".tar.gz")));
    std::vector<std::string> uploaded;
    for (const auto& e : manager_.client().get_index(name, "version-1").entries)
        uploaded.push_back(e.local_path);
    // Sorted so that the check does not depend on the order of the index. Results and .DS_Store
    // are missing because of the ignore rules, while .vamignore was added by the creation itself.
    std::sort(uploaded.begin(), uploaded.end());
    EXPECT_THAT(uploaded, ElementsAre(".vamignore", "Data/Ölwerte.csv", "Scripts/first.script",
                                      "Scripts/gone.script", "SuiteInfo"));

    std::ofstream(dir / "Scripts/first.script", std::ios::trunc) << "first, edited";
    // Two names that differ only in case. Upper case sorts before lower case in the report, and
    // the test needs a file system that tells the two apart.
    temp_.write("authoring/" + name + "/zeta.script", "z");
    temp_.write("authoring/" + name + "/Zeta.script", "Z");
    fs::remove(dir / "Scripts/gone.script");
    const NamedLists changes = manager_.report_changes(name, assets);
    EXPECT_EQ(changes, (NamedLists{{"added", {"Zeta.script", "zeta.script"}},
                                   {"deleted", {"Scripts/gone.script"}},
                                   {"modified", {"Scripts/first.script"}}}));

    const Version second = manager_.save_and_publish_new_asset_version(name, assets, "version-2");
    EXPECT_EQ(second.name, "version-2");
    EXPECT_EQ(manager_.get_current_version(name, assets), second.url);
    EXPECT_TRUE(fs::exists(dir / ".vam" / "changes.json"));
    EXPECT_FALSE(fs::exists(dir / ".vam" / (name + ".tar.gz")));
    // Publishing also renews the local index, so the edits that were reported above now belong to
    // the current version.
    EXPECT_EQ(manager_.report_changes(name, assets),
              (NamedLists{{"added", {}}, {"deleted", {}}, {"modified", {}}}));

    const fs::path elsewhere = temp_.mkdir("elsewhere");
    manager_.download_asset(elsewhere, name);
    Tree local = tree_of(dir);
    // The ignored files were never uploaded, so they are taken out of the local tree before it is
    // compared with the downloaded one.
    local.erase("Results/old/run.log");
    local.erase(".DS_Store");
    Tree downloaded = tree_of(elsewhere / name);
    // A downloaded suite's SuiteInfo is written again in its one-line form: same entries.
    EXPECT_EQ(ReadWriteSuiteInfo(elsewhere / name / "SuiteInfo").get_suite_info_dict(),
              ReadWriteSuiteInfo(dir / "SuiteInfo").get_suite_info_dict());
    local.erase("SuiteInfo");
    downloaded.erase("SuiteInfo");
    EXPECT_EQ(downloaded, local);
}

TEST_F(AssetManagerTest, LockSavePublishAndUnlock) {
    const std::string name = unique("Locked");
    const fs::path assets = temp_.mkdir("assets");
    temp_.write("assets/" + name + "/a.txt", "a");
    manager_.create_asset(assets / name, xqt_suite_ignore_rules, "version-1", AssetType::GENERIC);

    const Lock lock = manager_.lock_asset(name, assets);
    EXPECT_EQ(lock.asset_name, name);
    EXPECT_EQ(manager_.get_asset_lock_details(name).asset_name, name);

    // A local edit of the rules gives way to the service's copy, and is not uploaded.
    const std::string service_rules = read_bytes(assets / name / ".vamignore");
    // With this extra rule in force, a.txt and b.txt would both be ignored by the save.
    std::ofstream(assets / name / ".vamignore", std::ios::app) << "\n*.txt\n";
    std::ofstream(assets / name / "b.txt") << "b";
    const Version saved = manager_.save_asset(name, assets);
    // A saved version keeps this placeholder name until it is published, yet the local index
    // already points at it.
    EXPECT_EQ(saved.name, "__UNPUBLISHED__");
    EXPECT_EQ(read_bytes(assets / name / ".vamignore"), service_rules);
    EXPECT_EQ(manager_.get_current_version(name, assets), saved.url);

    const Version published = manager_.publish_asset_version(name, "version-2");
    EXPECT_EQ(published.name, "version-2");
    // Publishing is given no folder, whereas unlocking is. After both steps the local index has to
    // name the published version.
    manager_.unlock_asset(name, assets);
    EXPECT_EQ(manager_.get_current_version(name, assets), published.url);
    EXPECT_THROW(manager_.get_asset_lock_details(name), AssetLockDoesNotExistException);
    EXPECT_EQ(manager_.get_latest_asset_version(name).name, "version-2");
    // version-1 and version-2: publishing turns the saved version into version-2, so the
    // placeholder does not count as a third.
    EXPECT_EQ(manager_.list_asset_versions(name).size(), 2u);
}

TEST_F(AssetManagerTest, SuiteDependenciesComeFromTheHelperSuitesEachNameOnce) {
    const std::string helper = unique("Helper");
    seed(helper, Json{{"h.txt", "h"}});
    const std::string name = unique("UsesHelper");
    const fs::path assets = temp_.mkdir("assets");
    // Two different paths end in the same helper name and must give one dependency. The helped
    // suite must give none.
    temp_.write("assets/" + name + "/SuiteInfo",
                suite_info({"/suites/" + helper, "../other/place/" + helper}, {"Helped"}));

    const Version created = manager_.create_asset(assets / name);
    const Json uploads = sim_->control("GET", "uploads");
    ASSERT_FALSE(uploads.empty());
    // The quotes around the name make this a match on the whole name, so "Helper-1" would not be
    // found inside "Helper-12".
    EXPECT_THAT(uploads.back().dump(), HasSubstr("\"" + helper + "\""));
    std::vector<std::string> dependencies;
    for (const Version& v : manager_.list_dependencies(name, created.name))
        dependencies.push_back(v.asset.name);
    EXPECT_THAT(dependencies, ElementsAre(helper));
}

TEST_F(AssetManagerTest, AuthoringFailuresEndWithTheirOwnErrors) {
    const fs::path assets = temp_.mkdir("assets");
    // Turns the outcome of an operation into text, so that an operation that does not throw shows
    // up as "no failure" in the comparison.
    const auto message_of = [](auto&& operation) -> std::string {
        try {
            operation();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    };

    EXPECT_EQ(message_of([&] { manager_.create_asset(assets / "missing"); }),
              (assets / "missing").string() + " is not a directory");
    temp_.mkdir("assets/CON");
    EXPECT_THROW(manager_.create_asset(assets / "CON"), IllegalAssetNameException);
    // This folder name is illegal as well, so getting the message about the type shows that the
    // type is checked before the name.
    EXPECT_EQ(message_of([&] {
                  manager_.create_asset(assets / "CON", xqt_suite_ignore_rules, "v",
                                        static_cast<AssetType>(7));
              }),
              "asset_type must be an AssetType instance, but the value 7 of type AssetType was "
              "passed");
    EXPECT_EQ(message_of([&] { manager_.save_asset("missing", assets); }),
              (assets / "missing").string() + " is not a directory");

    const std::string local_only = unique("LocalOnly");
    temp_.write("assets/" + local_only + "/a.txt");
    // The folder exists but has never been linked to an asset: without an index under ".vam",
    // saving refuses it as an invalid path.
    EXPECT_EQ(
        message_of([&] { manager_.save_and_publish_new_asset_version(local_only, assets, "v2"); }),
        "Invalid asset path: " + (assets / local_only).string());
    EXPECT_THROW(manager_.report_changes(local_only, assets), AssetDoesNotExistException);

    const std::string broken = unique("BrokenSuiteInfo");
    temp_.write("assets/" + broken + "/SuiteInfo", "not a suite description");
    EXPECT_THROW(manager_.create_asset(assets / broken), UnableToLoadSuiteInfoException);

    // An upload that is not answered in time; its archive is removed all the same.
    const std::string slow = unique("SlowUpload");
    temp_.write("assets/" + slow + "/a.txt");
    // The service answers the creation after 8 s while the client gives up after 1 s.
    sim_->configure(Json{{"delays", Json{{"create_asset", 8}}}});
    AssetManagerConfig c = config();
    c.upload_timeout = Seconds{1};
    AssetManager impatient(c);
    EXPECT_EQ(message_of([&] {
                  impatient.create_asset(assets / slow, xqt_suite_ignore_rules, "version-1",
                                         AssetType::GENERIC);
              }),
              "Failed to upload asset " + slow + ". Request timed out");
    // The archive is temporary and goes even on failure, whereas the ignore file written beside
    // the assets' files stays for the next attempt.
    EXPECT_FALSE(fs::exists(assets / slow / ".vam" / (slow + ".tar.gz")));
    EXPECT_TRUE(fs::exists(assets / slow / ".vamignore"));
}

// ---------------------------------------------------------------------------------------------
// Administration

TEST_F(AssetManagerTest, AdministrationRowsAndTheirRefusals) {
    const std::string base = unique("Base");
    const std::string user = unique("User");
    seed(base, Json{{"b.txt", "b"}});
    seed(user, Json{{"u.txt", "u"}});
    const fs::path assets = temp_.mkdir("assets");

    // Refusals of the service, each as its exception.
    EXPECT_THROW(manager_.get_asset_lock_details(user), AssetLockDoesNotExistException);
    // Changing dependencies and archiving both need the lock; the same calls succeed further down,
    // once the lock is held.
    EXPECT_THROW(manager_.create_dependency(user, "version-1", base, "version-1"),
                 AssetLockRequiredException);
    EXPECT_THROW(manager_.archive_asset(user), AssetLockRequiredException);
    EXPECT_THROW(manager_.get_asset("nobody-" + user), AssetDoesNotExistException);

    // The lock is bound to the local copy: without one nothing is sent.
    temp_.mkdir("assets/" + user);
    // Sets the request count to zero, so that the check after the refused lock can tell that the
    // service was not contacted.
    sim_->control("POST", "reset");
    try {
        manager_.lock_asset(user, assets);
        ADD_FAILURE() << "no failure";
    } catch (const AssetManagerException& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid asset path: " + (assets / user).string());
    }
    EXPECT_EQ(sim_->state()["requests"], 0);

    // The download stores the index that the empty folder lacked, and with it the lock can be
    // taken.
    manager_.download_asset(assets, user);
    manager_.lock_asset(user, assets);
    const VersionDependency dependency =
        manager_.create_dependency(user, "version-1", base, "version-1");
    EXPECT_EQ(dependency.depends_on_version.asset.name, base);
    std::vector<std::string> dependants;
    for (const Version& v : manager_.list_dependants(base, "version-1"))
        dependants.push_back(v.asset.name);
    EXPECT_THAT(dependants, ElementsAre(user));
    // An asset that another version depends on cannot be deleted. The dependency is removed next,
    // which is what allows the deletion of base near the end of the test.
    EXPECT_THROW(manager_.delete_asset(base), AssetHasDependantsException);
    manager_.delete_dependency(user, "version-1", base, "version-1");
    EXPECT_TRUE(manager_.list_dependants(base, "version-1").empty());

    EXPECT_TRUE(manager_.archive_asset(user).is_archived);
    // Looks for this test's own asset by name instead of comparing the whole list, since the
    // service also holds assets from other tests.
    const auto listed = [&](bool include_archived) {
        for (const Asset& a : manager_.list_assets(include_archived))
            if (a.name == user) return true;
        return false;
    };
    EXPECT_FALSE(listed(false));
    EXPECT_TRUE(listed(true));
    EXPECT_FALSE(manager_.unarchive_asset(user).is_archived);

    manager_.delete_asset(base);
    EXPECT_THROW(manager_.get_asset(base), AssetDoesNotExistException);
    EXPECT_NO_THROW(manager_.ping());
}

TEST_F(AssetManagerTest, CheckDependenciesComparesHelperSuitesWithTheService) {
    const std::string b = unique("B");
    const std::string c = unique("C");
    seed(b, Json{{"x", "x"}});
    seed(c, Json{{"x", "x"}});
    const std::string suite = unique("Checked");
    const std::string generic = unique("Plain");
    // The SuiteInfo held by the service names no helpers, so whatever is reported as required
    // below must come from the local file.
    seed(suite, Json{{"SuiteInfo", suite_info({})}}, "XQT Suite",
         Json{{"dependencies", Json::array({b, c})}});
    seed(generic, Json{{"x", "x"}}, "Generic", Json{{"dependencies", Json::array({b})}});
    const fs::path assets = temp_.mkdir("assets");

    // The last parts of these paths are A-helper, b and b again, so the required names are
    // A-helper and b. Missing is what is required but not registered, A-helper; extra is what is
    // registered but not required, c.
    temp_.write("assets/" + suite + "/SuiteInfo",
                suite_info({"/s/A-helper", "../" + b, "/again/" + b}));
    EXPECT_EQ(manager_.check_dependencies(suite, "version-1", assets),
              (NamedLists{{"existing_asset_dependencies", {b, c}},
                          {"required_asset_dependencies", {"A-helper", b}},
                          {"missing_asset_dependencies", {"A-helper"}},
                          {"extra_asset_dependencies", {c}}}));

    // A suite without a local SuiteInfo requires nothing, so both registered dependencies turn
    // into extra ones and no exception is thrown.
    fs::remove(assets / suite / "SuiteInfo");
    EXPECT_EQ(manager_.check_dependencies(suite, "version-1", assets),
              (NamedLists{{"existing_asset_dependencies", {b, c}},
                          {"required_asset_dependencies", {}},
                          {"missing_asset_dependencies", {}},
                          {"extra_asset_dependencies", {b, c}}}));

    // For a generic asset nothing is compared: its dependency is listed as existing but not as
    // extra, and no local folder is needed.
    EXPECT_EQ(manager_.check_dependencies(generic, "version-1", assets),
              (NamedLists{{"existing_asset_dependencies", {b}},
                          {"required_asset_dependencies", {}},
                          {"missing_asset_dependencies", {}},
                          {"extra_asset_dependencies", {}}}));
}

}  // namespace
}  // namespace velmora::assets
