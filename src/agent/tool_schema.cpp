#include "agent/tool_schema.hpp"

namespace dovize::agent {

ToolParameterSchema ToolParameterSchema::number(std::string description) {
  ToolParameterSchema s;
  s.type = "number";
  s.description = std::move(description);
  return s;
}

ToolParameterSchema ToolParameterSchema::integer(std::string description) {
  ToolParameterSchema s;
  s.type = "integer";
  s.description = std::move(description);
  return s;
}

nlohmann::json tool_definition_json(const ToolParameterSchema& schema) {
  nlohmann::json out = {{"type", schema.type}};
  if (schema.description) out["description"] = *schema.description;
  if (schema.properties) {
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& [name, property] : *schema.properties) properties[name] = tool_definition_json(property);
    out["properties"] = std::move(properties);
  }
  if (schema.required) out["required"] = *schema.required;
  if (schema.enum_values) out["enum"] = *schema.enum_values;
  if (schema.default_value) out["default"] = *schema.default_value;
  if (schema.items) out["items"] = tool_definition_json(*schema.items);
  return out;
}

const json::Record<VezizAvovazLearningCandidate>& describe_json(json::Tag<VezizAvovazLearningCandidate>) {
  using C = VezizAvovazLearningCandidate;
  static const json::Record<C> record{"VezizAvovazLearningCandidate",
                                      json::field("type", &C::type),
                                      json::field("subject", &C::subject, json::kWriteIfPresent),
                                      json::field("claim", &C::claim, json::kWriteIfPresent),
                                      json::field("normalized_value", &C::normalized_value, json::kWriteIfPresent),
                                      json::field("evidence_ids", &C::evidence_ids, json::kOrDefault),
                                      json::field("episode_id", &C::episode_id, json::kWriteIfPresent),
                                      json::field("source_role", &C::source_role, json::kWriteIfPresent),
                                      json::field("confidence", &C::confidence, json::kWriteIfPresent),
                                      json::field("risk", &C::risk, json::kWriteIfPresent),
                                      json::field("reason", &C::reason, json::kWriteIfPresent),
                                      json::field("status", &C::status, json::kOrDefault),
                                      json::field("target_document", &C::target_document, json::kWriteIfPresent),
                                      json::field("new_content", &C::new_content, json::kWriteIfPresent),
                                      json::field("title", &C::title, json::kWriteIfPresent),
                                      json::field("section_title", &C::section_title, json::kWriteIfPresent),
                                      json::field("description", &C::description, json::kWriteIfPresent),
                                      json::field("backup_path", &C::backup_path, json::kWriteIfPresent)};
  return record;
}

VezizAvovazLearningCandidate dictionary_candidate(std::string claim, std::vector<std::string> evidence_ids,
                                                  std::optional<float> confidence, std::string risk,
                                                  std::string reason, std::string new_content) {
  VezizAvovazLearningCandidate c;
  c.type = "dictionary";
  c.subject = "用户词典";
  c.claim = std::move(claim);
  c.evidence_ids = std::move(evidence_ids);
  c.source_role = "veziz_avovaz_learning_agent";
  c.confidence = confidence;
  c.risk = std::move(risk);
  c.reason = std::move(reason);
  c.new_content = std::move(new_content);
  return c;
}

}  // namespace dovize::agent
