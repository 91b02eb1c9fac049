#include "assets/client/background_hasher.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

std::future<std::string> digest_of(BackgroundHasher& hasher,
                                   const std::shared_ptr<BackgroundHasher::Stream>& stream) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto result = promise->get_future();
    hasher.finish(stream, [promise](std::string checksum) { promise->set_value(checksum); });
    return result;
}

TEST(BackgroundHasherTest, InterleavedStreamsEachGetTheirOwnDigest) {
    BackgroundHasher hasher(1024 * 1024);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    auto empty = hasher.open();
    auto abc = hasher.open();
    auto sentence = hasher.open();
    for (std::size_t i = 0; i < fox.size(); ++i) {
        hasher.add(sentence, fox.data() + i, 1);
        if (i < 3) hasher.add(abc, "abc" + i, 1);
    }
    auto empty_digest = digest_of(hasher, empty);
    auto abc_digest = digest_of(hasher, abc);
    auto fox_digest = digest_of(hasher, sentence);
    EXPECT_EQ(empty_digest.get(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(abc_digest.get(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(fox_digest.get(), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

TEST(BackgroundHasherTest, ChunksLargerThanTheQueueAllowanceStillPassInOrder) {
    // A million 'a's in chunks sixteen times the allowance: each waits for an empty queue.
    BackgroundHasher hasher(4096);
    const std::vector<char> chunk(64 * 1000, 'a');
    auto stream = hasher.open();
    for (int i = 0; i < 1000000 / 64000; ++i) hasher.add(stream, chunk.data(), chunk.size());
    hasher.add(stream, chunk.data(), 1000000 % 64000);
    EXPECT_EQ(digest_of(hasher, stream).get(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(BackgroundHasherTest, StopsPromptlyWithWorkStillQueued) {
    // 32 MiB queued and a pending result: the hasher ends without hashing it all or hanging.
    BackgroundHasher hasher(64 * 1024 * 1024);
    const std::vector<char> chunk(1024 * 1024, 'x');
    auto stream = hasher.open();
    for (int i = 0; i < 32; ++i) hasher.add(stream, chunk.data(), chunk.size());
    hasher.finish(stream, [](std::string) {});
}

}  // namespace
}  // namespace velmora::assets
