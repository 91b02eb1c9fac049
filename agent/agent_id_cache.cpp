/*
 * Keeps a UUID per agent name in a small file, so that an agent gets the same id again on later
 * runs. get_id drives the rest: load returns the stored text if it is a valid UUID, and otherwise
 * a fresh random one is saved and returned. A missing file and one with invalid UUID text are
 * treated alike, whereas an exception while reading or writing surfaces as AgentIDCacheException
 * with its cause nested.
 */
#include "agent/agent_id_cache.h"

#include "agent/platform_dirs.h"
#include "common/file_io.h"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace velmora::agent {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 hex digits, bare or hyphenated 8-4-4-4-12.
bool is_uuid_body(std::string_view text) {
    if (text.size() == 32) {
        for (char c : text)
            if (!is_hex(c)) return false;
        return true;
    }
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen_position ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

}  // namespace

bool is_valid_uuid_text(std::string_view text) {
    constexpr std::string_view URN = "urn:uuid:";
    if (text.starts_with(URN)) return is_uuid_body(text.substr(URN.size()));
    // The size test comes first because front and back need a non-empty text.
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
        return is_uuid_body(text.substr(1, text.size() - 2));
    return is_uuid_body(text);
}

std::string new_uuid_text() {
    // One generator per thread: seeding it reads the system's entropy source.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

AgentIDCache::AgentIDCache(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path AgentIDCache::get_path(std::string_view agent_name) const {
    std::string file_name(agent_name);
    for (char& c : file_name) {
        switch (c) {
            case '<':
            case '>':
            case ':':
            case '"':
            case '/':
            case '\\':
            case '|':
            case '?':
            case '*':
                // With both slashes replaced, a name cannot reach into subfolders: "lab/1:a"
                // becomes "lab_1_a".
                c = '_';
                break;
            default:
                break;
        }
    }
    return folder_ / file_name;
}

std::optional<std::string> AgentIDCache::load(std::string_view agent_name) const {
    try {
        const auto path = get_path(agent_name);
        if (!std::filesystem::is_regular_file(path)) return std::nullopt;
        std::string text = read_file(path);
        check_utf8(text, path.string());
        // The whole text must match, so even a trailing newline makes the file count as absent,
        // and get_id then overwrites it.
        if (!is_valid_uuid_text(text)) return std::nullopt;
        return text;
    } catch (...) {
        std::throw_with_nested(
            AgentIDCacheException(fmt::format("Failed to load ID cache for agent {}", agent_name)));
    }
}

void AgentIDCache::save(std::string_view agent_name, std::string_view agent_id) {
    try {
        // The folder may not exist before the first save; one that is already there is accepted.
        std::filesystem::create_directories(folder_);
        replace_file_contents(get_path(agent_name), agent_id);
    } catch (...) {
        std::throw_with_nested(
            AgentIDCacheException(fmt::format("Failed to save ID cache for agent {}", agent_name)));
    }
}

std::string AgentIDCache::get_id(std::string_view agent_name) {
    // If load throws, save is not reached, so a file that could not be read keeps its contents.
    if (auto stored = load(agent_name)) return *stored;
    std::string fresh = new_uuid_text();
    save(agent_name, fresh);
    return fresh;
}

AgentIDCache create_agent_id_cache() {
    return AgentIDCache(user_data_dir() / "id_cache");
}

}  // namespace velmora::agent
