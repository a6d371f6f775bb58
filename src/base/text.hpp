#pragma once
// Text helpers: lossy UTF-8 decoding, Unicode white space, counting scalar values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvo::text {

// Valid UTF-8 with every invalid sequence replaced by U+FFFD (one replacement per maximal
// invalid subpart, as Unicode recommends and WHATWG decoders do).
std::string lossy(std::string_view bytes);

// Whether the bytes are valid UTF-8.
bool valid(std::string_view bytes);

// Whether a code point has the Unicode White_Space property.
bool is_space(char32_t c);

// The text without leading and trailing Unicode white space. Expects valid UTF-8.
std::string_view trim(std::string_view s);

// The words of a text separated by runs of Unicode white space. Expects valid UTF-8.
std::vector<std::string_view> split_ws(std::string_view s);

// The number of Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view s);

// The first n scalar values of valid UTF-8.
std::string_view take_scalars(std::string_view s, std::size_t n);

}  // namespace korvo::text
