/*
 * Checks that settings survive a write and a read unchanged, that damaged text is refused, and how
 * the server address, the settings path and the home folder are worked out. The tests that write
 * files share a fixture that gives each its own folder and removes it afterwards. The last test
 * changes the HOME variable of the whole process, so it has to put the old value back for whatever
 * runs next.
 */
#include "common/settings_file.h"

#include "common/home_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;

class SettingsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's folder.
        folder_ = fs::temp_directory_path() /
                  ("settings_file_test_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that was cut short may have left a folder of the same name.
        fs::remove_all(folder_);
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

TEST_F(SettingsFileTest, EveryStringReadsBackExactly) {
    const SettingsMap written = {
        {"suiteRootFolder", "/home/jo/My Suites/Ünïcødé 日本/"},
        {"driveExec", "C:\\Program Files\\velmora\\velmora.bat"},
        {"connectionName", "  name with = and # and trailing blanks  "},
        {"multi", "line one\nline two\r\nthird\\n not an escape"},
        {"empty", ""},
        {"debug", "1"},
    };
    const fs::path path = folder_ / ".velmoraAIagent.ini";
    write_settings_file(path, written);
    EXPECT_EQ(read_settings_file(path), written);
    EXPECT_FALSE(fs::exists(folder_ / ".velmoraAIagent.ini.tmp"));

    // Rewriting replaces the old content whole.
    write_settings_file(path, {{"ssl", "0"}});
    EXPECT_EQ(read_settings_file(path), (SettingsMap{{"ssl", "0"}}));
}

TEST(SettingsParse, CommentsBlankLinesAndCrlfAreAccepted) {
    EXPECT_EQ(parse_settings("# comment\r\n\r\nserverName=host:8000\r\nssl=1"),
              (SettingsMap{{"serverName", "host:8000"}, {"ssl", "1"}}));
}

TEST(SettingsParse, CorruptTextIsRefused) {
    const char* const cases[] = {
        "serverName host",          // no '='
        "=value",                   // empty key
        "server name=x",            // blank in key
        "a=1\na=2",                 // repeated key
        "a=ends with \\",           // dangling escape
        "a=\\t",                    // unknown escape
        "a=\xff\xfe",               // not UTF-8
        "\x80\x81garbage\x00\x01",  // binary
    };
    for (const char* text : cases) {
        EXPECT_THROW(parse_settings(text), SettingsFileError) << text;
    }
}

TEST_F(SettingsFileTest, MissingOrUnwritableFilesFail) {
    // Reading an absent file throws instead of giving an empty map, and the writer does not create
    // a missing folder.
    EXPECT_THROW(read_settings_file(folder_ / "absent.ini"), SettingsFileError);
    EXPECT_THROW(write_settings_file(folder_ / "no-such-folder" / "x.ini", {{"a", "b"}}),
                 SettingsFileError);
}

TEST(CleanServerAddress, SchemeAndPathAreRemoved) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://qra.example.com:8443/ai/login", "qra.example.com:8443"},
        {"http://host:8000/", "host:8000"},
        {"http://host:8000", "host:8000"},
        {"host:8000", "host:8000"},
        {"host:8000/some/path", "host:8000"},
        {"", ""},
        {"/only/a/path", "/only/a/path"},
        {"ftp://host/x", "ftp:"},
        {"http:///x", "http:"},
        {"host\nsecond line", "host"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_server_address(c.in), c.out) << c.in;
}

TEST(SettingsPath, IsInTheHomeFolder) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) GTEST_SKIP() << "no HOME";
    EXPECT_EQ(settings_file_path(), fs::path(home) / ".velmoraAIagent.ini");
}

TEST(HomeFolder, HomeVariableFirstThenThePasswordDatabase) {
    const char* saved = std::getenv("HOME");
    // Copied because the setenv calls below may invalidate the text getenv returned.
    const std::string restore = saved ? saved : "";
    const passwd* entry = getpwuid(getuid());
    // Checked before HOME is changed, since a failed ASSERT leaves the test at once and would skip
    // the restore.
    ASSERT_TRUE(entry && entry->pw_dir);
    const fs::path from_database = entry->pw_dir;

    ::setenv("HOME", "/somewhere/else", 1);
    EXPECT_EQ(home_folder(), fs::path("/somewhere/else"));
    ::setenv("HOME", "", 1);
    EXPECT_EQ(home_folder(), from_database);
    ::unsetenv("HOME");
    EXPECT_EQ(home_folder(), from_database);

    // With no HOME at the start, the unsetenv above has already left things as they were.
    if (saved) ::setenv("HOME", restore.c_str(), 1);
}

}  // namespace
}  // namespace velmora
