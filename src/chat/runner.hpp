// One chat turn: the user's message saved, the model asked (streamed, with
// a non-streamed retry while nothing was shown), its tool calls run one at
// a time with their results fed back, for at most 40 model calls; every
// message saved as it is made and the page told through "chat-event".
// With a coding-agent provider the whole answer is one turn of the
// coding-agent program instead, which may call the same tools.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/options.hpp"
#include "agent/content.hpp"
#include "chat/system_prompt.hpp"
#include "chat/turn_slot.hpp"
#include "config/ai_feature_sections.hpp"
#include "config/ai_providers.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "platform/shell.hpp"

namespace dovize::chat {

inline constexpr int kMaxIterations = 40;

struct ChatTurnRequest {
  std::filesystem::path config_dir;
  std::string provider;
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::string> service_tier;
  std::optional<config::OpenRouterRoutePreference> openrouter_route;
  bool coding_agent = false;
  // The coding-agent turn's effort, speed, sign-in mode and network.
  std::optional<std::string> codex_reasoning_effort;
  std::optional<std::string> codex_service_tier;
  std::string codex_auth_mode = "system";
  config::CodexNetworkSettings codex_network = config::default_network_settings();
  std::string text;
  std::vector<agent::Attachment> attachments;
  ChatTurnFlags flags;
};

struct ChatTurnServices {
  // Sends one "chat-event" payload to the pages.
  std::function<void(const nlohmann::ordered_json&)> emit;
  // Sends one "agent-event" payload (the coding agent's tool activity).
  std::function<void(const nlohmann::json&)> emit_agent_event;
  // The application the tools act on.
  platform::AppHandle app;
  net::HttpClient client;  // the shared client of the pool when empty
  std::chrono::milliseconds tool_budget{120000};
  std::chrono::milliseconds request_time_limit{120000};
  ChatPromptSources prompt;
  const Clock* clock = &SystemClock::instance();
  const agent::codex::CodexBridgeOptions* codex_options = &agent::codex::default_bridge_options();
};

// Fails only when the session cannot be saved or the tools' context cannot
// be made.
Task<Status> run_chat_turn(ChatTurnRequest request, ChatTurnServices services);

}  // namespace dovize::chat
