#include "assets/client/background_hasher.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::assets {
namespace {

std::vector<char> block_of(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

std::future<std::string> digest_of(BackgroundHasher& hasher,
                                   const std::shared_ptr<BackgroundHasher::Stream>& stream) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto result = promise->get_future();
    hasher.finish(stream, [promise](std::string checksum) { promise->set_value(checksum); });
    return result;
}

TEST(BackgroundHasherTest, InterleavedStreamsEachGetTheirOwnDigest) {
    BlockPool pool(64, 4);
    BackgroundHasher hasher(1024 * 1024, pool);
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    auto empty = hasher.open();
    auto abc = hasher.open();
    auto sentence = hasher.open();
    for (std::size_t i = 0; i < fox.size(); ++i) {
        hasher.add(sentence, block_of(fox.substr(i, 1)));
        if (i < 3) hasher.add(abc, block_of(std::string_view("abc").substr(i, 1)));
    }
    auto empty_digest = digest_of(hasher, empty);
    auto abc_digest = digest_of(hasher, abc);
    auto fox_digest = digest_of(hasher, sentence);
    EXPECT_EQ(empty_digest.get(), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(abc_digest.get(), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(fox_digest.get(), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
}

TEST(BackgroundHasherTest, BlocksLargerThanTheQueueAllowanceStillPassInOrder) {
    // A million 'a's in blocks sixteen times the allowance: each waits for an empty queue. The
    // blocks come from the pool and go back to it once hashed.
    BlockPool pool(64 * 1000, 2);
    BackgroundHasher hasher(4096, pool);
    auto stream = hasher.open();
    for (int i = 0; i <= 1000000 / 64000; ++i) {
        std::vector<char> block = pool.take();
        ASSERT_TRUE(block.empty());
        block.resize(i < 1000000 / 64000 ? 64000 : 1000000 % 64000, 'a');
        hasher.add(stream, std::move(block));
    }
    EXPECT_EQ(digest_of(hasher, stream).get(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(BlockPoolTest, KeepsReturnedBuffersUpToItsLimitAndHandsThemOutEmpty) {
    BlockPool pool(1024, 1);
    std::vector<char> first = pool.take();
    std::vector<char> second = pool.take();
    EXPECT_GE(first.capacity(), 1024u);
    first.assign(100, 'x');
    const char* kept = first.data();
    pool.give(std::move(first));
    pool.give(std::move(second));      // over the limit: dropped
    pool.give(std::vector<char>(10));  // too small to serve: dropped
    std::vector<char> again = pool.take();
    EXPECT_EQ(again.data(), kept);
    EXPECT_TRUE(again.empty());
    EXPECT_GE(pool.take().capacity(), 1024u);  // nothing kept any more: a new one
}

TEST(BackgroundHasherTest, StopsPromptlyWithWorkStillQueued) {
    // 32 MiB queued and a pending result: the hasher ends without hashing it all or hanging.
    BlockPool pool(1024 * 1024, 4);
    BackgroundHasher hasher(64 * 1024 * 1024, pool);
    auto stream = hasher.open();
    for (int i = 0; i < 32; ++i) hasher.add(stream, std::vector<char>(1024 * 1024, 'x'));
    hasher.finish(stream, [](std::string) {});
}

}  // namespace
}  // namespace velmora::assets
