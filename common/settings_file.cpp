/*
 * Turns a map of settings into the text of the settings file and back, and reads and writes that
 * file. Both directions share one key check and use matching escapes, so a line end inside a value
 * cannot end its line. File system errors and malformed text both reach the caller as
 * SettingsFileError. The server address helper works on its own, on text alone.
 */
#include "common/settings_file.h"

#include "common/file_io.h"
#include "common/home_folder.h"
#include "common/utf8.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace velmora {

namespace {

// Leaves out "=", "#", spaces and line ends, which in a key would change how its line is read
// back.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// `line_number` serves only the message; format_settings passes 0 because its keys do not come
// from a line.
void check_key(std::string_view key, std::size_t line_number) {
    if (key.empty()) {
        throw SettingsFileError("line " + std::to_string(line_number) + ": empty key");
    }
    for (char c : key) {
        if (!is_key_char(c)) {
            throw SettingsFileError("line " + std::to_string(line_number) + ": invalid key");
        }
    }
}

// The backslash is escaped too: otherwise a value holding a backslash followed by the letter n
// would read back as a line feed.
std::string escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            // A bare CR at the end of a value would be taken by parse_settings for half of a CRLF
            // line end and dropped.
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view value, std::size_t line_number) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\') {
            out += value[i];
            continue;
        }
        // Steps onto the character after the backslash; the loop's own increment then passes it.
        if (++i == value.size()) {
            throw SettingsFileError("line " + std::to_string(line_number) +
                                    ": escape at end of line");
        }
        switch (value[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                throw SettingsFileError("line " + std::to_string(line_number) + ": unknown escape");
        }
    }
    return out;
}

}  // namespace

std::filesystem::path settings_file_path() {
    // Without a home folder the file is looked for in the current folder.
    return home_folder() / SETTINGS_FILE_NAME;
}

// Lines follow the map's key order, so equal maps give equal text. A key that the parser would
// refuse throws here, and write_settings_file has not touched the file by then.
std::string format_settings(const SettingsMap& settings) {
    std::string text = "# Velmora QRA Agent settings\n";
    for (const auto& [key, value] : settings) {
        check_key(key, 0);
        text += key;
        text += '=';
        text += escape(value);
        text += '\n';
    }
    return text;
}

SettingsMap parse_settings(std::string_view text) {
    // Once the whole text is known to be valid, single bytes such as "=" and "\" can be searched
    // for, since they never occur inside a longer UTF-8 sequence.
    if (!utf8::is_valid(text)) throw SettingsFileError("not UTF-8 text");
    SettingsMap settings;
    std::size_t line_number = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack its line feed; `start` then moves past the size and the loop
        // ends.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // Counted before comments and empty lines are skipped, so the number in a message is the
        // line's place in the file.
        ++line_number;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        // The first "=" divides the line: "a=b=c" gives the key "a" and the value "b=c". Spaces
        // are not trimmed, so "a = b" fails the key check.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw SettingsFileError("line " + std::to_string(line_number) + ": no '='");
        }
        const std::string_view key = line.substr(0, equals);
        check_key(key, line_number);
        // emplace leaves an existing entry alone and reports it through `added`, which is how a
        // repeated key is noticed.
        auto [it, added] =
            settings.emplace(std::string(key), unescape(line.substr(equals + 1), line_number));
        if (!added) {
            throw SettingsFileError("line " + std::to_string(line_number) + ": repeated key");
        }
    }
    return settings;
}

SettingsMap read_settings_file(const std::filesystem::path& path) {
    std::string text;
    try {
        text = read_file(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw SettingsFileError("cannot read " + path.string() + ": " + e.code().message());
    }
    // Outside the try block, as its errors already have the right type.
    return parse_settings(text);
}

void write_settings_file(const std::filesystem::path& path, const SettingsMap& settings) {
    // The careful writer keeps a linked or shared settings file what it is and never leaves
    // half a file.
    try {
        replace_file_contents(path, format_settings(settings));
    } catch (const std::filesystem::filesystem_error& e) {
        throw SettingsFileError("cannot write " + path.string() + ": " + e.code().message());
    }
}

std::string clean_server_address(std::string_view address) {
    // The host is the longest run of characters other than '/', CR and LF; it must not be
    // empty. A scheme prefix is dropped only when a host follows it.
    auto host_at = [&](std::size_t from) {
        std::size_t end = from;
        while (end < address.size() && address[end] != '/' && address[end] != '\r' &&
               address[end] != '\n') {
            ++end;
        }
        return address.substr(from, end - from);
    };
    for (std::string_view scheme : {"https://", "http://"}) {
        if (address.substr(0, scheme.size()) == scheme) {
            const std::string_view host = host_at(scheme.size());
            if (!host.empty()) return std::string(host);
        }
    }
    const std::string_view host = host_at(0);
    // Empty when the address is empty or begins with a slash or a line end; "/app" comes back as
    // "/app".
    return host.empty() ? std::string(address) : std::string(host);
}

}  // namespace velmora
