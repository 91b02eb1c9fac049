#pragma once

#include "drive/xmlrpc_value.h"

#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::drive::xmlrpc {

// A value that cannot go over XML-RPC (nil, an int outside 32 bits, a non-finite real).
class MarshalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An answer that is not a well-formed XML-RPC response.
class ResponseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// <methodCall> body. Throws MarshalError.
std::string render_request(std::string_view method, const Array& params);
// <methodResponse> body with one value (also used to log answers).
std::string render_response(const Value& value);
// <methodResponse><fault> body.
std::string render_fault(const Fault& fault);

// Parses a <methodResponse>: returns its value, throws Fault for a fault answer and
// ResponseError for anything malformed.
Value parse_response(std::string_view body);

// The Python-style text of a real: shortest round-trip digits, "1.0", "1e+16", "1.5e-07".
std::string real_text(double d);

}  // namespace velmora::drive::xmlrpc
