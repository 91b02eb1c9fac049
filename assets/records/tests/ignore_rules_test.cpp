/*
 * Checks which files of a folder a set of ignore patterns selects, starting from the match of a
 * single name, and how patterns are read from and written to text. Most tests fill a temporary
 * tree and compare the ignored and noticed files as relative paths. The pattern .vam/ belongs to
 * the rules even when a test does not list it, so expected results and pattern counts include it.
 * Patterns are checked when a selection runs, not when the rules are built.
 */
#include "assets/records/ignore_rules.h"

#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The selections as sorted paths relative to the folder, for readable comparisons.
std::set<std::string> relative(const PathSet& paths, const fs::path& folder) {
    std::set<std::string> out;
    // Works on the path text without resolving links, so a file reached through a link keeps the
    // link's name. Slashes are the same on all platforms.
    for (const auto& p : paths) out.insert(fs::path(p).lexically_relative(folder).generic_string());
    return out;
}

TEST(ComponentMatcher, MatchesNamesLikeAGlob) {
    struct Case {
        const char* component;
        const char* name;
        bool ignore_case;
        bool matches;
    };
    // Two hundred letters with no "b" for the last pattern of the table. A matcher that tried each
    // way of sharing them among seven stars would hardly finish. The string must outlive the
    // table, which keeps a pointer into it.
    const std::string many_a(200, 'a');
    // A matcher sees one path component, so no case contains a slash. Malformed sets are not
    // errors here: an unclosed "[" stands for itself and a reversed range matches nothing.
    const Case cases[] = {
        {"*", ".hidden", false, true},  // hidden names are not special
        {"*.suite", "My.suite", false, true},
        {"*.suite", ".suite", false, true},
        {"*.suite", "My.suites", false, false},
        {"a*b*c", "aXbYc", false, true},
        {"a*b*c", "acb", false, false},
        {"a**", "a", false, true},  // consecutive stars act as one (rejected as a pattern)
        {"?", "a", false, true},
        {"?", "ab", false, false},
        {"?", "\xc3\xa9", false, true},  // one character, two bytes
        {"??", "\xc3\xa9", false, false},
        {"[abc]x", "bx", false, true},
        {"[!abc]x", "bx", false, false},
        {"[!abc]x", "dx", false, true},
        {"[a-c]", "b", false, true},
        {"[a-c]", "d", false, false},
        {"[z-a]", "z", false, false},  // reversed range is empty
        {"[!z-a]", "q", false, true},
        {"[]]", "]", false, true},  // "]" first in a set is a member
        {"[!]]", "a", false, true},
        {"[!]]", "]", false, false},
        {"[a-]", "-", false, true},
        {"[", "[", false, true},  // unclosed set is an ordinary character
        {"[ab", "[ab", false, true},
        {"a\\b", "a\\b", false, true},
        {"[\xc3\xa9]", "\xc3\xa9", false, true},
        {"Results", "Results", false, true},
        {"results", "Results", false, false},
        {"results", "Results", true, true},
        {"[a-z]x", "AX", true, true},
        {"[A-Z]x", "ax", true, true},
        {"*a*a*a*a*a*a*b", many_a.c_str(), false, false},
    };
    for (const auto& c : cases) {
        const detail::ComponentMatcher matcher(c.component, c.ignore_case);
        EXPECT_EQ(matcher.matches(c.name), c.matches)
            << c.component << " vs " << c.name << " ignore_case=" << c.ignore_case;
    }
}

// Thirteen files that repeat the same names at the top level and deeper down, so a test can see
// how far a pattern reaches. "Sub" and "sub" are meant as two folders, which takes a file system
// that tells letter case apart.
class SuiteTree : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* file :
             {"Results/a.png", "Results/sub/b.png", "Sub/Results/c.png", "My.suite/Results/d.png",
              "My.suite/main.script", ".DS_Store", "sub/.DS_Store", ".timestamp", ".vam/index.json",
              ".vamignore", "top.script", "Sub/x.bak", "y.bak"})
            tree.write(file);
        // Selections hold files, so this folder must not show up in any of them.
        tree.mkdir("empty");
    }
    TempTree tree;
};

TEST_F(SuiteTree, SuiteRulesSelectOnlyTopLevelNames) {
    // A pattern that names a folder takes in all files below it, as with Results/sub/b.png.
    // Without "**" the first component is matched at the top level alone, so Sub/Results stays
    // out.
    const auto ignored = xqt_suite_ignore_rules.get_ignored_files(tree.root());
    EXPECT_EQ(relative(ignored, tree.root()),
              (std::set<std::string>{"Results/a.png", "Results/sub/b.png", "My.suite/Results/d.png",
                                     ".DS_Store", ".timestamp", ".vam/index.json"}));
    const auto noticed = xqt_suite_ignore_rules.get_noticed_files(tree.root());
    // These seven and the six above make up the whole tree.
    EXPECT_EQ(relative(noticed, tree.root()),
              (std::set<std::string>{"Sub/Results/c.png", "My.suite/main.script", "sub/.DS_Store",
                                     ".vamignore", "top.script", "Sub/x.bak", "y.bak"}));
    // The selections hold the folder joined with the relative path.
    EXPECT_TRUE(noticed.contains(tree.root() / "Sub/Results/c.png"));
}

TEST_F(SuiteTree, ATopLevelFileNamedResultsIsSelected) {
    // The folder has to go first, because the file takes over its name.
    fs::remove_all(tree / "Results");
    tree.write("Results");
    // The rule is written "Results/", yet it matches a plain file too: the trailing slash does not
    // restrict it to folders.
    EXPECT_TRUE(xqt_suite_ignore_rules.get_ignored_files(tree.root()).contains(tree / "Results"));
    EXPECT_FALSE(xqt_suite_ignore_rules.get_noticed_files(tree.root()).contains(tree / "Results"));
}

TEST_F(SuiteTree, PatternSemantics) {
    const std::set<std::string> vam{".vam/index.json"};
    // "*" matches each top-level name, hidden ones included, and through the folders the files
    // below them, so it yields the full list for the checks that follow.
    const std::set<std::string> all =
        relative(IgnoreRules({"*"}).get_ignored_files(tree.root()), tree.root());
    EXPECT_EQ(all.size(), 13u);
    struct Case {
        std::vector<std::string> patterns;
        std::set<std::string> ignored_besides_vam;
    };
    const Case cases[] = {
        {{"**/*.bak"}, {"Sub/x.bak", "y.bak"}},
        {{"**/.DS_Store"}, {".DS_Store", "sub/.DS_Store"}},
        {{"results/"}, {}},  // letter case counts here
        {{"./Results/./"}, {"Results/a.png", "Results/sub/b.png"}},
        {{"Results/**"}, {"Results/a.png", "Results/sub/b.png"}},
        {{"Results/*/*"}, {"Results/sub/b.png"}},
        {{"*/Results/*.png"}, {"Sub/Results/c.png", "My.suite/Results/d.png"}},
        {{"**/Results"},
         {"Results/a.png", "Results/sub/b.png", "Sub/Results/c.png", "My.suite/Results/d.png"}},
        {{"?.bak", "[st]*.script"}, {"y.bak", "top.script"}},
        {{"[!.]*.script"}, {"top.script"}},
        {{"top.script/x"}, {}},  // only folders lead further
        {{"missing/**"}, {}},
    };
    for (const auto& c : cases) {
        auto expected = c.ignored_besides_vam;
        // The rules add .vam/ by themselves, so its file is expected in each case.
        expected.insert(vam.begin(), vam.end());
        const IgnoreRules rules(c.patterns);
        EXPECT_EQ(relative(rules.get_ignored_files(tree.root()), tree.root()), expected)
            << c.patterns[0];
        // Noticed and ignored split the files between them.
        std::set<std::string> noticed = relative(rules.get_noticed_files(tree.root()), tree.root());
        std::set<std::string> both;
        std::set_intersection(noticed.begin(), noticed.end(), expected.begin(), expected.end(),
                              std::inserter(both, both.end()));
        EXPECT_TRUE(both.empty()) << c.patterns[0];
        EXPECT_EQ(noticed.size() + expected.size(), all.size()) << c.patterns[0];
    }
    EXPECT_EQ(relative(IgnoreRules({"**"}).get_ignored_files(tree.root()), tree.root()), all);
    EXPECT_TRUE(IgnoreRules({"*"}).get_noticed_files(tree.root()).empty());
}

TEST(IgnoreRules, LinksAndUnusualEntries) {
    TempTree tree;
    tree.write("real/inner.txt");
    tree.write("file.txt");
    tree.symlink("real", "dirlink");
    tree.symlink("file.txt", "filelink");
    tree.symlink("nowhere", "dangling");
    tree.symlink("real", "Results");  // a selected link to a folder

    const IgnoreRules none;
    // The two links to folders and the dangling link do not appear, nor does real/inner.txt under
    // a second name.
    EXPECT_EQ(relative(none.get_noticed_files(tree.root()), tree.root()),
              (std::set<std::string>{"real/inner.txt", "file.txt", "filelink"}));
    // "**" does not enter links to folders; explicit components go through them.
    EXPECT_EQ(relative(IgnoreRules({"**/inner.txt"}).get_ignored_files(tree.root()), tree.root()),
              (std::set<std::string>{"real/inner.txt"}));
    EXPECT_EQ(
        relative(IgnoreRules({"dirlink/inner.txt"}).get_ignored_files(tree.root()), tree.root()),
        (std::set<std::string>{"dirlink/inner.txt"}));
    // A selected link is ignored itself, whatever it points at.
    EXPECT_EQ(relative(xqt_suite_ignore_rules.get_ignored_files(tree.root()), tree.root()),
              (std::set<std::string>{"Results", "Results/inner.txt"}));
    // A pattern can select a link that leads nowhere, although such a link is not noticed when no
    // rule names it.
    EXPECT_EQ(relative(IgnoreRules({"dangling"}).get_ignored_files(tree.root()), tree.root()),
              (std::set<std::string>{"dangling"}));
}

TEST(IgnoreRules, UnreadableFoldersArePassedOver) {
    TempTree tree;
    tree.write("open/a.txt");
    tree.write("closed/b.txt");
    tree.write("closed/Results/c.txt");
    fs::permissions(tree / "closed", fs::perms::none);
    // Needed because a root process could list the closed folder in spite of its mode.
    testing::UnprivilegedFileAccess unprivileged;
    EXPECT_EQ(relative(IgnoreRules().get_noticed_files(tree.root()), tree.root()),
              (std::set<std::string>{"open/a.txt"}));
    EXPECT_TRUE(IgnoreRules({"*/Results"}).get_ignored_files(tree.root()).empty());
    // Even naming the folder gives nothing, since its files cannot be listed. find_changes is
    // stricter and throws for an unreadable folder.
    EXPECT_TRUE(IgnoreRules({"closed"}).get_ignored_files(tree.root()).empty());
}

TEST(IgnoreRules, MissingFolderSelectsNothing) {
    TempTree tree;
    EXPECT_TRUE(xqt_suite_ignore_rules.get_ignored_files(tree / "missing").empty());
    EXPECT_TRUE(xqt_suite_ignore_rules.get_noticed_files(tree / "missing").empty());
}

TEST(IgnoreRules, UnusablePatternsFailTheSelections) {
    TempTree tree;
    tree.write("a.txt");
    // Refused are empty and absolute patterns, patterns that name just the folder itself, and "**"
    // joined to other characters instead of filling a whole component.
    for (const char* bad : {"", "/abs", "/", ".", "./", "a/**b", "**x/y", "***"}) {
        // The valid "ok/" beside it does not help: one bad pattern fails the whole selection, so a
        // mistake cannot quietly leave files unignored.
        const IgnoreRules rules({"ok/", bad});  // constructing and reading never fail
        EXPECT_THROW(rules.get_ignored_files(tree.root()), InvalidIgnorePatternError) << bad;
        EXPECT_THROW(rules.get_noticed_files(tree.root()), InvalidIgnorePatternError) << bad;
    }
    std::istringstream in("Logs/\n/etc/passwd\n");
    // Reading accepts the absolute path as it stands; the error comes with the first selection, as
    // for rules built in code.
    const auto rules = IgnoreRules::read_vam_ignore(in);
    EXPECT_THROW(rules.get_noticed_files(tree.root()), InvalidIgnorePatternError);
}

TEST(IgnoreRules, ReadsVamIgnoreText) {
    struct Case {
        std::string text;
        std::set<std::string> patterns;
    };
    // A line is a comment only if "#" is its very first character, tested before white space is
    // trimmed, so " # not a comment" becomes a pattern. Vertical tab, form feed, U+2028 and U+0085
    // end a line as well. The literals are split after the escapes because a following "c" or "f"
    // would be read as another hex digit.
    const Case cases[] = {
        {"# comment\r\n\r\n  Logs/  \r\n", {"Logs/", ".vam/"}},
        {" # not a comment\n", {"# not a comment", ".vam/"}},
        {"a\rb\x0b"
         "c\x0c"
         "d\xe2\x80\xa8"
         "e\xc2\x85"
         "f",
         {"a", "b", "c", "d", "e", "f", ".vam/"}},
        {"\xef\xbb\xbfResults/\n", {"\xef\xbb\xbfResults/", ".vam/"}},  // the mark stays
        {"\t\xc2\xa0x\xe3\x80\x80\n", {"x", ".vam/"}},  // Unicode white space trimmed
        {"", {".vam/"}},
        {".vam/\n.vam/", {".vam/"}},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        // Patterns form a set, so repeated lines merge, and .vam/ is present even for empty text.
        EXPECT_EQ(IgnoreRules::read_vam_ignore(in).patterns(), c.patterns) << c.text;
    }
}

TEST(IgnoreRules, WrittenFormAndPrintedForm) {
    std::ostringstream out;
    xqt_suite_ignore_rules.write_vam_ignore(out);
    // Patterns are written in byte order, where "*" comes before "." and "." before letters, with
    // a line feed between them but none after the last.
    EXPECT_EQ(out.str(), "*.suite/Results/\n.DS_Store\n.timestamp\n.vam/\nResults/");
    std::istringstream in(out.str());
    EXPECT_EQ(IgnoreRules::read_vam_ignore(in), xqt_suite_ignore_rules);

    // The count includes .vam/, which is why rules built without patterns report one and rules
    // built from two report three.
    EXPECT_EQ(xqt_suite_ignore_rules.to_string(), "IgnoreRules<5 patterns>");
    EXPECT_EQ(IgnoreRules().to_string(), "IgnoreRules<1 pattern>");
    std::ostringstream printed;
    printed << IgnoreRules({"a", "b"});
    EXPECT_EQ(printed.str(), "IgnoreRules<3 patterns>");
}

}  // namespace
}  // namespace velmora::assets
