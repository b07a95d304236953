// Prompt-cache hints on a request document: a cache key for providers of
// the key convention, ephemeral markers on the last tool, the system prompt
// and the last user message for the marker convention, nothing for Gemini.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace dovize::chat {

enum class CacheStyle { marker, none, key };
CacheStyle cache_style_for_provider(std::string_view provider_id);

void apply_cache_control(std::string_view provider_id, std::string_view cache_key, nlohmann::json& document);

}  // namespace dovize::chat
