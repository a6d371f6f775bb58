#include "base/oserror.hpp"

#include <cstring>

namespace korvo {

std::string os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return text;
}

}  // namespace korvo
