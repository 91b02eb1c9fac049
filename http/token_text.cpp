/*
 * Gives the first reason a token cannot go into a header, testing control characters before UTF-8.
 */
#include "http/token_text.h"

#include "common/utf8.h"

#include <algorithm>

namespace velmora::http {

std::optional<std::string> token_text_problem(std::string_view token) {
    const bool control = std::any_of(token.begin(), token.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
    if (control) {
        return "The token holds a control character (such as a line break); check that it was "
               "copied whole and alone";
    }
    if (!utf8::is_valid(token)) return "The token is not valid UTF-8 text";
    return std::nullopt;
}

}  // namespace velmora::http
