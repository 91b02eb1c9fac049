#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

// Why an access token cannot be sent as it is in a request header: it holds a control character
// (a line break would start a header of its own) or is not valid UTF-8. Nothing when it can.
std::optional<std::string> token_text_problem(std::string_view token);

}  // namespace velmora::http
