#include "assets/client/background_hasher.h"

#include "assets/records/file_index.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace velmora::assets {

class BackgroundHasher::Stream {
public:
    Stream() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr) != 1) {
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
        EVP_DigestFinal_ex(ctx_, digest, &length);
        return assets::hex_digest(digest, length);
    }

    // Bytes given to `add` and not yet queued: only the adding thread touches them.
    std::vector<char> pending;

private:
    EVP_MD_CTX* ctx_;
};

namespace {

// Bytes are queued in blocks of about this size: one hand-over per block, not per chunk.
constexpr std::size_t BLOCK_BYTES = 256 * 1024;

}  // namespace

// Bytes to add to a stream, or (with `done` set) the end of the stream.
struct BackgroundHasher::Job {
    std::shared_ptr<Stream> stream;
    std::vector<char> bytes;
    std::function<void(std::string)> done;
};

BackgroundHasher::BackgroundHasher(std::size_t max_bytes_queued)
    : max_bytes_queued_(max_bytes_queued), thread_([this] { run(); }) {}

BackgroundHasher::~BackgroundHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_.notify_all();
    room_.notify_all();
    thread_.join();
}

std::shared_ptr<BackgroundHasher::Stream> BackgroundHasher::open() {
    return std::make_shared<Stream>();
}

void BackgroundHasher::add(const std::shared_ptr<Stream>& stream, const char* data,
                           std::size_t size) {
    if (size == 0) return;
    std::vector<char>& pending = stream->pending;
    if (pending.capacity() == 0) pending.reserve(BLOCK_BYTES);
    pending.insert(pending.end(), data, data + size);
    if (pending.size() >= BLOCK_BYTES) queue(stream);
}

void BackgroundHasher::queue(const std::shared_ptr<Stream>& stream) {
    const std::size_t size = stream->pending.size();
    if (size == 0) return;
    Job job{stream, std::move(stream->pending), {}};
    stream->pending = {};
    std::unique_lock lock(mutex_);
    // A chunk larger than the whole allowance still goes once the queue is empty.
    room_.wait(lock, [&] {
        return stopping_ || bytes_queued_ == 0 || bytes_queued_ + size <= max_bytes_queued_;
    });
    if (stopping_) return;
    bytes_queued_ += size;
    jobs_.push_back(std::move(job));
    lock.unlock();
    work_.notify_one();
}

void BackgroundHasher::finish(const std::shared_ptr<Stream>& stream,
                              std::function<void(std::string)> done) {
    queue(stream);
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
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
        if (job.done) {
            job.done(job.stream->hex_digest());
        } else {
            job.stream->update(job.bytes);
        }
        const std::size_t hashed = job.bytes.size();
        job = {};
        lock.lock();
        if (hashed > 0) {
            bytes_queued_ -= hashed;
            room_.notify_one();
        }
    }
}

}  // namespace velmora::assets
