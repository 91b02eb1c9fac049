/*
 * Runs the REST client and the file downloader against a simulated service and checks both ends:
 * what a call returns or throws, and what the service says it received. Most tests seed an asset,
 * build a client with its own session, add faults that the service plays on chosen routes, and
 * then read back its request log, upload parts or counters. Error checks wrap the call in
 * `translate_exceptions`, which turns transport and status errors into the exceptions a caller
 * sees. The TLS test starts a service of its own, because it needs one that speaks https.
 */
#include "assets/client/asset_manager_client.h"
#include "assets/client/error_translation.h"
#include "assets/client/file_downloader.h"
#include "assets/client/tests/log_capture.h"
#include "assets/client/tests/sim_service_test.h"
#include "common/log.h"
#include "common/tests/temp_tree.h"
#include "http/errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::SimService;
using testing::SimServiceTest;
using velmora::testing::TempTree;

// Prefix of the REST routes; the expected request paths and the URLs inside error messages are
// both built from it.
const std::string API = "/asset_manager/api/v1";

// A gzip tar of the given files, made by the tar command, at folder/name.
fs::path make_tar(const fs::path& folder, const std::string& name,
                  const std::map<std::string, std::string>& files) {
    // The folder depends only on the archive's name, so a second call with the same name finds the
    // earlier files still there. That does no harm, because tar is given its members by name:
    // after a.txt and then b.txt under "Up Load.tar.gz", the second archive holds b.txt alone.
    const fs::path content = folder / ("content-" + name);
    fs::create_directories(content);
    std::string members;
    for (const auto& [path, text] : files) {
        // The stream is a temporary, closed and flushed at the end of this statement, so the bytes
        // are on disk before tar reads them. No subfolder is made for `path`, so the names have to
        // be flat.
        std::ofstream(content / path, std::ios::binary) << text;
        // The quotes keep a name with spaces as one argument for the shell; a name that itself
        // holds a single quote would end them early.
        members += " '" + path + "'";
    }
    const fs::path tar = folder / name;
    const std::string command =
        "tar -czf '" + tar.string() + "' -C '" + content.string() + "'" + members;
    // A failing tar marks the test as failed but does not stop it; the path is returned all the
    // same.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return tar;
}

class ClientTest : public SimServiceTest {
protected:
    // A client with its own configuration and session; short time-outs and few retries.
    struct Client {
        // Members are initialised in the order they are declared: `config` has to be filled before
        // `session_options` reads it, and both have to exist before `client` and `downloader` are
        // built from them. Keep that order when adding a member.
        explicit Client(AssetManagerConfig c)
            : config(std::move(c)), session(session_options(config)) {}
        AssetManagerConfig config;
        http::Session session;
        AssetManagerClient client{config, session};
        FileDownloader downloader{config, session};
    };
    // `retries` does not count the first try, so the default of 2 allows three requests. `rest`
    // and `upload` are time limits in seconds; a test that provokes time-outs relies on the short
    // defaults, while one that does real uploads or runs many threads passes larger ones.
    std::unique_ptr<Client> make_client(std::map<std::string, std::string> extra = {},
                                        int retries = 2, double rest = 1.0, double upload = 1.0) {
        // Built in place on the heap, so the members keep their addresses for as long as the test
        // holds the pointer.
        return std::make_unique<Client>(
            AssetManagerConfig(sim_->address, "http", sim_->token, 6, Seconds{upload}, Seconds{5},
                               Seconds{rest}, retries, true, std::move(extra)));
    }

    // The service's own record of the requests it got, in order of arrival, with the method,
    // route, raw path and headers of each.
    Json requests() { return sim_->control("GET", "requests"); }
};

TEST_F(ClientTest, ReadingRowsDecodeRecordsAndCarryTheBearerHeader) {
    // The space and the tilde in the name are there for the path checks below: both must arrive
    // percent-encoded, as %20 and %7E.
    const Json seeded = sim_->seed({{"asset_name", "My Suite~1"}, {"files", {{"a.txt", "A"}}}});
    // The lower-case "authorization" competes with the client's own token. The loop over the log
    // below shows who wins: the bearer token on REST routes, this value on the file route.
    auto c = make_client({{"X-Extra", "extra value"}, {"authorization", "Basic c2VjcmV0"}});
    auto& client = c->client;

    EXPECT_FALSE(client.ping().is_null());
    EXPECT_EQ(client.get_asset("My Suite~1").name, "My Suite~1");
    const auto assets = client.list_assets();
    ASSERT_EQ(assets.size(), 1u);
    // The second argument filters by asset name and the third by type name; an absent one is left
    // out of the query, as the expected paths below show.
    EXPECT_EQ(client.list_assets(false, std::nullopt, std::string("XQT Suite")).size(), 1u);
    EXPECT_TRUE(client.list_assets(true, std::string("none such")).empty());
    const Version latest = client.get_latest_asset_version("My Suite~1");
    EXPECT_EQ(latest.name, "version-1");
    // The latest, listed, named and by-id lookups must all decode to equal records.
    EXPECT_EQ(client.list_asset_versions("My Suite~1"), std::vector<Version>{latest});
    EXPECT_EQ(client.get_asset_version("My Suite~1", "version-1"), latest);
    EXPECT_EQ(client.get_asset_version_by_id(latest.id()), latest);
    const Index index = client.get_index("My Suite~1", "version-1");
    ASSERT_TRUE(index.get_entry("a.txt"));
    EXPECT_TRUE(client.list_dependencies("My Suite~1", "version-1").empty());
    EXPECT_TRUE(client.list_dependants("My Suite~1", "version-1").empty());

    // The ignore rules come from the file area as raw bytes, with the extra headers as given.
    const std::string rules = c->downloader.get_ignore_rules(index);
    EXPECT_NE(rules.find(".vam/"), std::string::npos);

    const Json log = requests();
    std::vector<std::string> raw_paths;
    for (const auto& r : log) {
        raw_paths.push_back(r["raw_path"]);
        // `value` with a default gives an empty string for a missing header, so the comparison
        // fails cleanly instead of the lookup throwing.
        const std::string auth = r["headers"].value("Authorization", "");
        EXPECT_EQ(r["headers"].value("X-Extra", ""), "extra value");
        if (r["route"] == "file") {
            EXPECT_EQ(auth, "Basic c2VjcmV0");
        } else {
            EXPECT_EQ(auth, "Bearer " + sim_->token) << r["raw_path"];
        }
    }
    // The first eight calls in the order made above, so a call added or moved among them changes
    // this list. Spaces become %20 in a path but + in a query.
    const std::vector<std::string> expected_prefix{
        API + "/ping",
        API + "/assets/My%20Suite%7E1",
        API + "/assets?include_archived=False",
        API + "/assets?include_archived=False&asset_type_name=XQT+Suite",
        API + "/assets?include_archived=True&asset_name=none+such",
        API + "/assets/My%20Suite%7E1/latest_version",
        API + "/assets/My%20Suite%7E1/versions",
        API + "/assets/My%20Suite%7E1/versions/version-1",
    };
    // Has to stop the test when the log is too short, since the next line steps eight entries into
    // it. That 8 must match the length of the list.
    ASSERT_GE(raw_paths.size(), expected_prefix.size());
    EXPECT_EQ(std::vector<std::string>(raw_paths.begin(), raw_paths.begin() + 8), expected_prefix);
    (void)seeded;
}

// The steps build on each other: each version's URL or name feeds the next call, and the three
// uploads are checked at the end in the order they were sent.
TEST_F(ClientTest, WritingRowsSendTheirBodiesAsTheServiceExpects) {
    TempTree dir;
    sim_->seed({{"asset_name", "Dep A"}, {"files", {{"d.txt", "D"}}}});
    auto c = make_client({}, 2, 5.0, 30.0);
    auto& client = c->client;

    const fs::path tar = make_tar(dir.root(), "Up Load.tar.gz", {{"a.txt", "A"}});
    const Version first =
        client.create_asset("Up Load", "version-1", AssetType::XQT_SUITE, {}, tar);
    EXPECT_EQ(first.asset.name, "Up Load");

    // Saved changes go to the unpublished version while the lock is held, then get published.
    const Lock lock = client.lock_asset("Up Load", first.url);
    EXPECT_EQ(lock.asset_name, "Up Load");
    EXPECT_EQ(client.get_asset_lock_details("Up Load").asset_name, "Up Load");
    const fs::path changes = dir.root() / "changes.json";
    // The change list names the same file that the tar carries. This path is written again for
    // version-3, which is fine because the first save has returned by then.
    Changes({"b.txt"}, {}, {}).dump_to_file_path(changes);
    const fs::path tar2 = make_tar(dir.root(), "Up Load.tar.gz", {{"b.txt", "B"}});
    const Version saved = client.save_asset("Up Load", changes, tar2);
    EXPECT_EQ(saved.name, UNPUBLISHED_VERSION_NAME);
    // Publishing takes the name that the save returned, the reserved unpublished one, and gives
    // the version its final name.
    const Version published = client.publish_version("Up Load", saved.name, "version-2");
    EXPECT_EQ(published.name, "version-2");
    const VersionDependency dep =
        client.create_dependency("Up Load", "version-2", "Dep A", "version-1");
    EXPECT_EQ(dep.depends_on_version.asset.name, "Dep A");
    // One dependency must be visible from both ends: from the version that needs it and from the
    // version it points at.
    EXPECT_EQ(client.list_dependencies("Up Load", "version-2").size(), 1u);
    EXPECT_EQ(client.list_dependants("Dep A", "version-1").size(), 1u);
    client.delete_dependency("Up Load", "version-2", "Dep A", "version-1");
    client.unlock_asset("Up Load");

    Changes({"c.txt"}, {}, {}).dump_to_file_path(changes);
    const fs::path tar3 = make_tar(dir.root(), "Up Load.tar.gz", {{"c.txt", "C"}});
    // Saves and publishes in one request, after the lock was released above. `published.url` tells
    // the service which version the changes start from, and the dependency is given by asset name
    // alone.
    const Version third = client.save_and_publish_new_asset_version(
        "Up Load", published.url, "version-3", {"Dep A"}, changes, tar3);
    EXPECT_EQ(third.name, "version-3");
    EXPECT_EQ(client.list_dependencies("Up Load", "version-3").size(), 1u);

    // Archiving needs the lock and gives it back.
    client.lock_asset("Up Load", third.url);
    EXPECT_TRUE(client.update_asset("Up Load", true).is_archived);
    // Works without locking again, although the archiving call before it already gave the lock
    // back.
    EXPECT_FALSE(client.update_asset("Up Load", false).is_archived);
    client.delete_asset("Up Load");
    EXPECT_THROW(translate_exceptions([&] { return client.get_asset("Up Load"); }),
                 AssetDoesNotExistException);

    // What the service received, part by part.
    const Json uploads = sim_->control("GET", "uploads");
    // Only the create, the save and the combined save and publish send multipart bodies;
    // publishing a saved version is not among them. The check also guards the indexing below.
    ASSERT_EQ(uploads.size(), 3u);
    // Flattens upload `i` to one string per part, in the order sent: "name=value" for a field and
    // "name=file:filename" for a file. The text "asset_type=XQT Suite" is a field,
    // "changes=file:changes.json" a file.
    auto parts = [&](std::size_t i) {
        std::vector<std::string> out;
        for (const auto& p : uploads[i]["parts"]) {
            std::string text = p["name"].get<std::string>() + "=";
            text += p["filename"].is_null() ? p["value"].get<std::string>()
                                            : "file:" + p["filename"].get<std::string>();
            out.push_back(text);
        }
        return out;
    };
    // An empty dependency list is still sent, as a part with no value. File parts carry just the
    // last component of the local path.
    EXPECT_EQ(parts(0), (std::vector<std::string>{
                            "asset_name=Up Load", "version_name=version-1", "asset_type=XQT Suite",
                            "dependencies=", "asset_files_tar=file:Up Load.tar.gz"}));
    EXPECT_EQ(parts(1), (std::vector<std::string>{"changes=file:changes.json",
                                                  "changed_files_tar=file:Up Load.tar.gz"}));
    EXPECT_EQ(parts(2),
              (std::vector<std::string>{"version_url=" + published.url, "version_name=version-3",
                                        "dependencies=Dep A", "changes=file:changes.json",
                                        "changed_files_tar=file:Up Load.tar.gz"}));
    for (const auto& r : requests()) {
        if (r["method"] == "PUT" || r["route"] == "lock_asset" ||
            r["route"] == "create_dependency") {
            EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/json");
        }
    }
}

// Each error answer becomes the exception its error type names, with the detail as message and
// the status error as cause, whatever the status code.
TEST_F(ClientTest, ErrorAnswersTranslateByTheirType) {
    sim_->seed({{"asset_name", "s"}, {"files", {{"a.txt", "A"}}}});
    auto c = make_client();
    auto get = [&] { return translate_exceptions([&] { return c->client.get_asset("s"); }); };

    // Every entry is answered with status 500, so the exception type can come only from the type
    // in the body.
    for (const auto& mapping : ERROR_TO_EXCEPTION_MAP()) {
        const std::string uri(mapping.type_uri);
        // Without "times" a fault is used up by one request. That is enough here, because an error
        // answer is not retried.
        sim_->add_fault({{"action", "status"},
                         {"route", "get_asset"},
                         {"status", 500},
                         {"type", uri},
                         {"detail", "detail of " + uri}});
        try {
            get();
            ADD_FAILURE() << uri << " raised nothing";
        } catch (const AssetManagerException& e) {
            // Caught through the base class, so the dynamic type is checked by name; only the
            // ending is compared because the full name includes namespaces.
            EXPECT_TRUE(log::type_name(e).ends_with(mapping.exception_name)) << log::type_name(e);
            EXPECT_EQ(std::string(e.what()), "detail of " + uri);
            try {
                // Returns quietly when nothing is nested, in which case the failure on the next
                // line is reached.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const http::HttpStatusError& cause) {
                EXPECT_EQ(cause.status(), 500);
            }
        }
    }

    struct Case {
        Json fault;
        // Compared whole when no parse failure is expected, and as a prefix otherwise. A JSON
        // object without type and detail gives an empty message, while an unusable body falls back
        // to text that begins with the status, such as "HTTP 502".
        std::string message;  // empty: the status error's text
        bool logs_deserialize_failure;
    };
    // An unknown type still passes its detail on. Valid JSON of the wrong shape, such as a list or
    // a numeric type, is treated like a body that is no JSON at all.
    const Case cases[] = {
        {{{"action", "status"}, {"status", 404}, {"type", "error/unknown"}, {"detail", "odd"}},
         "odd",
         false},
        {{{"action", "respond"}, {"status", 409}, {"body", R"({"title": "no type"})"}}, "", false},
        {{{"action", "status"}, {"status", 502}, {"body", "html"}}, "HTTP 502", true},
        {{{"action", "status"}, {"status", 503}, {"body", "empty"}}, "HTTP 503", true},
        {{{"action", "respond"}, {"status", 400}, {"body", "[1, 2]"}}, "HTTP 400", true},
        {{{"action", "respond"}, {"status", 400}, {"body", R"({"type": 5})"}}, "HTTP 400", true},
    };
    for (const auto& c2 : cases) {
        Json fault = c2.fault;
        fault["route"] = "get_asset";
        sim_->add_fault(fault);
        // Made anew for each case, so a line logged by an earlier one cannot satisfy the check
        // below.
        LogCapture capture;
        try {
            get();
            ADD_FAILURE() << fault.dump();
        } catch (const AssetManagerException& e) {
            // The whole name is compared here, so a derived exception would fail: with no known
            // type, only the base class is right.
            EXPECT_EQ(log::type_name(e), "velmora::assets::AssetManagerException");
            if (c2.logs_deserialize_failure) {
                EXPECT_TRUE(std::string(e.what()).starts_with(c2.message)) << e.what();
            } else {
                EXPECT_EQ(std::string(e.what()), c2.message);
            }
        }
        // Checked in both directions: the line must appear for the last four cases and must be
        // absent for the first two.
        EXPECT_EQ(capture.text().find("Failed to deserialize exception") != std::string::npos,
                  c2.logs_deserialize_failure)
            << fault.dump();
    }

    // A success answer that is not JSON or not the record is not translated.
    sim_->add_fault({{"action", "respond"}, {"route", "get_asset"}, {"body", "<html>"}});
    // Decoding errors pass through `translate_exceptions` with their own types, so a caller can
    // tell a broken answer from an error reported by the service.
    EXPECT_THROW(get(), JsonParseError);
    sim_->add_fault({{"action", "respond"}, {"route", "get_asset"}, {"body", "{}"}});
    EXPECT_THROW(get(), RecordValidationError);
    // And the session is still usable.
    EXPECT_EQ(get().name, "s");
}

// Tries counted by the service: failures after sending are retried for GET, PUT and DELETE
// only; error answers never. Two retries, so three tries at most.
TEST_F(ClientTest, RetriesFollowTheMethodAndTheFailure) {
    TempTree dir;
    sim_->seed({{"asset_name", "r"}, {"files", {{"a.txt", "A"}}}});
    const fs::path tar = make_tar(dir.root(), "r.tar.gz", {{"a.txt", "A"}});
    auto c = make_client();
    auto& client = c->client;
    const std::string asset_url = "http://" + sim_->address + API + "/assets/r";

    enum Outcome { OK, CONNECTION, TIMEOUT, UPLOAD_TIMEOUT, SERVICE };
    struct Case {
        std::string what;
        // Method and route, the key under which the service counts requests.
        std::string count_key;
        std::function<void()> call;
        Json fault;
        int tries;
        Outcome outcome;
        // The URL that the error message must name; left empty in rows where no URL is compared.
        std::string url;
    };
    // A negative "times" keeps the fault active for every try, so the number of requests shows
    // where the client gives up.
    const Json drop = {{"action", "drop"}, {"when", "before_body"}, {"times", -1}};
    // Four seconds is well past the one-second limits of this client, so each try runs into its
    // time-out.
    const Json slow = {{"action", "delay"}, {"seconds", 4}, {"times", -1}};
    // Takes the rule by value, so `drop` and `slow` stay without a route and can serve several
    // rows.
    auto with = [](Json rule, const std::string& route) {
        rule["route"] = route;
        return rule;
    };
    // A time-out ends differently by method. The slow GET is tried three times and then reported
    // as a failed connection, while the slow POST is sent once and reported as a time-out. A
    // request that may already have taken effect must not be repeated for POST.
    const Case cases[] = {
        {"GET dropped", "GET get_asset", [&] { client.get_asset("r"); }, with(drop, "get_asset"), 3,
         CONNECTION, asset_url},
        {"PUT dropped", "PUT update_asset", [&] { client.update_asset("r", true); },
         with(drop, "update_asset"), 3, CONNECTION, asset_url},
        {"DELETE dropped", "DELETE unlock_asset", [&] { client.unlock_asset("r"); },
         with(drop, "unlock_asset"), 3, CONNECTION, asset_url + "/lock"},
        {"POST dropped", "POST lock_asset", [&] { client.lock_asset("r", "/x"); },
         with(drop, "lock_asset"), 1, CONNECTION, asset_url + "/lock"},
        {"GET dropped once",
         "GET get_asset",
         [&] { client.get_asset("r"); },
         {{"action", "drop"}, {"route", "get_asset"}, {"times", 1}},
         2,
         OK,
         ""},
        {"GET too slow", "GET get_asset", [&] { client.get_asset("r"); }, with(slow, "get_asset"),
         3, CONNECTION, asset_url},
        {"POST too slow", "POST lock_asset", [&] { client.lock_asset("r", "/x"); },
         with(slow, "lock_asset"), 1, TIMEOUT, asset_url + "/lock"},
        {"upload too slow", "POST create_asset",
         [&] { client.create_asset("new", "version-1", AssetType::GENERIC, {}, tar); },
         with(slow, "create_asset"), 1, UPLOAD_TIMEOUT, ""},
        {"GET error answer",
         "GET get_asset",
         [&] { client.get_asset("r"); },
         {{"action", "status"}, {"route", "get_asset"}, {"status", 503}, {"times", -1}},
         1,
         SERVICE,
         ""},
    };
    for (const auto& row : cases) {
        // Rows share keys and routes, so counts and faults must start afresh: "GET get_asset"
        // expects 3, then 2, then 3, then 1. The seeded asset has to survive this, since the row
        // dropped once ends in success.
        sim_->reset();
        sim_->add_fault(row.fault);
        // Stays `OK` when the call returns without throwing.
        Outcome got = OK;
        std::string message;
        try {
            translate_exceptions(row.call);
        } catch (const ConnectionException& e) {
            got = CONNECTION;
            message = e.what();
        } catch (const TimeoutException& e) {
            // Both kinds of time-out share one exception type, so the start of the message tells
            // an upload from other calls.
            got = std::string(e.what()).starts_with("Failed to upload") ? UPLOAD_TIMEOUT : TIMEOUT;
            message = e.what();
        } catch (const AssetManagerException& e) {
            got = SERVICE;
            message = e.what();
        }
        EXPECT_EQ(got, row.outcome) << row.what << ": " << message;
        // Counted by the service, so it shows the requests that really arrived and not what the
        // client believes it sent.
        EXPECT_EQ(sim_->count(row.count_key), row.tries) << row.what;
        if (got == CONNECTION) {
            EXPECT_EQ(message, "Failed to connect to " + row.url) << row.what;
        }
        if (got == TIMEOUT) {
            EXPECT_EQ(message, "Request timed out: " + row.url) << row.what;
        }
        if (got == UPLOAD_TIMEOUT) {
            EXPECT_EQ(message, "Failed to upload asset new. Request timed out") << row.what;
        }
    }
}

// Eight threads share one session; connections are kept and reused.
TEST_F(ClientTest, ThreadsShareTheSessionsConnections) {
    sim_->seed({{"asset_name", "p"}, {"files", {{"a.txt", "A"}}}});
    auto c = make_client({}, 2, 10.0);
    // The threads only count good answers, and the main thread compares the sum: 8 threads with 10
    // calls each must give 80, so one wrong list makes it fall short.
    std::atomic<int> listed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (c->client.list_asset_versions("p").size() == 1) ++listed;
            }
        });
    }
    // All threads must be done before the count is read and before `c`, which they use by
    // reference, goes away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(listed, 80);
    // At most one connection for each thread; opening a new one for each call would take 80.
    EXPECT_LE(sim_->state()["connections"].get<int>(), 8);
}

// A redirect is not followed on a REST call, and is no success: the calls that read no answer
// fail as the others do.
TEST_F(ClientTest, RedirectAnswersAreStatusErrors) {
    auto c = make_client();
    // No route is named, so the fault meets all three calls below. The assets they name need not
    // exist, as the redirect is the answer in each case.
    sim_->add_fault({{"action", "redirect"}, {"times", -1}});
    const std::vector<std::function<void()>> calls = {
        [&] { c->client.delete_asset("a"); },
        [&] { c->client.unlock_asset("a"); },
        [&] { c->client.delete_dependency("a", "v", "b", "w"); },
    };
    for (const auto& call : calls) {
        EXPECT_THROW(translate_exceptions(call), AssetManagerException);
    }
}

// A failed certificate check happens before the request is sent: retried for every method.
TEST(ClientTls, CertificateFailuresAreRetriedForEveryMethod) {
    // The flag makes this service speak https, with a certificate that a checking client does not
    // accept.
    SimService sim(true);
    AssetManagerConfig config(sim.address, "https", sim.token, 6, Seconds{5}, Seconds{5},
                              Seconds{5}, 2, true);
    http::Session session(session_options(config));
    AssetManagerClient client(config, session);
    // Reading the lock and taking it use the same URL, so one expected message serves both
    // methods.
    const std::string url = "https://" + sim.address + API + "/assets/x/lock";
    for (const std::string method : {"GET", "POST"}) {
        // Starts the connection count again, so GET and POST are each measured alone.
        sim.control("POST", "reset");
        try {
            translate_exceptions([&] {
                // Neither the asset nor the version has to exist, because no request gets past the
                // handshake.
                return method == "GET" ? client.get_asset_lock_details("x")
                                       : client.lock_asset("x", "/v");
            });
            ADD_FAILURE() << method;
        } catch (const ConnectionException& e) {
            EXPECT_EQ(std::string(e.what()), "Failed to connect to " + url);
        }
        // One more: the state query's own connection.
        EXPECT_EQ(sim.state()["accepted"].get<int>(), 3 + 1) << method;
    }
    // The last argument switches the certificate check off. The ping then succeeds against the
    // same service, which shows that the failures above came from the check and not from an
    // unreachable server.
    AssetManagerConfig unchecked(sim.address, "https", sim.token, 6, Seconds{5}, Seconds{5},
                                 Seconds{5}, 2, false);
    http::Session unchecked_session(session_options(unchecked));
    EXPECT_NO_THROW(AssetManagerClient(unchecked, unchecked_session).ping());
}

}  // namespace
}  // namespace velmora::assets
