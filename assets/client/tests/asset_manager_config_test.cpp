/*
 * Pins the addresses AssetManagerConfig builds, its default limits and time-outs, and the client's
 * helpers for directory names, opening files and hiding them. The address and name tests run
 * through tables of input and expected result, so a new rule takes one more row. The file test
 * works on a real folder in the temporary directory, named after the process id so that two runs
 * at once do not meet, and removes it at the end.
 */
#include "assets/client/asset_manager_config.h"
#include "assets/client/client_file_helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;

TEST(AssetManagerConfig, UrlFormsQuoteEachSegment) {
    const AssetManagerConfig config("vam.example:8443", "https", "t0k");
    const std::string api = "https://vam.example:8443/asset_manager/api/v1/";
    struct Case {
        std::string got;
        std::string want;
    };
    // The config is called while this array is being filled, so an exception from one row ends the
    // test before any comparison is made.
    const Case cases[] = {
        {config.base_url(), "https://vam.example:8443"},
        {config.api_url(), "https://vam.example:8443/asset_manager/api/v1"},
        {config.api_url("ping"), api + "ping"},
        {config.api_asset_url("My Suite~1"), api + "assets/My%20Suite%7E1"},
        {config.api_version_url("s", "__UNPUBLISHED__"), api + "assets/s/versions/__UNPUBLISHED__"},
        // A name holding "/" gives several segments; outer slashes go.
        {config.api_asset_url("/a/b/", "lock"), api + "assets/a/b/lock"},
        // Non-ASCII from its UTF-8 bytes; reserved characters encoded.
        {config.api_asset_url("Süite", "versions"), api + "assets/S%C3%BCite/versions"},
        {config.api_asset_url("a?b#c&d=e+f%"), api + "assets/a%3Fb%23c%26d%3De%2Bf%25"},
        {config.api_version_dependant_url("a", "v-1.0"),
         api + "assets/a/versions/v-1.0/dependants"},
        {config.api_version_dependency_url("a", "v", "b", "w"),
         api + "assets/a/versions/v/dependencies/b/w"},
        {config.download_url("/asset_manager/api/v1/assets/a/versions/v", "files/x y.txt"),
         "https://vam.example:8443/assets/asset_manager/api/v1/assets/a/versions/v/files/"
         "x%20y.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AssetManagerConfig, DefaultsOfTheProgramsConfiguration) {
    const AssetManagerConfig config("host", "http", "t");
    EXPECT_EQ(config.max_connections, 6);
    EXPECT_EQ(config.upload_timeout.count(), 300);
    EXPECT_EQ(config.download_timeout.count(), 300);
    EXPECT_EQ(config.rest_timeout.count(), 30);
    EXPECT_EQ(config.max_retries, 5);
    EXPECT_TRUE(config.verify_ssl_cert);
    EXPECT_TRUE(config.extra_headers.empty());
}

TEST(ClientFileHelpers, LegalDirectoryNames) {
    struct Case {
        std::string name;
        bool legal;
    };
    // Device names are refused only as the whole name and in capitals: "CON" fails, while "con"
    // and "CON.txt" pass. The empty name counts as legal, so callers that need a name must check
    // for that themselves.
    const Case cases[] = {
        {"CON", false},   {"LPT9", false}, {"a:b", false},    {"a\tb", false},
        {"a/b", false},   {"a\\b", false}, {"a*", false},     {"name.", false},
        {"name ", false}, {"con", true},   {"CON.txt", true}, {"My Test Suite", true},
        {"", true},       {"Süite", true}, {"a|b", false},    {"q\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_legal_directory_name(c.name), c.legal) << c.name;
}

TEST(ClientFileHelpers, OpenForWritingEmptiesInPlace) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-open-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / ".vamignore";
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // the file is opened again.
    std::ofstream(file) << "old content that is longer";
    std::error_code ec;
    // Narrower than what a new file usually gets, so a file that was replaced instead of emptied
    // would tend to show other permissions below.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    struct stat st_before {};
    ::stat(file.c_str(), &st_before);
    {
        auto out = open_file_for_writing(file, true);
        out << "new";
    }
    struct stat st_after {};
    ::stat(file.c_str(), &st_after);
    // An equal inode number means the same file was truncated; writing a second file and renaming
    // it over the first would change the number.
    EXPECT_EQ(st_before.st_ino, st_after.st_ino);
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");

    // A missing file is created; a missing parent folder is not.
    EXPECT_NO_THROW(open_file_for_writing(dir / "fresh.txt"));
    EXPECT_TRUE(fs::exists(dir / "fresh.txt"));
    EXPECT_THROW(open_file_for_writing(dir / "missing" / "x"), fs::filesystem_error);
    // Off Windows, hiding does nothing, even for a missing path.
    EXPECT_NO_THROW(hide_file_or_dir(dir / "missing"));
    // The error_code overload keeps a failed clean-up from throwing out of the test.
    fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace velmora::assets
