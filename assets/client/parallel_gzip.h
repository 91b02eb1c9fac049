#pragma once

// One standard gzip stream, compressed on several cores.
//
// The input is cut into blocks that threads deflate independently: each block starts with the
// last 32 KiB of the input before it as its dictionary (so matches reach back across the cut as
// in one long stream) and ends with a sync flush (so the pieces join on byte boundaries). The
// pieces, written in order between one gzip header and one trailer whose CRC is combined from
// the blocks' CRCs, form a single deflate stream that any gzip reader takes as it takes the
// output of a one-pass compressor. The output does not depend on the number of threads.

#include <cstddef>
#include <functional>
#include <memory>

namespace velmora::assets {

class ParallelGzipWriter {
public:
    // Receives the compressed stream, in order, on the thread that calls write and finish.
    using Sink = std::function<void(const unsigned char* data, std::size_t size)>;

    static constexpr std::size_t DEFAULT_BLOCK_SIZE = 256 * 1024;

    // Compression level 9. `threads` 0 means one per core; with one, everything runs on the
    // calling thread and no thread is started. `block_size` is the uncompressed size of a block.
    explicit ParallelGzipWriter(Sink sink, unsigned threads = 0,
                                std::size_t block_size = DEFAULT_BLOCK_SIZE);
    // Stops the threads; a stream that was not finished is left incomplete.
    ~ParallelGzipWriter();
    ParallelGzipWriter(const ParallelGzipWriter&) = delete;
    ParallelGzipWriter& operator=(const ParallelGzipWriter&) = delete;

    void write(const void* data, std::size_t size);

    // Compresses what is left and writes the trailer. Nothing may be written afterwards.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::assets
