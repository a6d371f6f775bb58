#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: canonical padding is
// required and the unused bits of the last symbol must be zero.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace korvo::base64 {

std::string encode(std::string_view bytes);

// The decoded bytes, or a text naming the offending symbol and its offset.
Result<std::string> decode(std::string_view text);

}  // namespace korvo::base64
