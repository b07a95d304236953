#include "agent/codex_runtime/turn_params.hpp"

#include <cstdint>

#include "config/model_effort.hpp"
#include "core/unicode.hpp"

namespace dovize::agent::codex {

using nlohmann::json;

namespace {

std::optional<std::string> normalize_effort(std::optional<std::string_view> effort) {
  if (!effort) return std::nullopt;
  std::string e = unicode::ascii_lower(unicode::trim(*effort));
  if (e.empty()) return std::nullopt;
  if (e == "disabled" || e == "none" || e == "off") return std::string("none");
  return e;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads a run of digits at `i`; nothing when there is none or it is too big.
std::optional<std::uint64_t> digits(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  std::uint64_t v = 0;
  while (i < s.size() && digit(s[i])) {
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
    ++i;
  }
  if (i == start) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> default_service_tier(std::string_view model) {
  std::string m = unicode::ascii_lower(unicode::trim(model));
  if (auto colon = m.find(':'); colon != std::string::npos) m.resize(colon);
  std::string_view s(m);
  if (s.rfind("gpt-", 0) != 0) return std::nullopt;
  std::size_t i = 4;
  auto major = digits(s, i);
  if (!major) return std::nullopt;
  std::optional<std::uint64_t> minor;
  if (i < s.size()) {
    if (s[i] == '.') {
      ++i;
      minor = digits(s, i);
      if (!minor) return std::nullopt;
      if (i < s.size() && s[i] != '-' && s[i] != '.') return std::nullopt;
    } else if (s[i] != '-') {
      return std::nullopt;
    }
  }
  if (*major > 5 || (*major == 5 && minor && *minor >= 4)) return std::string("priority");
  return std::nullopt;
}

CodexModelSelection split_codex_model_effort(std::string_view model_text, std::optional<std::string_view> effort_arg) {
  std::string text(unicode::trim(model_text));
  if (text.empty()) text = "gpt-5.5:low";
  CodexModelSelection out;
  if (auto effort = normalize_effort(effort_arg)) {
    std::string model = config::model_without_effort(text);
    out.model = model.empty() ? "gpt-5.5" : model;
    out.effort = *effort;
  } else {
    auto split = config::split_model_effort(text);
    out.model = std::move(split.model);
    out.effort = split.effort ? normalize_effort(*split.effort) : std::string("low");
  }
  out.service_tier = default_service_tier(out.model);
  return out;
}

bool is_public_edition(std::string_view edition) { return unicode::ascii_lower(unicode::trim(edition)) != "internal"; }

std::string codex_developer_instructions(bool native_power, std::string_view base) {
  std::string mode;
  if (native_power) {
    mode =
        "- This turn runs in Dovize internal Codex NativePower mode.\n"
        "- Codex native shell may be used for system-level desktop actions, such as locking the screen, sleeping, "
        "opening apps, and checking system status.\n"
        "- Prefer Codex native shell for system-level actions; Dovize dynamic tools remain available for in-product "
        "capabilities and necessary desktop assistance.\n"
        "- Codex plugins/MCP are still not enabled; do not rely on external plugin capabilities.";
  } else {
    mode =
        "- This turn runs in Dovize controlled Codex app-server bridge mode.\n"
        "- Use only the dynamic tools provided by Dovize to complete desktop assistant tasks.\n"
        "- Do not rely on Codex native file editing, shell, MCP, or plugin capabilities; those capabilities are "
        "rejected when not authorized.";
  }
  return std::string(base) + "\n\n# Local Codex Tool Bridge\n\n" + mode +
         "\n- When you need to deliver body text to the current app, prefer returning the final body text directly. "
         "Routine success does not need an extra respond call; when actions are complete and there is no more body "
         "text, finish directly. For destructive actions, impossible requests, or anything requiring manual user "
         "confirmation, call respond(mode=\"notify\", severity=\"warning\").";
}

json codex_thread_start_params(bool native_power, const std::filesystem::path& data_dir,
                               const CodexModelSelection& selection, std::string_view base_instructions,
                               json dynamic_tools) {
  json p = json::object();
  p["model"] = selection.model;
  p["cwd"] = data_dir.string();
  p["approvalPolicy"] = native_power ? "never" : "on-request";
  p["sandbox"] = native_power ? "danger-full-access" : "read-only";
  json config = json::object();
  if (selection.effort) config["model_reasoning_effort"] = *selection.effort;
  p["config"] = std::move(config);
  p["serviceName"] = "Darovorurevu";
  p["developerInstructions"] = codex_developer_instructions(native_power, base_instructions);
  p["dynamicTools"] = std::move(dynamic_tools);
  p["experimentalRawEvents"] = true;
  p["persistExtendedHistory"] = false;
  if (selection.service_tier) p["serviceTier"] = *selection.service_tier;
  return p;
}

json codex_turn_start_params(bool native_power, std::string_view thread_id, json input_items,
                             const std::filesystem::path& data_dir, const CodexModelSelection& selection) {
  json p = json::object();
  p["threadId"] = std::string(thread_id);
  p["input"] = std::move(input_items);
  p["cwd"] = data_dir.string();
  p["model"] = selection.model;
  p["approvalPolicy"] = native_power ? "never" : "on-request";
  p["sandboxPolicy"] =
      native_power ? json{{"type", "dangerFullAccess"}} : json{{"type", "readOnly"}, {"networkAccess", false}};
  if (selection.effort) p["effort"] = *selection.effort;
  if (selection.service_tier) p["serviceTier"] = *selection.service_tier;
  return p;
}

}  // namespace dovize::agent::codex
