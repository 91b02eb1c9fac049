/*
 * Turns a version and build number into display text, with the header's constants as the
 * parameterless form's input.
 */
#include "agent/version.h"

#include <fmt/format.h>

namespace velmora::agent {

std::string version_or_build(std::string_view version, long long build) {
    // Only exact, case-sensitive matches count: "5.2.1-2" or "Trunk" falls through, and the build
    // number goes unused.
    if (version == "0.0.0" || version == "trunk" || version == "develop")
        return fmt::format("dev build {}", build);
    return std::string(version);
}

std::string versionOrBuild() {
    return version_or_build(velmoraAIAgentVersion, velmoraAIAgentBuild);
}

}  // namespace velmora::agent
