/*
 * Tests the agent ID cache against real files: how an agent name becomes a file name, which stored
 * texts count as an ID, and what happens when reading or writing fails. Most cases prepare a
 * temporary folder, call the cache and then compare the file's bytes, since the stored text
 * matters as much as the returned one. Failures go through expect_failure(), which checks both the
 * message and the nested cause. The last test changes the process environment and puts it back.
 */
#include "agent/agent_id_cache.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace velmora::agent {
namespace {

namespace fs = std::filesystem;
using velmora::testing::TempTree;

std::string read_file(const fs::path& path) {
    // Binary mode keeps line ends as stored. A file that cannot be opened gives "", which matches
    // no ID.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_canonical_v4(const std::string& id) {
    // The length is tested first, so the fixed positions below exist. In
    // "0f8fad5b-d9cb-469f-a165-70867728950e" position 14 holds the version digit 4 and position 19
    // the variant digit a.
    if (id.size() != 36 || id[14] != '4') return false;
    if (std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = id[i];
        // Hyphens must stand at exactly these four positions, and capital hex digits are refused:
        // a newly made ID is expected in lower case.
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(AgentIDCache, FileNameReplacesTheNineReservedCharacters) {
    AgentIDCache cache("/ids");
    EXPECT_EQ(cache.get_path("lab/pc:1"), fs::path("/ids/lab_pc_1"));
    EXPECT_EQ(cache.get_path("<>:\"/\\|?*"), fs::path("/ids/_________"));
    EXPECT_EQ(cache.get_path("My PC.local"), fs::path("/ids/My PC.local"));
}

TEST(AgentIDCache, NamesThatShareAFileShareTheID) {
    TempTree tmp;
    AgentIDCache cache(tmp.root());
    const std::string id = cache.get_id("a/b");
    // Both names map to the file a_b, so the second call finds the ID stored by the first.
    EXPECT_EQ(cache.get_id("a:b"), id);
    EXPECT_NE(cache.get_id("ab"), id);
}

TEST(AgentIDCache, FirstUseCreatesFoldersAndStoresANewCanonicalV4ID) {
    TempTree tmp;
    AgentIDCache cache(tmp.root() / "deep" / "id_cache");
    const std::string id = cache.get_id("lab");
    EXPECT_TRUE(is_canonical_v4(id)) << id;
    EXPECT_EQ(read_file(tmp.root() / "deep" / "id_cache" / "lab"), id);
    EXPECT_EQ(cache.get_id("lab"), id);
    // A second cache object on the same folder shows that the ID comes from the file and not from
    // the first object's memory.
    EXPECT_EQ(AgentIDCache(tmp.root() / "deep" / "id_cache").load("lab"), id);
}

TEST(AgentIDCache, AcceptedFormsAreReturnedAsStored) {
    for (const std::string stored : {
             "0f8fad5b-d9cb-469f-a165-70867728950e",
             "0F8FAD5B-D9CB-469F-A165-70867728950E",
             "0f8fad5bd9cb469fa16570867728950e",
             "{0f8fad5b-d9cb-469f-a165-70867728950e}",
             "{0F8FAD5BD9CB469FA16570867728950E}",
             "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
             "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
         }) {
        // A new folder for each form, so no file from an earlier round can answer.
        TempTree tmp;
        tmp.write("pc", stored);
        AgentIDCache cache(tmp.root());
        // The ID is not normalised: capitals, braces and prefix come back as stored, and the file
        // stays as it was.
        EXPECT_EQ(cache.get_id("pc"), stored);
        EXPECT_EQ(read_file(tmp.root() / "pc"), stored);
    }
}

// Each text misses an accepted form by one detail, such as a line end, a leading blank, a digit
// too few or too many, a misplaced hyphen or an unclosed brace.
TEST(AgentIDCache, InvalidContentsAreReplacedByANewID) {
    for (const std::string stored : {
             "0f8fad5b-d9cb-469f-a165-70867728950e\n",
             " 0f8fad5b-d9cb-469f-a165-70867728950e",
             "0f8fad5b-d9cb-469f-a165-70867728950",
             "0f8fad5b-d9cb-469f-a165-70867728950e0",
             "0f8fad5bd-9cb-469f-a165-70867728950e",
             "0f8fad5b-d9cb-469f-a165-70867728950g",
             "{0f8fad5b-d9cb-469f-a165-70867728950e",
             "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
             "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
             "",
         }) {
        TempTree tmp;
        tmp.write("pc", stored);
        AgentIDCache cache(tmp.root());
        // Has to come before get_id(), which overwrites the file. Invalid text is reported as no
        // value, not as a failure.
        EXPECT_EQ(cache.load("pc"), std::nullopt) << stored;
        const std::string id = cache.get_id("pc");
        EXPECT_TRUE(is_canonical_v4(id)) << stored;
        EXPECT_EQ(read_file(tmp.root() / "pc"), id);
    }
}

TEST(AgentIDCache, SaveReplacesTheEarlierFile) {
    TempTree tmp;
    AgentIDCache cache(tmp.root());
    cache.save("pc", "0f8fad5b-d9cb-469f-a165-70867728950e");
    cache.save("pc", "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    // The exact comparison shows that the second save does not append to the first.
    EXPECT_EQ(read_file(tmp.root() / "pc"), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
}

// Runs `call`, which must fail with `message` and carry the failure that caused it.
void expect_failure(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no failure: " << message;
    } catch (const AgentIDCacheException& e) {
        EXPECT_EQ(std::string(e.what()), message);
        std::string cause;
        try {
            // Does nothing when no cause is attached; cause then stays empty and the check below
            // fails.
            std::rethrow_if_nested(e);
        } catch (const std::exception& nested) {
            cause = nested.what();
        }
        EXPECT_FALSE(cause.empty()) << "no cause under: " << message;
    }
}

TEST(AgentIDCache, TextThatIsNotUTF8FailsToLoad) {
    TempTree tmp;
    // The last byte opens a multi-byte UTF-8 sequence that never continues. The text is still 36
    // bytes long, so its length alone would not give it away.
    tmp.write("pc", "0f8fad5b-d9cb-469f-a165-70867728950\xe9");
    AgentIDCache cache(tmp.root());
    expect_failure([&] { (void)cache.load("pc"); }, "Failed to load ID cache for agent pc");
    expect_failure([&] { (void)cache.get_id("pc"); }, "Failed to load ID cache for agent pc");
    // The unreadable value is left alone, not overwritten.
    EXPECT_EQ(read_file(tmp.root() / "pc"), "0f8fad5b-d9cb-469f-a165-70867728950\xe9");
}

TEST(AgentIDCache, FolderInPlaceOfTheFileIsNoValueAndCannotBeSaved) {
    TempTree tmp;
    fs::create_directories(tmp.root() / "pc");
    AgentIDCache cache(tmp.root());
    EXPECT_EQ(cache.load("pc"), std::nullopt);
    // With no value loaded, get_id() goes on to store a new ID, and that is the step the folder
    // blocks.
    expect_failure([&] { (void)cache.get_id("pc"); }, "Failed to save ID cache for agent pc");
}

TEST(AgentIDCache, FolderThatCannotBeMadeFailsToSave) {
    TempTree tmp;
    tmp.write("file", "x");
    // The parent of the cache folder is a regular file, so the folder cannot be created. The
    // expected message quotes the agent name as given, lab/pc, and not its file name.
    AgentIDCache cache(tmp.root() / "file" / "id_cache");
    expect_failure([&] { cache.save("lab/pc", "0f8fad5b-d9cb-469f-a165-70867728950e"); },
                   "Failed to save ID cache for agent lab/pc");
}

TEST(AgentIDCache, DefaultFolderFollowsXdgDataHome) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied at once, because the setenv calls below may invalidate the pointer from getenv.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", "/data/home", 1);
    EXPECT_EQ(create_agent_id_cache().folder(), fs::path("/data/home/agent/id_cache"));
    const char* home = std::getenv("HOME");
    // An empty variable counts as not set, so the default below the home folder applies.
    setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(create_agent_id_cache().folder(),
              fs::path(home ? home : "") / ".local/share/agent/id_cache");
    // A variable that was not set before is removed again, not left empty. The EXPECT checks above
    // do not leave the test on a mismatch, so this line still runs.
    old ? (void)setenv("XDG_DATA_HOME", saved.c_str(), 1) : (void)unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace velmora::agent
