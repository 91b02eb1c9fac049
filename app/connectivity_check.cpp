/*
 * Runs a fixed sequence of probes against the server and the local machine, and renders the
 * outcomes as text or JSON. A probe returns a line of detail or throws; Steps times it, turns an
 * exception into a failed outcome and goes on, so one failure does not hide the later findings.
 * Results are carried forward: the resolved addresses feed the TCP step, its socket feeds the TLS
 * step, and the state of the transport decides whether the WebSocket, token and asset steps can be
 * tried. The drive and suite folder steps do not depend on the server.
 */
#include "app/connectivity_check.h"

#include "agent/websocket_connection.h"
#include "common/trust_store.h"
#include "suites/access_tokens.h"
#include "suites/asset_controller.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace velmora::app {

// The JSON output carries these names as they are, so changing one changes what its readers see.
// The switch has no default, which lets a compiler warn about a new enumerator; a value outside
// the enumeration reads as a failure.
std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::Skipped:
            return "skipped";
        case Verdict::NotApplicable:
            return "n/a";
    }
    return "fail";
}

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, with -1 for none. Declaring the move operations rules out copies, so
// a descriptor is closed exactly once, also when a step throws halfway.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swapping hands the old descriptor to the other object, whose destructor closes it. Assigning
    // a temporary therefore closes the old one at the end of that statement.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

std::string errno_text(int error) {
    return std::system_category().message(error);
}

// The numeric flags keep this from making a reverse name lookup, which could stall or fail by
// itself. IPv6 addresses get brackets to set the port apart: ::1 with port 443 gives "[::1]:443".
std::string address_text(const sockaddr* address, socklen_t length) {
    char host[NI_MAXHOST] = {};
    char port[NI_MAXSERV] = {};
    if (getnameinfo(address, length, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    return address->sa_family == AF_INET6 ? fmt::format("[{}]:{}", host, port)
                                          : fmt::format("{}:{}", host, port);
}

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// Asks for IPv4 and IPv6 alike; naming the stream type keeps an address from coming back once per
// socket type. The returned list owns the socket addresses that connect_any reads, so it has to
// outlive that call.
AddressList resolve(const agent::ServerEndpoint& ep) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(ep.host.c_str(), ep.port.c_str(), &hints, &found);
    if (status != 0) {
        // EAI_SYSTEM only says that the reason is in errno; the other codes have their own texts.
        throw std::runtime_error(
            fmt::format("{} (port {}): {}", ep.host, ep.port,
                        status == EAI_SYSTEM ? errno_text(errno) : gai_strerror(status)));
    }
    return AddressList(found, &freeaddrinfo);
}

// A connected socket to the first address that answers within `timeout`.
Socket connect_any(const addrinfo* addresses, std::chrono::seconds timeout,
                   std::string& connected_to) {
    // One reason per address, shown only when no address could be reached. A later success drops
    // them.
    std::vector<std::string> failures;
    for (const addrinfo* a = addresses; a; a = a->ai_next) {
        const std::string where = address_text(a->ai_addr, a->ai_addrlen);
        Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!socket) {
            failures.push_back(where + ": " + errno_text(errno));
            continue;
        }
        // In non-blocking mode connect() returns at once with EINPROGRESS, so poll() can hold the
        // wait to the timeout instead of the system's much longer one. The old flags are kept to
        // be put back on success.
        const int flags = fcntl(socket.fd(), F_GETFL);
        fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK);
        int error = 0;
        if (::connect(socket.fd(), a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd wait{socket.fd(), POLLOUT, 0};
                const int ready = ::poll(&wait, 1, static_cast<int>(timeout.count() * 1000));
                if (ready == 0) {
                    error = ETIMEDOUT;
                } else {
                    // A finished attempt wakes poll() whether it succeeded or not. SO_ERROR tells
                    // which: 0 for a connection, or a code such as ECONNREFUSED.
                    socklen_t length = sizeof error;
                    getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
                }
            }
        }
        if (error != 0) {
            failures.push_back(where + ": " + errno_text(error));
            continue;
        }
        // Back to blocking mode, which the TLS handshake relies on: on a non-blocking socket
        // SSL_connect would return before the handshake is done.
        fcntl(socket.fd(), F_SETFL, flags);
        connected_to = where;
        return socket;
    }
    std::string text;
    for (const auto& failure : failures) text += (text.empty() ? "" : "; ") + failure;
    throw std::runtime_error(text.empty() ? "no address to connect to" : text);
}

// Reports the oldest queued error, usually the closest to the cause, and empties the rest of the
// thread's queue so that leftovers do not turn up in a later message.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "the server ended the connection";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A certificate name need not have a common name; the lookup then returns a negative value and "?"
// is shown. A longer name is cut to fit the buffer.
std::string common_name(const X509_NAME* name) {
    char text[256] = {};
    if (X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), NID_commonName, text, sizeof text) <
        0)
        return "?";
    return text;
}

// Tells whether the certificate has to be matched by address or by name. It expects IPv6 without
// brackets, the form in which ServerEndpoint holds the host. The buffer has the size of an IPv6
// address, so an IPv4 result fits too.
bool is_address_literal(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// The TLS handshake over a connected socket, judged as the link judges it: the chain against
// the trusted authorities, the host name, and the certificate's validity; all three are
// reported even when one fails.
std::string inspect_tls(const Socket& socket, const std::string& host,
                        std::chrono::seconds timeout) {
    // These limits apply to each blocking read or write, not to the handshake as a whole, so
    // several slow round trips can add up to more than the timeout.
    timeval limit{static_cast<time_t>(timeout.count()), 0};
    setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              &SSL_CTX_free);
    if (!context) throw std::runtime_error(openssl_error_text());
    add_trusted_certificates(context.get());
    // The handshake goes through whatever the certificate is, so that every finding is shown.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, decltype(&SSL_free)> tls(SSL_new(context.get()), &SSL_free);
    if (!tls) throw std::runtime_error(openssl_error_text());
    // The SSL object only borrows the descriptor; the Socket still closes it.
    SSL_set_fd(tls.get(), socket.fd());
    // Sends the name along in the handshake. A server with several names picks its certificate by
    // it, and could otherwise present one that fails the host name check below.
    SSL_set_tlsext_host_name(tls.get(), host.c_str());
    if (SSL_connect(tls.get()) != 1) {
        throw std::runtime_error("handshake failed: " + openssl_error_text());
    }
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(tls.get()),
                                                     &X509_free);
    if (!peer) throw std::runtime_error("the server sent no certificate");

    // Even with verification set not to abort, OpenSSL checks the chain and records the result
    // here. No expected host was given to it, so this result says nothing about the name, which is
    // checked separately.
    const long verified = SSL_get_verify_result(tls.get());
    const bool chain_ok = verified == X509_V_OK;
    const bool host_ok = is_address_literal(host)
                             ? X509_check_ip_asc(peer.get(), host.c_str(), 0) == 1
                             : X509_check_host(peer.get(), host.c_str(), 0, 0, nullptr) == 1;
    // The difference runs from now to the end of validity, in whole days plus seconds of the same
    // sign. With 36 hours left, days is 1; 36 hours after expiry it is -1, which the text below
    // turns into "expired 1 day(s) ago".
    int days = 0;
    int seconds = 0;
    ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(peer.get()));
    // The day count cannot decide this: it is 0 both in the last day of validity and in the first
    // day after it.
    const bool expired = X509_cmp_current_time(X509_get0_notAfter(peer.get())) < 0;

    const std::string detail =
        fmt::format("{}, chain: {} (issuer {}), host name {}: {}, {}", SSL_get_version(tls.get()),
                    chain_ok ? "trusted" : X509_verify_cert_error_string(verified),
                    common_name(X509_get_issuer_name(peer.get())), host,
                    host_ok ? "matches" : "not in the certificate",
                    expired ? fmt::format("expired {} day(s) ago", -days)
                            : fmt::format("expires in {} day(s)", days));
    SSL_shutdown(tls.get());
    // The same text serves success and failure, so a failed step still shows the chain, the host
    // name and the expiry together.
    if (!chain_ok || !host_ok || expired) throw std::runtime_error(detail);
    return detail;
}

// Symbolic links are followed, so a link to a program passes. The file type is tested before the
// permission because on a folder the execute bit means permission to enter it.
std::string drive_executable(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw std::runtime_error(path + ": not found");
    if (!fs::is_regular_file(status)) throw std::runtime_error(path + ": not a file");
    if (::access(path.c_str(), X_OK) != 0) {
        throw std::runtime_error(path + ": not executable: " + errno_text(errno));
    }
    return path + ": executable";
}

std::string loopback(int port) {
    return fmt::format("127.0.0.1:{}", port);
}

sockaddr_in loopback_address(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The tool's drive binds this port when the agent starts it.
std::string drive_port_free(int port) {
    // Binding port 0 would make the system pick any free port and so prove nothing. A number above
    // 65535 would be cut to 16 bits in the address: 65537 would test port 1.
    if (port <= 0 || port > 65535) throw std::runtime_error(fmt::format("no port {}", port));
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw std::runtime_error(errno_text(errno));
    const int on = 1;
    // Old connections still in TIME_WAIT would otherwise make the port look taken shortly after a
    // drive has ended. A socket listening on the port still makes the bind fail.
    setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback_address(port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error(loopback(port) + ": " + errno_text(errno));
    }
    return loopback(port) + ": free";
}

// With --no-start-xqt the agent expects a drive already listening there.
std::string drive_port_listening(int port, std::chrono::seconds timeout) {
    const sockaddr_in address = loopback_address(port);
    // A list of one entry on the stack, so that connect_any can be reused. The zeroed ai_next ends
    // its loop, and the entry must not go to freeaddrinfo.
    addrinfo one{};
    one.ai_family = AF_INET;
    one.ai_socktype = SOCK_STREAM;
    one.ai_addr = reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(&address));
    one.ai_addrlen = sizeof address;
    std::string where;
    // The returned socket is dropped, which closes the connection at once with nothing sent. Only
    // the lack of an exception matters here.
    connect_any(&one, timeout, where);
    return where + ": a drive is listening (--no-start-xqt)";
}

// Creates a real file instead of reading permission bits, so a read-only file system is noticed as
// well. mkstemp makes a new file under a unique name and cannot overwrite an existing one.
std::string suite_root_writable(const std::string& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) throw std::runtime_error(folder + ": not found");
    if (!fs::is_directory(folder, ec)) throw std::runtime_error(folder + ": not a folder");
    std::string probe = (fs::path(folder) / ".velmora-check-XXXXXX").string();
    // Replaces the X characters in place, so afterwards the string holds the real name that unlink
    // needs.
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw std::runtime_error(folder + ": not writable: " + errno_text(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return folder + ": writable";
}

// Collects the outcomes in call order, one for each call of run, skip or not_applicable. They all
// go through add, so the token is masked in one place; a new way to record an outcome has to do
// the same.
class Steps {
public:
    explicit Steps(std::optional<std::string> token) : token_(std::move(token)) {}

    // Runs one step; a step that throws has failed with the exception's text.
    bool run(std::string id, std::string name, const std::function<std::string()>& step) {
        const auto start = Clock::now();
        StepOutcome outcome{std::move(id), std::move(name), Verdict::Pass, {}, {}};
        try {
            outcome.detail = step();
        } catch (const std::exception& e) {
            outcome.verdict = Verdict::Fail;
            outcome.detail = e.what();
        }
        outcome.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        add(std::move(outcome));
        // The local outcome has been moved into the list, so the verdict is read back from the
        // last entry.
        return outcome_passed();
    }

    // For a step whose precondition failed. It counts against the overall result, unlike one that
    // is not applicable.
    void skip(std::string id, std::string name, std::string why) {
        add({std::move(id), std::move(name), Verdict::Skipped, {}, std::move(why)});
    }

    // For a step that the chosen options make pointless; check_passed lets it through.
    void not_applicable(std::string id, std::string name, std::string why) {
        add({std::move(id), std::move(name), Verdict::NotApplicable, {}, std::move(why)});
    }

    // Moves the list out, so this is the last call on the object.
    std::vector<StepOutcome> take() { return std::move(outcomes_); }

private:
    bool outcome_passed() const { return outcomes_.back().verdict == Verdict::Pass; }

    // No text of a step ever shows the token, whatever a failure message quoted.
    void add(StepOutcome outcome) {
        // The test for an empty token is needed: an empty string is found at every position, so
        // the loop would not end.
        if (token_ && !token_->empty()) {
            for (std::size_t at; (at = outcome.detail.find(*token_)) != std::string::npos;)
                outcome.detail.replace(at, token_->size(), "[token]");
        }
        outcomes_.push_back(std::move(outcome));
    }

    std::optional<std::string> token_;
    std::vector<StepOutcome> outcomes_;
};

}  // namespace

// The address is taken apart before the first step, so a malformed one throws to the caller and
// yields no outcomes. The order of the steps matters up to the asset step, as each network step
// builds on the ones before it.
std::vector<StepOutcome> run_connectivity_check(const agent::AgentOptions& options,
                                                std::chrono::seconds timeout) {
    Steps steps(options.token);
    const agent::ServerEndpoint ep = agent::parse_server_endpoint(options.server, options.ssl);

    // Declared outside the steps because the resolve step fills it and the TCP step reads it.
    AddressList addresses(nullptr, &freeaddrinfo);
    const bool resolved = steps.run("resolve", "name resolution", [&] {
        addresses = resolve(ep);
        std::string found;
        for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
            const std::string text = address_text(a->ai_addr, a->ai_addrlen);
            if (found.find(text) == std::string::npos) found += (found.empty() ? "" : ", ") + text;
        }
        return ep.host + " -> " + found;
    });

    Socket connection;
    bool connected = false;
    if (resolved) {
        connected = steps.run("tcp", "TCP connect", [&] {
            std::string where;
            connection = connect_any(addresses.get(), timeout, where);
            return "connected to " + where;
        });
    } else {
        steps.skip("tcp", "TCP connect", "name resolution failed");
    }

    // Starts as the TCP result, and the TLS step can only turn it to false; without TLS it stays
    // as it is. The text beside it names the first cause: when the name does not resolve, TCP,
    // TLS, WebSocket and assets are all skipped with "name resolution failed".
    bool transport = connected;
    std::string transport_failure = resolved ? "TCP connect failed" : "name resolution failed";
    if (!options.ssl) {
        steps.not_applicable("tls", "TLS handshake", "--no-ssl: ws:// and http://");
    } else if (connected) {
        transport = steps.run("tls", "TLS handshake",
                              [&] { return inspect_tls(connection, ep.host, timeout); });
        if (!transport) transport_failure = "TLS handshake failed";
    } else {
        steps.skip("tls", "TLS handshake", transport_failure);
    }
    // Closes the test connection here instead of holding it open through the remaining steps; the
    // WebSocket probe is given the server address and not this socket.
    connection = Socket();

    const char* scheme = options.ssl ? "wss://" : "ws://";
    if (transport) {
        steps.run("websocket", "WebSocket upgrade", [&] {
            return std::string(scheme) + options.server + ": " +
                   agent::probe_websocket_upgrade(options.server, options.ssl, timeout);
        });
    } else {
        steps.skip("websocket", "WebSocket upgrade", transport_failure);
    }

    // A missing token is a failure and not a skip, and is reported even when the server cannot be
    // reached, since no network is needed to notice it.
    if (!options.token || options.token->empty()) {
        steps.run("token", "token at /ai/auth", []() -> std::string {
            throw std::runtime_error("no token: give --token or set VELMORA_TOKEN");
        });
    } else if (transport) {
        steps.run("token", "token at /ai/auth", [&] {
            suites::verify_token(options.server, options.ssl, *options.token,
                                 static_cast<long>(timeout.count()));
            return std::string("accepted");
        });
    } else {
        steps.skip("token", "token at /ai/auth", transport_failure);
    }

    if (transport) {
        // Runs whatever the token step found, with an empty token if none was given, so the two
        // outcomes can be read separately.
        steps.run("assets", "asset service ping", [&] {
            auto manager = suites::create_asset_manager(options.server, options.ssl,
                                                        options.token.value_or(""));
            const Json answer = manager->ping();
            return "answered " + dump_json_text(answer, COMPACT_TEXT);
        });
    } else {
        steps.skip("assets", "asset service ping", transport_failure);
    }

    // The same port is held to opposite conditions: free when the agent is to start the tool,
    // already listening when it is not. Both variants keep the id "drive_port", so a reader of the
    // JSON finds the step under one key.
    if (options.startxqt) {
        steps.run("drive_executable", "drive executable",
                  [&] { return drive_executable(options.driveExec); });
        steps.run("drive_port", "drive port free", [&] { return drive_port_free(options.port); });
    } else {
        steps.not_applicable("drive_executable", "drive executable",
                             "--no-start-xqt: the agent starts no tool");
        steps.run("drive_port", "drive port listening",
                  [&] { return drive_port_listening(options.port, timeout); });
    }

    if (options.suiteRootFolder.empty()) {
        steps.not_applicable("suite_root", "suite root folder", "no --suite-root-folder given");
    } else {
        steps.run("suite_root", "suite root folder",
                  [&] { return suite_root_writable(options.suiteRootFolder); });
    }
    return steps.take();
}

// A skipped step was never tested, so it denies a pass just as a failure does. A run with --no-ssl
// can still pass, because its TLS step is marked not applicable. An empty list passes.
bool check_passed(const std::vector<StepOutcome>& steps) {
    for (const auto& step : steps) {
        if (step.verdict == Verdict::Fail || step.verdict == Verdict::Skipped) return false;
    }
    return true;
}

std::string check_text(const std::vector<StepOutcome>& steps) {
    std::string text;
    for (const auto& step : steps) {
        std::string verdict(verdict_name(step.verdict));
        // The inner cast is required because toupper is undefined for negative values, which a
        // plain char can hold.
        for (char& c : verdict) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The widths fit the longest entries: 7 for "SKIPPED" and 20 for "drive port listening". A
        // longer step name would push its line out of the columns.
        text += fmt::format("{:<7} {:<20} {:>6} ms  {}\n", verdict, step.name, step.elapsed.count(),
                            step.detail);
    }
    return text;
}

Json check_json(const agent::AgentOptions& options, const std::vector<StepOutcome>& steps) {
    // "passed" comes from the same function as the exit status, so the two agree.
    Json out = {{"server", options.server}, {"ssl", options.ssl}, {"passed", check_passed(steps)}};
    // An explicit array, so that "steps" would be [] and not null if there were no outcomes.
    Json list = Json::array();
    for (const auto& step : steps) {
        list.push_back({{"id", step.id},
                        {"name", step.name},
                        {"verdict", verdict_name(step.verdict)},
                        {"ms", step.elapsed.count()},
                        {"detail", step.detail}});
    }
    out["steps"] = std::move(list);
    return out;
}

}  // namespace velmora::app
