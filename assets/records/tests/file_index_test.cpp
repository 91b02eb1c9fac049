/*
 * Compares folders on disk with a stored index of paths, sizes and digests, then applies the
 * resulting change sets to an index and folds one set into another. Tests that touch the disk fill
 * a temporary tree, take an index of it, alter the tree and check what find_changes reports. The
 * index has to be taken before the edits, because it is the sole record of the earlier state. The
 * tests for folding, lookup and text forms work on values built in memory.
 */
#include "assets/records/file_index.h"

#include "assets/records/exceptions.h"
#include "common/paths.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace velmora::assets {

// Readable failure output.
void PrintTo(const Changes& changes, std::ostream* out) {
    *out << changes.dumps();
}
// Both overloads sit outside the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which searches the namespace of the printed type.
void PrintTo(const Index& index, std::ostream* out) {
    *out << index.dumps();
}

namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Two versions of one asset. An entry's remote path starts with its version URL, so a test can
// tell which version an entry came from.
const std::string V1 = "/asset_manager/api/v1/assets/demo/versions/1";
const std::string V2 = "/asset_manager/api/v1/assets/demo/versions/2";

// Builds the expected entry from the file itself, with the same path and digest helpers the
// library offers. The file must exist, or fs::file_size throws.
IndexEntry entry_for(const TempTree& tree, const std::string& local_path,
                     const std::string& version_url = V1) {
    const auto file = tree / local_path;
    return IndexEntry(local_path, get_remote_path(local_path, version_url),
                      static_cast<std::int64_t>(fs::file_size(file)), calculate_checksum(file));
}

// An index of every file now in the tree.
Index index_of(const TempTree& tree) {
    Index index("demo", V1);
    // No ignore rules apply here, so files under Logs/ get entries as well. Entries keep the order
    // of the scan, which is why tests look them up by path instead of by position.
    for (const auto& file : scantree(tree.root()))
        index.entries.push_back(entry_for(tree, get_local_path(file, tree.root())));
    return index;
}

// Keeps the order of the entries, so comparing the result with a vector checks order as well as
// content.
std::vector<std::string> paths_of(const std::vector<IndexEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.local_path);
    return paths;
}

TEST(FileIndexHelpers, DigestAndPaths) {
    TempTree tree;
    // Literal digests pin the algorithm and its hex form. entry_for calls calculate_checksum too,
    // so the other tests would not notice if both sides changed together.
    EXPECT_EQ(calculate_checksum(tree.write("empty", "")),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(calculate_checksum(tree.write("abc", "abc")),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Longer than a read block, and not a multiple of one.
    EXPECT_EQ(calculate_checksum(tree.write("million", std::string(1000000, 'a'))),
              "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_THROW(calculate_checksum(tree / "missing"), fs::filesystem_error);
    // Neither waited on nor read without end.
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
    // so a lost check on the file type would show up here as a hang.
    for (const fs::path& path : {tree / "fifo", fs::path("/dev/zero")})
        EXPECT_THROW(calculate_checksum(path), fs::filesystem_error) << path;
    fs::remove(tree / "fifo");

    // The file need not exist: nothing has been written at this path.
    EXPECT_EQ(get_local_path(tree / "dir/sub/new.txt", tree.root()), "dir/sub/new.txt");
    // A trailing slash on the folder makes no difference; the result is still "d/a", with no
    // leading slash.
    EXPECT_EQ(get_local_path(tree / "d/a", tree.root().string() + "/"), "d/a");
#ifdef _WIN32
    EXPECT_EQ(get_local_path(tree / "a\\b", tree.root()), "a/b");
#else
    // A backslash is part of the name here: "a\b" and "a/b" are two different files.
    EXPECT_EQ(get_local_path(tree / "a\\b", tree.root()), "a\\b");
    tree.write("a\\b", "one");
    tree.write("a/b", "two");
    // Against an empty index each file counts as added, so the three files written for the digest
    // checks are expected next to the two new names.
    const auto added = Index("demo", V1).find_changes(tree.root(), IgnoreRules()).added;
    EXPECT_EQ(std::set<std::string>(added.begin(), added.end()),
              (std::set<std::string>{"a\\b", "a/b", "empty", "abc", "million"}));
#endif
    EXPECT_EQ(get_remote_path("dir/a.txt", "/v/1"), "/v/1/files/dir/a.txt");
}

TEST(FileIndexHelpers, ScanProducesRegularFilesAndLinksToThemOnly) {
    TempTree tree;
    tree.write("a.txt");
    tree.write("d/e/f.txt");
    tree.mkdir("empty/inner");
    tree.symlink("d", "dirlink");
    tree.symlink("nowhere", "dangling");
    tree.symlink("a.txt", "filelink");
    ASSERT_EQ(::mkfifo((tree / "d/pipe").c_str(), 0600), 0);
    std::set<std::string> found;
    // Receives the entries that are neither files nor real folders. The empty folders appear in
    // neither result.
    std::vector<fs::path> left_out;
    scantree(
        tree.root(), [&](const fs::path& file) { found.insert(get_local_path(file, tree.root())); },
        &left_out);
    EXPECT_EQ(found, (std::set<std::string>{"a.txt", "d/e/f.txt", "filelink"}));
    std::set<std::string> others;
    for (const auto& entry : left_out) others.insert(get_local_path(entry, tree.root()));
    EXPECT_EQ(others, (std::set<std::string>{"dirlink", "dangling", "d/pipe"}));
    // A missing root is an error for the scan, whereas the selections of IgnoreRules come back
    // empty for one.
    EXPECT_THROW(scantree(tree / "missing"), fs::filesystem_error);
}

// The index lists the four files written first. The file in .vam comes later and is missing from
// it, so tests that expect no changes also prove that .vam is passed over.
class FindChanges : public ::testing::Test {
protected:
    void SetUp() override {
        tree.write("a.txt", "alpha");
        tree.write("dir/b.txt", "bravo");
        // Writing this rule does not activate it: find_changes uses the rules handed to it. With
        // the default rules Logs/run.log is compared like other files.
        tree.write(".vamignore", "Logs/\n");
        tree.write("Logs/run.log", "log");
        index = index_of(tree);
        tree.write(".vam/index.json", "{}");  // bookkeeping made after the index
    }
    Changes changes(const IgnoreRules& rules = IgnoreRules()) const {
        return index.find_changes(tree.root(), rules);
    }
    TempTree tree;
    Index index;
};

TEST_F(FindChanges, IdenticalFolderHasNoChanges) {
    EXPECT_EQ(changes(), Changes());
    // Folders without files have no entry in an index, so creating them is not a change.
    tree.mkdir("empty/deeper");
    EXPECT_EQ(changes(), Changes());
}

TEST_F(FindChanges, SameSizeEditIsModifiedAndAnEditUndoneIsNot) {
    // "ALPHA" has five bytes like "alpha", so the digest alone reveals the edit. The reported
    // entry is the one from the index, with the old digest, not a description of the new content.
    tree.write("a.txt", "ALPHA");
    EXPECT_EQ(changes(), Changes({}, {}, {*index.get_entry("a.txt")}));
    // Writing the old text back touches the file again, yet nothing is reported: content decides,
    // not the time of writing.
    tree.write("a.txt", "alpha");
    EXPECT_EQ(changes(), Changes());
}

TEST_F(FindChanges, AddedDeletedAndIgnored) {
    tree.write("dir/sub/new.txt", "new");
    fs::remove(tree / "dir/b.txt");
    const auto logs = *index.get_entry("Logs/run.log");
    const auto b = *index.get_entry("dir/b.txt");
    // Logs/run.log is listed but now ignored: reported deleted. Files in .vam never show.
    const auto found = changes(IgnoreRules({"Logs/"}));
    EXPECT_EQ(found.added, std::vector<std::string>{"dir/sub/new.txt"});
    EXPECT_EQ(paths_of(found.deleted), (std::vector<std::string>{"dir/b.txt", "Logs/run.log"}));
    EXPECT_TRUE(found.modified.empty());
    EXPECT_EQ(found.deleted[0], b);
    EXPECT_EQ(found.deleted[1], logs);
    // .vamignore is compared like any other file.
    tree.write(".vamignore", "Logs!\n");
    // "Logs!" is as long as "Logs/", so this edit too is found by digest. The default rules are in
    // force again, which does not matter for the modified list.
    EXPECT_EQ(paths_of(changes().modified), std::vector<std::string>{".vamignore"});
}

// Paths are compared with letter case, so the two names are unrelated, even though the content is
// the same.
TEST_F(FindChanges, CaseOnlyRenameIsAnAddAndADelete) {
    fs::rename(tree / "a.txt", tree / "A.txt");
    const auto found = changes();
    EXPECT_EQ(found.added, std::vector<std::string>{"A.txt"});
    EXPECT_EQ(paths_of(found.deleted), std::vector<std::string>{"a.txt"});
}

TEST_F(FindChanges, ALaterDuplicateEntryWinsButTheFirstPlaceIsKept) {
    const IndexEntry a = *index.get_entry("a.txt");
    const IndexEntry b = *index.get_entry("dir/b.txt");
    IndexEntry stale = a;
    // The size stays right and only the digest is wrong, so a.txt would be reported as modified if
    // this entry were the one compared.
    stale.checksum = std::string(40, '0');
    index.entries = {stale, b, a, *index.get_entry(".vamignore"), *index.get_entry("Logs/run.log")};
    EXPECT_EQ(changes(), Changes());
    fs::remove(tree / "a.txt");
    fs::remove(tree / "dir/b.txt");
    // The result holds the later entry a, not stale, but in front of b, because stale stood before
    // b in the index.
    EXPECT_EQ(changes().deleted, (std::vector<IndexEntry>{a, b}));
}

TEST_F(FindChanges, ContentIsReadOnlyWhenSizesAgree) {
    // Twelve bytes against the five in the index: the size settles it, so the file need not be
    // opened.
    tree.write("a.txt", "longer alpha");
    fs::permissions(tree / "a.txt", fs::perms::none);
    {
        // Mode bits do not hold back a process running as root, so the checks depend on this
        // guard. Its block ends before the next permission change.
        testing::UnprivilegedFileAccess unprivileged;
        EXPECT_EQ(paths_of(changes().modified), std::vector<std::string>{"a.txt"});
    }
    fs::permissions(tree / "dir/b.txt", fs::perms::none);  // same size as indexed
    testing::UnprivilegedFileAccess unprivileged;
    // The sizes agree, so the content must be read. A file that cannot be read makes the
    // comparison fail instead of being guessed as changed or unchanged.
    EXPECT_THROW(changes(), fs::filesystem_error);
}

TEST_F(FindChanges, EntriesThatAreNotFilesAreNoneOfTheAssetsAndFailuresGiveNoChangeSet) {
    // A dangling link and a FIFO are never added, and never stand for an indexed file: they
    // are not read (a FIFO would block the reader) and the entry counts as deleted.
    tree.symlink("nowhere", "dangling");
    ASSERT_EQ(::mkfifo((tree / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(changes(), Changes());
    // These entries name things that do exist in the tree, so the test shows that existence under
    // the right name is not enough; it has to be a file.
    const IndexEntry dangling("dangling", "/x", 1, std::string(40, '0'));
    const IndexEntry pipe("pipe", "/x", 0, std::string(40, '0'));
    index.entries.push_back(dangling);
    index.entries.push_back(pipe);
    EXPECT_EQ(changes().deleted, (std::vector<IndexEntry>{dangling, pipe}));
    fs::remove(tree / "dangling");
    fs::remove(tree / "pipe");
    // Takes the two extra entries out again, so that the unreadable folder is the one thing left
    // to cause the failure below.
    index.entries.pop_back();
    index.entries.pop_back();

    fs::permissions(tree / "dir", fs::perms::none);
    testing::UnprivilegedFileAccess unprivileged;
    // Reporting dir/b.txt as deleted would be wrong here, since the folder merely cannot be read.
    // An exception keeps callers from acting on a partial result.
    EXPECT_THROW(changes(), fs::filesystem_error);
}

TEST(FindChangesLarge, ModifiedFilesKeepScanOrder) {
    // Enough data for the digests to be shared between threads.
    TempTree tree;
    // Twelve files of 1 MiB each, filled with the letters "a" to "l".
    for (int i = 0; i < 12; ++i)
        tree.write("f" + std::to_string(i), std::string(1 << 20, static_cast<char>('a' + i)));
    const Index index = index_of(tree);
    // Collected during a scan instead of written out, because the order in which a folder lists
    // its names is not fixed.
    std::vector<std::string> expected;
    for (const auto& file : scantree(tree.root())) {
        const auto local = get_local_path(file, tree.root());
        if (local == "f3" || local == "f7" || local == "f8" || local == "f11") {
            // Same size as before and a letter no file started with, so each of the four changes
            // must be found by digest.
            tree.write(local, std::string(1 << 20, 'z'));
            expected.push_back(local);
        }
    }
    EXPECT_EQ(paths_of(index.find_changes(tree.root(), IgnoreRules()).modified), expected);
}

TEST(ApplyChanges, NewEntriesFirstThenTheUntouchedOnes) {
    TempTree tree;
    tree.write("keep.txt", "keep");
    tree.write("mod.txt", "old");
    tree.write("gone.txt", "gone");
    Index index = index_of(tree);
    const auto keep = *index.get_entry("keep.txt");

    // Holds just the added and modified files. Their sizes and digests must come from here, since
    // the old tree has "old" for mod.txt and no new/added.txt.
    TempTree staged;
    staged.write("new/added.txt", "added!");
    staged.write("mod.txt", "modified");
    const Changes changes({"new/added.txt"}, {*index.get_entry("gone.txt")},
                          {*index.get_entry("mod.txt")});
    index.apply_changes(changes, V2, staged.root());

    EXPECT_EQ(index.version_url, V2);
    // Added paths come first, then modified ones, then the entries that were not touched; gone.txt
    // has dropped out.
    ASSERT_EQ(paths_of(index.entries),
              (std::vector<std::string>{"new/added.txt", "mod.txt", "keep.txt"}));
    EXPECT_EQ(index.entries[0], entry_for(staged, "new/added.txt", V2));
    EXPECT_EQ(index.entries[1], entry_for(staged, "mod.txt", V2));
    EXPECT_EQ(index.entries[2], keep);  // still served from the version that holds it
}

TEST(ApplyChanges, RefusesEntriesTheIndexDoesNotHoldAndMissingFiles) {
    TempTree tree;
    tree.write("a.txt", "a");
    const Index original = index_of(tree);
    // An entry the index does not hold can be neither deleted nor modified. The third change set
    // fails for another reason: a.txt is to be added from a folder that lacks it.
    const IndexEntry stranger("b.txt", "/x/files/b.txt", 1, std::string(40, '0'));
    for (const auto& changes :
         {Changes({}, {stranger}, {}), Changes({}, {}, {stranger}), Changes({"a.txt"}, {}, {})}) {
        Index index = original;
        TempTree empty;
        if (changes.added.empty()) {
            EXPECT_THROW(index.apply_changes(changes, V2, tree.root()), IndexUpdateError);
        } else {
            EXPECT_THROW(index.apply_changes(changes, V2, empty.root()), fs::filesystem_error);
        }
        // A failed call leaves the index as it was, including version_url, so the caller can go on
        // using it.
        EXPECT_EQ(index, original);
    }
    // Local paths from a change set stay inside the folder of changed files.
    tree.write("outside.txt", "secret");
    const auto staged = tree.mkdir("staged");
    // The file exists, so a refusal cannot be put down to a missing file. The second path enters
    // "a", then climbs two levels, which ends beside the staged folder; the third is absolute.
    const std::vector<std::string> outside{"../outside.txt", "a/../../outside.txt",
                                           (tree / "outside.txt").string()};
    for (const std::string& path : outside) {
        Index index = original;
        EXPECT_THROW(index.apply_changes(Changes({path}, {}, {}), V2, staged),
                     PathOutsideFolderError)
            << path;
        EXPECT_EQ(index, original);
    }
}

TEST(IndexLookups, FirstExactMatchOrNothing) {
    const Index index("demo", V1,
                      {IndexEntry("a", "/1", 1, "x"), IndexEntry(".vamignore", "/2", 2, "y"),
                       IndexEntry("a", "/3", 3, "z")});
    // With duplicates the lookup returns the first entry, while find_changes lets the last one
    // count.
    EXPECT_EQ(index.get_entry("a")->remote_path, "/1");
    EXPECT_FALSE(index.get_entry("A"));
    EXPECT_EQ(index.get_ignore_rules_entry()->remote_path, "/2");
    EXPECT_FALSE(Index("demo", V1).get_ignore_rules_entry());
}

TEST(ChangesCombine, FoldsEveryRowInOrder) {
    // Size and digest differ between early and late, so the expected lists show which set an entry
    // was taken from.
    const auto early = [](const std::string& p) {
        return IndexEntry(p, V1 + "/files/" + p, 1, "e");
    };
    const auto late = [](const std::string& p) {
        return IndexEntry(p, V2 + "/files/" + p, 2, "l");
    };
    // Path names give the row: earlier state, later state.
    const Changes earlier({"A_A", "A_M", "A_D", "A_-"},
                          {early("D_A"), early("D_M"), early("D_D"), early("D_-")},
                          {early("M_M"), early("M_D"), early("M_A"), early("M_-")});
    const Changes later({"-_A", "A_A", "M_A", "D_A"},
                        {late("-_D"), late("A_D"), late("M_D"), late("D_D")},
                        {late("-_M"), late("A_M"), late("M_M"), late("D_M")});

    // Adding a path twice (A_A) or modifying a deleted one (D_M) does not fit the earlier state.
    // Such pairs keep the earlier row and enter neither store nor drop.
    const auto [combined, store, drop] = earlier.combine(later);
    EXPECT_EQ(combined.added, (std::vector<std::string>{"A_A", "A_M", "A_-", "-_A"}));
    // Modified entries describe the state before both sets, so the earlier entry wins where there
    // is one. D_A lands here because the path existed at the start and exists at the end.
    EXPECT_EQ(combined.modified, (std::vector<IndexEntry>{early("M_M"), early("M_A"), early("M_-"),
                                                          early("D_A"), late("-_M")}));
    EXPECT_EQ(combined.deleted, (std::vector<IndexEntry>{early("M_D"), early("D_M"), early("D_D"),
                                                         early("D_-"), late("-_D")}));
    // Store names paths whose content the later set supplies; drop names paths whose content from
    // the earlier set is no longer wanted.
    EXPECT_EQ(store, (std::vector<std::string>{"A_M", "M_M", "D_A", "-_A", "-_M"}));
    EXPECT_EQ(drop, (std::vector<std::string>{"A_D", "M_D"}));
}

TEST(ChangesCombine, AddedThenDeletedVanishesAndDeletedThenAddedIsModified) {
    const IndexEntry entry("x", V1 + "/files/x", 1, "e");
    const auto [gone, store1, drop1] = Changes({"x"}, {}, {}).combine(Changes({}, {entry}, {}));
    EXPECT_EQ(gone, Changes());
    EXPECT_TRUE(store1.empty());
    // The file was absent before and is absent after, so no change remains, but content kept for
    // the earlier addition has to go.
    EXPECT_EQ(drop1, std::vector<std::string>{"x"});

    const auto [back, store2, drop2] = Changes({}, {entry}, {}).combine(Changes({"x"}, {}, {}));
    EXPECT_EQ(back, Changes({}, {}, {entry}));
    EXPECT_EQ(store2, std::vector<std::string>{"x"});
    EXPECT_TRUE(drop2.empty());
}

TEST(ChangesCombine, FirstFittingRowOfTheEarlierSetWins) {
    const auto entry = [](const std::string& p, const std::string& checksum) {
        return IndexEntry(p, V1 + "/files/" + p, 1, checksum);
    };
    // "p" is added and also listed as modified and deleted: the added row decides. "q" is
    // modified and deleted: the modified row decides.
    const Changes earlier({"p"}, {entry("p", "d"), entry("q", "d")},
                          {entry("p", "m"), entry("q", "m")});
    const Changes later({}, {entry("q", "l")}, {entry("p", "l")});
    const auto [combined, store, drop] = earlier.combine(later);
    // "p" is added and then modified, so it stays added and its new content is stored. "q" is
    // modified and then deleted, so it is deleted with the entry of its modified row.
    EXPECT_EQ(combined, Changes({"p"}, {entry("q", "m")}, {}));
    EXPECT_EQ(store, std::vector<std::string>{"p"});
    EXPECT_EQ(drop, std::vector<std::string>{"q"});
}

TEST(FileIndexRecords, StoredAndSentForms) {
    const Index index("demo", "/v/1", {IndexEntry("a.txt", "/v/1/files/a.txt", 5, "c")});
    EXPECT_EQ(index.dumps(),
              "{\"asset_name\": \"demo\", \"entries\": [{\"checksum\": \"c\", \"local_path\": "
              "\"a.txt\", \"remote_path\": \"/v/1/files/a.txt\", \"size\": 5}], "
              "\"version_url\": \"/v/1\"}");
    EXPECT_EQ(Index::load(Json::parse(index.dumps())), index);
    // Fails on several counts: the URL contains a space and the entry lacks its other members.
    EXPECT_THROW(Index::load(Json::parse(R"({"asset_name": "demo", "version_url": "v 1",
                                             "entries": [{"local_path": "a"}]})")),
                 RecordValidationError);

    const Changes changes = Changes::load(Json::parse(R"({"added": ["n"]})"));
    // Lists missing from the input are empty after loading, but dumps still writes all three.
    EXPECT_EQ(changes, Changes({"n"}, {}, {}));
    EXPECT_EQ(changes.dumps(), "{\"added\": [\"n\"], \"deleted\": [], \"modified\": []}");
    EXPECT_EQ(
        Changes({"a"}, {IndexEntry("d", "", 0, "")}, {IndexEntry("m", "", 0, "")}).all_paths(),
        (std::set<std::string>{"a", "d", "m"}));

    // A file name that is not UTF-8 has no text form: the error names the file.
    for (const Changes& bad : {Changes({"ok", "caf\xE9.txt"}, {}, {}),
                               Changes({}, {IndexEntry("caf\xE9.txt", "/v", 0, "")}, {})}) {
        // A plain EXPECT_THROW would not do, as the message is checked too: it must show the bad
        // byte as the readable text \xE9.
        try {
            bad.dumps();
            ADD_FAILURE() << "no error";
        } catch (const AssetManagerException& e) {
            EXPECT_NE(std::string(e.what()).find("caf\\xE9.txt"), std::string::npos) << e.what();
        }
    }

    std::vector<IndexEntry> sorted{IndexEntry("b", "", 0, ""), IndexEntry("B", "", 0, ""),
                                   IndexEntry("a", "", 0, "")};
    std::sort(sorted.begin(), sorted.end());
    // Entries sort by path in byte order, which puts capitals before small letters.
    EXPECT_EQ(paths_of(sorted), (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_EQ(fmt::format("{}", sorted[0]), "IndexEntry<B>");
}

}  // namespace
}  // namespace velmora::assets
