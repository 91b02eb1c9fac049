#pragma once

// Ports on 127.0.0.1 for tests that run servers, or need an address where none runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::testing {

// A TCP socket bound to a port of 127.0.0.1 that the system picks; `port` receives its number.
inline int bind_loopback(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// A loopback port that nothing listens on: bound once to get a number, then released.
inline int free_loopback_port() {
    int port = 0;
    ::close(bind_loopback(port));
    return port;
}

}  // namespace velmora::testing
