#pragma once
// The tests ask the program's own answer to whether this build runs under a sanitizer.

#include "base/sanitized.hpp"

namespace korvo::testing {

using korvo::kSanitized;

}  // namespace korvo::testing
