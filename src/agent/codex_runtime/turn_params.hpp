// The requests that open a thread and start a turn: the split of a model
// text into model, effort and service tier, the two modes' texts and params.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dovize::agent::codex {

struct CodexModelSelection {
  std::string model;
  std::optional<std::string> effort;
  std::optional<std::string> service_tier;
  bool operator==(const CodexModelSelection&) const = default;
};

CodexModelSelection split_codex_model_effort(std::string_view model, std::optional<std::string_view> effort);
// "priority" for gpt-5.4 and later (gpt-6, gpt-10 ...), nothing otherwise.
std::optional<std::string> default_service_tier(std::string_view model);

// True unless the edition text, trimmed and ASCII lower-cased, is "internal".
bool is_public_edition(std::string_view edition);

// The developer instructions: the caller's text, the bridge heading, the
// mode's lines and the closing line.
std::string codex_developer_instructions(bool native_power, std::string_view base_instructions);

nlohmann::json codex_thread_start_params(bool native_power, const std::filesystem::path& data_dir,
                                         const CodexModelSelection& selection, std::string_view base_instructions,
                                         nlohmann::json dynamic_tools);
nlohmann::json codex_turn_start_params(bool native_power, std::string_view thread_id, nlohmann::json input_items,
                                       const std::filesystem::path& data_dir, const CodexModelSelection& selection);

}  // namespace dovize::agent::codex
