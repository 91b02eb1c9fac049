#include "http/url.h"

#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace velmora::http {
namespace {

namespace urls = boost::urls;

constexpr urls::grammar::lut_chars PATH_KEPT(
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_.-/");

// Every printable ASCII character except the space, "%" and those a URL may never hold.
constexpr urls::grammar::lut_chars URL_SAFE(
    "!#$&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~");

std::string_view strip_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string quote_path(std::initializer_list<std::string_view> segments) {
    // Stripping each segment and joining with "/" gives the same text as splitting the rest at
    // its inner slashes and joining the pieces, so the inner slashes simply stay.
    std::string joined;
    bool first = true;
    for (std::string_view segment : segments) {
        if (!first) joined += '/';
        joined += strip_slashes(segment);
        first = false;
    }
    return urls::encode(joined, PATH_KEPT);
}

std::string form_encode(std::string_view text) {
    urls::encoding_opts options;
    options.space_as_plus = true;
    return urls::encode(text, urls::unreserved_chars, options);
}

std::string encode_unsafe(std::string_view text) {
    // The encoder always encodes "%" itself, so the pieces between the server's "%" are encoded
    // one by one and the "%" put back.
    std::string out;
    for (;;) {
        const auto percent = text.find('%');
        out += urls::encode(text.substr(0, percent), URL_SAFE);
        if (percent == std::string_view::npos) return out;
        out += '%';
        text.remove_prefix(percent + 1);
    }
}

}  // namespace velmora::http
