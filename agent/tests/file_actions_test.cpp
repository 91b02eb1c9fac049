/*
 * Exercises the message handlers that add_file_actions puts into an ActionTable, along with the
 * hash and path helpers they rest on. Each fixture test works in its own temporary folder, builds
 * a Json message, sends it through the table by action name and compares the returned Json and the
 * files on disk. Failures take two forms that callers must tell apart: a returned {"result":
 * "error"} or an exception that fails the whole message. Which one applies depends on the action
 * and, for saveFile, on what went wrong.
 */
#include "agent/file_actions.h"
#include "agent/utilities.h"
#include "common/file_io.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

// A naive transcription of the hash, one code point at a time, to check the fast one against.
std::uint32_t reference_crc(const std::string& s) {
    std::uint64_t h = 0;
    // The unsigned type matters: where plain char is signed, bytes from 0x80 up would be negative
    // and the test against 127 would let them through.
    for (unsigned char c : s) {
        if (c > 127) continue;
        // A line feed is hashed as 13 and then 10, as if it were CR LF. For "a\nb" the steps are
        // 97, 31*97+13 = 3020, 31*3020+10 = 93630 and 31*93630+98 = 2902628, the value pinned
        // below.
        if (c == '\n') h = (31 * h + 13) % 33554432;
        h = (31 * h + c) % 33554432;
    }
    return static_cast<std::uint32_t>(h);
}

TEST(CalculateCRC, KnownValues) {
    EXPECT_EQ(Utilities::calculateCRC("abc"), 96354u);
    EXPECT_EQ(Utilities::calculateCRC("a\nb"), 2902628u);
    EXPECT_EQ(Utilities::calculateCRC("ab"), 3105u);
    // Both bytes of the accented letter are skipped, so the hash equals that of "ab": 31*97+98 =
    // 3105. The literal is split because "b" is a hex digit and would otherwise be read as part of
    // the \xA9 escape.
    EXPECT_EQ(Utilities::calculateCRC("a\xC3\xA9"
                                      "b"),
              3105u);
    EXPECT_EQ(Utilities::calculateCRC(""), 0u);
}

TEST(CalculateCRC, AgreesWithTheStepByStepDefinition) {
    // Lengths around the 8-byte blocks, line feeds and non-ASCII at every offset in a block,
    // and long texts whose hash wraps many times.
    std::string text;
    // A fixed seed gives the same text on each run, so a failure can be repeated.
    std::uint32_t seed = 7;
    for (int len = 0; len < 600; ++len) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits, because the low bits of such a generator repeat in short cycles.
        // Picks 0 to 3 give the special bytes, and 4 to 19 give the letters 'e' to 't'.
        const unsigned pick = (seed >> 16) % 20;
        text += pick == 0   ? '\n'
                : pick == 1 ? '\xC3'
                : pick == 2 ? '\xA9'
                : pick == 3 ? '\r'
                            : static_cast<char>('a' + pick);
        // Runs after each added byte, so the lengths 1 to 600 are all compared.
        ASSERT_EQ(Utilities::calculateCRC(text), reference_crc(text)) << "length " << text.size();
    }
}

TEST(PathHelpers, FileNameFromPathAndToForwardSlash) {
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(Utilities::fileNameFromPath("a/b/c.txt"), P("a/b", "c.txt"));
    // With a trailing slash the last folder shows up in both halves: the folder part is "a/b" and
    // the name is "b". The other rows show that a doubled slash counts as one, the root stays "/"
    // and a bare name has an empty folder part.
    EXPECT_EQ(Utilities::fileNameFromPath("a/b/"), P("a/b", "b"));
    EXPECT_EQ(Utilities::fileNameFromPath("a//c.txt"), P("a", "c.txt"));
    EXPECT_EQ(Utilities::fileNameFromPath("/c.txt"), P("/", "c.txt"));
    EXPECT_EQ(Utilities::fileNameFromPath("c.txt"), P("", "c.txt"));
    EXPECT_EQ(Utilities::toForwardSlash("sub/deep//x.script"), "sub/deep/x.script");
    EXPECT_EQ(Utilities::toForwardSlash("x.script"), "x.script");
}

class FileActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        add_file_actions(table_);
        // Process id and test name keep tests that run at the same time out of each other's
        // folders. Clearing the folder first removes leftovers of an earlier run that had the same
        // id.
        base_ = fs::temp_directory_path() /
                ("file_actions_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
    }
    void TearDown() override { fs::remove_all(base_); }

    void write(const std::string& rel, const std::string& bytes) {
        fs::create_directories((base_ / rel).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before an action reads them.
        std::ofstream(base_ / rel, std::ios::binary) << bytes;
    }
    // Returns an empty text for a missing file as well as for an empty one, so a test that needs
    // the file to exist must check that separately.
    std::string contents(const std::string& rel) {
        std::ifstream in(base_ / rel, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string at(const std::string& rel) const { return (base_ / rel).string(); }

    Json call(const std::string& action, Json message) {
        message["action"] = action;
        return table_.at(action)(message);
    }
    // readFile, saveFile, delFile and listFiles read their fields below "arg"; listLudwix, listCsv
    // and fetchFile read "path" at the top of the message and go through call directly.
    Json call_arg(const std::string& action, Json arg) {
        return call(action, Json{{"arg", std::move(arg)}});
    }

    static const Json& SUCCESS() {
        static const Json j = {{"result", "success"}};
        return j;
    }
    static const Json& ERROR() {
        static const Json j = {{"result", "error"}};
        return j;
    }

    ActionTable table_;
    fs::path base_;
};

TEST_F(FileActionsTest, ListLudwixRecordsRelativePathsContentsAndHash) {
    write("suite/top.script", "\xEF\xBB\xBFline1\r\nline2\r\n");
    write("suite/sub/inner.script", "line1\nline2\n");
    write("suite/sub/empty.script", "");
    write("suite/.vam/hidden.script", "nope");
    write("suite/notes.txt", "nope");

    const Json r = call("listLudwix", {{"path", at("suite")}});
    ASSERT_TRUE(r.is_array());
    std::map<std::string, Json> by_name;
    for (const auto& rec : r) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : rec.items()) keys.push_back(k);
        // This order is not alphabetical, so the test also requires Json to keep keys in the order
        // they were added.
        EXPECT_EQ(keys, (std::vector<std::string>{"scriptFile", "contents", "hash"}));
        by_name[rec["scriptFile"]] = rec;
    }
    ASSERT_EQ(by_name.size(), 3u);
    // A mark and CR LF ends are gone, so the hash equals that of the LF-only copy.
    EXPECT_EQ(by_name["top.script"]["contents"], "line1\nline2\n");
    EXPECT_EQ(by_name["top.script"]["hash"], by_name["sub/inner.script"]["hash"]);
    EXPECT_EQ(by_name["sub/inner.script"]["hash"], Utilities::calculateCRC("line1\nline2\n"));
    EXPECT_EQ(by_name["sub/empty.script"]["contents"], "");
    EXPECT_EQ(by_name["sub/empty.script"]["hash"], 0);

    // A missing folder is an empty listing, not a failure.
    EXPECT_EQ(call("listLudwix", {{"path", at("missing")}}), Json::array());
}

TEST_F(FileActionsTest, ListingsFailTheMessageOnBadInput) {
    // The byte 0xFF cannot occur in UTF-8, and the 0xC3 below starts a two-byte character that
    // never ends. One such file fails the complete listing instead of being left out.
    write("suite/bad.script", "ok\xFF");
    write("data/bad.csv", "\xC3");
    EXPECT_THROW(call("listLudwix", {{"path", at("suite")}}), TextDecodeError);
    EXPECT_THROW(call("listCsv", {{"path", {at("data")}}}), TextDecodeError);
    EXPECT_ANY_THROW(call("listLudwix", Json::object()));
    EXPECT_ANY_THROW(call("listCsv", {{"path", at("data")}}));  // one text, not a list
    EXPECT_ANY_THROW(call("fetchFile", Json::object()));
}

TEST_F(FileActionsTest, ListCsvGoesThroughTheFoldersInOrderOneLevelDeep) {
    write("a/one.csv", "1;2\r\n");
    write("a/sub/deeper.csv", "no");
    write("a/.hidden.csv", "no");
    write("b/two.csv", "\xC3\xA9");
    // Results follow the order of the request, so b's file comes before a's, and the missing
    // folder adds nothing. The hash of "two.csv" is 0 because its text has no ASCII characters.
    const Json r = call("listCsv", {{"path", {at("b"), at("a"), at("missing")}}});
    const Json expected = Json::parse(R"([
        {"csvFile": "two.csv", "contents": "\u00e9", "hash": 0},
        {"csvFile": "one.csv", "contents": "1;2\n", "hash": )" +
                                      std::to_string(Utilities::calculateCRC("1;2\n")) + "}]");
    EXPECT_EQ(r, expected);
}

TEST_F(FileActionsTest, FetchFileTakesTheFirstFolderWithAMatch) {
    write("A/both.txt", "from A");
    write("B/both.txt", "from B");
    write("B/only.txt", "only\r\nB");
    write("B/pick1.dat", "wild");
    const auto fetch = [&](const std::string& name) {
        // The path lists folders separated by "|", and the file name follows the last one but is
        // looked up in each. For "both.txt" it ends in "A|" plus the full path of "B/both.txt",
        // and the copy in A is found first.
        return call("fetchFile", {{"path", at("A") + "|" + at("B/" + name)}});
    };
    EXPECT_EQ(fetch("both.txt"), "from A");
    EXPECT_EQ(fetch("only.txt"), "only\nB");
    EXPECT_EQ(fetch("pick?.dat"), "wild");
    EXPECT_ANY_THROW(fetch("absent.txt"));
}

TEST_F(FileActionsTest, ReadFile) {
    write("t.txt", "\xEF\xBB\xBFh\xC3\xA9\r\n");
    write("bad.txt", "\xFE");
    fs::create_directories(base_ / "dir");
    EXPECT_EQ(call_arg("readFile", {{"path", at("t.txt")}}),
              Json({{"result", "success"}, {"contents", "h\xC3\xA9\n"}}));
    // A missing file, undecodable text, a folder, no path and a path that is not text all give the
    // same error result; none of them throws.
    for (const Json& arg : {Json{{"path", at("missing.txt")}}, Json{{"path", at("bad.txt")}},
                            Json{{"path", at("dir")}}, Json::object(), Json{{"path", 5}}})
        EXPECT_EQ(call_arg("readFile", arg), ERROR()) << arg;
    EXPECT_EQ(call("readFile", Json::object()), ERROR());
}

TEST_F(FileActionsTest, SaveFileCreatesFoldersAndReplacesContents) {
    EXPECT_EQ(call_arg("saveFile", {{"path", at("new/deep/f.txt")}, {"content", "a\nb\xC3\xA9"}}),
              SUCCESS());
    EXPECT_EQ(contents("new/deep/f.txt"), "a\nb\xC3\xA9");

    write("keep.sh", "old");
    ::chmod(at("keep.sh").c_str(), 0750);
    EXPECT_EQ(call_arg("saveFile", {{"path", at("keep.sh")}, {"content", ""}}), SUCCESS());
    EXPECT_EQ(contents("keep.sh"), "");
    struct stat st {};
    ASSERT_EQ(::stat(at("keep.sh").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode, leaving the permission bits to compare. An
    // implementation that replaces the file with a new one has to carry them over.
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Rewriting another user's file (as root) leaves it theirs.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(at("keep.sh").c_str(), 65534, 65534), 0);
        EXPECT_EQ(call_arg("saveFile", {{"path", at("keep.sh")}, {"content", "x"}}), SUCCESS());
        ASSERT_EQ(::stat(at("keep.sh").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
    }

    // Writing through a link changes the file it points at and keeps the link.
    write("target.txt", "old");
    fs::create_symlink(at("target.txt"), at("link.txt"));
    EXPECT_EQ(call_arg("saveFile", {{"path", at("link.txt")}, {"content", "new"}}), SUCCESS());
    EXPECT_TRUE(fs::is_symlink(at("link.txt")));
    EXPECT_EQ(contents("target.txt"), "new");

    // Nothing is left beside the files.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) names.insert(e.path().filename().string());
    // Compares the complete folder listing, so a temporary file left behind by a save would show
    // up here.
    EXPECT_EQ(names, (std::set<std::string>{"new", "keep.sh", "target.txt", "link.txt"}));
}

TEST_F(FileActionsTest, SaveFileErrorsLeaveTheFileUntouched) {
    write("f.txt", "old");
    fs::create_directories(base_ / "dir");
    const Json cases[] = {
        {{"path", at("f.txt")}},                         // no content
        {{"path", at("f.txt")}, {"content", nullptr}},   // not text
        {{"path", at("f.txt")}, {"content", "ab\xFF"}},  // no encoding for it
    };
    for (const Json& arg : cases) {
        EXPECT_EQ(call_arg("saveFile", arg), ERROR());
        // The old text has to survive each refusal, so content must be checked before the file is
        // emptied or replaced.
        EXPECT_EQ(contents("f.txt"), "old");
    }
    EXPECT_EQ(call_arg("saveFile", {{"path", at("dir")}, {"content", "x"}}), ERROR());
    EXPECT_TRUE(fs::is_directory(base_ / "dir"));

    // No folder part, or a folder that cannot be made: the message fails.
    EXPECT_ANY_THROW(call_arg("saveFile", {{"path", "bare.txt"}, {"content", "x"}}));
    // "f.txt" is a regular file, so it cannot become the parent folder. Failing to prepare the
    // folder throws, while failing to write the file itself returns an error.
    EXPECT_ANY_THROW(call_arg("saveFile", {{"path", at("f.txt/inner.txt")}, {"content", "x"}}));
    EXPECT_ANY_THROW(call("saveFile", Json::object()));
    // A bare name would land in the working directory, outside base_, where TearDown does not
    // clean up.
    EXPECT_FALSE(fs::exists("bare.txt"));
}

TEST_F(FileActionsTest, DelFileRemovesFilesOnly) {
    write("f.txt", "x");
    write("target.txt", "x");
    fs::create_symlink(at("target.txt"), at("link.txt"));
    fs::create_directories(base_ / "empty");
    EXPECT_EQ(call_arg("delFile", {{"path", at("f.txt")}}), SUCCESS());
    EXPECT_FALSE(fs::exists(base_ / "f.txt"));
    // Deleting a link removes the link alone; its target stays.
    EXPECT_EQ(call_arg("delFile", {{"path", at("link.txt")}}), SUCCESS());
    EXPECT_TRUE(fs::exists(base_ / "target.txt"));
    // std::filesystem::remove would delete an empty folder, so the action has to turn folders away
    // itself.
    EXPECT_EQ(call_arg("delFile", {{"path", at("empty")}}), ERROR());
    EXPECT_TRUE(fs::is_directory(base_ / "empty"));
    EXPECT_EQ(call_arg("delFile", {{"path", at("f.txt")}}), ERROR());
    EXPECT_EQ(call_arg("delFile", Json::object()), ERROR());
}

TEST_F(FileActionsTest, ListFilesEntries) {
    write("w/w/inner.txt", "x");
    write("w/top.txt", "x");
    write("w/.hidden", "x");
    write("w/.vam/index.json", "x");
    const std::string folder = at("w");
    const Json r = call_arg("listFiles", {{"path", folder}});
    ASSERT_TRUE(r.is_array());
    std::set<std::string> got;
    for (const auto& e : r) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : e.items()) keys.push_back(k);
        EXPECT_EQ(keys, (std::vector<std::string>{"path", "relpath", "type"}));
        EXPECT_EQ(e["path"], folder + "/" + e["relpath"].get<std::string>());
        got.insert(e["relpath"].get<std::string>() + ":" + e["type"].get<std::string>());
    }
    // The folder's own name recurs below it without confusing the relative paths.
    EXPECT_EQ(got, (std::set<std::string>{"w:dir", "w/inner.txt:file", "top.txt:file"}));

    EXPECT_EQ(call_arg("listFiles", {{"path", at("missing")}}), Json::array());
    // A 300-character name is too long for the file system, so the lookup fails in another way
    // than "not found". That gives an error, whereas the merely missing folder above gives an
    // empty list.
    EXPECT_EQ(call_arg("listFiles", {{"path", at("w/" + std::string(300, 'n'))}}), ERROR());
    EXPECT_EQ(call_arg("listFiles", Json::object()), ERROR());
}

}  // namespace
}  // namespace velmora::agent
