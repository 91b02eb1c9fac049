#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::agent {

// How the machine names itself on the network when the agent has no name.
struct HostAddress {
    std::string ip;    // IPv4, dotted
    std::string fqdn;  // fully qualified domain name as the system reports it
};

// Picks the address from the IPv4 addresses of the host name (nullopt: the name did not
// resolve): the first one outside 127.x.x.x; with only loopback addresses, the local address of
// the default route (`default_route_address`); "127.0.0.1" when the name did not resolve.
std::string choose_ipv4_address(const std::optional<std::vector<std::string>>& resolved,
                                const std::function<std::string()>& default_route_address);

// The local address of a UDP socket connected to 8.8.8.8:53 (nothing is sent).
// Throws std::system_error when there is no route.
std::string default_route_ipv4();

// Resolves this machine's host name. Throws std::system_error when the default route probe
// fails.
HostAddress discover_host_address();

}  // namespace velmora::agent
