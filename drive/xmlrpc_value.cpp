/*
 * Builds a Fault; the base message reads fault_string before the last initialiser moves it away.
 */
#include "drive/xmlrpc_value.h"

namespace velmora::drive::xmlrpc {

Fault::Fault(std::int64_t code, std::string fault_string)
    : std::runtime_error("Fault " + std::to_string(code) + ": '" + fault_string + "'"),
      code_(code),
      fault_string_(std::move(fault_string)) {}

}  // namespace velmora::drive::xmlrpc
