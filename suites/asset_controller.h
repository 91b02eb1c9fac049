#pragma once

// Downloads that the server asks for run on a worker thread of their own, so the session keeps
// serving messages (progress polls among them) while files arrive. One slot holds the state of
// the current download; the server polls it and may cancel it.

#include "assets/client/asset_manager.h"
#include "assets/records/asset_records.h"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace velmora::suites {

using assets::AssetManager;
using assets::Version;

enum class DownloadStatus {
    NOT_STARTED = 0,
    IN_PROGRESS = 1,
    COMPLETED = 2,
    FAILED = 3,
    CANCELLED = 4
};

// The state of one download slot; every read and change of its fields is one step.
class DownloadResult {
public:
    explicit DownloadResult(DownloadStatus status = DownloadStatus::NOT_STARTED)
        : status_(status) {}

    DownloadStatus get_status() const;
    void update_status(DownloadStatus status, std::exception_ptr exception = nullptr,
                       std::optional<Version> version = std::nullopt);
    // {"status": number, "error_message": text or null, "version": the record or null}
    Json to_dict() const;

private:
    mutable std::mutex mutex_;
    DownloadStatus status_;
    std::exception_ptr exception_;
    std::optional<Version> version_;
};

using assets::create_asset_manager;

// What the session needs of the controller: it runs for one session run and serves the
// server's three asset actions.
class AssetControllerBase {
public:
    virtual ~AssetControllerBase() = default;
    // Returns once the worker's loop is running.
    virtual void start() = 0;
    // From any thread; returns once the worker has ended. Does nothing when not running.
    virtual void stop() = 0;
    virtual void download_asset(const std::filesystem::path& assets_dir,
                                const std::string& version_id) = 0;
    virtual void cancel_download() = 0;
    virtual Json get_result() const = 0;
};

// Makes the asset manager when the first download needs it.
using AssetManagerFactory = std::function<std::shared_ptr<AssetManager>()>;

// The worker thread and its loop exist only from the first download request on: an agent that
// is never asked for a download holds neither.
class AssetController : public AssetControllerBase {
public:
    explicit AssetController(std::shared_ptr<AssetManager> asset_manager);
    // The manager (with its HTTP session and the HTTP library's global state) is made on the
    // first download request, and kept from then on.
    explicit AssetController(AssetManagerFactory make_asset_manager);
    ~AssetController() override;
    AssetController(const AssetController&) = delete;
    AssetController& operator=(const AssetController&) = delete;

    // Marks the controller running; the worker starts with the first download.
    void start() override;
    // A download still running is abandoned where it stands: its status stays IN_PROGRESS and
    // the files written so far stay.
    void stop() override;

    // Starts downloading the version (with its dependencies, overwriting) into `assets_dir`,
    // unless a download is in progress. Throws when the controller is not running, and passes on
    // a failure to make the asset manager.
    void download_asset(const std::filesystem::path& assets_dir,
                        const std::string& version_id) override;
    // Cancels the current download (the slot reads CANCELLED at once; the download itself stops
    // at its next wait), or marks the slot cancelled when nothing runs.
    void cancel_download() override;
    Json get_result() const override { return result_.to_dict(); }

    DownloadResult& result() { return result_; }

private:
    // One download: finished once, either by its own end or by a cancel.
    struct Handle {
        std::atomic<bool> finished{false};
        boost::asio::cancellation_signal cancel;  // used on the worker thread only
    };

    // Under lifecycle_mutex_: the manager and the worker's loop, made when missing.
    void ensure_worker();
    void on_download_complete(const std::shared_ptr<Handle>& handle, std::exception_ptr error,
                              std::optional<Version> version);

    std::shared_ptr<AssetManager> asset_manager_;  // made by make_asset_manager_ when empty
    AssetManagerFactory make_asset_manager_;
    std::mutex lifecycle_mutex_;
    bool running_ = false;  // between start() and stop()
    // Makes "finish the handle, then report it" one step between the worker and a cancel.
    std::mutex completion_mutex_;
    // Shared with the worker thread, which may outlive a stop asked on itself. Empty until the
    // first download of a run.
    std::shared_ptr<boost::asio::io_context> loop_;
    std::thread worker_;
    // Asked at stop: ends the worker's blocking requests and hash passes within a fraction of a
    // second (the worker runs under its StopScope).
    std::stop_source stop_source_;
    std::shared_ptr<Handle> current_;
    DownloadResult result_;
};

}  // namespace velmora::suites
