#include "config/commands.hpp"

#include <array>
#include <exception>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/config_store.hpp"
#include "config/install_record.hpp"
#include "config/provider_catalogue.hpp"

namespace dovize::config {

using commands::CommandContext;
using commands::Json;
using commands::must;
using commands::RunMode;

namespace {

template <std::size_t N>
Json id_list(const std::array<std::string_view, N>& ids) {
  Json out = Json::array();
  for (std::string_view id : ids) out.push_back(std::string(id));
  return out;
}

}  // namespace

Result<Json> get_config(const AppState& state) {
  DOVIZE_TRY_ASSIGN(auto settings, load_config(state));
  try {
    return Json::parse(app_config_to_json(settings));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

void register_commands(commands::CommandTable& t) {
  must(t.add("get_config", RunMode::task, {commands::arg::managed<AppState>("state")},
             [](CommandContext& c) -> Result<Json> { return get_config(*c.state<AppState>()); }));
  must(t.add("get_available_ai_providers", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<Json> { return id_list(kAvailableAiProviders); }));
  must(t.add("get_available_asr_providers", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<Json> { return id_list(kAvailableAsrProviders); }));
  // Never fails: an id that can be neither read nor made answers null (the
  // pages then send no usage events).
  must(t.add("get_user_id", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    auto id = get_or_create_user_id();
    return id ? Json(*id) : Json(nullptr);
  }));
}

}  // namespace dovize::config
