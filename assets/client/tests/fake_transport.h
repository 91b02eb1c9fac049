#pragma once

// An HTTP transport inside the test process: it keeps every request it is sent and answers from
// a script, so that the asset client and the services above it are tested without a server or
// a socket. Answers follow the contract of http::Session: an error status is thrown as
// http::HttpStatusError, transport failures as the other http errors.

#include "common/json_text.h"
#include "http/errors.h"
#include "http/session.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::assets::testing {

// What the fake does with one request: returns the answer or throws.
using Answer = std::function<http::Response(const http::Request&)>;

// An answer with this status and body; a status of 300 or more is thrown as the session throws
// it.
inline Answer reply(long status, std::string body, std::string reason = {}) {
    return [status, body = std::move(body), reason = std::move(reason)](const http::Request& r) {
        if (status >= 300) throw http::HttpStatusError(status, reason, r.url, body);
        return http::Response{status, reason, body};
    };
}

inline Answer reply_json(const Json& body, long status = 200) {
    return reply(status, body.dump());
}

// An error answer of the asset service: a Problem body naming the error type.
inline Answer problem(long status, std::string_view type_uri, std::string detail) {
    return reply(status, Json{{"type", std::string(type_uri)},
                              {"title", "refused"},
                              {"detail", std::move(detail)},
                              {"status", status}}
                             .dump());
}

// Throws `error` (one of the http error family) for every request.
template <typename E>
Answer fail_with(E error) {
    return [error](const http::Request&) -> http::Response { throw error; };
}

class FakeTransport : public http::Transport {
public:
    // Every request with this method and URL (query included) gets `answer`; a later rule for
    // the same request replaces the earlier one.
    void on(const std::string& method, const std::string& url, Answer answer) {
        std::lock_guard lock(mutex_);
        rules_[key(method, url)] = std::move(answer);
    }

    // Requests that no rule names; a 404 without a body unless set.
    void otherwise(Answer answer) {
        std::lock_guard lock(mutex_);
        otherwise_ = std::move(answer);
    }

    http::Response send(const http::Request& request) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            const auto found = rules_.find(key(request.method, request.url));
            answer = found != rules_.end() ? found->second : otherwise_;
        }
        // Outside the lock: an answer may wait for the test, while other threads send.
        return answer(request);
    }

    // Every request so far, in the order they came.
    std::vector<http::Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::size_t count(const std::string& method, const std::string& url) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(
            requests_.begin(), requests_.end(),
            [&](const http::Request& r) { return r.method == method && r.url == url; }));
    }

private:
    static std::string key(const std::string& method, const std::string& url) {
        return method + " " + url;
    }

    mutable std::mutex mutex_;
    std::map<std::string, Answer> rules_;
    Answer otherwise_ = reply(404, "");
    std::vector<http::Request> requests_;
};

// The value of a request header (first of that name, any case), or nothing.
inline std::optional<std::string> header_of(const http::Request& request, std::string_view name) {
    const auto lower = [](std::string_view text) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    for (const auto& [key, value] : request.headers)
        if (lower(key) == lower(name)) return value;
    return std::nullopt;
}

}  // namespace velmora::assets::testing
