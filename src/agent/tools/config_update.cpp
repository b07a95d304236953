// Settings changed by the agent: one field named by its dotted path, put
// into the settings' JSON form and read back, saved, then made live.
#include "agent/tools/config_update.hpp"

#include <mutex>

#include "config/app_config.hpp"
#include "config/config_store.hpp"

namespace dovize::agent {
namespace {

std::vector<std::string> segments_of(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    out.emplace_back(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

const nlohmann::json* find_at(const nlohmann::json& tree, std::string_view path) {
  const nlohmann::json* at = &tree;
  for (const auto& segment : segments_of(path)) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(segment);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace

Status set_json_field_by_path(nlohmann::json& tree, std::string_view path, const nlohmann::json& value) {
  auto segments = segments_of(path);
  nlohmann::json* at = &tree;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (!at->is_object())
      return err("Cannot navigate to '" + std::string(path) + "': intermediate value is not an object");
    auto it = at->find(segments[i]);
    if (it == at->end()) it = at->emplace(segments[i], nlohmann::json::object()).first;
    at = &*it;
  }
  if (!at->is_object()) return err("Cannot set field '" + std::string(path) + "': parent is not an object");
  (*at)[segments.back()] = value;
  return {};
}

Result<config::AppConfig> update_config_field_path(const config::AppState& state, std::string_view source,
                                                   std::string_view path, const nlohmann::json& value) {
  std::lock_guard store(config::config_store_lock());
  const config::AppConfig before = state.config_copy();
  nlohmann::json tree = nlohmann::json::parse(config::app_config_to_json(before), nullptr, false);
  if (tree.is_discarded()) return err("Config serialization error: the settings did not serialise to JSON");
  DOVIZE_TRY(set_json_field_by_path(tree, path, value));
  auto next = config::app_config_from_value(std::move(tree));
  if (!next) return err("Config deserialization error: " + next.error());
  // A path the settings do not hold reads back as the settings unchanged:
  // say so rather than report an update.
  nlohmann::json stored = nlohmann::json::parse(config::app_config_to_json(*next), nullptr, false);
  const nlohmann::json* held = stored.is_discarded() ? nullptr : find_at(stored, path);
  if (!held || *held != value)
    return err("Config field '" + std::string(path) + "' is not stored in the settings; nothing was changed");
  DOVIZE_TRY(config::persist_config(source, &before, *next));
  state.replace_config(*next);
  return *next;
}

}  // namespace dovize::agent
