#pragma once

#include <stdexcept>
#include <stop_token>

namespace velmora {

// While alive, long work on this thread (blocking HTTP requests, hash passes) ends soon after
// `token` is asked to stop. A worker thread opens one for its whole life, so that every call it
// makes can be stopped without a token passed through each signature.
class StopScope {
public:
    explicit StopScope(std::stop_token token);
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

    // The token of the innermost scope of the calling thread (one that never stops when there
    // is no scope).
    static std::stop_token current();

private:
    std::stop_token previous_;
};

// Long work ended because its thread's stop was asked for.
class OperationStopped : public std::runtime_error {
public:
    OperationStopped() : std::runtime_error("Stopped") {}
};

// Throws OperationStopped when the calling thread's stop was asked for.
void throw_if_stop_requested();

}  // namespace velmora
