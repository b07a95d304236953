/*
 * Adds prompt-cache hints to a chat request in place, in the form the provider's family expects.
 * The provider id selects a style; the key style sets one top-level field, and the marker style
 * annotates up to three spots in the document. Parts that are missing or have another shape are
 * left as they are, without an error.
 */
#include "chat/cache_control.hpp"

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::chat {

using nlohmann::json;

// Case and surrounding blanks do not matter: " Claude " becomes "claude" and gets markers. An id
// that matches nothing, the empty one included, falls through to the key style.
CacheStyle cache_style_for_provider(std::string_view provider_id) {
  const std::string id = unicode::ascii_lower(unicode::trim(provider_id));
  if (id == "claude" || id == "anthropic" || id == "dovize_member" || id.starts_with("darovorurevu"))
    return CacheStyle::marker;
  if (id == "gemini" || id == "google") return CacheStyle::none;
  return CacheStyle::key;
}

namespace {

json ephemeral() { return json{{"type", "ephemeral"}}; }

// A bare string has no place for a cache_control field, so it is wrapped as an array holding one
// text block that carries the marker.
json marked_text(const json& text) {
  return json::array({json{{"type", "text"}, {"text", text}, {"cache_control", ephemeral()}}});
}

void mark_last_object(json& array) {
  if (array.is_array() && !array.empty() && array.back().is_object()) array.back()["cache_control"] = ephemeral();
}

}  // namespace

void apply_cache_control(std::string_view provider_id, std::string_view cache_key, json& document) {
  switch (cache_style_for_provider(provider_id)) {
    case CacheStyle::key:
      if (document.is_object()) document["prompt_cache_key"] = std::string(cache_key);
      return;
    case CacheStyle::none:
      log::debug(
          "[Chat:cache_control] Gemini cached content not yet wired up; sending request without cache annotations");
      return;
    case CacheStyle::marker:
      break;
  }
  if (!document.is_object()) return;
  if (auto tools = document.find("tools"); tools != document.end()) mark_last_object(*tools);
  if (auto system = document.find("system"); system != document.end()) {
    if (system->is_string())
      *system = marked_text(*system);
    else
      mark_last_object(*system);
  }
  auto messages = document.find("messages");
  if (messages == document.end() || !messages->is_array()) return;
  // Searches from the end and stops at the first user message found: with roles user, assistant,
  // user, assistant, index 2 is the one considered. If it has no content, no earlier message is
  // tried.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || *role != "user") continue;
    auto content = it->find("content");
    if (content == it->end()) return;
    if (content->is_string())
      *content = marked_text(*content);
    else
      mark_last_object(*content);
    return;
  }
}

}  // namespace dovize::chat
