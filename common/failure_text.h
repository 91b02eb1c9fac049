#pragma once

#include <exception>
#include <string>

namespace velmora {

// The failure's text for a message a user or the server reads: the exception's message; for a
// file system failure the system's error text and the path ("No space left on device: /x/a");
// "unknown failure" for anything that is not an exception of ours or the standard library's.
std::string failure_text(const std::exception_ptr& error);

}  // namespace velmora
