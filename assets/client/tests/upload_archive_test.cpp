// The upload archive as a standard reader sees it.

#include "assets/client/upload_archive.h"
#include "common/tests/temp_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

namespace fs = std::filesystem;

struct Member {
    std::string content;
    unsigned mode;
    std::int64_t mtime;
    bool operator==(const Member&) const = default;
};

// Reads the archive through libarchive into a map by name. The loop ends at the first result other
// than ARCHIVE_OK, so a damaged archive shows up as missing members; a repeated name overwrites
// the earlier entry. format is written only when a header has been read.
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
        // The buffer takes its size from the header, so a short read leaves zero bytes at the end
        // and the content comparison fails.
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
    // The name has 129 bytes in all, more than the 100-byte name field of a tar header holds, so
    // it needs GNU tar's long-name extension.
    const std::string long_name = "Deep/" + std::string(120, 'n') + ".txt";
    temp.write("Suite/" + long_name, "long");
    ::chmod((dir / "a.script").c_str(), 0750);
    // A time 1000 hours back can't be mistaken for the time of packing. stat() comes after this
    // change, and gives the expected value in whole epoch seconds for the comparison below.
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

struct CommandRun {
    int status;
    std::string output;
};

// Runs a shell command and returns its standard output and error text together with the status
// from pclose(), where 0 means that the command exited with 0. If the pipe can't be opened, the
// status stays -1.
CommandRun run(const std::string& command) {
    CommandRun result{-1, {}};
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    result.status = ::pclose(pipe);
    return result;
}

// Compressed on several threads, the archive is still one gzip stream that the standard tools
// take as they take any other.
TEST(UploadArchive, StandardToolsReadEveryMemberBackByteForByte) {
    velmora::testing::TempTree temp;
    const fs::path dir = temp.mkdir("Suite");
    std::mt19937 random(11);
    std::vector<std::string> members;
    // Writes the file and records its name in one step, so the list matches the tree.
    const auto add = [&](const std::string& name, const std::string& content) {
        temp.write("Suite/" + name, content);
        members.push_back(name);
    };
    std::string script;
    while (script.size() < 1500000)
        script += "Click \"Button_" + std::to_string(random() % 300) + "\"\nWaitFor 2, image\n";
    add("Scripts/long.script", script);
    std::string noise(700000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    add("Images/noise.png", noise);
    add("empty.txt", "");
    add("Data/Größe.csv", "a,b\n1,2\n");
    // Sizes go from 100 to 1543 bytes in steps of 37, so members end at varying offsets within
    // tar's 512-byte records; file 27 holds 1099 times 'b'.
    for (int i = 0; i < 40; ++i)
        add("Small/f" + std::to_string(i) + ".txt", std::string(100 + 37 * i, 'a' + i % 26));

    const fs::path tar = temp / "Suite.tar.gz";
    write_upload_archive(tar, dir, members);

    // gzip -t decodes the whole stream and checks its CRC and length.
    const CommandRun test = run("gzip -t '" + tar.string() + "'");
    EXPECT_EQ(test.status, 0) << test.output;

    const CommandRun list = run("tar -tzf '" + tar.string() + "'");
    EXPECT_EQ(list.status, 0) << list.output;
    std::vector<std::string> listed;
    std::istringstream lines(list.output);
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    std::vector<std::string> expected = members;
    // The order is left open, but both lists keep repeats, so a member stored twice fails the
    // comparison. run() merges error text into the output, so a warning from tar would also appear
    // as an extra line.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    // Every member, unpacked by the system's tar (not our archive code), has exactly the bytes
    // of its file.
    const fs::path out = temp.mkdir("unpacked");
    const CommandRun unpack = run("tar -xzf '" + tar.string() + "' -C '" + out.string() + "'");
    ASSERT_EQ(unpack.status, 0) << unpack.output;
    const auto bytes_of = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const std::string& member : members) {
        // bytes_of() gives an empty string for a file it can't open, so without this check a
        // missing empty.txt would compare as equal.
        ASSERT_TRUE(fs::is_regular_file(out / member)) << member;
        EXPECT_EQ(bytes_of(out / member), bytes_of(dir / member)) << member;
    }
}

}  // namespace
}  // namespace velmora::assets
