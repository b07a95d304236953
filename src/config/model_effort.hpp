// A coding-agent model as the settings and the pages name it: "model:effort",
// the reasoning effort after the last colon ("gpt-5.5:low", "a:b:medium").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovize::config {

struct ModelEffort {
  std::string model;
  std::optional<std::string> effort;
  bool operator==(const ModelEffort&) const = default;
};

// The text splits at its last colon when the part before is not blank and
// the part after is not blank: the model trimmed, the effort trimmed and
// ASCII lower-cased. Any other text is the model (trimmed), with no effort.
ModelEffort split_model_effort(std::string_view text);

// The model of a text whose effort is given elsewhere: the part before the
// last colon, trimmed, whatever follows it (the whole text trimmed when it
// has no colon; empty for ":high").
std::string model_without_effort(std::string_view text);

}  // namespace dovize::config
