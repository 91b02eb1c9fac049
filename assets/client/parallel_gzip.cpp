#include "assets/client/parallel_gzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::assets {

namespace {

constexpr int LEVEL = 9;
// Deflate's window: a block can refer back this far into the block before it.
constexpr std::size_t WINDOW_SIZE = 32 * 1024;
// Blocks compressed or waiting per thread before the writer waits for the oldest one; bounds
// the memory held while the sink or the threads fall behind.
constexpr std::size_t BLOCKS_AHEAD_PER_THREAD = 3;

struct Block {
    std::vector<unsigned char> input;
    std::vector<unsigned char> dictionary;
    bool last = false;

    std::vector<unsigned char> output;
    std::size_t input_size = 0;
    uLong crc = 0;
    std::exception_ptr error;
    bool done = false;  // guarded by the pool's mutex
};

// A raw deflate stream at level 9, reset for each block.
class Deflater {
public:
    Deflater() {
        // Window bits 15, memory level 8: what a one-pass gzip at level 9 uses. Negative window
        // bits: raw deflate, as the gzip header and trailer are written around the blocks.
        if (deflateInit2(&stream_, LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void compress(Block& block) {
        block.input_size = block.input.size();
        block.crc = crc32_z(crc32_z(0, nullptr, 0), block.input.data(), block.input.size());
        if (deflateReset(&stream_) != Z_OK) throw std::runtime_error("deflate reset failed");
        if (!block.dictionary.empty() &&
            deflateSetDictionary(&stream_, block.dictionary.data(),
                                 static_cast<uInt>(block.dictionary.size())) != Z_OK)
            throw std::runtime_error("deflate dictionary refused");

        // Room for the worst case; the loop below grows it should zlib still need more.
        block.output.resize(deflateBound(&stream_, block.input.size()) + 16);
        stream_.next_in = block.input.data();
        stream_.avail_in = static_cast<uInt>(block.input.size());
        stream_.next_out = block.output.data();
        stream_.avail_out = static_cast<uInt>(block.output.size());
        const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            const int rc = deflate(&stream_, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
            // A sync flush is complete once deflate returns with output room to spare.
            if (block.last ? rc == Z_STREAM_END : stream_.avail_out != 0) break;
            if (stream_.avail_out == 0) {
                const std::size_t used = block.output.size();
                block.output.resize(used * 2);
                stream_.next_out = block.output.data() + used;
                stream_.avail_out = static_cast<uInt>(block.output.size() - used);
            }
        }
        block.output.resize(block.output.size() - stream_.avail_out);
        block.input = {};
        block.dictionary = {};
    }

private:
    z_stream stream_{};
};

// Threads that compress blocks in the order they were queued; the writer collects them in
// that order.
class Pool {
public:
    explicit Pool(unsigned threads) {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void submit(std::shared_ptr<Block> block) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(block));
        }
        wake_.notify_one();
    }

    void wait(const Block& block) {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return block.done; });
    }

private:
    void run() {
        // A thread whose deflater cannot be made still takes blocks and fails each of them, so
        // that the writer hears of it instead of waiting for ever.
        std::unique_ptr<Deflater> deflater;
        std::exception_ptr init_error;
        try {
            deflater = std::make_unique<Deflater>();
        } catch (...) {
            init_error = std::current_exception();
        }
        for (;;) {
            std::shared_ptr<Block> block;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                block = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                if (init_error) std::rethrow_exception(init_error);
                deflater->compress(*block);
            } catch (...) {
                block->error = std::current_exception();
            }
            {
                std::lock_guard lock(mutex_);
                block->done = true;
            }
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::deque<std::shared_ptr<Block>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

void put_le32(unsigned char* at, uLong value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

}  // namespace

struct ParallelGzipWriter::State {
    Sink sink;
    std::size_t block_size;
    std::size_t max_ahead;

    std::shared_ptr<Block> filling;
    // The last WINDOW_SIZE bytes of input before the block being filled.
    std::vector<unsigned char> window;
    std::deque<std::shared_ptr<Block>> pending;

    uLong crc = crc32_z(0, nullptr, 0);
    std::uint64_t total_in = 0;
    bool header_written = false;
    bool finished = false;

    // Exactly one of these compresses: the pool when there are threads to spare, else the
    // calling thread.
    std::unique_ptr<Deflater> inline_deflater;
    std::unique_ptr<Pool> pool;

    void start_block() {
        filling = std::make_shared<Block>();
        filling->input.reserve(block_size);
    }

    void write_header() {
        // Magic, deflate, no flags, no time stamp, extra flags 2 (slowest, best compression),
        // Unix.
        static constexpr unsigned char header[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
        sink(header, sizeof header);
        header_written = true;
    }

    void collect(Block& block) {
        if (pool) pool->wait(block);
        if (block.error) std::rethrow_exception(block.error);
        crc = crc32_combine(crc, block.crc, static_cast<z_off_t>(block.input_size));
        total_in += block.input_size;
        if (!header_written) write_header();
        sink(block.output.data(), block.output.size());
        block.output = {};
    }

    void collect_oldest() {
        const std::shared_ptr<Block> block = std::move(pending.front());
        pending.pop_front();
        collect(*block);
    }

    // Hands the filled block over and starts the next one.
    void submit(bool last) {
        std::shared_ptr<Block> block = std::move(filling);
        block->last = last;
        block->dictionary = window;

        // The next block's dictionary: the tail of everything up to the end of this block.
        const std::vector<unsigned char>& input = block->input;
        if (input.size() >= WINDOW_SIZE) {
            window.assign(input.end() - WINDOW_SIZE, input.end());
        } else {
            window.insert(window.end(), input.begin(), input.end());
            if (window.size() > WINDOW_SIZE)
                window.erase(window.begin(), window.end() - WINDOW_SIZE);
        }

        if (pool) {
            while (pending.size() >= max_ahead) collect_oldest();
            pending.push_back(block);
            pool->submit(std::move(block));
        } else {
            inline_deflater->compress(*block);
            collect(*block);
        }
        if (!last) start_block();
    }
};

ParallelGzipWriter::ParallelGzipWriter(Sink sink, unsigned threads, std::size_t block_size)
    : state_(std::make_unique<State>()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    state_->sink = std::move(sink);
    state_->block_size = std::max<std::size_t>(block_size, 1);
    state_->max_ahead = BLOCKS_AHEAD_PER_THREAD * threads;
    state_->window.reserve(WINDOW_SIZE);
    if (threads == 1)
        state_->inline_deflater = std::make_unique<Deflater>();
    else
        state_->pool = std::make_unique<Pool>(threads);
    state_->start_block();
}

ParallelGzipWriter::~ParallelGzipWriter() = default;

void ParallelGzipWriter::write(const void* data, std::size_t size) {
    State& s = *state_;
    if (s.finished) throw std::logic_error("write after the gzip stream was finished");
    const auto* from = static_cast<const unsigned char*>(data);
    while (size > 0) {
        std::vector<unsigned char>& input = s.filling->input;
        const std::size_t take = std::min(size, s.block_size - input.size());
        input.insert(input.end(), from, from + take);
        from += take;
        size -= take;
        if (input.size() == s.block_size) s.submit(false);
    }
}

void ParallelGzipWriter::finish() {
    State& s = *state_;
    if (s.finished) return;
    s.finished = true;
    s.submit(true);
    while (!s.pending.empty()) s.collect_oldest();
    unsigned char trailer[8];
    put_le32(trailer, s.crc);
    put_le32(trailer + 4, static_cast<uLong>(s.total_in & 0xffffffffu));
    s.sink(trailer, sizeof trailer);
}

}  // namespace velmora::assets
