// The parameter schema a tool declares (a JSON Schema subset) with its JSON
// value, and the long-term-memory candidate in which the learning tools
// record a dictionary change.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::agent {

struct ToolParameterSchema {
  std::string type;
  std::optional<std::string> description;
  std::optional<std::map<std::string, ToolParameterSchema>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<std::vector<std::string>> enum_values;  // "enum"
  std::optional<nlohmann::json> default_value;           // "default"
  std::shared_ptr<const ToolParameterSchema> items;      // the element schema of an array

  static ToolParameterSchema number(std::string description);
  static ToolParameterSchema integer(std::string description);
};

// The schema's JSON value; absent fields are left out, keys in ascending order.
nlohmann::json tool_definition_json(const ToolParameterSchema& schema);

// The candidate record and its one codec live with the learning store.
using veziz_avovaz::VezizAvovazLearningCandidate;

// A dictionary candidate of the learning tools: "dictionary", "用户词典", the
// learning agent's role, an empty status.
VezizAvovazLearningCandidate dictionary_candidate(std::optional<std::string> claim, std::vector<std::string> evidence_ids,
                                                  std::optional<float> confidence, std::optional<std::string> risk,
                                                  std::optional<std::string> reason, std::string new_content);

}  // namespace dovize::agent
