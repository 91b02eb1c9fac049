/*
 * Checks how a suite's state and texts follow from its local and remote versions, how folder trees
 * are built, listed and bounded, and how names, versions and failures are ordered or worded. The
 * tests share no objects; what they have in common are two builders, which give fixed dates and a
 * fixed author, and a guard for the process-wide time zone. Folder tests feed paths in through
 * add_file_to_folder and read them back through get_folders, get_files or list_tree_files.
 * Expected values are written out literally, so changing a builder's date or author changes what
 * the tests must expect.
 */
#include "suites/suite.h"
#include "suites/suite_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace velmora::suites {
namespace {

using namespace std::chrono;

// Gives a UTC time on 4 March 2021, whatever the machine's zone is: at(15, 7) is 15:07 UTC. Hours
// and minutes are simply added, so at(24, 0) would be midnight of 5 March.
assets::DateTime at(int hour, int minute) {
    return assets::DateTime(sys_days(year{2021} / March / 4) + hours(hour) + minutes(minute));
}

// An empty url means "/versions/" plus the name, which is the key the find test looks up. The
// author is fixed, and the suite test compares against it.
Version version(const std::string& name, assets::DateTime created, const std::string& url = {}) {
    return Version(name, assets::AssetWithoutVersion("suite"),
                   url.empty() ? "/versions/" + name : url, created, "ann");
}

// Sets TZ for one test and puts it back.
class TimeZone {
public:
    // The old value is copied before setenv, because the pointer from getenv may not outlive a
    // change to the environment. tzset makes the C library read the new zone at once.
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set is removed again, not left as an empty string, which the C library
    // treats differently from an absent one.
    ~TimeZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Holds nothing when TZ was unset, which keeps that apart from a TZ set to an empty text.
    std::optional<std::string> old_;
};

TEST(Suite, StateAndDerivedValues) {
    struct Case {
        std::optional<std::string> local;
        std::optional<Version> remote;
        Suite::State state;
        const char* text;
    };
    const Version v2 = version("version-2", at(15, 7));
    // A missing remote decides first, even when local is missing too. With a remote, an absent
    // local is MISSING_FROM_LOCAL, while any present text other than "version-2", even an empty
    // one, is OUT_OF_DATE.
    const std::vector<Case> cases = {
        // Only local: an empty local text counts as present, but there is no remote version.
        {"", std::nullopt, Suite::State::MISSING_FROM_REMOTE, "No remote version"},
        {std::nullopt, std::nullopt, Suite::State::MISSING_FROM_REMOTE, "No remote version"},
        {std::nullopt, v2, Suite::State::MISSING_FROM_LOCAL, "No local version"},
        {"version-1", v2, Suite::State::OUT_OF_DATE, "Out of date"},
        {"<UNKNOWN>", v2, Suite::State::OUT_OF_DATE, "Out of date"},
        {"", v2, Suite::State::OUT_OF_DATE, "Out of date"},
        {"version-2", v2, Suite::State::UP_TO_DATE, "Up to date"},
    };
    for (const Case& c : cases) {
        const Suite suite("s", c.local, c.remote);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(suite.state(), c.state);
        EXPECT_EQ(suite.state_text(), c.text);
        // Absent and empty local names read the same here; only the state tells them apart.
        EXPECT_EQ(suite.local_version_name(), c.local.value_or(""));
        EXPECT_EQ(suite.remote_version_name(), c.remote ? "version-2" : "");
        EXPECT_EQ(suite.remote_version_author(), c.remote ? "ann" : "");
        // With a remote the text depends on the time zone, so that case is left to the next test,
        // which pins TZ.
        if (!c.remote) {
            EXPECT_EQ(suite.remote_version_created_at(), "");
        }
    }
}

TEST(Suite, CreatedAtIsLocalTimeInTheLocaleForm) {
    // Built before any zone is set: the text is worked out at the call, in the zone then in force.
    const Suite suite("s", std::nullopt, version("v", at(15, 7)));
    {
        TimeZone utc("UTC");
        EXPECT_EQ(suite.remote_version_created_at(), "03/04/21 at 03:07 PM");
    }
    {
        TimeZone behind("XYZ+10");  // ten hours west: the day before, in the morning
        // In POSIX zone strings a plus sign means west of Greenwich. 03:30 UTC less ten hours is
        // 17:30 on 3 March, so the date moves as well; 20:00 UTC becomes 10:00 on the same day.
        EXPECT_EQ(format_local_created_at(at(3, 30)), "03/03/21 at 05:30 PM");
        EXPECT_EQ(format_local_created_at(at(20, 0)), "03/04/21 at 10:00 AM");
    }
    {
        // Hour 0 has to read as 12 AM on a twelve-hour clock, not as 00.
        TimeZone midnight("UTC");
        EXPECT_EQ(format_local_created_at(at(0, 5)), "03/04/21 at 12:05 AM");
    }
}

TEST(Folder, SortsFoldersByCodeAndFilesStably) {
    Folder top;
    Folder& b = top.add_folder("b");
    top.add_folder("B");
    top.add_folder("a");
    // Comparing addresses also shows that the reference taken earlier still holds after two more
    // folders were added.
    EXPECT_EQ(&top.add_folder("b"), &b);  // the existing one
    std::vector<std::string> names;
    for (const Folder* f : top.get_folders()) names.push_back(f->name());
    // Byte order puts capitals first: "B" is 0x42 and "a" is 0x61.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b"}));

    // Unlike folders, files with the same name are not merged: both "a.txt" entries stay, in the
    // order they were added.
    top.add_file("z.txt", "added");
    top.add_file("a.txt", "deleted");
    top.add_file("Z.txt", "added");
    top.add_file("a.txt", "modified");
    EXPECT_EQ(
        top.get_files(),
        (std::vector<Folder::File>{
            {"Z.txt", "added"}, {"a.txt", "deleted"}, {"a.txt", "modified"}, {"z.txt", "added"}}));
}

TEST(Folder, IsEmptyLooksAtEveryLevel) {
    Folder top;
    EXPECT_TRUE(top.is_empty());
    // A chain of folders without files still counts as empty; one file two levels down changes the
    // answer for the top.
    Folder& deep = top.add_folder("a").add_folder("b");
    EXPECT_TRUE(top.is_empty());
    deep.add_file("c.txt", "added");
    EXPECT_FALSE(top.is_empty());
    EXPECT_TRUE(top.add_folder("other").is_empty());
}

TEST(Folder, PathsGoIntoTheTreeNormalised) {
    Folder top;
    add_file_to_folder(top, "a/b/c.txt", "added");
    // Empty and "." parts are dropped and ".." steps back up, so this runs a, b, back to a, b
    // again, and lands in the same folder as "a/b/c.txt".
    add_file_to_folder(top, "a//./b/../b/d.txt", "modified");
    add_file_to_folder(top, "top.txt", "deleted");
    // ASSERT ends the test on a wrong size, so the index below never reads past the end.
    ASSERT_EQ(top.get_folders().size(), 1u);
    const Folder& a = *top.get_folders()[0];
    ASSERT_EQ(a.get_folders().size(), 1u);
    EXPECT_TRUE(a.get_files().empty());
    const Folder& b = *a.get_folders()[0];
    EXPECT_EQ(b.name(), "b");
    EXPECT_EQ(b.get_files(),
              (std::vector<Folder::File>{{"c.txt", "added"}, {"d.txt", "modified"}}));
    // Files of a folder come before its sub-folders.
    EXPECT_EQ(list_tree_files(top),
              (std::vector<Folder::File>{
                  {"top.txt", "deleted"}, {"a/b/c.txt", "added"}, {"a/b/d.txt", "modified"}}));
}

// The sanitizer builds keep book of every byte touched, which makes the full-size trees take
// minutes there; a tenth of them still shows the bounds.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int TREE_SCALE = 10;
#else
constexpr int TREE_SCALE = 1;
#endif

TEST(Folder, DeepAndWideTreesStayWithinBounds) {
    Folder top;
    // A path of 200 000 levels from the server: built, listed, checked and freed without
    // recursion.
    std::string deep;
    for (int i = 0; i < 200000 / TREE_SCALE; ++i) deep += "d/";
    add_file_to_folder(top, deep + "f.txt", "added");
    const auto files = list_tree_files(top);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].first, deep + "f.txt");
    EXPECT_FALSE(top.is_empty());
    // 20 000 sibling folders: each found by name, not by a walk over the others.
    Folder wide;
    const int siblings = 20000 / TREE_SCALE;
    for (int i = 0; i < siblings; ++i) add_file_to_folder(wide, std::to_string(i) + "/x", "added");
    // The second pass must meet the folders of the first: at full scale 20 000 folders remain and
    // hold 40 000 files. Walking the siblings instead would cost about 200 million name
    // comparisons in the first pass alone.
    for (int i = 0; i < siblings; ++i) add_file_to_folder(wide, std::to_string(i) + "/y", "added");
    EXPECT_EQ(wide.get_folders().size(), static_cast<std::size_t>(siblings));
    EXPECT_EQ(list_tree_files(wide).size(), 2u * static_cast<std::size_t>(siblings));
}

TEST(SuiteNames, SortWithoutRegardToCase) {
    // The literals are split because a hex escape swallows every hex digit after it: "\x89"
    // followed directly by "c" would be read as one escape that is too large.
    std::vector<std::string> names = {"gamma",
                                      "Beta",
                                      "alpha",
                                      "\xC3\x89"
                                      "clair",
                                      "delta",
                                      "STRASSE",
                                      "stra\xC3\x9F"
                                      "e"};
    // "STRASSE" and "straße" both fold to "strasse", so their bytes decide: "S" (0x53) comes
    // before "s" (0x73).
    sort_names_ignoring_case(names);
    // "ß" folds to "ss", "É" to "é" (after every ASCII letter); equal keys fall back to bytes.
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "delta", "gamma", "STRASSE",
                                               "stra\xC3\x9F"
                                               "e",
                                               "\xC3\x89"
                                               "clair"}));
}

TEST(SuiteVersions, LatestIsTheNewestAndTiesGoToTheOneListedLast) {
    SuiteVersions versions;
    EXPECT_EQ(versions.latest(), nullptr);
    // Added out of time order, so the newest is neither first nor last: v3 at 12:00 wins over v2,
    // listed after it at 11:00. v4 then ties with v3 and takes its place.
    versions.add(version("v1", at(10, 0)));
    versions.add(version("v3", at(12, 0)));
    versions.add(version("v2", at(11, 0)));
    EXPECT_EQ(versions.latest()->name, "v3");
    versions.add(version("v4", at(12, 0)));
    EXPECT_EQ(versions.latest()->name, "v4");
    // The lookup goes by URL, not by name, and gives null when nothing matches.
    ASSERT_NE(versions.find("/versions/v2"), nullptr);
    EXPECT_EQ(versions.find("/versions/none"), nullptr);
}

TEST(VersionNames, RefusalsCompareExactly) {
    const std::vector<std::string> existing = {"version-1", "Release"};
    // No value means the name is acceptable. A different case or a trailing space makes a
    // different name, so "release" and "version-1 " both pass beside the existing ones.
    EXPECT_EQ(version_name_problem("", existing), "Please enter a version name");
    EXPECT_EQ(version_name_problem("version-1", existing), "Version version-1 already exists");
    EXPECT_EQ(version_name_problem("release", existing), std::nullopt);
    EXPECT_EQ(version_name_problem("version-1 ", existing), std::nullopt);
}

TEST(FailureText, DiskFailuresGiveTheSystemTextAndPath) {
    // The text given to the constructor is part of what(), yet must not show up in the result:
    // only the error code's message and the path do. Other exceptions give their what() unchanged.
    const auto disk = std::make_exception_ptr(std::filesystem::filesystem_error(
        "directory iterator cannot open directory", "/no/such",
        std::make_error_code(std::errc::no_such_file_or_directory)));
    EXPECT_EQ(failure_text(disk), "No such file or directory: /no/such");
    EXPECT_EQ(failure_text(std::make_exception_ptr(std::runtime_error("Invalid token"))),
              "Invalid token");
}

}  // namespace
}  // namespace velmora::suites
