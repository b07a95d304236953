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

struct VezizAvovazLearningCandidate {
  std::string type;
  std::optional<std::string> subject;
  std::optional<std::string> claim;
  std::optional<std::string> normalized_value;
  std::vector<std::string> evidence_ids;
  std::optional<std::string> episode_id;
  std::optional<std::string> source_role;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  std::string status;
  std::optional<std::string> target_document;
  std::optional<std::string> new_content;
  std::optional<std::string> title;
  std::optional<std::string> section_title;
  std::optional<std::string> description;
  std::optional<std::string> backup_path;

  bool operator==(const VezizAvovazLearningCandidate&) const = default;
};
// Absent optional fields are not written.
const json::Record<VezizAvovazLearningCandidate>& describe_json(json::Tag<VezizAvovazLearningCandidate>);

VezizAvovazLearningCandidate dictionary_candidate(std::string claim, std::vector<std::string> evidence_ids,
                                                  std::optional<float> confidence, std::string risk,
                                                  std::string reason, std::string new_content);

}  // namespace dovize::agent
