#pragma once

#include "drive/xmlrpc_value.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How the tool's answers read as text: values, result records, the tool's output, and the
// record that stands in for an answer when a command fails.
namespace velmora::drive {

// A value as text: texts as they are, whole numbers in decimal, reals as their shortest
// round-trip text ("1.0"), booleans True/False, dateTime as its received text, arrays "[a, b]"
// and structs "{'k': v}" with the texts inside them as quoted list text. Binary: its bytes as
// text at the top level, "<binary N bytes>" inside arrays and structs (screen grabs would
// otherwise flood texts and logs).
std::string value_text(const xmlrpc::Value& value);

// A value as it shows inside a list or a struct: texts as quoted list text, the rest as above.
std::string nested_value_text(const xmlrpc::Value& value);

// A text as it shows inside a list or a struct: in single quotes (double quotes when it holds
// a single quote and no double quote), the chosen quote and "\" escaped with "\", line ends
// and tabs as \n \r \t, other control characters as \xNN.
std::string quoted_list_text(std::string_view text);

// Texts as the tool's names in a list: "['a', 'b']".
std::string quoted_list(const std::vector<std::string>& texts);

// A value read as a whole number: an int, a boolean (1/0), a finite real cut towards zero, or
// a text of decimal digits with an optional sign and surrounding white space. Throws
// std::invalid_argument for anything else.
std::int64_t whole_number(const xmlrpc::Value& value);

// The flat text of a result record: "key=value, " per member, "Output" filtered, the members
// of a "Result" struct flattened after "Result=".
std::string result_text(const xmlrpc::Struct& response);

// Drops echo lines (">>>"/"<<<" at the start of a line) and removes every "<" and ">".
std::string filtered_tool_output(std::string_view text);

// "Status=Failure, Errors=1.0, Successes=0.0, faultString=<message without < and >>"
std::string failure_text(std::string_view message);

// {"Output": E, "Result": {"Status": "Failure", "Errors": "1.0", "Successes": "0.0",
//  "faultString": E}} with E the message without "<" and ">".
xmlrpc::Struct failure_record(std::string_view message);

}  // namespace velmora::drive
