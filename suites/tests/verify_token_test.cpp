// The token check against the simulated server's "/ai/auth", and over an in-process transport.
#include "assets/client/tests/fake_transport.h"
#include "assets/client/tests/sim_service.h"
#include "common/tests/loopback_port.h"
#include "http/errors.h"
#include "suites/access_tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace velmora::suites {
namespace {

using assets::testing::SimService;

// Turns the outcome of a call into one string, so that tables can list success and failures side
// by side. The prefix tells which exception type arrived; "ok" means the call returned normally.
// Any other exception type passes through and fails the test, so an error that verify_token should
// have translated does not go unnoticed.
std::string failure_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const TokenValidationException& e) {
        return std::string("token: ") + e.what();
    } catch (const http::HttpStatusError& e) {
        return "status " + std::to_string(e.status());
    } catch (const http::HttpTimeoutError&) {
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
    // The 401 and 404 rows send the valid token, so the status alone decides the text. A 500 says
    // nothing about the token and therefore arrives as a plain status error, not as a
    // TokenValidationException.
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
    // The last argument is the limit in seconds; one second keeps the test short while the server
    // stays silent.
    EXPECT_EQ(failure_text([&] { verify_token(sim.address, false, sim.token, 1); }), "timeout");
    sim.control("POST", "release");
}

TEST(VerifyToken, TokensThatCannotBeAHeaderAreRefusedBeforeAnyRequest) {
    SimService sim;
    // A carriage return or line feed would end the header line and let the rest pass as another
    // header. The NUL case gives its length explicitly, since a plain literal would stop at the
    // NUL and become the acceptable token "a".
    const std::vector<std::string> tokens = {
        sim.token + "\r\nX-Injected: 1", sim.token + "\n", "\r",
        std::string("a\0b", 3),          "a\tb",           "\xff\xfe"};
    for (const std::string& token : tokens) {
        // rfind with position 0 only tries the start of the text, so 0 means it begins with
        // "token: " and a mismatch gives npos.
        EXPECT_EQ(
            failure_text([&] { verify_token(sim.address, false, token); }).rfind("token: ", 0), 0u);
    }
    // The server was up and reachable throughout, so a count of zero shows that the refusal came
    // before sending.
    EXPECT_EQ(sim.count("GET auth"), 0);
}

TEST(VerifyToken, RedirectsCountOnlyWithinTheServer) {
    SimService sim;
    // Takes what follows the last colon, so that a redirect can name the same port under another
    // host name.
    const std::string port = sim.address.substr(sim.address.rfind(':') + 1);
    struct Case {
        std::string location;
        std::string outcome;
    };
    // Another spelling of the host, or https in place of http, already counts as a different
    // server, even with the same port.
    const std::vector<Case> cases = {
        // Within the server: followed, and the token still checked there.
        {"/ai/auth", "ok"},
        {"http://localhost:" + port + "/ai/auth", "token: left"},
        {"https://" + sim.address + "/ai/auth", "token: left"},
        {"", "status 302"},  // redirects without end: the last answer is a 3xx
    };
    for (const auto& c : cases) {
        // Clears the previous case's fault, which would otherwise still be redirecting when the
        // next case starts.
        sim.reset();
        // The first case redirects to the very route it came from, so its fault may act only once;
        // the second request then reaches the token check.
        sim.add_fault({{"action", "redirect"},
                       {"route", "auth"},
                       {"location", c.location},
                       {"times", c.location == "/ai/auth" ? 1 : -1}});
        std::string text = failure_text([&] { verify_token(sim.address, false, sim.token); });
        // The full message contains URLs with a port that changes from run to run, so it is cut
        // down to a fixed text for the table.
        if (text.find("not the same server") != std::string::npos) text = "token: left";
        EXPECT_EQ(text, c.outcome) << c.location;
    }
}

TEST(VerifyToken, TransportFailures) {
    // Nothing is expected to listen on a port just found free, so the connection is refused. The
    // message names only the scheme and address, without "/ai/auth".
    const std::string refused =
        "127.0.0.1:" + std::to_string(velmora::testing::free_loopback_port());
    EXPECT_EQ(failure_text([&] { verify_token(refused, false, "t"); }),
              "token: Unable to connect to server at http://" + refused);

    // The simulated server's certificate is self-signed: not trusted.
    SimService tls(true);
    const auto text = failure_text([&] { verify_token(tls.address, true, tls.token); });
    // What follows the prefix is the TLS library's own wording, so only the start is compared.
    EXPECT_EQ(text.rfind("token: SSL error: ", 0), 0u) << text;

    // Trusted once SSL_CERT_FILE names it, on top of the system's certificates.
    const std::string cert = ::testing::TempDir() + "velmora-sim-cert.pem";
    // s_client prints the certificate the server presents, and x509 keeps just its PEM block.
    // Input from /dev/null ends the session instead of waiting for typing.
    const std::string fetch = "openssl s_client -connect " + tls.address +
                              " </dev/null 2>/dev/null | openssl x509 > " + cert;
    // The shell reports the status of the last command in the pipe, so a failed connection shows
    // up as x509 finding no certificate. Stopping here also keeps SSL_CERT_FILE from being set to
    // a useless file.
    ASSERT_EQ(std::system(fetch.c_str()), 0);
    ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
    // The same process has already failed against this server, so the variable has to take effect
    // on a later call, not just the first. EXPECT lets the test go on and unset it.
    EXPECT_EQ(failure_text([&] { verify_token(tls.address, true, tls.token); }), "ok");
    ::unsetenv("SSL_CERT_FILE");
}

// The check sends one request with the token, redirects kept within the server and its time-out
// as the whole call's limit; each answer or failure reads as the login shows it.
TEST(VerifyToken, OneRequestAndWhatEachAnswerOrFailureReads) {
    using namespace assets::testing;
    const std::string url = "https://auth.test/ai/auth";
    struct Case {
        const char* what;
        Answer answer;
        std::string outcome;
    };
    // A refused and a dropped connection read the same, but a connection that timed out is
    // reported as "timeout", although the transport raises it as an HttpConnectionError too.
    const std::vector<Case> cases = {
        {"accepted", reply(200, "{}"), "ok"},
        {"401", reply(401, ""), "token: Invalid token"},
        {"404", reply(404, ""), "token: Auth endpoint not found"},
        {"500", reply(500, ""), "status 500"},
        {"certificate", fail_with(http::HttpTlsError(url, "certificate has expired")),
         "token: SSL error: certificate has expired"},
        {"refused", fail_with(http::HttpConnectionError(url, http::TransportFailure::Connect, "")),
         "token: Unable to connect to server at https://auth.test"},
        {"dropped", fail_with(http::HttpConnectionError(url, http::TransportFailure::Dropped, "")),
         "token: Unable to connect to server at https://auth.test"},
        {"no connection in time",
         fail_with(http::HttpConnectionError(url, http::TransportFailure::ConnectTimeout, "")),
         "timeout"},
        {"redirected away", fail_with(http::HttpRedirectError(url, "https://elsewhere.test/")),
         "token: " + url +
             " redirected to https://elsewhere.test/, which is not the same server;"
             " not followed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new transport for each case, so the request count below covers that case alone.
        FakeTransport transport;
        transport.on("GET", url, c.answer);
        EXPECT_EQ(failure_text([&] { verify_token("auth.test", true, "tok-1", 7, transport); }),
                  c.outcome);
        // Exactly one request also means no retry after a failure. ASSERT is needed because
        // front() on an empty list is undefined.
        ASSERT_EQ(transport.requests().size(), 1u);
        const http::Request sent = transport.requests().front();
        EXPECT_EQ(header_of(sent, "Authorization"), "Bearer tok-1");
        EXPECT_EQ(sent.redirects, http::Redirects::FollowWithinServer);
        // The 7 passed above has to arrive in both fields: were limit left out, the call as a
        // whole would not be bound by it.
        EXPECT_EQ(sent.timeout, http::Seconds{7});
        EXPECT_EQ(sent.limit, http::Seconds{7});
    }
}

}  // namespace
}  // namespace velmora::suites
