/*
 * Tests the JSON writer, the size it finds beforehand, and the parser's nesting limit and error
 * messages. Small cases fix the exact text of the styles. After them, each ASCII byte is tried at
 * twenty offsets, and thousands of random strings are compared with a deliberately simple
 * reference writer. The last test checks that an object made with enough room does not move its
 * first member.
 */
#include "common/json_text.h"

#include <gtest/gtest.h>

#include "common/json_object.h"
#include "common/utf8.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string_view>

namespace velmora {
namespace {

// Members keep the order of the input, "register" before "a". This style puts no space after the
// colon, keeps empty objects and arrays on one line, and writes 2.0 with its fraction.
TEST(JsonText, IndentedFormByteForByte) {
    const Json v =
        Json::parse(R"({"register":true,"a":{"b":[1,2.0,null],"e":{},"f":[]},"s":"x/y"})");
    EXPECT_EQ(dump_json_text(v, INDENTED_TEXT),
              "{\n  \"register\":true,\n  \"a\":{\n    \"b\":[\n      1,\n      2.0,\n"
              "      null\n    ],\n    \"e\":{},\n    \"f\":[]\n  },\n  \"s\":\"x/y\"\n}");
}

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
    const Json v =
        "q\"b\\\n\r\t\b\f\x01\x7f"
        "\xc3\xa9"
        "\xe2\x82\xac"
        "\xf0\x9f\x98\x80/";
    EXPECT_EQ(dump_json_text(v, COMPACT_TEXT),
              R"("q\"b\\\n\r\t\b\f\u0001\u007f\u00e9\u20ac\ud83d\ude00/")");
}

// The numbers include the lowest signed and the highest unsigned 64-bit integer, where the count
// of digits and sign is easiest to get wrong.
TEST(JsonText, SizeIsFoundBeforeWritingInEveryForm) {
    Json value = Json::parse(R"({"b": [1, -20, 3.5, 1e300, true, false, null, {}, [], "x\u00e9"],
                                "a": {"k\n": {"deep": [[0], {"z": -9223372036854775808}]}},
                                "u": 18446744073709551615, "e": "", "r": 0.1})");
    // JSON text has no form for NaN and infinity, so these two are set after parsing. The test
    // asks only that size and text agree, not what is written for them.
    value["nan"] = std::nan("");
    value["inf"] = -std::numeric_limits<double>::infinity();
    for (const JsonTextStyle* style :
         {&INDENTED_TEXT, &INDENTED_LOG_TEXT, &COMPACT_TEXT, &SORTED_TEXT})
        EXPECT_EQ(json_text_size(value, *style), dump_json_text(value, *style).size());
}

// The compact form keeps "b" before "a" as they were parsed; the sorted form orders the keys at
// every depth, so "c" also moves before "d" in the inner object.
TEST(JsonText, CompactAndSortedForms) {
    const Json v = Json::parse(R"({"b":1,"a":{"d":[1.5,"x"],"c":false}})");
    EXPECT_EQ(dump_json_text(v, COMPACT_TEXT), R"({"b": 1, "a": {"d": [1.5, "x"], "c": false}})");
    EXPECT_EQ(dump_json_text(v, SORTED_TEXT), R"({"a": {"c": false, "d": [1.5, "x"]}, "b": 1})");
}

// A real stays recognisable as one: 1.0 is not shortened to 1, while the integer -3 gets no
// fraction.
TEST(JsonText, RealsInShortestRoundTripForm) {
    EXPECT_EQ(dump_json_text(Json(1.0), COMPACT_TEXT), "1.0");
    EXPECT_EQ(dump_json_text(Json(0.1), COMPACT_TEXT), "0.1");
    EXPECT_EQ(dump_json_text(Json(1e16), COMPACT_TEXT), "1e+16");
    EXPECT_EQ(dump_json_text(Json(-3), COMPACT_TEXT), "-3");
}

TEST(JsonText, InvalidUtf8IsRejected) {
    // A byte that cannot begin a character, two sequences cut short, a surrogate and an overlong
    // form.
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
    // The limit itself is still allowed: three levels pass with a limit of 3, and four fail.
    EXPECT_NO_THROW(parse_json("[[[]]]", 3));
    EXPECT_THROW(parse_json("[[[[]]]]", 3), JsonParseError);
    EXPECT_THROW(parse_json(std::string(100000, '{')), JsonParseError);
    EXPECT_THROW(parse_json("{\"a\": }"), JsonParseError);
}

TEST(JsonText, ParseErrorsInOurWords) {
    // A missing value, broken UTF-8 inside a string, a number too large for a double, and empty
    // text. An exception of another type would not be caught below and would fail the test.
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
    // The key holds the character as well, so the rule is checked for names and values alike.
    const Json value = Json::object({{"k\x7F", "a\x7F"}});
    EXPECT_EQ(dump_json_text(value, COMPACT_TEXT), "{\"k\\u007f\": \"a\\u007f\"}");
    EXPECT_EQ(dump_json_text(value, SORTED_TEXT), "{\"k\x7F\": \"a\x7F\"}");
    // A string by itself comes out bare, without quotes; inside an array it keeps them.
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
            case '"':
                return "\\\"";
            case '\\':
                return "\\\\";
            case '\n':
                return "\\n";
            case '\r':
                return "\\r";
            case '\t':
                return "\\t";
            case '\b':
                return "\\b";
            case '\f':
                return "\\f";
        }
        if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            return buf;
        }
        return std::string(1, static_cast<char>(c));
    };
    for (int c = 0; c < 0x80; ++c) {
        // Twenty bytes make two full steps of eight and a rest of four, so the special byte falls
        // on each place within a step and also in the rest.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'x');
            text[at] = static_cast<char>(c);
            // With `at` 3, for example: three "x", the escaped byte, then sixteen "x".
            const std::string expected =
                "\"" + std::string(at, 'x') + escaped(c) + std::string(19 - at, 'x') + "\"";
            ASSERT_EQ(dump_json_text(Json(text), COMPACT_TEXT), expected) << c << " at " << at;
        }
    }
}

// The string form written one code point at a time, the plain way; nullopt for invalid UTF-8.
std::optional<std::string> reference_string_text(const std::string& s) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < s.size()) {
        // decode has to move `i` past the character it read, because the loop has no step of its
        // own.
        const auto cp = utf8::decode(s, i);
        if (!cp) return std::nullopt;
        const auto unit = [&](char32_t u) {
            // Room for the backslash, the "u", four digits and the closing zero, seven bytes in
            // all. Callers pass units of at most 0xFFFF, so four digits are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(u));
            out += buf;
        };
        switch (*cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (*cp >= 0x20 && *cp < 0x7F) {
                    out += static_cast<char>(*cp);
                } else if (*cp > 0xFFFF) {
                    // Characters above 0xFFFF need two units. For U+1F600 the rest after
                    // subtracting 0x10000 is 0xF600; its upper bits give 0xD83D and its lower ten
                    // bits 0xDE00.
                    unit(0xD800 + ((*cp - 0x10000) >> 10));
                    unit(0xDC00 + ((*cp - 0x10000) & 0x3FF));
                } else {
                    unit(*cp);
                }
        }
    }
    return out + "\"";
}

// Random strings of words, every escaped character, UTF-8 at the edges of each length and, now
// and then, a broken sequence; short ones cross the eight-byte steps at every offset, long ones
// the writer's internal buffer. Both writers must agree byte for byte, or both refuse.
TEST(JsonText, StringsMatchAPlainReferenceWriter) {
    // The zero byte needs its length given: built from the bare literal, the view would be empty.
    static constexpr std::string_view PIECES[] = {"Click",
                                                  "a",
                                                  " ",
                                                  "\"OK\"",
                                                  "\\",
                                                  "\n",
                                                  "\r\n",
                                                  "\t",
                                                  "\b",
                                                  "\f",
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "~",
                                                  "/",
                                                  "\xc2\x80",
                                                  "\xc3\xa9",
                                                  "\xdf\xbf",
                                                  "\xe0\xa0\x80",
                                                  "\xe6\xbc\xa2",
                                                  "\xed\x9f\xbf",
                                                  "\xee\x80\x80",
                                                  "\xef\xbf\xbf",
                                                  "\xf0\x90\x80\x80",
                                                  "\xf0\x9f\x98\x80",
                                                  "\xf4\x8f\xbf\xbf",
                                                  std::string_view("\0", 1)};
    static const char* const BROKEN[] = {"\x80",
                                         "\xbf",
                                         "\xc0\x80",
                                         "\xc1\xbf",
                                         "\xc3",
                                         "\xe0\x80\x80",
                                         "\xe0\x9f\xbf",
                                         "\xe6\xbc",
                                         "\xed\xa0\x80",
                                         "\xed\xbf\xbf",
                                         "\xf0\x80\x80\x80",
                                         "\xf0\x8f\xbf\xbf",
                                         "\xf4\x90\x80\x80",
                                         "\xf0\x9f\x98",
                                         "\xf5\x80\x80\x80",
                                         "\xf8",
                                         "\xfe",
                                         "\xff",
                                         "\xc3\x28",
                                         "\xe6\x28\xa2"};
    // A constant seed, so that the round printed by a failed assertion can be reached again in the
    // next run.
    std::mt19937 random(12);
    int broken_seen = 0;
    for (int round = 0; round < 4000; ++round) {
        // Every tenth round is a long one of 3000 pieces; the others have 0 to 39, so the empty
        // string can come up too.
        const std::size_t pieces = round % 10 == 0 ? 3000 : random() % 40;
        // About one round in five, some 800 of the 4000, which leaves a wide margin over the
        // hundred refusals asked for at the end.
        const bool break_it = random() % 5 == 0;
        std::string text;
        for (std::size_t k = 0; k < pieces; ++k) {
            text += PIECES[random() % std::size(PIECES)];
        }
        if (break_it) {
            // The place may be anywhere from before the first byte to after the last, also in the
            // middle of a longer character. The added 1 allows the end and keeps the divisor above
            // zero for an empty text.
            text.insert(random() % (text.size() + 1), BROKEN[random() % std::size(BROKEN)]);
        }
        const auto expected = reference_string_text(text);
        // The reference writer, not `break_it`, decides which outcome is expected, so the test
        // need not assume what an insertion does to the bytes around it.
        if (!expected) {
            ++broken_seen;
            ASSERT_THROW(dump_json_text(Json(text), COMPACT_TEXT), std::invalid_argument) << round;
        } else {
            ASSERT_EQ(dump_json_text(Json(text), COMPACT_TEXT), *expected) << round;
            // The size found beforehand, for the one buffer the text is written into.
            ASSERT_EQ(json_text_size(Json(text), COMPACT_TEXT), expected->size()) << round;
            ASSERT_EQ(json_text_size(Json(text), SORTED_TEXT),
                      expected->size() - 5 * static_cast<std::size_t>(
                                                 std::count(text.begin(), text.end(), '\x7f')))
                << round;
        }
    }
    EXPECT_GT(broken_seen, 100);  // the refusals were exercised too
}

// A large first member stays where it is while the rest of a reply is added: its text is not
// copied, and the members keep their order. (Without the room, adding the second member copies
// the first while the original still exists, so the text would be elsewhere.)
TEST(JsonText, ObjectWithRoomKeepsItsFirstMemberInPlace) {
    Json reply = json_object(2);
    // A megabyte is far too long to be stored inside the string object itself, so its bytes have
    // an address of their own that changes when the text is copied.
    reply["msg"] = Json::array({std::string(1 << 20, 'x')});
    const char* contents = reply["msg"][0].get_ref<const std::string&>().data();
    // This is the step that could move the first member; the address taken above is compared after
    // it.
    reply["velDriveMsgIdent"] = 7;
    EXPECT_EQ(reply["msg"][0].get_ref<const std::string&>().data(), contents);
    // Both keys go into one array, so a single comparison checks their names and their order.
    EXPECT_EQ(dump_json_text(Json::array({reply.begin().key(), std::next(reply.begin()).key()}),
                             COMPACT_TEXT),
              R"(["msg", "velDriveMsgIdent"])");
}

}  // namespace
}  // namespace velmora
