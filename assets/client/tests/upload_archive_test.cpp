// The upload archive as a standard reader sees it.

#include "assets/client/upload_archive.h"
#include "common/tests/temp_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;

struct Member {
    std::string content;
    unsigned mode;
    std::int64_t mtime;
    bool operator==(const Member&) const = default;
};

std::map<std::string, Member> read_archive(const fs::path& path, int* format) {
    archive* a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_gnutar(a);
    EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    std::map<std::string, Member> members;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        *format = archive_format(a);
        EXPECT_EQ(archive_entry_filetype(entry), AE_IFREG) << archive_entry_pathname(entry);
        std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
        archive_read_data(a, content.data(), content.size());
        members[archive_entry_pathname(entry)] = {content, archive_entry_perm(entry),
                                                  archive_entry_mtime(entry)};
    }
    archive_read_free(a);
    return members;
}

TEST(UploadArchive, HoldsRegularFilesWithUtf8NamesSizesModesAndTimes) {
    velmora::testing::TempTree temp;
    const fs::path dir = temp.mkdir("Suite");
    temp.write("Suite/a.script", "alpha");
    temp.write("Suite/Data/Größe.csv", std::string(300000, 'g'));
    const std::string long_name = "Deep/" + std::string(120, 'n') + ".txt";
    temp.write("Suite/" + long_name, "long");
    ::chmod((dir / "a.script").c_str(), 0750);
    fs::last_write_time(dir / "a.script",
                        fs::file_time_type::clock::now() - std::chrono::hours(1000));
    struct stat info {};
    ::stat((dir / "a.script").c_str(), &info);

    const fs::path tar = temp / "Suite.tar.gz";
    write_upload_archive(tar, dir, {"a.script", "Data/Größe.csv", long_name});

    int format = 0;
    const auto members = read_archive(tar, &format);
    EXPECT_EQ(format, ARCHIVE_FORMAT_TAR_GNUTAR);
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members.at("a.script"), (Member{"alpha", 0750, info.st_mtim.tv_sec}));
    EXPECT_EQ(members.at("Data/Größe.csv").content, std::string(300000, 'g'));
    EXPECT_EQ(members.at(long_name).content, "long");
    // Level 9 is recorded in the gzip header's extra flags (2: slowest, best compression).
    std::ifstream in(tar, std::ios::binary);
    char header[10];
    in.read(header, sizeof header);
    EXPECT_EQ(static_cast<unsigned char>(header[8]), 2);
}

}  // namespace
}  // namespace velmora::assets
