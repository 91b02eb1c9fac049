#include "drive/image_handling.h"

#include "common/base64.h"
#include "common/tests/temp_tree.h"

#include <gtest/gtest.h>
#include <boost/regex.hpp>

#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>

namespace velmora::drive {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-03-15 10:11:12.123456 UTC; tests run with TZ=UTC so the local time is known.
std::chrono::system_clock::time_point fixed_time() {
    return std::chrono::system_clock::time_point(1773569472s + 123456us);
}
constexpr const char* STAMP = "20260315101112123456";

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class ImageHandlingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ImageHandling images{fixed_time};
    velmora::testing::TempTree tmp;

    void start_session(const std::string& folder) {
        images.sessionLocationSetup(Json{{"cmd", "StartSession"}, {"arg", folder}});
    }
};

TEST_F(ImageHandlingTest, SessionLocationComesFromStartSessionOnly) {
    images.sessionLocationSetup(Json{{"cmd", "ExecuteWithTimeout"}, {"arg", "/a/b"}});
    images.sessionLocationSetup(Json{{"cmd", "StartSession"}});
    EXPECT_EQ(images.sessionDirectory, "");
    EXPECT_EQ(images.uniqueSessionName, "");

    start_session("/suites/My Suite");
    EXPECT_EQ(images.sessionDirectory, "/suites/My Suite");
    EXPECT_EQ(images.uniqueSessionName, std::string("My Suite_") + STAMP);

    // A folder given with a trailing separator has an empty last element.
    start_session("/suites/My Suite/");
    EXPECT_EQ(images.sessionDirectory, "/suites/My Suite/");
    EXPECT_EQ(images.uniqueSessionName, std::string("_") + STAMP);

    EXPECT_THROW(images.sessionLocationSetup(Json{{"cmd", "StartSession"}, {"arg", 5}}),
                 std::exception);
}

TEST_F(ImageHandlingTest, UniquePathNames) {
    const auto suite = tmp.root() / "suite";
    fs::create_directories(suite / "Results" / "run 1");
    start_session(suite.string());
    const std::string session = std::string("suite_") + STAMP;

    struct Case {
        std::string image;
        std::string unique;
    };
    const Case cases[] = {
        // Inside the session folder: relative folders kept.
        {(suite / "Results/run 1/a.png").string(), session + "/Results/run 1/a_0.png"},
        // Elsewhere: file name only.
        {(tmp.root() / "elsewhere/b.png").string(), session + "/b_1.png"},
        // The number goes before the last "?png": a dot is any character.
        {(suite / "c.png.png").string(), session + "/c.png_2.png"},
        {(suite / "Results/../d.png").string(), session + "/d_3.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(images.constructUniquePathName(c.image), c.unique);
    EXPECT_EQ(images.uniqId, 4);

    // A new session keeps counting; an empty session name gives the bare relative name.
    ImageHandling fresh(fixed_time);
    EXPECT_EQ(fresh.constructUniquePathName("/x/y/e.png"), "e_0.png");
}

TEST_F(ImageHandlingTest, IsSubdirResolvesLinks) {
    const auto real = tmp.root() / "real";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, tmp.root() / "link");
    fs::create_directory_symlink(tmp.root(), real / "up");

    EXPECT_TRUE(images.is_subdir((tmp.root() / "link/sub/x.png").string(), real.string()));
    EXPECT_TRUE(images.is_subdir((real / "sub/x.png").string(), (tmp.root() / "link").string()));
    // Inside by its name, outside by its real path.
    EXPECT_FALSE(images.is_subdir((real / "up/x.png").string(), real.string()));
    EXPECT_FALSE(images.is_subdir((tmp.root() / "realx/a.png").string(), real.string()));
}

TEST_F(ImageHandlingTest, FindLatestTakesStrictlyLaterTimes) {
    const auto results = tmp.root() / "Results";
    const auto base = fs::file_time_type::clock::now() - 1h;
    write_file(results / "a.png", "top");
    write_file(results / "one/a.png", "one");
    write_file(results / "one/deep/a.png", "deep");
    write_file(results / "two/a.png.bak", "other name");
    fs::last_write_time(results / "a.png", base);
    fs::last_write_time(results / "one/a.png", base);  // equal: the one found first stays
    fs::last_write_time(results / "one/deep/a.png", base - 1min);
    images.sessionDirectory = tmp.root().string();

    EXPECT_EQ(images.findLatestInSessionDirectory("a.png"), (results / "a.png").string());
    fs::last_write_time(results / "one/deep/a.png", base + 1s);
    EXPECT_EQ(images.findLatestInSessionDirectory("a.png"), (results / "one/deep/a.png").string());
    EXPECT_EQ(images.findLatestInSessionDirectory("b.png"), "");
}

TEST_F(ImageHandlingTest, ImageFileProcessFindsAndPacksImages) {
    const std::string ECRAN =
        "\xc3\xa9"
        "cran.png";
    const auto suite = tmp.root() / "suite";
    const auto logs = suite / "Results/run";
    write_file(logs / "shot.png", "PNG1");
    write_file(logs / "again.png", "PNG2");
    write_file(logs / ECRAN, "PNG4");
    write_file(tmp.root() / "outside/abs.png", "PNG3");
    start_session(suite.string());
    const std::string session = std::string("suite_") + STAMP;

    const std::string output =
        "Log shot.png\n"
        "capturescreen   again.png\n"
        // A name begins with a word character: not an absolute path.
        "FAILURE " +
        (tmp.root() / "outside/abs.png").string() +
        "\n"
        "moveto missing.png\n"
        "tracescreen shot.png and shot.png\n"  // to the last .png
        "nothing here.png\n"
        "Log shot.png\n"
        "Log " +
        ECRAN + "\n";  // may begin with a non-ASCII letter
    const xmlrpc::Struct record{
        {"Output", output}, {"Result", xmlrpc::Struct{{"LogFile", (logs / "log.txt").string()}}}};
    const Json map = images.imageFileProcess(record);

    const Json expected = {
        {"shot.png",
         {{"fullpath", (logs / "shot.png").string()},
          {"uniquePath", session + "/Results/run/shot_2.png"},  // the later entry wins
          {"contents", base64_encode("PNG1")}}},
        {"again.png",
         {{"fullpath", (logs / "again.png").string()},
          {"uniquePath", session + "/Results/run/again_1.png"},
          {"contents", base64_encode("PNG2")}}},
        {ECRAN,
         {{"fullpath", (logs / ECRAN).string()},
          {"uniquePath", session + "/Results/run/\xc3\xa9"
                                   "cran_3.png"},
          {"contents", base64_encode("PNG4")}}},
    };
    EXPECT_EQ(map, expected);
    // "missing.png" could not be read and took no number; "shot.png and shot.png" named a file
    // that does not exist either.
    EXPECT_EQ(images.uniqId, 4);
}

TEST_F(ImageHandlingTest, ImageFileProcessWithoutLogFileUsesNewestResult) {
    const auto suite = tmp.root() / "suite";
    write_file(suite / "Results/old/shot.png", "OLD");
    write_file(suite / "Results/new/shot.png", "NEW");
    fs::last_write_time(suite / "Results/old/shot.png", fs::file_time_type::clock::now() - 1h);
    start_session(suite.string());

    const Json map = images.imageFileProcess(
        {{"Output", "Log shot.png\nLog gone.png\n"}, {"Result", "no log here"}});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["shot.png"]["contents"], base64_encode("NEW"));
    EXPECT_EQ(map["shot.png"]["fullpath"], (suite / "Results/new/shot.png").string());

    // Texts that cannot be searched, or a "Result" that merely mentions LogFile, give no images
    // from the log folder but do not fail.
    EXPECT_EQ(images.imageFileProcess({{"Output", std::int64_t{5}}}), Json::object());
    EXPECT_EQ(images.imageFileProcess({{"Output", "Log shot.png"}, {"Result", "LogFile"}}).size(),
              1u);
}

TEST_F(ImageHandlingTest, AnImageNameStaysOnTheLineOfItsWord) {
    const auto logs = tmp.root() / "logs";
    write_file(logs / "shot.png", "PNG1");
    const xmlrpc::Struct record{
        {"Output",
         "Log\nshot.png\ncapturescreen \r\nshot.png\nmoveto\fshot.png\nFAILURE\t shot.png"},
        {"Result", xmlrpc::Struct{{"LogFile", (logs / "log.txt").string()}}}};
    const Json map = images.imageFileProcess(record);
    // Only the last line names an image after its word.
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["shot.png"]["uniquePath"], "shot_0.png");
    EXPECT_EQ(images.uniqId, 1);
}

TEST_F(ImageHandlingTest, ImageRecordsAreValidTextWhateverTheFileNames) {
    const auto suite = tmp.root() / "suite";
    write_file(suite / "Results/run\xff/shot.png", "PNG1");
    start_session(suite.string());
    const Json map = images.imageFileProcess({{"Output", "Log shot.png"}});
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map["shot.png"]["fullpath"], (suite / "Results/run\xEF\xBF\xBD/shot.png").string());
    EXPECT_EQ(map["shot.png"]["uniquePath"],
              std::string("suite_") + STAMP + "/Results/run\xEF\xBF\xBD/shot_0.png");
    EXPECT_NO_THROW(dump_json_text(map, INDENTED_TEXT));
}

// ---- name rewriting ----

const Json IMAGES = {
    {"a.png", {{"uniquePath", "S_1/Results/a_0.png"}}},
    {"b b.png", {{"uniquePath", "S_1/x/b b_1.png"}}},
    {"c.png", {{"uniquePath", "My Suite_1/c_2.png"}}},
    {"(1)+.png", {{"uniquePath", "S_1/(1)+_3.png"}}},
};

TEST(ReplaceImageFileNames, Cases) {
    ImageHandling images;
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // Full path shortened to the file name, then the name made unique, everywhere.
        {"Log /r/s/a.png done and a.png again\n",
         "Log S_1/Results/a_0.png done and S_1/Results/a_0.png again\n"},
        // White space in the unique name becomes %20.
        {" c.png ", " My%20Suite_1/c_2.png "},
        // Names the map lacks only lose their folders.
        {" /r/zz.png\n", " zz.png\n"},
        // A white-space character ends one match and cannot start the next.
        {" a.png c.png ", " S_1/Results/a_0.png c.png "},
        {" a.png  c.png ", " S_1/Results/a_0.png  My%20Suite_1/c_2.png "},
        // No white space before or after: not a name.
        {"a.png ", "a.png "},
        {" a.png", " a.png"},
        {" a.pngx ", " a.pngx "},
        // Literal text, not patterns.
        {" /d/(1)+.png ", " S_1/(1)+_3.png "},
        // Replacing is textual: the noted name is replaced inside other words too.
        {" a.png xa.png", " S_1/Results/a_0.png xS_1/Results/a_0.png"},
        // "b b.png" never appears as one white-space-free word, so it is never noted.
        {" b b.png ", " b b.png "},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(images.replaceImageFileNames(IMAGES, c.text), c.expected) << c.text;
}

// A plain reading of the rewriting rule: one regex scan for the notes, then one replace-all pass
// over the whole text per note. The production code avoids whole-text passes; it must agree.
std::string reference_rewrite(const Json& images, const std::string& text) {
    std::vector<std::pair<std::string, std::string>> full, names;
    const auto note = [](auto& list, const std::string& k, const std::string& v) {
        for (auto& e : list)
            if (e.first == k) return;
        list.emplace_back(k, v);
    };
    static const std::regex word(R"([ \t\n\r\f\v]([^ \t\n\r\f\v]*\.png)[ \t\n\r\f\v])");
    for (std::sregex_iterator it(text.begin(), text.end(), word), end; it != end; ++it) {
        const std::string found = (*it)[1].str();
        const auto slash = found.rfind('/');
        const std::string tail = slash == std::string::npos ? found : found.substr(slash + 1);
        if (slash != std::string::npos) note(full, found, tail);
        if (images.contains(tail)) note(names, tail, images[tail]["uniquePath"].get<std::string>());
    }
    std::string out = text;
    const auto replace_all = [&](const std::string& from, std::string to) {
        to = std::regex_replace(to, std::regex("[ \t\n\r\f\v]"), "%20");
        std::string result;
        std::size_t pos = 0, hit;
        while ((hit = out.find(from, pos)) != std::string::npos) {
            result += out.substr(pos, hit - pos) + to;
            pos = hit + from.size();
        }
        out = result + out.substr(pos);
    };
    for (const auto& [k, v] : full) replace_all(k, v);
    for (const auto& [k, v] : names) replace_all(k, v);
    return out;
}

TEST(ReplaceImageFileNames, AgreesWithWholeTextPassesOnRandomText) {
    // Names that contain one another, paths that end in other names, doubled endings.
    const Json images = {
        {"a.png", {{"uniquePath", "S/a_0.png"}}},
        {"ba.png", {{"uniquePath", "S/d/ba_1.png"}}},
        {"a.png.png", {{"uniquePath", "S/a.png_2.png"}}},
        {"x.png", {{"uniquePath", "S p/x_3.png"}}},
    };
    const char* pieces[] = {"a.png", "ba.png", "/d/a.png", "/d/ba.png", "x.png",     "d/x.png",
                            ".png",  "png",    "a",        "/",         "S/a_0.png", "zz"};
    const char* spaces[] = {" ", "\n", "  ", "\t", ""};
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        for (int k = 0; k < n; ++k) {
            text += pieces[rng() % std::size(pieces)];
            text += spaces[rng() % std::size(spaces)];
        }
        ImageHandling handling;
        ASSERT_EQ(handling.replaceImageFileNames(images, text), reference_rewrite(images, text))
            << "text: [" << text << "]";
    }
}

TEST(ReplaceImageFileNamesDict, NotesGrowWithinOneStruct) {
    ImageHandling images;
    xmlrpc::Struct record{
        {"Output", "Log /r/a.png\n"},
        {"Later", "x/r/a.png;"},  // not a name by itself: rewritten with the notes above
        {"Result", xmlrpc::Struct{{"Msg", "y/r/a.png;"},  // its own notes: none yet
                                  {"Shot", " c.png "},
                                  {"After", "c.png;"}}},
        {"List", xmlrpc::Array{" /r/a.png "}},  // arrays left alone
        {"Count", std::int64_t{3}},
    };
    images.replaceImageFileNamesDict(IMAGES, record);
    const xmlrpc::Struct expected{
        {"Output", "Log S_1/Results/a_0.png\n"},
        {"Later", "xS_1/Results/a_0.png;"},
        {"Result", xmlrpc::Struct{{"Msg", "y/r/a.png;"},
                                  {"Shot", " My%20Suite_1/c_2.png "},
                                  {"After", "My%20Suite_1/c_2.png;"}}},
        {"List", xmlrpc::Array{" /r/a.png "}},
        {"Count", std::int64_t{3}},
    };
    EXPECT_EQ(record, expected);
}

}  // namespace
}  // namespace velmora::drive

namespace velmora::drive {
namespace {

// The hand-written scanner must find exactly what the regular expression finds, including
// where a white-space character ending one match would have begun the next.
TEST(FindPngWords, AgreesWithTheRegularExpression) {
    const boost::regex re(R"(\s(\S*\.png)\s)", boost::regex::perl);
    const std::string alphabet = " \n\t/a.png";
    std::mt19937 random(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 40);
        for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
        if (round % 3 == 0) text = " " + text + ".png ";
        std::vector<std::string> expected;
        for (boost::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
            expected.push_back((*it)[1].str());
        ASSERT_EQ(find_png_words(text), expected) << '"' << text << '"';
    }
    EXPECT_EQ(find_png_words(" a.png b.png c.png\n"), (std::vector<std::string>{"a.png", "c.png"}));
}

}  // namespace
}  // namespace velmora::drive
