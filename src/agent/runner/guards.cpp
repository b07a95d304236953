/*
 * Keeps a run inside its budget with checks that hold no state: the caller passes in the call
 * history, the token estimate and the conversation. Fingerprints from argument_fingerprint feed
 * detect_runaway_loop, and the reason from finish_nudge_reason selects the note that
 * inject_finish_nudge writes into the conversation.
 */
#include "agent/runner/guards.hpp"

#include "core/log.hpp"

#include <highwayhash/sip_hash.h>

#include <array>
#include <limits>

namespace dovize::agent {
namespace {

constexpr std::string_view kTokensNote =
    "[system note: the context window is nearly full. On your NEXT turn, stop calling tools and either return your "
    "final answer as plain text, or call respond() to wrap up.]";
constexpr std::string_view kIterationsNote =
    "[system note: you are running out of iterations. On your NEXT turn, stop calling tools and either return your "
    "final answer as plain text, or call respond() to wrap up.]";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

std::uint64_t argument_fingerprint(const nlohmann::json& arguments) {
  std::string text;
  try {
    text = arguments.dump();
  } catch (const nlohmann::json::exception&) {
    // Invalid UTF-8 makes dump throw; such arguments all hash as empty text and so count as
    // identical.
    text.clear();
  }
  text += '\xff';
  const highwayhash::HH_U64 key[2] = {0, 0};
  return highwayhash::SipHash13(key, text.data(), text.size());
}

std::optional<std::string> detect_runaway_loop(const std::vector<ToolCallRecord>& history) {
  // Also keeps back() below away from an empty history.
  if (history.size() < 3) return std::nullopt;
  const ToolCallRecord& last = history.back();
  std::size_t identical = 0;
  // Counts back from the newest call and stops at the first difference: A A B A gives 1, B A A A
  // gives 3.
  for (auto it = history.rbegin(); it != history.rend() && it->name == last.name && it->fingerprint == last.fingerprint;
       ++it)
    ++identical;
  if (identical >= 3)
    return "Runaway loop detected: tool '" + last.name + "' called " + std::to_string(identical) +
           " times with identical arguments. Aborting.";
  if (history.size() >= 5) {
    std::size_t same_tool = 0;
    for (auto it = history.rbegin(); it != history.rend() && it->name == last.name; ++it) ++same_tool;
    if (same_tool >= 5)
      log::warn("[Agent] Tool '{}' called {} times consecutively (different args). Possible loop.", last.name,
                same_tool);
  }
  return std::nullopt;
}

bool inject_finish_nudge(std::vector<nlohmann::json>& conversation, std::string_view reason) {
  std::string_view note;
  if (reason == "tokens")
    note = kTokensNote;
  else if (reason == "iterations")
    note = kIterationsNote;
  else
    return false;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    const auto role = it->find("role");
    if (!it->is_object() || role == it->end() || !role->is_string() || *role != "tool") continue;
    const auto content = it->find("content");
    // Only the newest tool message is tried; when its content cannot take the note, older ones are
    // left alone.
    if (content == it->end()) return false;
    if (content->is_string()) {
      content->get_ref<std::string&>().append("\n\n").append(note);
      return true;
    }
    if (content->is_array()) {
      content->push_back({{"type", "text"}, {"text", note}});
      return true;
    }
    return false;
  }
  return false;
}

bool reaches_share(std::uint64_t estimated_tokens, std::uint64_t window, std::uint64_t percent) {
  if (window == 0) return false;
  // Multiplying both sides avoids the rounding of a division: with a window of 1000 and 82
  // percent, 820 tokens reach the share and 819 do not.
  return saturating_mul(estimated_tokens, 100) >= saturating_mul(window, percent);
}

std::optional<std::string> finish_nudge_reason(std::uint32_t n, std::uint64_t estimated_tokens, std::uint64_t window) {
  // With 40 iterations, n = 35 leaves 5 and gives no reason yet, while n = 36 leaves 4 and does.
  // The clamp to 0 keeps the unsigned subtraction from wrapping.
  const std::uint32_t left = n >= kMaxIterations ? 0 : kMaxIterations - n;
  if (left < kFinishNudgeIterationsLeft) return "iterations";
  if (reaches_share(estimated_tokens, window, kFinishNudgePercent)) return "tokens";
  return std::nullopt;
}

}  // namespace dovize::agent
