#pragma once

#include <string>
#include <string_view>

namespace velmora::agent {

inline constexpr std::string_view velmoraAIAgentVersion = "5.2.1-2";
inline constexpr long long velmoraAIAgentBuild = 1269935594;

// The version for display: "dev build <build>" for development versions ("0.0.0", "trunk",
// "develop"), else the version itself.
std::string versionOrBuild();
std::string version_or_build(std::string_view version, long long build);

}  // namespace velmora::agent
