#include "app/provider_commands.hpp"

#include <cstdio>
#include <cstdlib>

#include "config/provider_catalogue.hpp"

namespace dovize::app {

using commands::CommandContext;
using commands::RunMode;

namespace {

template <std::size_t N>
platform::Json id_list(const std::array<std::string_view, N>& ids) {
  platform::Json out = platform::Json::array();
  for (std::string_view id : ids) out.push_back(std::string(id));
  return out;
}

}  // namespace

void register_provider_commands(commands::CommandTable& t) {
  auto must = [](Status st) {
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      std::abort();
    }
  };
  must(t.add("get_available_ai_providers", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<platform::Json> { return id_list(config::kAvailableAiProviders); }));
  must(t.add("get_available_asr_providers", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<platform::Json> { return id_list(config::kAvailableAsrProviders); }));
}

}  // namespace dovize::app
