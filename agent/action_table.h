#pragma once

#include "common/json_text.h"

#include <functional>
#include <map>
#include <string>

namespace velmora::agent {

// An action handler takes the whole server message and returns the results value (a list, an
// object or a text). A handler that throws fails the message: it is logged and not answered.
using ActionHandler = std::function<Json(const Json& message)>;
using ActionTable = std::map<std::string, ActionHandler, std::less<>>;

}  // namespace velmora::agent
