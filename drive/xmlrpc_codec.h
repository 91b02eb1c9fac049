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
// ResponseError for anything malformed (arrays and structs nested deeper than MAX_JSON_DEPTH
// included). Texts that are not valid UTF-8 come back with U+FFFD in place of what is not.
Value parse_response(std::string_view body);

// The shortest round-trip real text: the fewest digits that read back as the same number, at
// least one decimal digit ("1.0"), an exponent of two digits or more outside 1e-4 <= |d| < 1e16
// ("1e+16", "1.5e-07"), "nan", "inf" and "-inf".
std::string real_text(double d);

}  // namespace velmora::drive::xmlrpc
