#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace velmora::drive::xmlrpc {

// Transport failures, kept apart so that callers can tell a drive that is not listening from
// one that dropped the connection or did not answer in time.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class ConnectionRefused : public TransportError {
public:
    using TransportError::TransportError;
};
class ConnectionAborted : public TransportError {
public:
    using TransportError::TransportError;
};
class TimedOut : public TransportError {
public:
    using TransportError::TransportError;
};
// An HTTP answer other than 200.
class ProtocolError : public TransportError {
public:
    using TransportError::TransportError;
};

// XML-RPC over plain HTTP to http://<host>:<port>/. Every call opens its own connection, so
// calls from several threads share nothing.
class Client {
public:
    Client(std::string host, int port, std::chrono::milliseconds timeout);

    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    // Posts an already rendered request body; returns the raw answer body.
    std::string post(const std::string& body) const;

private:
    std::string url_;
    std::chrono::milliseconds timeout_;
};

}  // namespace velmora::drive::xmlrpc
