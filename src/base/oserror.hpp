#pragma once
// The operating system's text for an error number, as every module reports it.

#include <string>
#include <system_error>

namespace korvo {

// strerror text of an errno value, e.g. "No such file or directory".
std::string os_error(int err);

inline std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }

}  // namespace korvo
