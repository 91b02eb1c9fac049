/*
 * Exercises the asset, version, lock and dependency records through their JSON loading and
 * dumping, comparison, ordering and printing, and the table that turns service error types into
 * exceptions. Two builders supply valid JSON; a test changes its own copy and either loads it or
 * passes the load to a helper that hands back the validation messages. The expiry test alone reads
 * the clock, and it also changes the process's time zone and puts it back.
 */
#include "assets/records/asset_records.h"
#include "assets/records/exceptions.h"
#include "common/paths.h"

#include <gtest/gtest.h>

#include "assets/records/tests/date_time_at.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <sstream>

namespace velmora::assets {
namespace {

using namespace std::chrono;

using testing::at;

// A loadable record, built anew on each call, so a test can erase or change members without
// touching the others.
Json asset_json() {
    return {{"name", "suite"}, {"id", "a1"}, {"is_archived", false}, {"asset_type", "XQT Suite"}};
}

Json version_json() {
    return {{"name", "version-1"},
            {"url", "/suite/3f2a"},
            {"created", "2021-03-04T10:11:12.000001Z"},
            {"user", "ann"},
            {"asset", asset_json()}};
}

// Runs load and returns the messages of its RecordValidationError, keyed by member. A load that
// succeeds is recorded as a failure without stopping the test; an exception of another type passes
// through.
Json validation_messages(const std::function<void()>& load) {
    try {
        load();
    } catch (const RecordValidationError& e) {
        return e.messages();
    }
    ADD_FAILURE() << "loaded without error";
    return {};
}

TEST(AssetRecords, AssetLoading) {
    // A missing is_archived is accepted and means false, while a missing asset_type below is an
    // error, although default_asset_type has a value.
    Json no_archived = asset_json();
    no_archived.erase("is_archived");
    EXPECT_FALSE(AssetWithoutVersion::load(no_archived).is_archived);

    Json generic = asset_json();
    generic["asset_type"] = "Generic";
    EXPECT_EQ(AssetWithoutVersion::load(generic).asset_type, AssetType::GENERIC);

    Json no_type = asset_json();
    no_type.erase("asset_type");
    EXPECT_TRUE(
        validation_messages([&] { AssetWithoutVersion::load(no_type); }).contains("asset_type"));
    // JSON carries the value "Generic"; the enumerator's own spelling is rejected.
    Json by_member_name = asset_json();
    by_member_name["asset_type"] = "GENERIC";
    EXPECT_TRUE(validation_messages([&] {
                    AssetWithoutVersion::load(by_member_name);
                }).contains("asset_type"));
    Json null_id = asset_json();
    null_id["id"] = nullptr;
    EXPECT_TRUE(validation_messages([&] { AssetWithoutVersion::load(null_id); }).contains("id"));

    Json asset = asset_json();
    asset["latest_version"] = version_json();
    asset["latest_version"].erase("asset");  // undeclared there anyway
    const Asset a = Asset::load(asset);
    EXPECT_EQ(a.latest_version.name, "version-1");
    EXPECT_EQ(a.latest_version.created, at(2021, 3, 4, 10, 11, 12, 1));
    Json asset_without_latest = asset_json();
    EXPECT_EQ(validation_messages([&] { Asset::load(asset_without_latest); }),
              (Json{{"latest_version", {"Required, but missing."}}}));

    EXPECT_EQ(default_asset_type(), AssetType::XQT_SUITE);
    EXPECT_EQ(asset_type_value(AssetType::GENERIC), "Generic");
    EXPECT_EQ(asset_type_from_value("XQT Suite"), AssetType::XQT_SUITE);
    EXPECT_FALSE(asset_type_from_value("xqt suite").has_value());
}

TEST(AssetRecords, VersionJsonFormAndRoundTrip) {
    const Version v = Version::load(version_json());
    // Keys come out in alphabetical order at both levels, unlike the order in version_json, and
    // the "Z" of the input is written as "+00:00".
    EXPECT_EQ(v.dumps(),
              "{\"asset\": {\"asset_type\": \"XQT Suite\", \"id\": \"a1\", \"is_archived\": false, "
              "\"name\": \"suite\"}, \"created\": \"2021-03-04T10:11:12.000001+00:00\", \"name\": "
              "\"version-1\", \"url\": \"/suite/3f2a\", \"user\": \"ann\"}");
    EXPECT_EQ(Version::load(parse_json(v.dumps())), v);
    const Json list = Version::schema().dump_list({v, v});
    EXPECT_EQ(Version::load_many(list), (std::vector<Version>{v, v}));

    // Noon at +02:00 is 10:00 in UTC, and the dump writes that, leaving out the fraction when it
    // is zero.
    const Version zoned("v", AssetWithoutVersion("s", "i"), "/s/v",
                        *parse_date_time("2021-03-04T12:00:00+02:00"), "u");
    EXPECT_EQ(zoned.dump()["created"], "2021-03-04T10:00:00+00:00");

    Json spaced = version_json();
    spaced["url"] = "/suite/3f 2a";
    EXPECT_TRUE(validation_messages([&] { Version::load(spaced); }).contains("url"));
    Json absolute = version_json();
    absolute["url"] = "https://vam.example:8443/suite/3f2a";
    EXPECT_EQ(Version::load(absolute).id(), "3f2a");

    // A failure inside the nested asset is reported under the key asset, so the messages mirror
    // the shape of the JSON.
    Json nested_failure = version_json();
    nested_failure["asset"].erase("name");
    EXPECT_EQ(validation_messages([&] { Version::load(nested_failure); }),
              (Json{{"asset", {{"name", {"Required, but missing."}}}}}));
}

TEST(AssetRecords, VersionIdAndRelativePath) {
    // The id is the text after the last "/", so "/a/b/" has none, while the path is normalised: in
    // "/a/./b/../c" the "." vanishes and ".." cancels b, leaving a/c. The bare "/" becomes ".".
    const struct {
        const char* url;
        const char* id;
        const char* relative_path;
    } cases[] = {
        {"/a/b/c", "c", "a/b/c"}, {"/a/b/", "", "a/b"}, {"/a/./b/../c", "c", "a/c"},
        {"/x", "x", "x"},         {"/", "", "."},
    };
    for (const auto& c : cases) {
        const VersionWithoutAsset v("n", c.url, DateTime{}, "u");
        EXPECT_EQ(v.id(), c.id) << c.url;
        EXPECT_EQ(v.relative_path(), std::filesystem::path(c.relative_path)) << c.url;
        const Version full("n", AssetWithoutVersion("s"), c.url, DateTime{}, "u");
        EXPECT_EQ(full.id(), c.id) << c.url;
    }
    // A URL that would place the download outside the suites folder is refused.
    for (const char* url : {"/..", "/../x", "/a/../../x", "//etc"}) {
        // In "/a/../../x" the first ".." cancels a and the second climbs above the top, whereas
        // the ".." in "/a/./b/../c" above stays inside and passes.
        EXPECT_THROW(VersionWithoutAsset("n", url, DateTime{}, "u").relative_path(),
                     PathOutsideFolderError)
            << url;
    }
}

TEST(AssetRecords, EqualityUsesDeclaredFieldsAndTypes) {
    const VersionWithoutAsset plain("v", "/s/v", at(2021, 1, 1), "u");
    const Version full("v", AssetWithoutVersion("s", "i"), "/s/v", at(2021, 1, 1), "u");
    // plain and full agree in name, url, created and user; the base references make the comparison
    // go through SerializableObject, which must tell the types apart.
    EXPECT_FALSE(static_cast<const SerializableObject&>(plain) ==
                 static_cast<const SerializableObject&>(full));
    const AssetWithoutVersion bare("s", "i");
    const Asset with_version("s", "i", false, AssetType::XQT_SUITE, plain);
    EXPECT_FALSE(bare == with_version);

    Version other_asset = full;
    other_asset.asset.is_archived = true;
    EXPECT_NE(full, other_asset);

    const Lock lock("s", "ann", at(2021, 1, 1), at(2021, 1, 2), at(2021, 1, 3));
    Lock later = lock;
    // expires is left out of equality and hash, so a lock with another expiry stays the same lock;
    // last_accessed, changed below, does count.
    later.expires = at(2030, 1, 1);
    EXPECT_EQ(lock, later);
    EXPECT_EQ(lock.hash(), later.hash());
    EXPECT_NE(lock.dumps(), later.dumps());  // carried and written all the same
    later.last_accessed = at(2021, 1, 5);
    EXPECT_NE(lock, later);

    const VersionDependency dep(full, other_asset);
    EXPECT_EQ(VersionDependency::load(dep.dump()), dep);
    EXPECT_NE(VersionDependency(other_asset, full), dep);
}

TEST(AssetRecords, Ordering) {
    const auto version = [](const char* asset, const char* name, int day_of_month) {
        return Version(name, AssetWithoutVersion(asset), std::string("/") + asset + "/" + name,
                       at(2021, 1, static_cast<unsigned>(day_of_month)), "u");
    };
    // a3 of day 3 must come before b1 of day 1, so creation time alone does not decide between
    // versions of different assets.
    std::vector<Version> versions{version("b", "b2", 2), version("a", "a3", 3),
                                  version("b", "b1", 1), version("a", "a1", 1),
                                  version("a", "a2", 2)};
    std::sort(versions.begin(), versions.end());
    std::vector<std::string> order;
    for (const auto& v : versions) order.push_back(v.name);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));

    std::vector<AssetWithoutVersion> assets{AssetWithoutVersion("b"), AssetWithoutVersion("B"),
                                            AssetWithoutVersion("a")};
    std::sort(assets.begin(), assets.end());
    EXPECT_EQ(assets[0].name, "B");  // plain character order: upper case first
    EXPECT_EQ(assets[2].name, "b");

    // Here the creation time outranks the name: "z" of 2020 precedes "a" of 2021.
    EXPECT_TRUE(VersionWithoutAsset("z", "/z", at(2020, 1, 1), "u") <
                VersionWithoutAsset("a", "/a", at(2021, 1, 1), "u"));
}

TEST(AssetRecords, PrintedForms) {
    const VersionWithoutAsset plain("v1", "/s/v1", DateTime{}, "u");
    const Version full("v1", AssetWithoutVersion("suite"), "/s/v1", DateTime{}, "u");
    const Asset asset("suite", "i", false, AssetType::GENERIC, plain);
    const Lock lock("suite", "ann", DateTime{}, DateTime{}, DateTime{});
    EXPECT_EQ(fmt::format("{}", AssetWithoutVersion("suite")), "AssetWithoutVersion<suite>");
    EXPECT_EQ(fmt::format("{}", asset), "Asset<suite>");
    EXPECT_EQ(fmt::format("{}", plain), "VersionWithoutAsset<v1>");
    EXPECT_EQ(fmt::format("{}", full), "Version<suite:v1>");
    EXPECT_EQ(fmt::format("{}", lock), "Lock<asset=suite, user=ann>");
    std::ostringstream out;
    out << full;
    EXPECT_EQ(out.str(), "Version<suite:v1>");
}

TEST(AssetRecords, LockExpiryIsAnInstantWhateverTheLocalZone) {
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = old_tz ? old_tz : "";
    ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: a local-time mistake would show
    ::tzset();
    const auto now = time_point_cast<microseconds>(system_clock::now());
    // One-minute margins keep the run time of the test from deciding the result, while a zone
    // error of hours would still show.
    const Lock past("s", "u", now - hours{1}, now - hours{1}, now - minutes{1});
    const Lock ahead("s", "u", now, now, now + minutes{1});
    // EXPECT and not ASSERT: a fatal failure would return before the zone is restored for the
    // tests that follow.
    EXPECT_TRUE(past.has_expired());
    EXPECT_FALSE(ahead.has_expired());
    // An unset TZ and an empty one differ, so the variable is removed again if it was not there.
    if (old_tz) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();

    const Lock loaded = Lock::load({{"asset_name", "s"},
                                    {"user", "u"},
                                    {"created", "2021-01-01T00:00:00+00:00"},
                                    {"last_accessed", "2021-01-01T00:00:00+00:00"},
                                    {"expires", "2021-01-01T12:00:00+05:00"}});
    // 12:00 at +05:00 is 07:00 UTC. At that very instant the lock still holds; one microsecond
    // later it has expired.
    EXPECT_TRUE(loaded.has_expired(at(2021, 1, 1, 7, 0, 0, 1)));
    EXPECT_FALSE(loaded.has_expired(at(2021, 1, 1, 7)));
}

TEST(AssetRecords, Constants) {
    EXPECT_EQ(SERVICE_NAME, "versioned-asset-manager");
    EXPECT_EQ(UNPUBLISHED_VERSION_NAME, "__UNPUBLISHED__");
    EXPECT_EQ(DEFAULT_FIRST_VERSION_NAME, "version-1");
}

TEST(AssetExceptions, ErrorTypesMapToTheirExceptions) {
    const auto raised_name = [](std::string_view uri) -> std::string {
        // Handlers are tried in order, so the general AssetManagerException has to come last or it
        // would take the exceptions derived from it. The caught type is turned into its name for
        // comparison; "nothing" means the call returned.
        try {
            raise_for_error_type(uri, "detail text");
        } catch (const AssetDoesNotExistException& e) {
            EXPECT_STREQ(e.what(), "detail text");
            return "AssetDoesNotExistException";
        } catch (const AuthorizationException&) {
            return "AuthorizationException";
        } catch (const AssetHasDependantsException&) {
            return "AssetHasDependantsException";
        } catch (const VersionIsNotLatestException&) {
            return "VersionIsNotLatestException";
        } catch (const AssetManagerException& e) {
            EXPECT_STREQ(e.what(), "detail text");
            return "AssetManagerException";
        }
        return "nothing";
    };
    EXPECT_EQ(raised_name("error/asset/not_found"), "AssetDoesNotExistException");
    EXPECT_EQ(raised_name("error/authorization"), "AuthorizationException");
    EXPECT_EQ(raised_name("error/asset/has_dependants"), "AssetHasDependantsException");
    EXPECT_EQ(raised_name("error/version/not_latest"), "VersionIsNotLatestException");
    // A trailing slash is enough to miss the table; an unknown type falls back to the general
    // exception.
    EXPECT_EQ(raised_name("error/asset/not_found/"), "AssetManagerException");  // exact match only
    EXPECT_EQ(raised_name(""), "AssetManagerException");
    // Adding a mapping means raising this number; the loop then guards against the same URI being
    // listed twice, as each one must count only itself.
    EXPECT_EQ(ERROR_TO_EXCEPTION_MAP().size(), 18u);  // the URIs of the service, each once
    for (const auto& mapping : ERROR_TO_EXCEPTION_MAP()) {
        EXPECT_EQ(std::count_if(ERROR_TO_EXCEPTION_MAP().begin(), ERROR_TO_EXCEPTION_MAP().end(),
                                [&](const auto& m) { return m.type_uri == mapping.type_uri; }),
                  1)
            << mapping.type_uri;
    }
}

TEST(AssetExceptions, CauseIsKeptWhenAsked) {
    try {
        try {
            throw std::runtime_error("404 Client Error: Not Found for url: http://x/");
        } catch (const std::runtime_error&) {
            // Called inside the handler because the cause is the exception being handled at that
            // moment.
            raise_for_error_type("error/lock/not_found", "no lock", Cause::CurrentFailure);
        }
    } catch (const AssetLockDoesNotExistException& e) {
        EXPECT_STREQ(e.what(), "no lock");
        try {
            // Does nothing if e holds no nested exception, so reaching the next line means the
            // cause was lost.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "404 Client Error: Not Found for url: http://x/");
        }
    }
}

}  // namespace
}  // namespace velmora::assets
