/*
 * Pins the exact output of the three URL encoders, character by character, since each keeps a
 * different set.
 */
#include "http/url.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(Url, QuotePathKeepsOnlyPlainCharactersAndSplitsAtSlashes) {
    EXPECT_EQ(
        quote_path({"asset_manager/api/v1", "assets", "My Suite~1", "versions", "__UNPUBLISHED__"}),
        "asset_manager/api/v1/assets/My%20Suite%7E1/versions/__UNPUBLISHED__");
    // Outer slashes go before the join, so nothing doubles; "ä" is two UTF-8 bytes and gives two
    // escapes.
    EXPECT_EQ(quote_path({"/a/", "b/c/", "ä?#%"}), "a/b/c/%C3%A4%3F%23%25");
}

TEST(Url, FormEncodingUsesPlusForSpace) {
    EXPECT_EQ(form_encode("XQT Suite"), "XQT+Suite");
    EXPECT_EQ(form_encode("a&b=c~ä+"), "a%26b%3Dc~%C3%A4%2B");
}

TEST(Url, ServerPathsKeepReservedCharactersAndEncodeWhatAUrlCannotHold) {
    EXPECT_EQ(encode_unsafe("/v/files/dir a/x%20y?b=1#f"), "/v/files/dir%20a/x%20y?b=1#f");
    EXPECT_EQ(encode_unsafe("\"<>\\^`{|}\x7f\x01ü"), "%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01%C3%BC");
}

}  // namespace
}  // namespace velmora::http
