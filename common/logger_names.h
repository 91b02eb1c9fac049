#pragma once

#include <string_view>

namespace velmora::log {

// The named loggers beside the program's root log. They share its sinks (setup_logging).
inline constexpr std::string_view XQT_LOGGER = "xqt";
inline constexpr std::string_view VAM_LOGGER = "versioned-asset-manager";

}  // namespace velmora::log
