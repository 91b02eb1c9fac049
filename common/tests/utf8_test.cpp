/*
 * Checks the UTF-8 routines on well-formed, malformed and cut-off sequences, written as byte
 * escapes.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, FindsTheFirstBrokenByte) {
    struct Case {
        std::string text;
        std::size_t offset;
    };
    const std::size_t none = std::string_view::npos;
    // The offset is that of the sequence's first byte, not of the byte that breaks it:
    // "ab\xed\xa0\x80" gives 2, though the 0xa0 at 3 is what is out of range.
    const Case cases[] = {
        {"plain ascii that is longer than eight bytes", none},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", none},
        {"0123456789\xff", 10},     // found after the eight-byte skip
        {"ab\xc0\xaf", 2},          // overlong form
        {"ab\xed\xa0\x80", 2},      // surrogate
        {"ab\xf4\x90\x80\x80", 2},  // above U+10FFFF
        {"abcdefgh\xe2\x82", 8},    // truncated at the end
    };
    for (const auto& c : cases) EXPECT_EQ(utf8::find_invalid(c.text), c.offset) << c.text;
}

TEST(Utf8, ReplacesEachMaximalInvalidPrefixOnce) {
    // The literal is split so that 'b' is not read as another digit of the \x82 escape. The bytes
    // e2 82 form one valid prefix and give one U+FFFD.
    EXPECT_EQ(utf8::to_valid("a\xe2\x82"
                             "b"),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(utf8::to_valid("\xff\xfe"), "\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ(utf8::to_valid("ok \xc3\xa9"), "ok \xc3\xa9");
}

TEST(Utf8, CutCountsCharactersNotBytes) {
    EXPECT_EQ(utf8::cut("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(utf8::cut("abc", 5), "abc");
}

}  // namespace
}  // namespace velmora
