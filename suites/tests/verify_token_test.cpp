// The token check against the simulated server's "/ai/auth".
#include "assets/client/http_errors.h"
#include "assets/client/tests/sim_service.h"
#include "common/tests/loopback_port.h"
#include "suites/access_tokens.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::suites {
namespace {

using assets::testing::SimService;

std::string failure_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const TokenValidationException& e) {
        return std::string("token: ") + e.what();
    } catch (const assets::HttpStatusError& e) {
        return "status " + std::to_string(e.status());
    } catch (const assets::HttpTimeoutError&) {
        return "timeout";
    }
    return "ok";
}

TEST(VerifyToken, ServerAnswersInTheFailureOrder) {
    SimService sim;
    struct Case {
        const char* auth_mode;
        std::string token;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"check", sim.token, "ok"},
        {"check", "unknown-token", "token: Invalid token"},
        {"401", sim.token, "token: Invalid token"},
        {"404", sim.token, "token: Auth endpoint not found"},
        {"500", sim.token, "status 500"},
        {"ok", "anything", "ok"},
    };
    for (const auto& c : cases) {
        sim.configure({{"auth_mode", c.auth_mode}});
        EXPECT_EQ(failure_text([&] { verify_token(sim.address, false, c.token); }), c.outcome)
            << c.auth_mode;
    }

    // A server that never answers cannot hold the login.
    sim.configure({{"auth_mode", "hang"}});
    EXPECT_EQ(failure_text([&] { verify_token(sim.address, false, sim.token, 1); }), "timeout");
    sim.control("POST", "release");
}

TEST(VerifyToken, TransportFailures) {
    const std::string refused =
        "127.0.0.1:" + std::to_string(velmora::testing::free_loopback_port());
    EXPECT_EQ(failure_text([&] { verify_token(refused, false, "t"); }),
              "token: Unable to connect to server at http://" + refused);

    // The simulated server's certificate is self-signed: not trusted.
    SimService tls(true);
    const auto text = failure_text([&] { verify_token(tls.address, true, tls.token); });
    EXPECT_EQ(text.rfind("token: SSL error: ", 0), 0u) << text;
}

}  // namespace
}  // namespace velmora::suites
