#pragma once

#include "common/json_text.h"
#include "drive/xmlrpc_value.h"

#include <stdexcept>

namespace velmora::drive {

// A value that has no JSON form (base64 and dateTime values of the tool's answers).
struct JsonConversionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A JSON value from the server as an XML-RPC argument, keeping its kind. null becomes Nil,
// which the XML-RPC writer refuses, so a null fails the call that carries it rather than the
// message.
xmlrpc::Value json_to_xmlrpc(const Json& value);

// An answer of the tool as JSON, members in the tool's order. Binary and DateTime values throw
// JsonConversionError.
Json xmlrpc_to_json(const xmlrpc::Value& value);
Json xmlrpc_to_json(const xmlrpc::Struct& record);

}  // namespace velmora::drive
