#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::agent {

// Carries the underlying failure as a nested exception (std::throw_with_nested).
class AgentIDCacheException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One small file per agent name holding that agent's UUID.
class AgentIDCache {
public:
    explicit AgentIDCache(std::filesystem::path folder);

    std::filesystem::path get_path(std::string_view agent_name) const;
    std::string get_id(std::string_view agent_name);
    std::optional<std::string> load(std::string_view agent_name) const;
    void save(std::string_view agent_name, std::string_view agent_id);

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Whether the text is a UUID in one of its usual forms: 32 hex digits in either case, bare or
// hyphenated 8-4-4-4-12, optionally wrapped in braces or after "urn:uuid:"; nothing else.
bool is_valid_uuid_text(std::string_view text);

// A new random (version 4) UUID in canonical lower-case text form.
std::string new_uuid_text();

// The cache in the per-user data folder ("id_cache" below the application's data folder).
AgentIDCache create_agent_id_cache();

}  // namespace velmora::agent
