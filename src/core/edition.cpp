/*
 * Turns the build's flavor into a yes or no, and that answer into the JSON that describes the
 * edition. Everything but the flavor and the capabilities is the same in each build.
 */
#include "core/edition.hpp"

#include <nlohmann/json.hpp>

#include <string>

#include "core/unicode.hpp"

#ifndef DOVIZE_BUILD_FLAVOR
// Must be a string literal when the build sets it, since build_flavor returns a view of it.
#define DOVIZE_BUILD_FLAVOR "public"
#endif

namespace dovize {

std::string_view build_flavor() { return DOVIZE_BUILD_FLAVOR; }

bool is_internal_flavor(std::string_view flavor) {
  // Spelled out so that the process's locale has no say in what is trimmed.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!flavor.empty() && space(flavor.front())) flavor.remove_prefix(1);
  while (!flavor.empty() && space(flavor.back())) flavor.remove_suffix(1);
  return unicode::ascii_lower(flavor) == "internal";
}

nlohmann::ordered_json edition_info(std::string_view flavor) {
  // The raw flavor never reaches the answer: " Internal " is reported as "internal", and "beta" as
  // "public" with every capability off.
  const bool internal = is_internal_flavor(flavor);
  const std::string site(kWebsiteUrl);
  nlohmann::json caps = nlohmann::json::object();  // std::map: ordered by name
  for (const char* name : {"developer_settings", "agent_log_window", "agent_trace_viewer", "local_codex_runtime",
                           "memory_learning_history", "screenshot_evidence_debug_labels", "chat"})
    caps[name] = internal;
  nlohmann::json info = nlohmann::json::object();  // std::map as well
  info["app_name"] = std::string(kAppName);
  info["app_identifier"] = std::string(kAppIdentifier);
  info["build_flavor"] = internal ? "internal" : "public";
  info["capabilities"] = caps;
  info["default_locale"] = "en";
  info["analytics_enabled"] = true;
  info["darovorurevu_api_enabled"] = true;
  info["website_url"] = site;
  info["privacy_url"] = site + "/privacy";
  info["terms_url"] = site + "/terms";
  info["help_center_url"] = site + "/help";
  info["feedback_url"] = site + "/feedback";
  // The answer keeps the map's order: members in byte order of their names.
  return nlohmann::ordered_json(info);
}

}  // namespace dovize
