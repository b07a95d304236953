// The two directions between the flat correction keys of old documents
// (`LegacyAiFields`) and the nested `ai` section: the one-way upgrade of a
// document below version 3 that has no `ai` section, and the flat mirror of
// the normalised section that every load puts in place of the block read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/ai_config.hpp"
#include "config/legacy_ai_fields.hpp"

namespace dovize::config {

using EnabledProviders = std::map<std::string, bool>;

// A user's own legacy model choice kept as a custom model: put at the front
// of the legacy list when it is set, not the default and not listed yet
// (logged). An empty result is unset.
std::optional<std::vector<std::string>> carry_legacy_model(const std::optional<std::string>& model,
                                                           const std::optional<std::vector<std::string>>& custom_models,
                                                           std::string_view default_model);

// The provider table built from the flat keys; `enabled_providers` is the
// stored "enabled_providers" map (empty when the key was unset).
AiProviders ai_providers_from_legacy(const LegacyAiFields& legacy, const EnabledProviders& enabled_providers);

// The whole `ai` section built from the flat keys, before the load's
// normalisation. Logs "[Config Migration] Detected custom prompt, enabling
// function call" when a custom prompt turns function calling on.
AiConfig ai_config_from_legacy(const LegacyAiFields& legacy, const EnabledProviders& enabled_providers);

// The flat mirror of a normalised `ai` section: every key set from its
// nested source or unset; keys without a nested source are always unset.
LegacyAiFields migrate_legacy_ai_fields(const AiConfig& ai);

}  // namespace dovize::config
