// Three small sections of the `ai` settings section: the input assistant's
// and the chat's model choice, and how the external coding-agent program
// reaches the network. Every field is nullable and unset by default; the
// codecs fill in nothing.
//
// Reasoning effort and service tier are free texts wherever the settings hold
// them; the coding-agent proxy mode is free text too, resolved with
// `normalize_codex_proxy_mode` ("auto", "manual" or "disabled").
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace dovize::config {

struct InputAssistantSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  std::optional<bool> use_dictionary;
  std::optional<bool> use_memory;
  std::optional<bool> agent_mode_enabled;
  std::optional<bool> use_screenshot;
  bool operator==(const InputAssistantSettings&) const = default;
};
const json::Record<InputAssistantSettings>& describe_json(json::Tag<InputAssistantSettings>);

struct ChatModelSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> service_tier;
  bool operator==(const ChatModelSettings&) const = default;
};
const json::Record<ChatModelSettings>& describe_json(json::Tag<ChatModelSettings>);

struct CodexNetworkSettings {
  std::optional<std::string> proxy_mode;
  std::optional<std::string> proxy_url;
  std::optional<std::string> no_proxy;
  bool operator==(const CodexNetworkSettings&) const = default;
};
const json::Record<CodexNetworkSettings>& describe_json(json::Tag<CodexNetworkSettings>);

inline constexpr std::string_view kCodexDefaultProxyUrl = "http://127.0.0.1:7897";
inline constexpr std::string_view kCodexDefaultNoProxy = "127.0.0.1,localhost";

// "auto", "http://127.0.0.1:7897", "127.0.0.1,localhost".
CodexNetworkSettings default_network_settings();
// Trimmed and ASCII-lower-cased: "manual" or "disabled" when it is exactly
// one of them, else "auto" (the empty text included).
std::string normalize_codex_proxy_mode(std::string_view mode);
// All three fields set: the mode resolved ("auto" when unset), an unset URL
// or bypass list taken from `default_network_settings`; set values, empty
// ones included, stay.
CodexNetworkSettings default_codex_network(const CodexNetworkSettings& stored);

}  // namespace dovize::config
