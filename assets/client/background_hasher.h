#pragma once
// SHA-1 of files' bytes computed on a thread of its own, so that the thread that receives a
// download's bytes only copies them; the two then share the work on two cores.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::assets {

class BackgroundHasher {
public:
    // One file's hash on its way; opaque to callers.
    class Stream;

    // `max_bytes_queued`: how many copied bytes may wait for the hashing thread before `add`
    // waits for it to catch up.
    explicit BackgroundHasher(std::size_t max_bytes_queued);
    // Stops the thread; what is still queued is dropped and its callbacks never run.
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    std::shared_ptr<Stream> open();
    // Copies the bytes for the stream's hash, in the order given; they go to the hashing thread in
    // blocks.
    void add(const std::shared_ptr<Stream>& stream, const char* data, std::size_t size);
    // After the stream's bytes: `done` gets the SHA-1 as 40 lower-case hexadecimal digits, on
    // the hashing thread.
    void finish(const std::shared_ptr<Stream>& stream, std::function<void(std::string)> done);

private:
    struct Job;
    // Hands the stream's gathered bytes to the hashing thread.
    void queue(const std::shared_ptr<Stream>& stream);
    void run();

    const std::size_t max_bytes_queued_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    std::deque<Job> jobs_;
    std::size_t bytes_queued_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::assets
