// Feeds arbitrary bytes as the settings file through its reader, and every map it reads back
// through the writer: only the reader's own failure may come out, and what is written must read
// back to the same map and write again to the same text.

#include "common/settings_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SettingsMap settings;
    try {
        settings = parse_settings(text);
    } catch (const SettingsFileError& e) {
        if (std::string_view(e.what()).empty()) std::abort();
        return 0;
    }
    const std::string written = format_settings(settings);
    if (parse_settings(written) != settings) std::abort();
    if (format_settings(parse_settings(written)) != written) std::abort();
    return 0;
}
