// Release versions: semantic-version precedence, and the update channel a
// running version implies.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovize::updater {

// Negative, zero or positive as `a` has lower, equal or higher precedence
// than `b` (build metadata ignored); nothing when either is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "beta" when `test_plan` is set or a piece of the pre-release part is
// "beta" in any case; "latest" otherwise.
std::string update_channel(bool test_plan, std::string_view version);

}  // namespace dovize::updater
