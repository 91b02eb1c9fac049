#pragma once

#include <filesystem>

namespace velmora::agent {

// The per-user folders of the application "agent" by author "velmora", by each platform's
// conventions. Linux: $XDG_DATA_HOME (default ~/.local/share)/agent and
// $XDG_CACHE_HOME (default ~/.cache)/agent/log.
std::filesystem::path user_data_dir();
std::filesystem::path user_log_dir();

}  // namespace velmora::agent
