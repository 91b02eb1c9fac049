#include "assets/client/file_downloader.h"

#include "assets/client/background_hasher.h"
#include "assets/client/client_file_helpers.h"
#include "assets/records/asset_constants.h"
#include "common/log.h"
#include "common/paths.h"
#include "http/curl_options.h"
#include "http/url.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace velmora::assets {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// ------------------------------------------------------------------ progress report

void DownloadProgressReport::on_start(const std::vector<Version>& versions) {
    versions_to_download = versions;
}

void DownloadProgressReport::on_start_download_version(const Version& version) {
    log::named(SERVICE_NAME)
        ->info("Downloading version {} of asset {}", version.name, version.asset.name);
}

void DownloadProgressReport::on_end_download_version(const Version& version) {
    log::named(SERVICE_NAME)
        ->info("Download complete for version {} of asset {}", version.name, version.asset.name);
}

void DownloadProgressReport::on_start_download_files(std::size_t file_count) {
    total_file_count = file_count;
    files_downloaded = 0;
}

void DownloadProgressReport::on_file_downloaded(const std::string& path) {
    log::named(SERVICE_NAME)->debug("Downloaded {}", path);
    ++files_downloaded;
}

void DownloadProgressReport::on_entry_downloaded(const IndexEntry& entry) {
    on_file_downloaded(entry.local_path);
}

double DownloadProgressReport::get_percent_complete() const {
    if (total_file_count == 0) return 0.0;
    return static_cast<double>(files_downloaded) / static_cast<double>(total_file_count) * 100.0;
}

// ------------------------------------------------------------------ helpers

namespace {

// The size of libcurl's receive buffer: the one piece of a file held in memory at a time.
constexpr long RECEIVE_BUFFER_BYTES = 512 * 1024;
constexpr long MAX_REDIRECTS = 10;

// How many left-out files a failure names before it only counts the rest.
constexpr std::size_t NAMED_FILES = 5;

// Received bytes that may wait for the hashing thread before the receiving thread waits for it.
constexpr std::size_t HASH_QUEUE_BYTES = 2 * 1024 * 1024;

// Received bytes are gathered into blocks of this size, each written with one call and handed
// to the hashing thread whole: the file system then takes large pieces at a time, and the
// hashing thread is woken once per block rather than once per piece that libcurl hands over.
constexpr std::size_t BLOCK_BYTES = 256 * 1024;

struct LeftOut {
    std::string local_path;
    std::string reason;
};

std::string describe_left_out(const fs::path& folder, const std::vector<LeftOut>& files) {
    if (files.size() == 1) {
        return fmt::format("Failed to download {} into {}: {}", files.front().local_path,
                           folder.string(), files.front().reason);
    }
    std::string text =
        fmt::format("Failed to download {} files into {}: ", files.size(), folder.string());
    for (std::size_t i = 0; i < files.size() && i < NAMED_FILES; ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("{} ({})", files[i].local_path, files[i].reason);
    }
    if (files.size() > NAMED_FILES) text += fmt::format(" and {} more", files.size() - NAMED_FILES);
    return text;
}

// A file that could not be written ends the download naming it.
[[noreturn]] void throw_write_failure(const std::string& local_path, const fs::path& folder,
                                      const fs::filesystem_error& error) {
    throw DownloadFileError(fmt::format("Cannot write {} into {}: {}", local_path, folder.string(),
                                        error.code().message()));
}

class Batch;

struct Transfer {
    Batch* batch = nullptr;
    http::EasyHandle easy;
    std::string url;
    IndexEntry entry;
    FileGuard guard;
    bool prepared = false;  // status looked at, file opened or left out
    bool left_out = false;
    std::unique_ptr<StagedFile> staged;
    // The file's hash on the hashing thread; empty when it is hashed as it is written.
    std::shared_ptr<BackgroundHasher::Stream> hash;
    std::vector<char> block;  // received bytes not yet written
    std::exception_ptr write_failure;
    char error[CURL_ERROR_SIZE] = {};
};

struct SocketWatch {
    explicit SocketWatch(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
    bool reading = false;
    bool writing = false;
    bool active = true;
};

// One batch: a libcurl multi handle whose sockets and timer are watched by the event loop of
// the awaiting coroutine. Handlers hold the batch alive; after `close` they do nothing.
class Batch : public std::enable_shared_from_this<Batch> {
public:
    Batch(const asio::any_io_executor& ex, const AssetManagerConfig& config,
          DownloadProgressReport& progress, fs::path folder, const Clock& clock)
        : wake(ex),
          executor_(ex),
          config_(config),
          clock_(clock),
          progress_(progress),
          folder_(std::move(folder)),
          writer_(folder_),
          pool_(BLOCK_BYTES, HASH_QUEUE_BYTES / BLOCK_BYTES +
                                 static_cast<std::size_t>(std::max(1, config.max_connections))),
          headers_(http::make_header_list(config.extra_headers, {})),
          tls_(config.verify_ssl_cert ? http::TlsVerify::On : http::TlsVerify::Off),
          curl_timer_(ex),
          deadline_(ex) {
        http::ensure_global_init();
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    ~Batch() { close(); }

    void start(const std::vector<IndexEntry>& entries, std::vector<FileGuard> guards,
               const std::string& assets_url) {
        multi_ = curl_multi_init();
        if (multi_ == nullptr) throw std::bad_alloc();
        const long limit = std::max(1, config_.max_connections);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
        // One request per connection at a time, so the limit bounds requests in flight.
        curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
        curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Batch::on_socket);
        curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Batch::on_timer);
        curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);

        const auto limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::duration<double, std::milli>(config_.download_timeout));
        // Every request of the batch counts as issued now, also those still waiting for a free
        // connection, so one deadline from now is each request's own limit.
        deadline_at_ = clock_.now() + limit_ms;
        watch_deadline();

        entries_ = entries;
        guards_ = std::move(guards);
        assets_url_ = assets_url;
        limit_ms_ = limit_ms;
        limit_ = static_cast<std::size_t>(limit);
        pending_ = entries_.size();
        // With a second core, files are hashed there while this thread receives and writes.
        if (std::thread::hardware_concurrency() > 1)
            hasher_ = std::make_unique<BackgroundHasher>(HASH_QUEUE_BYTES, pool_);
        while (transfers_.size() < limit_ && next_ < entries_.size()) add_next();
    }

    // Requests wait for a free connection here rather than inside libcurl, so that only the
    // transfers in flight hold an easy handle and a receive buffer. Their time limit still runs
    // from the start of the batch.
    void add_next() {
        const std::size_t position = next_++;
        const IndexEntry& entry = entries_[position];
        auto transfer = std::make_unique<Transfer>();
        transfer->batch = this;
        transfer->url = assets_url_ + http::encode_unsafe(entry.remote_path);
        transfer->entry = entry;
        if (position < guards_.size()) transfer->guard = guards_[position];
        transfer->easy = take_easy();
        CURL* easy = transfer->easy.get();
        curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error);
        if (curl_multi_add_handle(multi_, easy) != CURLM_OK) throw std::bad_alloc();
        transfers_.emplace(easy, std::move(transfer));
    }

    // An easy handle for the next file: one that an ended transfer left, with its receive
    // buffer, or a new one. The options below are the same for every file of the batch.
    http::EasyHandle take_easy() {
        if (!idle_easy_.empty()) {
            http::EasyHandle easy = std::move(idle_easy_.back());
            idle_easy_.pop_back();
            return easy;
        }
        http::EasyHandle handle = http::make_easy();
        CURL* easy = handle.get();
        http::CommonOptions options;
        options.tls = tls_;
        http::apply_common_options(easy, options);
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limit_ms_.count()));
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Batch::on_body);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Batch::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        return handle;
    }

    // A transfer that ended (and was taken off the multi handle) gives its easy handle back.
    void give_back_easy(Transfer& transfer) {
        if (!transfer.easy) return;
        CURL* easy = transfer.easy.get();
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
        idle_easy_.push_back(std::move(transfer.easy));
    }

    bool finished() const { return failure_ != nullptr || pending_ == 0; }
    const std::exception_ptr& failure() const { return failure_; }
    const std::vector<LeftOut>& left_out() const { return left_out_; }
    const fs::path& folder() const { return folder_; }

    // Abandons what is still running and closes every connection of the batch.
    void close() {
        if (closed_) return;
        closed_ = true;
        // First: no hash callback runs after this, and none is left running.
        hasher_.reset();
        curl_timer_.cancel();
        deadline_.cancel();
        wake.cancel();
        if (multi_ != nullptr) {
            for (auto& [easy, transfer] : transfers_) {
                curl_multi_remove_handle(multi_, easy);
                transfer->easy.reset();
            }
            idle_easy_.clear();
            curl_multi_cleanup(multi_);
            multi_ = nullptr;
        }
        for (auto& [fd, watch] : sockets_) {
            watch->active = false;
            watch->descriptor.release();
        }
        sockets_.clear();
        transfers_.clear();  // their staged files go with them
        hashing_.clear();
    }

    // Woken (cancelled) whenever the batch may have finished.
    asio::steady_timer wake;

private:
    // The batch's time limit, read on its clock. The steady clock's wait ends at the deadline;
    // any other clock is looked at again every CLOCK_POLL, so that a test's clock that moves
    // ends the batch without real waiting.
    void watch_deadline() {
        static constexpr auto CLOCK_POLL = std::chrono::milliseconds(10);
        const auto left = deadline_at_ - clock_.now();
        if (left <= Clock::duration::zero()) {
            fail(std::make_exception_ptr(DownloadTimeoutError()));
            return;
        }
        deadline_.expires_after(
            &clock_ == &Clock::steady() ? left : std::min<Clock::duration>(left, CLOCK_POLL));
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_ || self->failure_) return;
            self->watch_deadline();
        });
    }

    void fail(std::exception_ptr failure) {
        if (!failure_) failure_ = std::move(failure);
        wake.cancel();
    }

    // Runs libcurl for one event and handles the transfers that ended.
    void drive(curl_socket_t fd, int event) {
        if (closed_ || failure_) return;
        try {
            int running = 0;
            curl_multi_socket_action(multi_, fd, event, &running);
            collect_finished();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            const auto found = transfers_.find(easy);
            if (found == transfers_.end()) continue;
            curl_multi_remove_handle(multi_, easy);
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            transfers_.erase(found);
            const bool ended = finish(std::move(transfer), result);
            if (failure_) return;
            if (ended) --pending_;
            if (next_ < entries_.size()) add_next();
        }
        if (pending_ == 0) wake.cancel();
    }

    // The transfer's body has arrived (or it failed). Gives false when the file waits for its
    // hash from the hashing thread: `hashed` ends it then.
    bool finish(std::unique_ptr<Transfer> owned, CURLcode result) {
        Transfer& transfer = *owned;
        // However the transfer ends, its easy handle serves the next file.
        struct GiveBack {
            Batch& batch;
            Transfer& transfer;
            ~GiveBack() { batch.give_back_easy(transfer); }
        } give_back{*this, transfer};
        if (transfer.write_failure) {
            fail(transfer.write_failure);
            return true;
        }
        if (result == CURLE_OPERATION_TIMEDOUT) {
            fail(std::make_exception_ptr(DownloadTimeoutError()));
            return true;
        }
        if (result != CURLE_OK) {
            const std::string reason =
                transfer.error[0] != '\0' ? transfer.error : curl_easy_strerror(result);
            fail(std::make_exception_ptr(DownloadTransportError(
                fmt::format("Failed to download {} from {}: {}", transfer.entry.local_path,
                            transfer.url, reason))));
            return true;
        }
        if (!transfer.prepared) prepare(transfer);  // an empty body
        if (transfer.left_out) return true;
        try {
            flush(transfer);
        } catch (const fs::filesystem_error& e) {
            throw_write_failure(transfer.entry.local_path, folder_, e);
        }
        pool_.give(std::move(transfer.block));

        const IndexEntry& entry = transfer.entry;
        const auto arrived = static_cast<std::int64_t>(transfer.staged->bytes_written());
        if (arrived != entry.size) {
            leave_out(transfer, fmt::format("{} of {} bytes arrived", arrived, entry.size));
            return true;
        }
        if (!transfer.hash) {
            place(transfer, transfer.staged->finish_checksum());
            return true;
        }
        // The connection and the receive buffer are free for the next file meanwhile.
        give_back_easy(transfer);
        Transfer* const key = &transfer;
        hashing_.emplace(key, std::move(owned));
        // Runs on the hashing thread: only hands the result to the event loop, and holds no
        // reference that could end the batch there.
        hasher_->finish(transfer.hash,
                        [weak = weak_from_this(), key, executor = executor_](std::string checksum) {
                            asio::post(executor, [weak, key, checksum = std::move(checksum)] {
                                if (const auto self = weak.lock()) self->hashed(key, checksum);
                            });
                        });
        return false;
    }

    // A file's hash from the hashing thread, on the event loop.
    void hashed(Transfer* key, const std::string& checksum) {
        const auto found = hashing_.find(key);
        if (found == hashing_.end() || closed_ || failure_) return;
        const std::unique_ptr<Transfer> transfer = std::move(found->second);
        hashing_.erase(found);
        try {
            place(*transfer, checksum);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        --pending_;
        if (pending_ == 0) wake.cancel();
    }

    // A whole file whose size is right: put in place when its checksum is too.
    void place(Transfer& transfer, const std::string& checksum) {
        const IndexEntry& entry = transfer.entry;
        StagedFile& staged = *transfer.staged;
        if (checksum != entry.checksum) {
            leave_out(transfer, "the checksum does not match");
            return;
        }
        try {
            if (!staged.put_in_place(transfer.guard.rule, transfer.guard.stamp)) {
                log::named(SERVICE_NAME)
                    ->info("Kept {}: it appeared or changed while the download ran",
                           entry.local_path);
                transfer.staged.reset();
                return;
            }
        } catch (const fs::filesystem_error& e) {
            throw_write_failure(entry.local_path, folder_, e);
        }
        transfer.staged.reset();
        progress_.on_entry_downloaded(entry);
    }

    // The file stays out of the folder; the batch goes on and fails at its end.
    void leave_out(Transfer& transfer, std::string reason) {
        log::root()->error("Not writing {}: {}", transfer.entry.local_path, reason);
        transfer.left_out = true;
        transfer.staged.reset();
        left_out_.push_back({transfer.entry.local_path, std::move(reason)});
    }

    // At the first byte of the body (or at the end of an empty one): an error status or a path
    // that may not be written leaves the file out; otherwise its staging file is opened.
    void prepare(Transfer& transfer) {
        transfer.prepared = true;
        long status = 0;
        curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (status >= 400) {
            log::root()->error("Error downloading {}: status code: {}", transfer.url, status);
            transfer.left_out = true;
            left_out_.push_back({transfer.entry.local_path, fmt::format("status code {}", status)});
            return;
        }
        try {
            transfer.staged = writer_.stage(transfer.entry.local_path);
            // A file that fits in one block is hashed here: handing it over would cost more
            // than hashing it.
            if (hasher_ && transfer.entry.size > static_cast<std::int64_t>(BLOCK_BYTES))
                transfer.hash = hasher_->open();
        } catch (const RefusedPathError& e) {
            leave_out(transfer, e.what());
        } catch (const fs::filesystem_error& e) {
            throw_write_failure(transfer.entry.local_path, folder_, e);
        }
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto& transfer = *static_cast<Transfer*>(user);
        const std::size_t bytes = size * count;
        try {
            if (!transfer.prepared) transfer.batch->prepare(transfer);
            if (transfer.left_out) return bytes;
            try {
                transfer.batch->gather(transfer, data, bytes);
            } catch (const fs::filesystem_error& e) {
                throw_write_failure(transfer.entry.local_path, transfer.batch->folder_, e);
            }
            return bytes;
        } catch (...) {
            transfer.write_failure = std::current_exception();
            return 0;  // ends the transfer
        }
    }

    void gather(Transfer& transfer, const char* data, std::size_t size) {
        std::vector<char>& block = transfer.block;
        while (size > 0) {
            if (block.capacity() == 0) block = pool_.take();
            const std::size_t taken = std::min(size, BLOCK_BYTES - block.size());
            block.insert(block.end(), data, data + taken);
            data += taken;
            size -= taken;
            if (block.size() == BLOCK_BYTES) flush(transfer);
        }
    }

    // Writes the gathered bytes and hashes them, here or on the hashing thread.
    void flush(Transfer& transfer) {
        std::vector<char>& block = transfer.block;
        if (block.empty()) return;
        if (transfer.hash) {
            transfer.staged->append(block.data(), block.size());
            hasher_->add(transfer.hash, std::move(block));
            block = {};
        } else {
            transfer.staged->write(block.data(), block.size());
            block.clear();
        }
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
        auto& batch = *static_cast<Batch*>(user);
        const auto found = batch.sockets_.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (found != batch.sockets_.end()) {
                found->second->active = false;
                found->second->descriptor.release();
                batch.sockets_.erase(found);
            }
            return 0;
        }
        std::shared_ptr<SocketWatch> watch;
        if (found == batch.sockets_.end()) {
            watch = std::make_shared<SocketWatch>(batch.executor_, fd);
            batch.sockets_.emplace(fd, watch);
        } else {
            watch = found->second;
        }
        watch->wanted = what;
        if (!batch.closed_) batch.watch(watch, fd);
        return 0;
    }

    void watch(const std::shared_ptr<SocketWatch>& socket, curl_socket_t fd) {
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_read,
                [self = shared_from_this(), socket, fd](const boost::system::error_code& ec) {
                    socket->reading = false;
                    if (ec || !socket->active) return;
                    self->drive(fd, CURL_CSELECT_IN);
                    if (socket->active && !self->closed_) self->watch(socket, fd);
                });
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(
                asio::posix::stream_descriptor::wait_write,
                [self = shared_from_this(), socket, fd](const boost::system::error_code& ec) {
                    socket->writing = false;
                    if (ec || !socket->active) return;
                    self->drive(fd, CURL_CSELECT_OUT);
                    if (socket->active && !self->closed_) self->watch(socket, fd);
                });
        }
    }

    static int on_close_socket(void* user, curl_socket_t fd) {
        auto& batch = *static_cast<Batch*>(user);
        const auto found = batch.sockets_.find(fd);
        if (found != batch.sockets_.end()) {
            found->second->active = false;
            boost::system::error_code ignored;
            found->second->descriptor.close(ignored);
            batch.sockets_.erase(found);
            return 0;
        }
        return ::close(fd);
    }

    static int on_timer(CURLM*, long timeout_ms, void* user) {
        auto& batch = *static_cast<Batch*>(user);
        batch.curl_timer_.cancel();
        if (timeout_ms < 0 || batch.closed_) return 0;
        if (timeout_ms == 0) {
            // "As soon as possible", which libcurl asks for often: a plain hand-over, without
            // setting the event loop's timer each time.
            asio::post(batch.executor_,
                       [self = batch.shared_from_this()] { self->drive(CURL_SOCKET_TIMEOUT, 0); });
            return 0;
        }
        batch.curl_timer_.expires_after(std::chrono::milliseconds(timeout_ms));
        batch.curl_timer_.async_wait(
            [self = batch.shared_from_this()](const boost::system::error_code& ec) {
                if (ec) return;
                self->drive(CURL_SOCKET_TIMEOUT, 0);
            });
        return 0;
    }

    asio::any_io_executor executor_;
    const AssetManagerConfig& config_;
    const Clock& clock_;
    Clock::time_point deadline_at_{};
    DownloadProgressReport& progress_;
    fs::path folder_;
    AssetFolderWriter writer_;
    BlockPool pool_;  // before the hasher, which gives blocks back to it
    http::HeaderList headers_;
    http::TlsVerify tls_;
    CURLM* multi_ = nullptr;
    asio::steady_timer curl_timer_;
    asio::steady_timer deadline_;
    std::map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    std::vector<IndexEntry> entries_;
    std::vector<FileGuard> guards_;
    std::vector<LeftOut> left_out_;
    std::size_t next_ = 0;  // the next entry to issue
    std::string assets_url_;
    std::chrono::milliseconds limit_ms_{};
    std::size_t limit_ = 1;
    std::map<CURL*, std::unique_ptr<Transfer>> transfers_;  // in flight
    std::vector<http::EasyHandle> idle_easy_;               // for the next transfers
    // Received whole, waiting for their hash from the hashing thread.
    std::map<Transfer*, std::unique_ptr<Transfer>> hashing_;
    std::unique_ptr<BackgroundHasher> hasher_;  // none on one core
    std::size_t pending_ = 0;                   // entries not yet ended
    std::exception_ptr failure_;
    bool closed_ = false;
};

}  // namespace

// ------------------------------------------------------------------ downloader

FileDownloader::FileDownloader(const AssetManagerConfig& config, http::Transport& session,
                               const Clock& clock)
    : config_(config), session_(session), clock_(clock) {}

std::string FileDownloader::assets_url() const {
    return config_.base_url() + "/assets";
}

std::string FileDownloader::get_ignore_rules(const Index& index) {
    const auto entry = index.get_ignore_rules_entry();
    if (!entry) {
        throw std::invalid_argument("The index of " + index.asset_name +
                                    " lists no .vamignore file");
    }
    http::Request request;
    request.url = assets_url() + http::encode_unsafe(entry->remote_path);
    request.timeout = config_.rest_timeout;
    request.limit = config_.rest_call_limit;
    request.redirects = http::Redirects::Follow;
    return session_.send(request).body;
}

asio::awaitable<void> FileDownloader::download_files(std::vector<IndexEntry> index_entries,
                                                     fs::path target_path,
                                                     DownloadProgressReport& progress_report,
                                                     std::vector<FileGuard> guards) {
    progress_report.on_start_download_files(index_entries.size());
    if (index_entries.empty()) {
        // Nothing to fetch: still clear what a killed download left in the staging folder.
        std::error_code ec;
        if (fs::exists(target_path / VAM_DIR_NAME / AssetFolderWriter::STAGING_DIR_NAME, ec))
            AssetFolderWriter clear_leftovers(target_path);
        co_return;
    }

    const auto executor = co_await asio::this_coro::executor;
    auto batch =
        std::make_shared<Batch>(executor, config_, progress_report, std::move(target_path), clock_);
    struct Closer {
        std::shared_ptr<Batch> batch;
        ~Closer() { batch->close(); }
    } closer{batch};

    batch->start(index_entries, std::move(guards), assets_url());
    // libcurl asks for its first timer from curl_multi_add_handle; that timer starts the
    // transfers on the loop.
    while (!batch->finished()) {
        co_await batch->wake.async_wait(asio::as_tuple(asio::use_awaitable));
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            throw boost::system::system_error(asio::error::operation_aborted);
        }
    }
    if (batch->failure()) std::rethrow_exception(batch->failure());
    if (!batch->left_out().empty())
        throw DownloadFileError(describe_left_out(batch->folder(), batch->left_out()));
}

}  // namespace velmora::assets
