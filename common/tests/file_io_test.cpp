#include "common/file_io.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;
using testing::UnprivilegedFileAccess;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

TEST(DecodeText, BomLineEndsAndStrictness) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF"
         "a\r\nb\rc\n",
         "a\nb\nc\n"},
        {"a\r\r\nb", "a\n\nb"},
        {"\r", "\n"},
        {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},  // only a leading mark is dropped
        {"\xEF\xBB\xBF", ""},
        {"", ""},
        {"\xF0\x9F\x98\x80 \xE2\x82\xAC", "\xF0\x9F\x98\x80 \xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        std::string s = c.bytes;
        decode_text(s);
        EXPECT_EQ(s, c.text);
    }
    // Broken sequences, overlong forms, surrogates and code points above U+10FFFF.
    for (const std::string bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80", "abcdefgh\x80"}) {
        std::string s = bad;
        EXPECT_THROW(decode_text(s), TextDecodeError) << ::testing::PrintToString(bad);
    }
    EXPECT_EQ(normalise_line_ends("\xEF\xBB\xBF"
                                  "a\r\nb\r"),
              "\xEF\xBB\xBF"
              "a\nb\n");
}

TEST(ReadFile, ReadsRegularFilesAndRefusesEverythingElseWithoutWaiting) {
    TempTree tree;
    const auto file = tree.write("f.txt", "\xEF\xBB\xBFone\r\ntwo");
    EXPECT_EQ(read_file(file), "\xEF\xBB\xBFone\r\ntwo");
    EXPECT_EQ(read_text_file(file), "one\ntwo");
    fs::create_symlink(file, tree / "link");
    EXPECT_EQ(read_file(tree / "link"), "\xEF\xBB\xBFone\r\ntwo");

    const auto fifo = tree / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that waited for a writer would hang here for good; the alarm turns that into a
    // failure of the test run instead.
    std::signal(SIGALRM, SIG_DFL);
    ::alarm(20);
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), tree.root(), tree / "missing"})
        EXPECT_THROW(read_file(path), fs::filesystem_error) << path;
    ::alarm(0);

    tree.write("bad.txt", "ok\xFF");
    try {
        read_text_file(tree / "bad.txt");
        ADD_FAILURE() << "no error";
    } catch (const TextDecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("bad.txt"), std::string::npos) << e.what();
    }
}

class ReplaceFileContents : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        // The unprivileged user owns a writable folder for its files.
        home_ = tree_.mkdir("home");
        chown(home_, NOBODY, NOBODY);
    }
    static void chown(const fs::path& path, unsigned uid, unsigned gid) {
        ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    }
    static constexpr unsigned NOBODY = UnprivilegedFileAccess::NOBODY;
    TempTree tree_;
    fs::path home_;
};

TEST_F(ReplaceFileContents, KeepsWhatTheFileIs) {
    // The user's own file: replaced by a new one, with the old permissions.
    const auto own = tree_.write("home/own.sh", "old");
    chown(own, NOBODY, NOBODY);
    fs::permissions(own, fs::perms(0750));
    const auto old_inode = stat_of(own).st_ino;
    // Another user's file that the user may write: stays theirs.
    const auto shared = tree_.write("home/shared.txt", "old");
    chown(shared, 4321, 4321);
    fs::permissions(shared, fs::perms(0666));
    // A file with a second name: both names keep showing the one file.
    const auto linked = tree_.write("home/linked.txt", "old");
    chown(linked, NOBODY, NOBODY);
    fs::create_hard_link(linked, home_ / "second-name.txt");
    // A symbolic link: the file it points at is written, the link stays.
    const auto target = tree_.write("home/target.txt", "old");
    chown(target, NOBODY, NOBODY);
    fs::create_symlink("target.txt", home_ / "link.txt");
    // A writable file in a folder the user cannot write.
    const auto locked_in = tree_.write("locked/file.txt", "old");
    chown(locked_in, NOBODY, NOBODY);
    {
        UnprivilegedFileAccess unprivileged;
        for (const auto& path : {own, shared, linked, home_ / "link.txt", locked_in})
            EXPECT_NO_THROW(replace_file_contents(path, "new")) << path;
        EXPECT_NO_THROW(replace_file_contents(home_ / "fresh.txt", "new"));
    }
    for (const auto& path :
         {own, shared, linked, home_ / "second-name.txt", target, locked_in, home_ / "fresh.txt"})
        EXPECT_EQ(contents(path), "new") << path;

    EXPECT_EQ(stat_of(own).st_mode & 07777, 0750u);
    EXPECT_NE(stat_of(own).st_ino, old_inode);  // replaced whole
    EXPECT_EQ(stat_of(shared).st_uid, 4321u);
    EXPECT_EQ(stat_of(shared).st_gid, 4321u);
    EXPECT_EQ(stat_of(linked).st_nlink, 2u);
    EXPECT_EQ(stat_of(linked).st_ino, stat_of(home_ / "second-name.txt").st_ino);
    EXPECT_TRUE(fs::is_symlink(home_ / "link.txt"));
    EXPECT_EQ(stat_of(home_ / "fresh.txt").st_uid, NOBODY);
    // Nothing is left beside the files.
    EXPECT_EQ(names_in(home_),
              (std::set<std::string>{"own.sh", "shared.txt", "linked.txt", "second-name.txt",
                                     "target.txt", "link.txt", "fresh.txt"}));
    EXPECT_EQ(names_in(tree_ / "locked"), std::set<std::string>{"file.txt"});
}

TEST_F(ReplaceFileContents, NeverWritesWhereTheUserMayNot) {
    const auto read_only = tree_.write("home/read-only.txt", "old");
    chown(read_only, NOBODY, NOBODY);
    fs::permissions(read_only, fs::perms(0444));
    const auto theirs = tree_.write("home/theirs.txt", "old");
    chown(theirs, 4321, 4321);
    fs::permissions(theirs, fs::perms(0644));
    tree_.mkdir("locked");
    const auto fifo = home_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    {
        UnprivilegedFileAccess unprivileged;
        for (const auto& path :
             {read_only, theirs, tree_ / "locked" / "new.txt", home_, fifo, fs::path("/dev/null")})
            EXPECT_THROW(replace_file_contents(path, "new"), fs::filesystem_error) << path;
    }
    EXPECT_EQ(contents(read_only), "old");
    EXPECT_EQ(contents(theirs), "old");
    EXPECT_FALSE(fs::exists(tree_ / "locked" / "new.txt"));
    EXPECT_EQ(names_in(home_), (std::set<std::string>{"read-only.txt", "theirs.txt", "fifo"}));
}

// A write that runs out of room (here: the file size limit) leaves the old contents whole and
// no temporary file, whether the file is replaced or written in place.
TEST_F(ReplaceFileContents, AFailedWriteLeavesTheOldContents) {
    const auto own = tree_.write("home/own.json", "{\"old\": 1}");
    chown(own, NOBODY, NOBODY);
    const auto shared = tree_.write("home/shared.json", "{\"old\": 1}");
    chown(shared, 4321, 4321);
    fs::permissions(shared, fs::perms(0666));
    const std::string big(64 * 1024, 'x');

    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        UnprivilegedFileAccess unprivileged;
        for (const auto& path : {own, shared})
            EXPECT_THROW(replace_file_contents(path, big), fs::filesystem_error) << path;
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    EXPECT_EQ(contents(own), "{\"old\": 1}");
    EXPECT_EQ(contents(shared), "{\"old\": 1}");
    EXPECT_EQ(names_in(home_), (std::set<std::string>{"own.json", "shared.json"}));
}

TEST(EncodeText, RefusesTextThatIsNotUtf8) {
    EXPECT_THROW(encode_text("ab\xFF"), TextDecodeError);
    EXPECT_EQ(encode_text("a\nb"), "a\nb");
}

}  // namespace
}  // namespace velmora
