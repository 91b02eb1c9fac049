// AssetManager over an in-process transport: the requests it sends (paths, queries, headers,
// time-outs) and how it reads the answers and failures, with no service and no socket.

#include "assets/client/asset_manager.h"
#include "assets/client/tests/fake_transport.h"
#include "assets/records/exceptions.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;
using testing::FakeTransport;
using testing::header_of;
using testing::problem;
using testing::reply;
using testing::reply_json;
using velmora::testing::TempTree;

const std::string API = "http://assets.test/asset_manager/api/v1";

// The id goes into the version's url, so "ab12" gives "/versions/ab12", the path under which the
// tests register answers. The fixed creation time keeps two versions built from the same arguments
// equal.
Version version_of(const std::string& asset, const std::string& name, const std::string& id) {
    return Version(name, AssetWithoutVersion(asset, "asset-" + asset, false, AssetType::GENERIC),
                   "/versions/" + id, DateTime{std::chrono::seconds(1700000000)}, "ann");
}

// The transport is shared: the tests keep their own pointer to script answers and read back what
// was sent. It is declared before the manager because members are initialised in that order and
// the manager is built from it.
class AssetManagerRequestsTest : public ::testing::Test {
protected:
    AssetManagerConfig config() const {
        AssetManagerConfig c("assets.test");
        c.auth_token = "tok-1";
        return c;
    }

    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
    AssetManager manager_{config(), transport_};
};

TEST_F(AssetManagerRequestsTest, QueriesSendTheirEncodedPathAndQueryWithTheBearerHeader) {
    const Version version = version_of("my suite", "v~1", "ab12");
    // The last two bytes are the UTF-8 form of "ü", written as escapes so that the value does not
    // depend on the encoding of the source.
    const Asset asset("a&b/\xC3\xBC", "asset-1", false, AssetType::XQT_SUITE, version);
    struct Case {
        std::function<std::string(AssetManager&)> call;  // the name it read from the answer
        std::string url;
        Json answer;
    };
    // Paths and queries are encoded differently: the space in "my suite" becomes %20 in a path,
    // while the one in "XQT Suite" becomes + in a query. The slash of an asset name is kept out of
    // the query as %2F. Filters that are not given leave no empty parameter behind, as the second
    // row shows.
    const std::vector<Case> cases = {
        {[](AssetManager& m) {
             return m.list_assets(true, "a&b/\xC3\xBC", "XQT Suite").at(0).name;
         },
         API + "/assets?include_archived=True&asset_name=a%26b%2F%C3%BC&asset_type_name=XQT+Suite",
         Json::array({asset.dump()})},
        {[](AssetManager& m) { return m.list_assets().at(0).name; },
         API + "/assets?include_archived=False", Json::array({asset.dump()})},
        {[](AssetManager& m) { return m.get_latest_asset_version("my suite").name; },
         API + "/assets/my%20suite/latest_version", version.dump()},
        {[](AssetManager& m) { return m.get_asset_version("my suite", "v~1").name; },
         API + "/assets/my%20suite/versions/v%7E1", version.dump()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        transport_->on("GET", c.url, reply_json(c.answer));
        const std::string read = c.call(manager_);
        // Rows that ask for assets read back the asset's name and the others the version's name,
        // so either one is accepted here.
        EXPECT_TRUE(read == asset.name || read == version.name) << read;
        const http::Request sent = transport_->requests().back();
        EXPECT_EQ(sent.url, c.url);
        EXPECT_EQ(header_of(sent, "Authorization"), "Bearer tok-1");
        EXPECT_EQ(sent.timeout, config().rest_timeout);
        EXPECT_EQ(sent.limit, config().rest_call_limit);
    }
    // One request for each row: no call asks anything beyond its own address.
    EXPECT_EQ(transport_->requests().size(), cases.size());
}

// Checks that the failure is an E with this text and keeps the transport's failure as its cause.
template <typename E>
std::function<void(std::exception_ptr)> expect_failure(std::string text) {
    // The text is captured by value because the check runs long after expect_failure has returned.
    // The handler for E also takes types derived from E, so a row that names a base class does not
    // pin the exact type.
    return [text](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const E& e) {
            EXPECT_EQ(std::string(e.what()), text);
            // The cast goes sideways: an exception thrown with std::throw_with_nested has a type
            // derived from both E and std::nested_exception, which E itself does not reveal.
            const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
            ASSERT_NE(nested, nullptr) << "no cause kept";
            EXPECT_NE(nested->nested_ptr(), nullptr);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected " << typeid(e).name() << ": " << e.what();
        }
    };
}

TEST_F(AssetManagerRequestsTest, FailuresOfTheTransportAndErrorAnswersBecomeTheAssetFamily) {
    const std::string url = API + "/assets/Cars";
    struct Case {
        const char* what;
        testing::Answer answer;
        std::function<void(std::exception_ptr)> check;
    };
    // A Problem of a known type selects its own exception class, an unknown type falls back to
    // AssetManagerException with the service's text, and a body that is no Problem gets a message
    // made from the status, the reason and the address.
    const std::vector<Case> cases = {
        {"a Problem answer", problem(404, ERROR_ASSET_NOT_FOUND, "No asset named Cars"),
         expect_failure<AssetDoesNotExistException>("No asset named Cars")},
        {"a Problem of an unknown type", problem(409, "error/something/new", "Refused"),
         expect_failure<AssetManagerException>("Refused")},
        {"an answer that is no Problem", reply(502, "<html>bad gateway</html>", "Bad Gateway"),
         expect_failure<AssetManagerException>("HTTP 502 (server error, Bad Gateway) from " + url)},
        {"a connection failure",
         testing::fail_with(http::HttpConnectionError(url, http::TransportFailure::Connect, "no")),
         expect_failure<ConnectionException>("Failed to connect to " + url)},
        {"a time-out", testing::fail_with(http::HttpTimeoutError(url, "no data for 30 s")),
         expect_failure<TimeoutException>("Request timed out: " + url)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every turn registers the same address again, so the test counts on the answer registered
        // last being the one given.
        transport_->on("GET", url, c.answer);
        std::exception_ptr failure;
        try {
            manager_.get_asset("Cars");
        } catch (...) {
            // The exception_ptr keeps the exception alive after this handler ends, so that the
            // row's check can rethrow it.
            failure = std::current_exception();
        }
        ASSERT_NE(failure, nullptr);
        c.check(failure);
    }
}

TEST_F(AssetManagerRequestsTest, AnUploadIsSentOnceAndItsTimeOutNamesTheAsset) {
    TempTree tmp;
    tmp.write("Cars/main.script", "drive");
    const std::string url = API + "/assets";
    transport_->on("POST", url,
                   testing::fail_with(http::HttpTimeoutError(url, "no data for 300 s")));
    try {
        manager_.create_asset(tmp / "Cars", IgnoreRules(), "v1", AssetType::GENERIC);
        ADD_FAILURE() << "no failure";
    } catch (const TimeoutException& e) {
        EXPECT_STREQ(e.what(), "Failed to upload asset Cars. Request timed out");
    }
    // A time-out does not tell whether the service took the upload, so a second attempt could meet
    // a version that already exists. Exactly one request must have gone out.
    ASSERT_EQ(transport_->requests().size(), 1u);
    const http::Request sent = transport_->requests().front();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.timeout, config().upload_timeout);
    EXPECT_EQ(sent.limit, config().upload_call_limit);
    EXPECT_EQ(header_of(sent, "Authorization"), "Bearer tok-1");
    std::vector<std::string> fields;
    // Each form part becomes "name=value", with the file name standing in for the content when the
    // part is a file. The comparison below therefore fixes the order of the parts as well as their
    // values.
    for (const http::FormPart& part : sent.form)
        fields.push_back(part.name + "=" + (part.file.empty() ? part.text : part.file_name));
    EXPECT_EQ(fields,
              (std::vector<std::string>{"asset_name=Cars", "version_name=v1", "asset_type=Generic",
                                        "dependencies=", "asset_files_tar=Cars.tar.gz"}));
    // The archive made for the upload does not outlive it.
    ASSERT_EQ(sent.form.size(), 5u);
    EXPECT_FALSE(fs::exists(sent.form[4].file));
}

// A file that cannot be opened gives an empty string, the same as an empty file, so a comparison
// with non-empty text also proves that the file exists.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A version whose only file is the ignore file: the whole download runs through the blocking
// requests, as the ignore file is in place before the folder is compared.
TEST_F(AssetManagerRequestsTest, ADownloadAsksInOrderAndFetchesTheIgnoreFileWithoutTheToken) {
    TempTree tmp;
    const std::string ignore_text = "*.log\n";
    // The checksum is taken from a file on disk, so the text goes through a scratch file, which is
    // removed again to leave the download an empty assets folder.
    const std::string checksum = calculate_checksum(tmp.write("scratch", ignore_text));
    fs::remove(tmp / "scratch");
    const Version version = version_of("Cars", "v1", "ab12");
    // The index has to carry the url of the version being downloaded, since an index for another
    // version is refused.
    const Index index("Cars", version.url,
                      {IndexEntry(".vamignore", "/versions/ab12/files/.vamignore",
                                  static_cast<std::int64_t>(ignore_text.size()), checksum)});
    const std::string ignore_url = "http://assets.test/assets/versions/ab12/files/.vamignore";
    transport_->on("GET", API + "/versions/ab12", reply_json(version.dump()));
    transport_->on("GET", API + "/assets/Cars/versions/v1/dependencies", reply_json(Json::array()));
    transport_->on("GET", API + "/assets/Cars/versions/v1/index", reply_json(index.dump()));
    transport_->on("GET", ignore_url, reply(200, ignore_text));

    // With neither asset nor version name given, the id is the only way to find the version, which
    // is why the first request goes to "/versions/ab12".
    const Version got = manager_.download_asset(tmp.root(), std::nullopt, std::nullopt, "ab12");

    EXPECT_EQ(got, version);
    std::vector<std::string> urls;
    for (const http::Request& r : transport_->requests()) urls.push_back(r.method + " " + r.url);
    EXPECT_EQ(urls, (std::vector<std::string>{
                        "GET " + API + "/versions/ab12",
                        "GET " + API + "/assets/Cars/versions/v1/dependencies",
                        "GET " + API + "/assets/Cars/versions/v1/index", "GET " + ignore_url}));
    // The file request follows redirects, which may lead to another host. As it carries no
    // Authorization header, the token cannot travel along.
    const http::Request ignore_request = transport_->requests().back();
    EXPECT_EQ(header_of(ignore_request, "Authorization"), std::nullopt);
    EXPECT_EQ(ignore_request.redirects, http::Redirects::Follow);
    EXPECT_EQ(read_bytes(tmp / "Cars" / ".vamignore"), ignore_text);
    EXPECT_EQ(Index::load_from_file_path(tmp / "Cars" / ".vam" / "index.json"), index);
}

TEST_F(AssetManagerRequestsTest, ALoginTokenThatCannotBeAHeaderIsRefusedBeforeAnyRequest) {
    // The line break inside this token would end the Authorization line and start a second header,
    // so creating the manager must already fail.
    EXPECT_THROW(create_asset_manager("assets.test", true, "tok\r\nX-Evil: 1", transport_),
                 AssetManagerException);
    const auto manager = create_asset_manager("assets.test", true, "tok-2", transport_);
    transport_->on("GET", "https://assets.test/asset_manager/api/v1/ping",
                   reply_json(Json{{"ok", true}}));
    EXPECT_EQ(manager->ping(), (Json{{"ok", true}}));
    // The count covers the whole test, so it also shows that the refused token led to no request.
    ASSERT_EQ(transport_->requests().size(), 1u);
    EXPECT_EQ(header_of(transport_->requests().front(), "Authorization"), "Bearer tok-2");
}

}  // namespace
}  // namespace velmora::assets
