#pragma once
// The operating system's text for an error number, as every module reports it.

#include <string>
#include <string_view>
#include <system_error>

namespace korvo {

// strerror text of an errno value, e.g. "No such file or directory".
std::string os_error(int err);

inline std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }

}  // namespace korvo

namespace korvo {

// The text of the latest error in this thread's OpenSSL error queue (the outermost routine's), e.g.
// "error:0480006C:PEM routines::no start line", or `fallback` when the queue is empty. Empties
// the queue, so that a later call does not report an old error.
std::string ssl_error(std::string_view fallback);

}  // namespace korvo
