// ".vamignore" reading and pattern matching on arbitrary bytes: reading never fails, the
// selections fail only with InvalidIgnorePatternError, and the written form reads back.

#include "assets/records/ignore_rules.h"

#include <sys/fsuid.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

using namespace velmora::assets;
namespace fs = std::filesystem;

namespace {

// A small tree with the shapes the walk treats differently: nested folders, hidden names,
// links to files and folders, a dangling link and an unreadable folder.
const fs::path& fixture_tree() {
    // Never freed: the clean-up at exit runs after static objects are gone.
    static const fs::path* root = new fs::path([] {
        const fs::path dir =
            fs::temp_directory_path() / ("velmora-ignore-fuzz-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (const char* file : {"a.txt", ".hidden", "Results/r.png", "x.suite/Results/y",
                                 "d/e/f.bak", "d/[x].txt", "\xc3\xa9t\xc3\xa9/n"}) {
            fs::create_directories((dir / file).parent_path());
            std::ofstream(dir / file) << "x";
        }
        fs::create_symlink("d", dir / "dirlink");
        fs::create_symlink("a.txt", dir / "filelink");
        fs::create_symlink("missing", dir / "dangling");
        fs::create_directories(dir / "closed/inner");
        fs::permissions(dir / "closed", fs::perms::none);
        // As root every folder is readable; take that right away so the closed one is closed.
        if (::geteuid() == 0) ::setfsuid(65534);
        std::atexit([] {
            if (::geteuid() == 0) ::setfsuid(0);
            std::error_code ec;
            fs::permissions(fixture_tree() / "closed", fs::perms::owner_all, ec);
            fs::remove_all(fixture_tree(), ec);
        });
        return dir;
    }());
    return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The first line doubles as a component matched against the rest.
    const auto line_end = text.find('\n');
    if (line_end != std::string_view::npos) {
        for (bool ignore_case : {false, true}) {
            const detail::ComponentMatcher matcher(text.substr(0, line_end), ignore_case);
            (void)matcher.matches(text.substr(line_end + 1));
        }
    }

    const IgnoreRules rules = IgnoreRules::read_vam_ignore_text(text);
    if (!rules.patterns().contains(".vam/")) std::abort();

    std::ostringstream written;
    rules.write_vam_ignore(written);
    bool comment_like = false;  // a pattern starting with "#" reads back as a comment
    for (const auto& pattern : rules.patterns()) comment_like |= pattern.front() == '#';
    if (!comment_like && IgnoreRules::read_vam_ignore_text(written.str()) != rules) std::abort();

    try {
        const auto ignored = rules.get_ignored_files(fixture_tree());
        const auto noticed = rules.get_noticed_files(fixture_tree());
        for (const auto& path : noticed) {
            if (ignored.contains(path)) std::abort();  // the selections never overlap
        }
    } catch (const InvalidIgnorePatternError&) {
    }
    return 0;
}
