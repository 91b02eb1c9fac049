#include "agent/file_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace velmora::agent {
namespace {
namespace fs = std::filesystem;

class FilePatternTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("file_pattern_test_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        for (const char* f :
             {"suite/a.script", "suite/.hidden.script", "suite/b.txt", "suite/one.csv",
              "suite/\xC3\xBCn\xC3\xAF.csv", "suite/sub/c.script", "suite/sub/deep/d.script",
              "suite/.vam/v.script", "suite/.dotdir/x.script", "suite/sub/.vam/w.script",
              "suite/suite/e.script", "suite/suite/f.csv", "other/g.script", "other/one.csv"})
            touch(f);
        fs::create_directories(base_ / "suite/empty");
        fs::create_directories(base_ / "suite/folder.script");
    }
    void TearDown() override { fs::remove_all(base_); }

    void touch(const std::string& rel) {
        fs::create_directories((base_ / rel).parent_path());
        std::ofstream(base_ / rel) << "x";
    }

    std::string at(const std::string& rel) const { return (base_ / rel).string(); }

    static std::vector<std::string> relatives(const std::vector<PatternMatch>& ms) {
        std::vector<std::string> out;
        for (const auto& m : ms) out.push_back(m.relative);
        return out;
    }
    static std::set<std::string> as_set(const std::vector<std::string>& v) {
        return {v.begin(), v.end()};
    }

    fs::path base_;
};

TEST(NameMatches, Wildcards) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"*.script", "x.script", true},
        {"*.script", "x.script.bak", false},
        {"a*b", "ab", true},
        {"*a*a*a*", "aaa", true},  // needs backtracking over several stars
        {"*ab", "aab", true},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"??", "\xC3\xA9", false},
        {"[!a]", "b", true},
        {"[!a]", "a", false},
        {"[]a]", "]", true},  // a leading "]" is a member
        {"[!]]", "]", false},
        {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},
        {"[a-]", "-", true},     // a trailing "-" is a member
        {"[z-a]", "m", false},   // an inverted range is empty
        {"[abc", "[abc", true},  // no closing "]": an ordinary "["
        {"a[.]b", "a.b", true},
        {"A.script", "a.script", false},
        {"\\*", "\\x", true},  // no escapes: the backslash is a character
        {"*", "", true},
        {"?", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " vs " << c.name;
}

TEST_F(FilePatternTest, MatchesTable) {
    struct Case {
        std::string folder;  // below base_
        std::string below;
        std::set<std::string> relatives;
    };
    const std::vector<Case> cases = {
        // Hidden files and folders, ".vam" included, are neither listed nor searched; a
        // folder named like the files is not a file but still matches.
        {"suite",
         "**/*.script",
         {"a.script", "sub/c.script", "sub/deep/d.script", "suite/e.script", "folder.script"}},
        {"suite", "*.csv", {"one.csv", "\xC3\xBCn\xC3\xAF.csv"}},
        {"suite", "?n?.csv", {"one.csv", "\xC3\xBCn\xC3\xAF.csv"}},
        {"suite", "[!o]*.csv", {"\xC3\xBCn\xC3\xAF.csv"}},
        {"suite", "[a-c].*", {"a.script", "b.txt"}},
        // A pattern element that starts with "." may match hidden names.
        {"suite", ".*", {".hidden.script", ".vam", ".dotdir"}},
        // A hidden folder named literally in the folder part is searched.
        {"suite/.vam", "*.script", {"v.script"}},
        // The folder's name occurs again below it: relative paths stay relative to the top.
        {"suite",
         "**/*",
         {"a.script", "b.txt", "one.csv", "\xC3\xBCn\xC3\xAF.csv", "sub", "sub/c.script",
          "sub/deep", "sub/deep/d.script", "suite", "suite/e.script", "suite/f.csv", "empty",
          "folder.script"}},
        {"suite/", "sub/*", {"sub/c.script", "sub/deep"}},
        // Wildcards in the folder part: each matching folder is searched.
        {"*", "*.script", {"a.script", "g.script", "folder.script"}},
        {"s?ite", "*.csv", {"one.csv", "\xC3\xBCn\xC3\xAF.csv"}},
        {"*/sub", "*.script", {"c.script"}},
        {"suite/**", "d.script", {"d.script"}},
        {"suite", "one.csv", {"one.csv"}},
        {"suite", "none.csv", {}},
        {"missing", "**/*", {}},
        {"suite/a.script", "*", {}},  // a file is no folder
        {"suite/empty", "**/*", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(as_set(relatives(find_matching(at(c.folder), c.below))), c.relatives)
            << c.folder << " + " << c.below;
}

TEST_F(FilePatternTest, PathsKeepTheFolderTextAndTypesFollowTheEntry) {
    const std::string folder = base_.string() + "//suite/";
    const auto ms = find_matching(folder, "**/*");
    const auto it = std::find_if(ms.begin(), ms.end(),
                                 [](const auto& m) { return m.relative == "sub/deep/d.script"; });
    ASSERT_NE(it, ms.end());
    EXPECT_EQ(it->path, base_.string() + "//suite/sub/deep/d.script");
    EXPECT_EQ(it->type, fs::file_type::regular);
    for (const auto& m : ms) {
        if (m.relative == "sub/deep") {
            EXPECT_EQ(m.type, fs::file_type::directory);
        }
    }

    // Wildcards in the folder part: the path names the folder that matched.
    const auto other = find_matching(base_.string() + "/o*", "g.script");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].path, base_.string() + "/other/g.script");
}

TEST_F(FilePatternTest, WalkOrderIsTheListingOrderFolderBeforeItsContents) {
    const auto ms = relatives(find_matching(at("suite"), "**/*"));
    const auto pos = [&](const std::string& r) {
        return std::find(ms.begin(), ms.end(), r) - ms.begin();
    };
    EXPECT_LT(pos("sub"), pos("sub/c.script"));
    EXPECT_LT(pos("sub/c.script"), pos("sub/deep/d.script"));
    EXPECT_LT(pos("a.script"), pos("sub/c.script"));  // a folder's own entries come first

    // The top level comes in the order the system lists it, not sorted.
    std::vector<std::string> listed;
    for (const auto& e : fs::directory_iterator(at("suite"))) {
        const auto name = e.path().filename().string();
        if (name.front() != '.') listed.push_back(name);
    }
    std::vector<std::string> top;
    for (const auto& r : ms)
        if (r.find('/') == std::string::npos) top.push_back(r);
    EXPECT_EQ(top, listed);
}

TEST_F(FilePatternTest, LinkedFoldersAreFollowedButNeverRoundALoop) {
    fs::create_directory_symlink("../../other", at("suite/sub/linked"));
    fs::create_directory_symlink("..", at("suite/sub/up"));  // back to suite: a loop
    const auto rs = as_set(relatives(find_matching(at("suite"), "**/*.script")));
    EXPECT_TRUE(rs.count("sub/linked/g.script"));
    EXPECT_FALSE(rs.count("sub/up/a.script"));
}

TEST_F(FilePatternTest, UnreadableFolderFails) {
    // A name longer than any the system allows cannot be opened, even by root.
    EXPECT_THROW(find_matching(at("suite/" + std::string(300, 'n')), "**/*"), fs::filesystem_error);

    fs::permissions(at("suite/sub"), fs::perms::none);
    if (::access(at("suite/sub").c_str(), R_OK) == 0) {
        fs::permissions(at("suite/sub"), fs::perms::owner_all);
        GTEST_SKIP() << "permissions do not hold back this user";
    }
    EXPECT_THROW(find_matching(at("suite"), "**/*.script"), fs::filesystem_error);
    fs::permissions(at("suite/sub"), fs::perms::owner_all);
}

}  // namespace
}  // namespace velmora::agent
