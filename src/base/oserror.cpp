#include "base/oserror.hpp"

#include <cstring>

#include <openssl/err.h>

namespace korvo {

std::string os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in buf.
    const char* text = ::strerror_r(err, buf, sizeof buf);
    return text;
}

}  // namespace korvo

namespace korvo {

std::string ssl_error(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace korvo
