#pragma once
// SHA-1 of files' bytes computed on a thread of its own, so that the thread that receives a
// download's bytes only gathers and writes them; the two then share the work on two cores.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::assets {

// Buffers of one size, handed between threads and kept for reuse, so that a download does not
// allocate (and fault in) fresh memory for every block it gathers.
class BlockPool {
public:
    // `block_bytes`: each buffer's capacity; `kept`: how many returned buffers are kept.
    BlockPool(std::size_t block_bytes, std::size_t kept);

    // An empty buffer with room for `block_bytes`.
    std::vector<char> take();
    // A buffer done with; dropped when the pool already keeps enough.
    void give(std::vector<char> block);

private:
    const std::size_t block_bytes_;
    const std::size_t kept_;
    std::mutex mutex_;
    std::vector<std::vector<char>> free_;
};

class BackgroundHasher {
public:
    // One file's hash on its way; opaque to callers.
    class Stream;

    // `max_bytes_queued`: how many bytes may wait for the hashing thread before `add` waits for
    // it to catch up. Hashed blocks go back to `pool`, which must outlive the hasher.
    BackgroundHasher(std::size_t max_bytes_queued, BlockPool& pool);
    // Stops the thread; what is still queued is dropped and its callbacks never run.
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    std::shared_ptr<Stream> open();
    // Queues a block of the stream's bytes, in the order given.
    void add(const std::shared_ptr<Stream>& stream, std::vector<char> block);
    // After the stream's bytes: `done` gets the SHA-1 as 40 lower-case hexadecimal digits, on
    // the hashing thread.
    void finish(const std::shared_ptr<Stream>& stream, std::function<void(std::string)> done);

private:
    struct Job;
    void run();

    const std::size_t max_bytes_queued_;
    BlockPool& pool_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Job> jobs_;
    std::size_t bytes_queued_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::assets
