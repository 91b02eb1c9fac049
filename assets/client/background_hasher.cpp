/*
 * Computes SHA-1 hashes on one worker thread fed through a bounded queue. A producer opens a
 * stream, adds its blocks in order and then finishes it; the worker takes jobs first in, first
 * out, updates the stream's digest and returns each hashed buffer to the pool. One mutex guards
 * the queue, the byte count and the stop flag, but hashing itself runs outside it.
 */
#include "assets/client/background_hasher.h"

#include "assets/records/file_index.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace velmora::assets {

// ------------------------------------------------------------------ block pool

BlockPool::BlockPool(std::size_t block_bytes, std::size_t kept)
    : block_bytes_(block_bytes), kept_(kept) {}

std::vector<char> BlockPool::take() {
    {
        std::lock_guard lock(mutex_);
        if (!free_.empty()) {
            std::vector<char> block = std::move(free_.back());
            free_.pop_back();
            return block;
        }
    }
    // Allocated after the lock is released, so that a slow allocation does not hold up the other
    // thread.
    std::vector<char> block;
    block.reserve(block_bytes_);
    return block;
}

void BlockPool::give(std::vector<char> block) {
    // take promises room for block_bytes_, so a smaller buffer, such as one whose storage was
    // moved away, must not enter the pool.
    if (block.capacity() < block_bytes_) return;
    block.clear();
    std::lock_guard lock(mutex_);
    if (free_.size() < kept_) free_.push_back(std::move(block));
}

// ------------------------------------------------------------------ hasher

class BackgroundHasher::Stream {
public:
    Stream() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the context is freed here;
            // freeing a null one does nothing.
            EVP_MD_CTX_free(ctx_);
            throw std::runtime_error("SHA-1 is not available");
        }
    }
    ~Stream() { EVP_MD_CTX_free(ctx_); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    void update(const std::vector<char>& bytes) {
        EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
    }

    std::string hex_digest() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // This closes the digest, so a stream takes no more blocks afterwards and is finished
        // once.
        EVP_DigestFinal_ex(ctx_, digest, &length);
        return assets::hex_digest(digest, length);
    }

private:
    EVP_MD_CTX* ctx_;
};

// Bytes to add to a stream, or (with `done` set) the end of the stream.
struct BackgroundHasher::Job {
    std::shared_ptr<Stream> stream;
    std::vector<char> bytes;
    std::function<void(std::string)> done;
};

BackgroundHasher::BackgroundHasher(std::size_t max_bytes_queued, BlockPool& pool)
    : max_bytes_queued_(max_bytes_queued), pool_(pool), thread_([this] { run(); }) {}

BackgroundHasher::~BackgroundHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // The worker may be waiting for jobs and a producer for room, so both conditions are signalled
    // before the join.
    work_.notify_all();
    room_.notify_all();
    thread_.join();
}

std::shared_ptr<BackgroundHasher::Stream> BackgroundHasher::open() {
    return std::make_shared<Stream>();
}

void BackgroundHasher::add(const std::shared_ptr<Stream>& stream, std::vector<char> block) {
    const std::size_t size = block.size();
    if (size == 0) {
        pool_.give(std::move(block));
        return;
    }
    std::unique_lock lock(mutex_);
    // A block larger than the whole allowance still goes once the queue is empty.
    room_.wait(lock, [&] {
        // With 2 MiB allowed and blocks of 256 KiB, eight blocks fit and the ninth waits until one
        // has been hashed.
        return stopping_ || bytes_queued_ == 0 || bytes_queued_ + size <= max_bytes_queued_;
    });
    if (stopping_) return;
    bytes_queued_ += size;
    jobs_.push_back(Job{stream, std::move(block), {}});
    lock.unlock();
    work_.notify_one();
}

void BackgroundHasher::finish(const std::shared_ptr<Stream>& stream,
                              std::function<void(std::string)> done) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The end of a stream carries no bytes and so never waits for room; its place behind the
        // stream's blocks makes the digest complete when it is reached.
        jobs_.push_back(Job{stream, {}, std::move(done)});
    }
    work_.notify_one();
}

void BackgroundHasher::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        const std::size_t hashed = job.bytes.size();
        if (job.done) {
            job.done(job.stream->hex_digest());
        } else {
            job.stream->update(job.bytes);
            pool_.give(std::move(job.bytes));
        }
        // Lets go of the stream and the callback while the mutex is free, so their destructors do
        // not run under it.
        job = {};
        lock.lock();
        // Subtracted only after hashing, so the block being worked on still counts towards the
        // limit.
        if (hashed > 0) {
            bytes_queued_ -= hashed;
            room_.notify_one();
        }
    }
}

}  // namespace velmora::assets
