// Which build this is: product, identifier, flavor and the capabilities that
// follow from it, fixed when the program is built.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string_view>

namespace dovize {

inline constexpr std::string_view kAppName = "Dovize";
inline constexpr std::string_view kAppIdentifier = "app.dovize.desktop";
inline constexpr std::string_view kAppVersion = "0.7.6";
inline constexpr std::string_view kWebsiteUrl = "https://dovize.app";

// The flavor this binary was built with ("public" unless told otherwise).
std::string_view build_flavor();
// Internal when the flavor, trimmed and ASCII lower-cased, is "internal".
bool is_internal_flavor(std::string_view flavor);
// The `get_edition_info` answer for a flavor; members in byte order of names.
nlohmann::ordered_json edition_info(std::string_view flavor);

}  // namespace dovize
