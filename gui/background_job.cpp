/*
 * Logs job failures and carries a worker's outcome to the relay's thread through a channel that
 * both sides share and that outlives the relay.
 */
#include "gui/background_job.h"

#include "common/log.h"

#include <QMetaObject>

#include <stdexcept>

namespace velmora::gui {

void log_background_job_failure(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::log_failure(*log::root(), spdlog::level::err, "Background job failed", e);
    } catch (...) {
        log::log_failure(*log::root(), spdlog::level::err, "Background job failed",
                         std::runtime_error("unknown failure"));
    }
}

namespace detail {

JobRelay::JobRelay(QObject* owner) : QObject(owner), channel_(std::make_shared<Channel>()) {
    channel_->relay = this;
}

JobRelay::~JobRelay() {
    std::lock_guard lock(channel_->mutex);
    channel_->relay = nullptr;
}

void JobRelay::post(const std::shared_ptr<Channel>& channel, std::function<void()> deliver) {
    // The lock stays held while the call is queued, so the destructor cannot clear the pointer and
    // free the relay between the check and invokeMethod.
    std::lock_guard lock(channel->mutex);
    if (!channel->relay) return;
    QMetaObject::invokeMethod(channel->relay, std::move(deliver), Qt::QueuedConnection);
}

}  // namespace detail

}  // namespace velmora::gui
