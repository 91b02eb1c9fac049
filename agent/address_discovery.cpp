#include "agent/address_discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace velmora::agent {

namespace {

std::string host_name() {
    // The zeroed array is one byte longer than the size passed on, so the text ends in a null even
    // if gethostname cuts a long name without terminating it.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        throw std::system_error(errno, std::generic_category(), "gethostname");
    return buffer;
}

// The IPv4 addresses of a name, in resolver order without duplicates; nullopt when the name
// does not resolve.
std::optional<std::vector<std::string>> resolve_ipv4(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Fixing one socket type keeps the resolver from listing an address once per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    std::vector<std::string> addresses;
    for (auto* ai = found; ai; ai = ai->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) == nullptr) continue;
        bool seen = false;
        for (const auto& a : addresses) seen = seen || a == text;
        if (!seen) addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

// The canonical name of the host when it has a domain part; the plain host name otherwise.
std::string fully_qualified_name(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    std::string fqdn = name;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        if (found && found->ai_canonname) {
            const std::string canonical = found->ai_canonname;
            if (canonical.find('.') != std::string::npos) fqdn = canonical;
        }
        ::freeaddrinfo(found);
    }
    return fqdn;
}

}  // namespace

std::string choose_ipv4_address(const std::optional<std::vector<std::string>>& resolved,
                                const std::function<std::string()>& default_route_address) {
    if (!resolved) return "127.0.0.1";
    for (const auto& address : *resolved) {
        if (address.rfind("127.", 0) != 0) return address;
    }
    return default_route_address();
}

std::string default_route_ipv4() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Connecting a datagram socket makes the system pick a route and with it the local address,
    // which getsockname then reads back.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "default route address");
    }
    ::close(fd);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

HostAddress discover_host_address() {
    const std::string name = host_name();
    return {choose_ipv4_address(resolve_ipv4(name), default_route_ipv4),
            fully_qualified_name(name)};
}

}  // namespace velmora::agent
