// The catalogue's download progress: counts across versions, bytes from the reported entries, and
// the rate measured by the counter's clock.

#include "suites/download_progress.h"

#include "common/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora::suites {
namespace {

using namespace std::chrono_literals;

assets::IndexEntry entry(const std::string& path, std::int64_t size) {
    // Nothing stands at these paths: the counter has only the entries to go by.
    return assets::IndexEntry(path, "/versions/none/files/" + path, size, std::string(40, '0'));
}

TEST(DownloadProgressCounter, CountsEveryVersionFromTheEntriesAndRatesByItsClock) {
    ManualClock clock;
    DownloadProgressCounter counter(clock);
    EXPECT_EQ(counter.snapshot().bytes_per_second(), 0.0);

    counter.on_start({});
    counter.on_start_download_files(2);  // the first version's files
    counter.on_entry_downloaded(entry("a.bin", 1500));
    clock.advance(2s);
    counter.on_start_download_files(1);  // the second version's
    counter.on_entry_downloaded(entry("sub/b.bin", 2500));

    DownloadProgressSnapshot snap = counter.snapshot();
    EXPECT_EQ(snap.files_total, 3u);
    EXPECT_EQ(snap.files_done, 2u);
    EXPECT_EQ(snap.bytes_done, 4000u);
    EXPECT_EQ(snap.elapsed, 2s);
    EXPECT_DOUBLE_EQ(snap.bytes_per_second(), 2000.0);

    clock.advance(2s);
    EXPECT_DOUBLE_EQ(counter.snapshot().bytes_per_second(), 1000.0);
}

TEST(DownloadProgressCounter, BytesReadInPowersOfAThousand) {
    const struct {
        double bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {999, "999 B"},          {1000, "1.0 kB"},
        {1500000, "1.5 MB"}, {999949999, "999.9 MB"}, {2.5e12, "2.5 TB"},
        {3e15, "3000.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace velmora::suites
