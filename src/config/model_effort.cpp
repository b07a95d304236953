#include "config/model_effort.hpp"

#include "core/unicode.hpp"

namespace dovize::config {

ModelEffort split_model_effort(std::string_view text) {
  if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    const std::string_view before = text.substr(0, colon);
    const std::string_view after = unicode::trim(text.substr(colon + 1));
    if (!unicode::is_blank(before) && !after.empty())
      return {std::string(unicode::trim(before)), unicode::ascii_lower(after)};
  }
  return {std::string(unicode::trim(text)), std::nullopt};
}

std::string model_without_effort(std::string_view text) {
  return std::string(unicode::trim(text.substr(0, text.rfind(':'))));
}

}  // namespace dovize::config
