#pragma once

#include "common/tests/loopback_port.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::drive::testing {

// What a client sent on a connection, up to the end of its XML-RPC call or until it stopped.
inline std::string read_method_call(int connection) {
    std::string got;
    char buf[4096];
    while (got.find("</methodCall>") == std::string::npos) {
        const auto n = ::recv(connection, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// A drive on 127.0.0.1 that answers each XML-RPC method with a fixed response body, bytes as
// given: for answers that the simulated tool cannot give (broken UTF-8, values JSON cannot
// carry). A method without an answer gets an empty string value.
class CannedDrive {
public:
    explicit CannedDrive(std::map<std::string, std::string> answers)
        : answers_(std::move(answers)) {
        fd_ = velmora::testing::bind_loopback(port_);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedDrive() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    int port() const { return port_; }

    // A response body holding one value, given as its XML.
    static std::string response(const std::string& value_xml) {
        return "<?xml version='1.0'?>\n<methodResponse><params><param><value>" + value_xml +
               "</value></param></params></methodResponse>\n";
    }

private:
    void serve() {
        for (;;) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            const std::string got = read_method_call(c);
            const auto open = got.find("<methodName>");
            const auto close = got.find("</methodName>");
            std::string method;
            if (open != std::string::npos && close != std::string::npos)
                method = got.substr(open + 12, close - open - 12);
            const auto it = answers_.find(method);
            const std::string body =
                it != answers_.end() ? it->second : response("<string></string>");
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"
                "Content-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            for (std::size_t sent = 0; sent < reply.size();) {
                const auto n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(c);
        }
    }

    std::map<std::string, std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace velmora::drive::testing
