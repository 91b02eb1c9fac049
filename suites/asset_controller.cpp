#include "suites/asset_controller.h"

#include "common/failure_text.h"
#include "common/stop_scope.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include <future>

namespace velmora::suites {

namespace asio = boost::asio;

// --- DownloadResult

DownloadStatus DownloadResult::get_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

void DownloadResult::update_status(DownloadStatus status, std::exception_ptr exception,
                                   std::optional<Version> version) {
    std::lock_guard lock(mutex_);
    status_ = status;
    exception_ = std::move(exception);
    version_ = std::move(version);
}

Json DownloadResult::to_dict() const {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["status"] = static_cast<int>(status_);
    out["error_message"] = exception_ ? Json(failure_text(exception_)) : Json(nullptr);
    out["version"] = version_ ? version_->dump() : Json(nullptr);
    return out;
}

// --- AssetController

AssetController::AssetController(std::shared_ptr<AssetManager> asset_manager)
    : asset_manager_(std::move(asset_manager)) {}

AssetController::AssetController(AssetManagerFactory make_asset_manager)
    : make_asset_manager_(std::move(make_asset_manager)) {}

AssetController::~AssetController() {
    stop();
}

void AssetController::start() {
    std::lock_guard lock(lifecycle_mutex_);
    if (running_) return;
    running_ = true;
    stop_source_ = std::stop_source();
}

void AssetController::ensure_worker() {
    if (loop_) return;
    if (!asset_manager_) asset_manager_ = make_asset_manager_();
    auto loop = std::make_shared<asio::io_context>(1);
    // Owned by the worker too: set_value may still be inside the promise when the wait below
    // returns.
    auto running = std::make_shared<std::promise<void>>();
    auto running_future = running->get_future();
    worker_ = std::thread([loop, running, stop = stop_source_.get_token()] {
        const StopScope scope(stop);
        auto work = asio::make_work_guard(*loop);
        asio::post(*loop, [running] { running->set_value(); });
        loop->run();
    });
    running_future.wait();
    loop_ = std::move(loop);
}

void AssetController::stop() {
    std::lock_guard lock(lifecycle_mutex_);
    if (!running_) return;
    running_ = false;
    stop_source_.request_stop();
    if (loop_) loop_->stop();
    if (worker_.joinable()) {
        // Called on the worker itself (from a completion step): it ends once the handler that
        // called returns, and keeps the loop alive until then.
        if (worker_.get_id() == std::this_thread::get_id())
            worker_.detach();
        else
            worker_.join();
    }
    // Dropping the loop (the last owner, unless the worker still runs) drops the abandoned
    // download where it stands.
    loop_.reset();
    current_.reset();
}

void AssetController::download_asset(const std::filesystem::path& assets_dir,
                                     const std::string& version_id) {
    if (result_.get_status() == DownloadStatus::IN_PROGRESS) return;
    std::lock_guard lock(lifecycle_mutex_);
    if (!running_) throw std::logic_error("The asset controller is not running");
    ensure_worker();
    result_.update_status(DownloadStatus::IN_PROGRESS);
    auto handle = std::make_shared<Handle>();
    current_ = handle;
    asio::co_spawn(
        *loop_,
        asset_manager_->download_asset_async(assets_dir, std::nullopt, std::nullopt, version_id),
        asio::bind_cancellation_slot(
            handle->cancel.slot(), [this, handle](std::exception_ptr error, Version version) {
                if (error)
                    on_download_complete(handle, error, std::nullopt);
                else
                    on_download_complete(handle, nullptr, std::move(version));
            }));
}

void AssetController::on_download_complete(const std::shared_ptr<Handle>& handle,
                                           std::exception_ptr error,
                                           std::optional<Version> version) {
    std::lock_guard lock(completion_mutex_);
    // A cancel already finished this download and reported it.
    if (handle->finished.exchange(true)) return;
    // A stop abandons the download where it stands: its slot stays IN_PROGRESS.
    if (stop_source_.stop_requested()) return;
    if (version)
        result_.update_status(DownloadStatus::COMPLETED, nullptr, std::move(version));
    else
        result_.update_status(DownloadStatus::FAILED, error);
}

void AssetController::cancel_download() {
    std::lock_guard lock(lifecycle_mutex_);
    if (result_.get_status() != DownloadStatus::IN_PROGRESS || !current_) {
        result_.update_status(DownloadStatus::CANCELLED);
        return;
    }
    auto handle = current_;
    bool was_running = false;
    {
        std::lock_guard completion(completion_mutex_);
        was_running = !handle->finished.exchange(true);
        // Also when the download ended just now: a cancel always leaves the slot cancelled.
        result_.update_status(DownloadStatus::CANCELLED);
    }
    if (was_running && loop_) {
        asio::post(*loop_, [handle] { handle->cancel.emit(asio::cancellation_type::terminal); });
    }
}

}  // namespace velmora::suites
