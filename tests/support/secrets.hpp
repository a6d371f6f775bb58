#pragma once
// The Secret Service as any client sees it, for keyring tests: an item looked up by its string
// attributes alone, without the program's schema.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvo::testing {

// The value of the item with exactly these attributes; nothing when there is none or the
// service cannot be asked.
std::optional<std::string> secret_with(const std::vector<std::pair<std::string, std::string>>& attributes);

}  // namespace korvo::testing
