#include "common/json_text.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace velmora {
namespace {

TEST(JsonText, IndentedFormByteForByte) {
    const Json v = Json::parse(R"({"register":true,"a":{"b":[1,2.0,null],"e":{},"f":[]},"s":"x/y"})");
    EXPECT_EQ(dump_json_text(v, INDENTED_TEXT),
              "{\n  \"register\":true,\n  \"a\":{\n    \"b\":[\n      1,\n      2.0,\n"
              "      null\n    ],\n    \"e\":{},\n    \"f\":[]\n  },\n  \"s\":\"x/y\"\n}");
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
    const Json v = "q\"b\\\n\r\t\b\f\x01\x7f" "\xc3\xa9" "\xe2\x82\xac" "\xf0\x9f\x98\x80/";
    EXPECT_EQ(dump_json_text(v, COMPACT_TEXT),
              R"("q\"b\\\n\r\t\b\f\u0001\u007f\u00e9\u20ac\ud83d\ude00/")");
}

TEST(JsonText, CompactAndSortedForms) {
    const Json v = Json::parse(R"({"b":1,"a":{"d":[1.5,"x"],"c":false}})");
    EXPECT_EQ(dump_json_text(v, COMPACT_TEXT), R"({"b": 1, "a": {"d": [1.5, "x"], "c": false}})");
    EXPECT_EQ(dump_json_text(v, SORTED_TEXT), R"({"a": {"c": false, "d": [1.5, "x"]}, "b": 1})");
}

TEST(JsonText, RealsInShortestRoundTripForm) {
    EXPECT_EQ(dump_json_text(Json(1.0), COMPACT_TEXT), "1.0");
    EXPECT_EQ(dump_json_text(Json(0.1), COMPACT_TEXT), "0.1");
    EXPECT_EQ(dump_json_text(Json(1e16), COMPACT_TEXT), "1e+16");
    EXPECT_EQ(dump_json_text(Json(-3), COMPACT_TEXT), "-3");
}

TEST(JsonText, InvalidUtf8IsRejected) {
    for (const char* bad : {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_THROW(dump_json_text(Json(std::string(bad)), COMPACT_TEXT), std::invalid_argument)
            << bad;
    }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(JsonText, NestingLimitCountsOnlyStructure) {
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string in_string = "[\"" + std::string(1000, '[') + "\\\"" + "\"]";
    EXPECT_EQ(parse_json(in_string, 2).size(), 1u);
    EXPECT_NO_THROW(parse_json("[[[]]]", 3));
    EXPECT_THROW(parse_json("[[[[]]]]", 3), JsonParseError);
    EXPECT_THROW(parse_json(std::string(100000, '{')), JsonParseError);
    EXPECT_THROW(parse_json("{\"a\": }"), JsonParseError);
}

TEST(JsonText, ParseErrorsInOurWords) {
    for (const std::string bad : {"{\"a\": }", "[\"\xC3(\"]", "[1e999]", ""}) {
        try {
            parse_json(bad);
            ADD_FAILURE() << bad;
        } catch (const JsonParseError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("Not JSON text: ")) << e.what();
        }
    }
}

// DEL is escaped on the link; record text keeps it as the ASCII character it is.
TEST(JsonText, DeleteIsEscapedExceptInRecordText) {
    const Json value = Json::object({{"k\x7F", "a\x7F"}});
    EXPECT_EQ(dump_json_text(value, COMPACT_TEXT), "{\"k\\u007f\": \"a\\u007f\"}");
    EXPECT_EQ(dump_json_text(value, SORTED_TEXT), "{\"k\x7F\": \"a\x7F\"}");
    EXPECT_EQ(json_value_text(Json("text")), "text");
    EXPECT_EQ(json_value_text(Json::array({1, "x"})), "[1, \"x\"]");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Every ASCII byte at every position of a long text: the eight-byte fast path must hand each
// byte that needs an escape to the careful path.
TEST(JsonText, EscapesAreFoundAtEveryOffset) {
    const auto escaped = [](unsigned char c) -> std::string {
        switch (c) {
            case '"': return "\\\"";
            case '\\': return "\\\\";
            case '\n': return "\\n";
            case '\r': return "\\r";
            case '\t': return "\\t";
            case '\b': return "\\b";
            case '\f': return "\\f";
        }
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            return buf;
        }
        return std::string(1, static_cast<char>(c));
    };
    for (int c = 0; c < 0x80; ++c) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'x');
            text[at] = static_cast<char>(c);
            const std::string expected = "\"" + std::string(at, 'x') + escaped(c) +
                                         std::string(19 - at, 'x') + "\"";
            ASSERT_EQ(dump_json_text(Json(text), COMPACT_TEXT), expected) << c << " at " << at;
        }
    }
}

}  // namespace
}  // namespace velmora
