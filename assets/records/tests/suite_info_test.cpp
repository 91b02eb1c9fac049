/*
 * Checks how SuiteInfo text is split into entries, read into an ordered dictionary, edited and
 * written back. The text tests call the parsing functions directly, while the SuiteInfoFile tests
 * put files into a temporary tree and read them through ReadWriteSuiteInfo. The resulting
 * dictionary goes into SuiteInfoModifier, whose helper and helped lists are read, replaced in
 * memory or written to disk. Expected strings are compared exactly, so spacing, entry order and
 * message wording all matter.
 */
#include "assets/records/suite_info.h"

#include "assets/records/exceptions.h"
#include "common/tests/temp_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::TempTree;

// Binary mode keeps line ends and the byte order mark as they are on disk. A file that cannot be
// opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Copies in iteration order, so comparisons check the order of the keys as well as their values.
std::vector<SuiteInfoDict::Entry> entries(const SuiteInfoDict& dict) {
    return {dict.begin(), dict.end()};
}

TEST(SuiteInfoText, SplitsEntriesOutsideBracesAndQuotes) {
    struct Case {
        const char* text;
        std::vector<std::string> entries;
    };
    // Only a semicolon ends an entry, so text after the last one is dropped. Entries come back
    // trimmed, and a second semicolon in a row yields an empty entry.
    const Case cases[] = {
        {"a = 1; b = 2; ", {"a = 1", "b = 2"}},
        {"a = \"x; y\"; b = 2;", {"a = \"x; y\"", "b = 2"}},
        {"a = {c = 1; d = {e = 2; }; }; b = 3;", {"a = {c = 1; d = {e = 2; }; }", "b = 3"}},
        {"a = 1; trailing text", {"a = 1"}},
        {"a = \\{; b = 1;", {"a = \\{", "b = 1"}},      // an escaped brace does not count
        {"a = x\"y; b = 1;", {"a = x\"y", "b = 1"}},    // a quote inside a word is plain text
        {"a = \"{\"; b = 1;", {"a = \"{\"", "b = 1"}},  // braces inside quotes do not count
        {"a = \"q;\nr\";\nb = 1;", {"a = \"q;\nr\"", "b = 1"}},
        {"a = {; b = 1;", {}},  // never closed: everything after the open brace is dropped
        {"\n  a = 1 ;;", {"a = 1", ""}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(get_key_value_pairs(c.text), c.entries) << c.text;
    // A closing brace without an opening one throws, whereas an unclosed opening brace merely
    // loses the rest of the text.
    EXPECT_THROW(get_key_value_pairs("a = b}; c = 1;"), SuiteInfoSyntaxError);
    EXPECT_THROW(get_key_value_pairs("}"), SuiteInfoSyntaxError);
}

TEST(SuiteInfoText, ParsesEntriesIntoAnOrderedDictionary) {
    // The repeated b takes the later value 2 but keeps its first place. The entry without an
    // equals sign is skipped, and "c= d = e" splits at its first equals sign only.
    const auto dict = parse_dict("b = 1; a = (x); no equals sign; b = 2; c= d = e ;");
    EXPECT_THAT(entries(dict), ElementsAre(Pair("b", "2"), Pair("a", "(x)"), Pair("c", "d = e")));
}

class SuiteInfoFile : public ::testing::Test {
protected:
    // The path is the same on every call, so a test has to read one content before it writes the
    // next.
    fs::path write(const std::string& content) { return tree.write("SuiteInfo", content); }
    TempTree tree;
};

TEST_F(SuiteInfoFile, ReadsTheDictionary) {
    const std::string body = "{name = \"Demo\"; helperSuitesInfo = (); version = 3; }";
    const auto plain = ReadWriteSuiteInfo(write(body)).get_suite_info_dict();
    EXPECT_THAT(entries(plain), ElementsAre(Pair("name", "\"Demo\""),
                                            Pair("helperSuitesInfo", "()"), Pair("version", "3")));
    // A leading byte order mark and white space around the outer braces do not change the result.
    EXPECT_EQ(ReadWriteSuiteInfo(write("\xef\xbb\xbf  \n" + body + "\n")).get_suite_info_dict(),
              plain);
    // Windows line breaks read like "\n", so a quote before ";" CR LF still closes.
    EXPECT_EQ(
        entries(
            ReadWriteSuiteInfo(write("{a = \"x;\r\ny\";\r\nb = 1;\r\n}")).get_suite_info_dict()),
        (std::vector<SuiteInfoDict::Entry>{{"a", "\"x;\ny\""}, {"b", "1"}}));
}

TEST_F(SuiteInfoFile, FailsWithTheMessagesOfTheLibrary) {
    // One expected message serves all the bad contents because they share a path.
    const std::string parse_message =
        "Unable to parse the XQT suite information: " + (tree / "SuiteInfo").string();
    // These lack an outer brace, have a stray one, or leave no usable entry: "{a = 1}" fails
    // because its only entry has no semicolon.
    for (const char* bad : {"", "  \n", "{}", " { } ", "a = 1;", "{a = 1;", "{a = 1; ",
                            "{a = b}; }", "{no entry; }", "{a = 1}", "{", "}"}) {
        try {
            ReadWriteSuiteInfo(write(bad)).get_suite_info_dict();
            ADD_FAILURE() << "no failure for '" << bad << "'";
        } catch (const UnableToLoadSuiteInfoException& e) {
            EXPECT_EQ(e.what(), parse_message) << bad;
        }
    }
    try {
        ReadWriteSuiteInfo(tree / "missing").get_suite_info_dict();
        ADD_FAILURE() << "no failure for a missing file";
    } catch (const UnableToLoadSuiteInfoException& e) {
        EXPECT_EQ(e.what(), "The XQT suite information file: " + (tree / "missing").string() +
                                " does not exist");
    }
    // The byte 0xFF never occurs in UTF-8, and the decoding error comes out under its own type
    // instead of the parse message.
    EXPECT_THROW(ReadWriteSuiteInfo(write("{a = \"\xff\"; }")).get_suite_info_dict(),
                 Utf8DecodeError);
    // A folder does exist, so it gives a filesystem error and not the "does not exist" message.
    EXPECT_THROW(ReadWriteSuiteInfo(tree.mkdir("folder")).get_suite_info_dict(),
                 fs::filesystem_error);
}

TEST(SuiteInfoLists, ReadsHelperAndHelpedPaths) {
    struct Case {
        const char* value;
        std::vector<std::string> paths;
    };
    // Commas inside quotes do not separate items. In the last case the blank item and the unquoted
    // y together add just one empty path.
    const Case cases[] = {
        {"()", {}},
        {"( )", {}},
        {"({filePath = \"../Common.suite\"; })", {"../Common.suite"}},
        {"(\n    {\n        filePath = \"/s/A.suite\";\n    },\n    {\n        filePath = "
         "\"B, C.suite\";\n    }\n)",
         {"/s/A.suite", "B, C.suite"}},
        {"({filePath = \"x\"; other = {a = 1; }; }, , {filePath = y; })", {"x", ""}},
    };
    for (const auto& c : cases) {
        SuiteInfoDict dict;
        dict.set("helperSuitesInfo", c.value);
        dict.set("helpedSuitesInfo", c.value);
        const SuiteInfoModifier modifier(dict);
        EXPECT_EQ(modifier.get_helper_suites(), c.paths) << c.value;
        EXPECT_EQ(modifier.get_helped_suites(), c.paths) << c.value;
    }
}

TEST(SuiteInfoLists, MissingListsAndItemsFail) {
    // Gives the exception's text, or an empty string if nothing was thrown, which matches no
    // expected message. Other exception types pass through.
    const auto message_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const UnableToLoadSuiteInfoException& e) {
            return e.what();
        }
        return "";
    };
    // An absent key is an error, unlike the value "()", which is an empty list.
    const SuiteInfoModifier empty{SuiteInfoDict{}};
    EXPECT_EQ(message_of([&] { empty.get_helper_suites(); }),
              "Unable to read helper suites from SuiteInfo");
    EXPECT_EQ(message_of([&] { empty.get_helped_suites(); }),
              "Unable to read helped suites from SuiteInfo");

    SuiteInfoDict dict;
    dict.set("helperSuitesInfo", "({path = \"x\"; })");
    try {
        SuiteInfoModifier(dict).get_helper_suites();
        ADD_FAILURE() << "no failure for an item without filePath";
    } catch (const SuiteInfoKeyError& e) {
        EXPECT_STREQ(e.what(), "filePath");
    }
}

TEST_F(SuiteInfoFile, RewritesTheListsAndKeepsEverythingElse) {
    const auto path = write(
        "\xef\xbb\xbf{\n    name = \"Demo; suite\";\n    helpedSuitesInfo = ();\n"
        "    helperSuitesInfo = (\n        {\n            filePath = \"old\";\n        }\n    );"
        "\n    nested = {a = 1; };\n    note = \"line\nbreak\";\n}\n");
    SuiteInfoModifier modifier(ReadWriteSuiteInfo(path).get_suite_info_dict());
    // The helper paths come first, then the helped ones. The call rewrites the file and also
    // updates the modifier's own dictionary, which is compared with the reread one below.
    modifier.update_help_suite_paths(path, {"C:\\Suites\\Common.suite", "Other.suite"}, {});

    // Layout between entries collapses to one line, while the byte order mark, the entry order and
    // the line break inside quotes survive. Backslashes in the paths become forward slashes.
    EXPECT_EQ(read_bytes(path),
              "\xef\xbb\xbf{name = \"Demo; suite\"; helpedSuitesInfo = (); helperSuitesInfo = "
              "({filePath = \"C:/Suites/Common.suite\"; }, {filePath = \"Other.suite\"; }); "
              "nested = {a = 1; }; note = \"line\nbreak\"; }");
    const SuiteInfoModifier reread(ReadWriteSuiteInfo(path).get_suite_info_dict());
    EXPECT_EQ(reread.get_helper_suites(),
              (std::vector<std::string>{"C:/Suites/Common.suite", "Other.suite"}));
    EXPECT_TRUE(reread.get_helped_suites().empty());
    EXPECT_EQ(reread.suite_info_dict(), modifier.suite_info_dict());
    // Counts the entries of the tree's root, where only SuiteInfo itself may remain.
    EXPECT_EQ(std::distance(fs::directory_iterator(tree.root()), fs::directory_iterator()), 1)
        << "no temporary file left behind";
}

TEST(SuiteInfoLists, NewListsGoToTheEnd) {
    SuiteInfoDict dict;
    dict.set("name", "x");
    SuiteInfoModifier modifier(dict);
    // Neither list key exists yet, so both are appended after name, helper list first.
    modifier.replace_help_suite_paths({"a\\b"}, {"c"});  // no backslash handling here
    EXPECT_EQ(ReadWriteSuiteInfo::written_form(modifier.suite_info_dict()),
              "{name = x; helperSuitesInfo = ({filePath = \"a\\b\"; }); "
              "helpedSuitesInfo = ({filePath = \"c\"; }); }");
}

}  // namespace
}  // namespace velmora::assets
