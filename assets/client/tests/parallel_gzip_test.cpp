// The block-wise gzip writer: one stream that a plain inflater reads back whole, the same bytes
// from any number of threads, and the size of a one-pass level 9 stream.

#include "assets/client/parallel_gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::assets {
namespace {

using Bytes = std::vector<unsigned char>;

// Text with long-range repeats, so that a block that lost its dictionary would show.
Bytes text(std::size_t size, unsigned seed) {
    static const char* const words[] = {"Click",  "TypeText", "WaitFor", "image", "\"Login\"",
                                        "repeat", "end",      "put",     "into",  "Button_OK"};
    // The sequence of mt19937 is fixed by the standard, so one seed gives the same bytes on each
    // run.
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        const std::string word = words[random() % std::size(words)];
        out.insert(out.end(), word.begin(), word.end());
        out.push_back(random() % 7 == 0 ? '\n' : ' ');
    }
    // The last word can run past the target, so the tail is cut to give exactly the size asked
    // for; the block-boundary cases rely on it.
    out.resize(size);
    return out;
}

Bytes noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& byte : out) byte = static_cast<unsigned char>(random());
    return out;
}

// Writes `input` in pieces of `piece` bytes.
Bytes compress(const Bytes& input, unsigned threads, std::size_t block_size,
               std::size_t piece = 7919) {
    Bytes out;
    ParallelGzipWriter writer(
        [&out](const unsigned char* data, std::size_t size) {
            out.insert(out.end(), data, data + size);
        },
        threads, block_size);
    // An empty input makes no write() call at all, so finish() alone has to produce a complete
    // gzip member.
    for (std::size_t at = 0; at < input.size(); at += piece)
        writer.write(input.data() + at, std::min(piece, input.size() - at));
    writer.finish();
    return out;
}

// Inflates one gzip member, checking its CRC and length, and that nothing follows it.
Bytes gunzip(const Bytes& gz) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer; 15 allows the full
    // 32 KiB window.
    EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
    Bytes out(1 << 16);
    std::size_t used = 0;
    stream.next_in = const_cast<unsigned char*>(gz.data());
    stream.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        // Doubles only when full: the 220000-byte mixed case grows the buffer from 65536 to 131072
        // and then 262144. Truncated input ends the loop with Z_BUF_ERROR, which the check for
        // Z_STREAM_END below reports.
        if (used == out.size()) out.resize(out.size() * 2);
        stream.next_out = out.data() + used;
        stream.avail_out = static_cast<uInt>(out.size() - used);
        rc = inflate(&stream, Z_NO_FLUSH);
        used = out.size() - stream.avail_out;
    }
    EXPECT_EQ(rc, Z_STREAM_END) << (stream.msg ? stream.msg : "");
    EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
    inflateEnd(&stream);
    out.resize(used);
    return out;
}

TEST(ParallelGzipWriter, GivesOneStreamThatInflatesToTheInputWhateverTheThreads) {
    constexpr std::size_t BLOCK = 20000;  // below the 32 KiB window: dictionaries span blocks
    Bytes mixed = text(150000, 1);
    const Bytes random = noise(70000, 2);
    // The result is 220000 bytes, or 11 blocks: noise fills bytes 50000 to 119999, so the third
    // block mixes text and noise and the next three are noise alone.
    mixed.insert(mixed.begin() + 50000, random.begin(), random.end());
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"exactly one block", text(BLOCK, 3)},
        {"one block and one byte", text(BLOCK + 1, 4)},
        {"exactly three blocks", text(3 * BLOCK, 5)},
        {"text and noise over many blocks", mixed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes one = compress(c.input, 1, BLOCK);
        EXPECT_EQ(gunzip(one), c.input);
        for (const unsigned threads : {2u, 3u}) {
            SCOPED_TRACE(threads);
            // The piece size changes along with the thread count, from 7919 to 1000, so neither
            // may affect the output. Pieces of 1000 end exactly on the 20000-byte block boundary,
            // while those of 7919 straddle it.
            EXPECT_EQ(compress(c.input, threads, BLOCK, 1000), one);
        }
    }
}

TEST(ParallelGzipWriter, CompressesWithinOnePercentOfOnePassLevel9) {
    const Bytes input = text(3 * ParallelGzipWriter::DEFAULT_BLOCK_SIZE + 12345, 6);
    z_stream stream{};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound() gives room for the worst case, so a single deflate() call with Z_FINISH can
    // end the stream.
    Bytes one_pass(deflateBound(&stream, input.size()));
    stream.next_in = const_cast<unsigned char*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = one_pass.data();
    stream.avail_out = static_cast<uInt>(one_pass.size());
    ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const std::size_t one_pass_size = stream.total_out;
    deflateEnd(&stream);

    const Bytes blocks = compress(input, 2, ParallelGzipWriter::DEFAULT_BLOCK_SIZE, 65536);
    EXPECT_EQ(gunzip(blocks), input);
    EXPECT_LE(static_cast<double>(blocks.size()), 1.01 * static_cast<double>(one_pass_size));
    // Level 9 is recorded in the header's extra flags.
    EXPECT_EQ(blocks.at(8), 2);
}

TEST(ParallelGzipWriter, SinkFailureReachesTheWriterAndStopsTheThreads) {
    const Bytes input = noise(400000, 7);
    int calls = 0;
    ParallelGzipWriter writer(
        [&calls](const unsigned char*, std::size_t) {
            if (++calls == 3) throw std::runtime_error("disk full");
        },
        2, 10000);
    // The error may surface in write() or only in finish(), so both calls stand inside the check.
    // The writer is destroyed after the failure, so its threads must be able to end although the
    // output was never completed.
    EXPECT_THROW(
        {
            writer.write(input.data(), input.size());
            writer.finish();
        },
        std::runtime_error);
}

}  // namespace
}  // namespace velmora::assets
