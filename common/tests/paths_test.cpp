/*
 * Checks which relative paths count as staying inside their folder, and how paths become text and
 * back, on path strings alone without making a file.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(ContainedPath, RefusesPathsThatLeaveTheirFolder) {
    struct Case {
        const char* relative;
        bool inside;
    };
    // Each ".." needs a name before it to cancel: "a/b/../../c" goes down two and up two, while
    // "a/../../b" passes one level above the start.
    const Case cases[] = {
        {"a/b.txt", true},
        {"a/../b.txt", true},
        {"./a", true},
        {"a/b/../../c", true},
        {"", true},
        {".", true},
        {"..", false},
        {"../a", false},
        {"a/../../b", false},
        {"a/./../..", false},
        {"/etc/passwd", false},
        {"//server/share", false},
        {"..\\a", true},  // one odd name here: only Windows takes a backslash as a separator
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_contained_relative_path(c.relative), c.inside) << c.relative;
        if (c.inside) {
            // The accepted path is joined unresolved, so "a/../b.txt" must give
            // "/base/a/../b.txt".
            EXPECT_EQ(contained_path("/base", c.relative), fs::path("/base") / c.relative);
        } else {
            EXPECT_THROW(contained_path("/base", c.relative), PathOutsideFolderError) << c.relative;
        }
    }
}

TEST(PathTexts, OnlyThePlatformSeparatorBecomesASlash) {
    EXPECT_EQ(with_forward_slashes("a\\b/c"), "a\\b/c");
    EXPECT_EQ(relative_path_text("/base/a\\b", "/base"), "a\\b");
    EXPECT_EQ(relative_path_text("/base/sub/x", "/base/"), "sub/x");
    // A path outside the base is written with "..", not refused.
    EXPECT_EQ(relative_path_text("/other/x", "/base"), "../other/x");
    EXPECT_EQ(path_text(path_from_text("caf\xC3\xA9")), "caf\xC3\xA9");
}

}  // namespace
}  // namespace velmora
