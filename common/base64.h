#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora {

// Standard alphabet ("+", "/"), "=" padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ("-", "_"), "=" padding kept.
std::string base64url_encode(std::string_view bytes);

struct Base64Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Lenient decoding as the server's senders expect: both alphabets are accepted ("-" "_" and
// "+" "/"), any other character is skipped, and decoding stops at the padding that completes
// a group. A dangling group (wrong padding) throws Base64Error.
std::string base64_decode_lenient(std::string_view text);

}  // namespace velmora
