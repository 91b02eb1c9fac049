// The blocking session against the simulated asset service: what is sent again, redirects,
// bounded answers and stops; and its time-outs read from the session's clock.
#include "http/session.h"

#include "assets/client/tests/sim_service_test.h"
#include "common/clock.h"
#include "common/tests/loopback_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>

namespace velmora::http {
namespace {

using assets::testing::SimServiceTest;
using SteadyClock = std::chrono::steady_clock;

class SessionTest : public SimServiceTest {
protected:
    Request request(std::string method, const std::string& path) {
        Request r;
        r.method = std::move(method);
        r.url = sim_->url + "/asset_manager/api/v1" + path;
        r.headers.emplace_back("Authorization", "Bearer " + sim_->token);
        r.timeout = Seconds{5};
        return r;
    }
    void fault(Json rule) { sim_->add_fault(rule); }
};

TEST_F(SessionTest, RequestThatMayHaveBeenActedOnLeavesOnce) {
    Session session(SessionOptions{});
    // A kept-alive connection is open when the service closes the next one after reading it.
    session.send(request("GET", "/ping"));
    fault({{"action", "drop"}, {"when", "after_body"}, {"route", "lock_asset"}});
    auto post = request("POST", "/assets/a/lock");
    post.body = R"({"version_url": "/v"})";
    try {
        session.send(post);
        ADD_FAILURE() << "no failure";
    } catch (const HttpConnectionError& e) {
        EXPECT_EQ(e.last_failure(), TransportFailure::Dropped);
    }
    EXPECT_EQ(sim_->count("POST lock_asset"), 1);

    // A GET whose answer was lost is sent again.
    fault({{"action", "drop"}, {"when", "after_body"}, {"route", "ping"}});
    EXPECT_EQ(session.send(request("GET", "/ping")).status, 200);
    EXPECT_EQ(sim_->count("GET ping"), 3);
}

TEST_F(SessionTest, RedirectsAreFollowedOnlyWhereAsked) {
    Session session(SessionOptions{});
    const std::string same = sim_->url + "/asset_manager/api/v1/ping";
    // The same service under another host name: another server.
    const std::string other =
        "http://localhost:" + sim_->address.substr(sim_->address.rfind(':') + 1) +
        "/asset_manager/api/v1/ping";
    struct Case {
        Redirects redirects;
        std::string location;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {Redirects::Refuse, same, "status 302"},
        {Redirects::FollowWithinServer, same, "200"},
        {Redirects::FollowWithinServer, other, "left the server"},
        {Redirects::FollowWithinServer, "", "status 302"},  // a loop: ends as a 3xx
        // Followed, but the bearer header stays behind: the service refuses the call.
        {Redirects::Follow, other, "status 401"},
    };
    for (const auto& c : cases) {
        sim_->reset();
        fault({{"action", "redirect"},
               {"route", "get_asset"},
               {"times", -1},
               {"location", c.location}});
        auto get = request("GET", "/assets/a");
        get.redirects = c.redirects;
        std::string outcome;
        try {
            outcome = std::to_string(session.send(get).status);
        } catch (const HttpStatusError& e) {
            outcome = "status " + std::to_string(e.status());
        } catch (const HttpRedirectError&) {
            outcome = "left the server";
        }
        EXPECT_EQ(outcome, c.outcome) << c.location << " " << static_cast<int>(c.redirects);
    }
}

TEST_F(SessionTest, AnswersAreBoundedInSizeAndTime) {
    SessionOptions options;
    options.body_cap = 1024;
    Session session(std::move(options));
    fault({{"action", "respond"}, {"route", "ping"}, {"body", std::string(1025, 'x')}});
    try {
        session.send(request("GET", "/ping"));
        ADD_FAILURE() << "no failure";
    } catch (const HttpBodyTooLargeError& e) {
        EXPECT_NE(std::string(e.what()).find("1024 bytes"), std::string::npos) << e.what();
    }

    // A server that keeps each wait short but never ends holds the call only for its limit.
    fault({{"action", "drip"}, {"route", "ping"}, {"bytes", 1000}, {"seconds", 0.1}});
    auto slow = request("GET", "/ping");
    slow.limit = Seconds{1};
    const auto start = SteadyClock::now();
    EXPECT_THROW(session.send(slow), HttpTimeoutError);
    EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(sim_->count("GET ping"), 2);  // not sent again
    sim_->control("POST", "release");
}

TEST_F(SessionTest, StopEndsAHeldRequestAtOnce) {
    Session session(SessionOptions{});
    fault({{"action", "hang"}, {"route", "ping"}});
    std::stop_source stop;
    SteadyClock::time_point asked;
    std::thread stopper([&] {
        for (int i = 0; i < 2000 && sim_->state()["held"].get<int>() < 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        asked = SteadyClock::now();
        stop.request_stop();
    });
    SteadyClock::time_point stopped_at;
    try {
        // The thread's scope stops requests that carry no token of their own.
        const StopScope scope(stop.get_token());
        session.send(request("GET", "/ping"));
        ADD_FAILURE() << "no failure";
    } catch (const HttpStoppedError&) {
        stopped_at = SteadyClock::now();
    }
    stopper.join();
    EXPECT_EQ(sim_->count("GET ping"), 1);
    EXPECT_LT(stopped_at - asked, std::chrono::milliseconds(500));
}

// A server that reads the request and never answers; the session's clock, not real time, ends
// the call, whether by its overall limit or by the stall watch.
TEST(SessionClock, LimitAndStallWatchEndTheCallByTheSessionsClock) {
    struct Case {
        const char* method;
        Seconds timeout;
        std::optional<Seconds> limit;
        const char* reason;
    };
    const Case cases[] = {
        {"GET", Seconds{60}, Seconds{30}, "the call took longer than its limit of 30 seconds"},
        {"POST", Seconds{20}, std::nullopt, "no data for 20 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        int port = 0;
        const int listener = velmora::testing::bind_loopback(port);
        ASSERT_EQ(::listen(listener, 1), 0);
        ManualClock clock;
        SessionOptions options;
        options.retry.max_retries = 0;
        options.clock = clock;
        Session session(options);
        std::atomic<bool> ended{false};
        std::thread server([&] {
            const int connection = ::accept(listener, nullptr, nullptr);
            std::string seen;
            char buffer[1024];
            while (seen.find("\r\n\r\n") == std::string::npos) {
                const auto n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                seen.append(buffer, static_cast<std::size_t>(n));
            }
            // The request is in; time moves on in steps until the call gives up.
            while (!ended) {
                clock.advance(std::chrono::seconds(21));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ::close(connection);
        });
        Request request;
        request.method = c.method;
        request.url = "http://127.0.0.1:" + std::to_string(port) + "/held";
        request.timeout = c.timeout;
        request.limit = c.limit;
        const auto start = SteadyClock::now();
        try {
            session.send(request);
            ADD_FAILURE() << "no failure";
        } catch (const HttpTimeoutError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.reason));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "another failure: " << e.what();
        }
        ended = true;
        server.join();
        ::close(listener);
        EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace velmora::http
