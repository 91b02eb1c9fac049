/*
 * Keeps one stop token per thread: a scope puts its own in place and its destructor restores the
 * previous one, so nested scopes must end in reverse order.
 */
#include "common/stop_scope.h"

#include <utility>

namespace velmora {
namespace {

thread_local std::stop_token thread_stop;

}  // namespace

StopScope::StopScope(std::stop_token token) : previous_(std::move(thread_stop)) {
    thread_stop = std::move(token);
}

StopScope::~StopScope() {
    thread_stop = std::move(previous_);
}

std::stop_token StopScope::current() {
    return thread_stop;
}

void throw_if_stop_requested() {
    if (thread_stop.stop_requested()) throw OperationStopped();
}

}  // namespace velmora
