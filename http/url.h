#pragma once

// Percent-encoding of the three kinds of URL text the program builds.

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmora::http {

// Joins path segments (each stripped of leading and trailing "/", keeping the "/" left inside)
// with "/" and percent-encodes the UTF-8 bytes of the result, keeping only ASCII letters,
// digits, "_", ".", "-" and "/" as they are (so "~" becomes %7E and a space %20).
std::string quote_path(std::initializer_list<std::string_view> segments);

// A query value in form encoding: UTF-8 bytes, a space as "+", only the unreserved characters
// (letters, digits, "-", ".", "_", "~") kept.
std::string form_encode(std::string_view text);

// A path the server gave, made fit for a request line: controls, space, bytes above 0x7E and
// the characters a URL may not hold (" < > \ ^ ` { | }) percent-encoded; everything else,
// "%" and the reserved characters included, kept as the server wrote it.
std::string encode_unsafe(std::string_view text);

}  // namespace velmora::http
