/*
 * Tests encoding in both base64 alphabets and the lenient decoder, including the padding it
 * refuses.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
    // The first three bytes form the six-bit values 62, 63, 63, 62, the two whose characters
    // differ between the alphabets. The literal is split because "a" would otherwise be read as
    // part of the hex escape.
    const std::string bytes =
        "\xfb\xff\xfe"
        "a";
    EXPECT_EQ(base64_encode(bytes), "+//+YQ==");
    EXPECT_EQ(base64url_encode(bytes), "-__-YQ==");
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
}

TEST(Base64, LenientDecoding) {
    struct Case {
        const char* text;
        const char* bytes;
    };
    const Case cases[] = {
        {"-__-YQ==",
         "\xfb\xff\xfe"
         "a"},
        {"+//+YQ==",
         "\xfb\xff\xfe"
         "a"},                     // standard alphabet accepted too
        {"YW\nJj !ZA==", "abcd"},  // foreign characters skipped
        {"YWI=trailing", "ab"},    // completed padding ends the input
        {"YWJj", "abc"},
        {"", ""},
        {"=YWJj", "abc"},  // stray padding before data is skipped
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.text), c.bytes) << c.text;
}

// In turn: no padding, a single left-over character, and one "=" where two are needed.
TEST(Base64, WrongPaddingFails) {
    EXPECT_THROW(base64_decode_lenient("YWI"), Base64Error);
    EXPECT_THROW(base64_decode_lenient("YWJjZ"), Base64Error);
    EXPECT_THROW(base64_decode_lenient("YQ="), Base64Error);
}

}  // namespace
}  // namespace velmora
