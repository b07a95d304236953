#include "app/provider_options.hpp"

#include "app/error_text.hpp"

#include <cstdint>
#include <limits>

namespace dovize::app {

namespace {
std::string ascii_lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses digits at `i`; false when there are none or they overflow 32 bits.
bool parse_u32(std::string_view s, size_t& i, uint32_t& out) {
  size_t start = i;
  uint64_t v = 0;
  while (i < s.size() && is_digit(s[i])) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return false;
    ++i;
  }
  out = static_cast<uint32_t>(v);
  return i > start;
}
}  // namespace

std::optional<std::string> normalize_reasoning_effort(std::string_view effort) {
  auto t = trim_unicode(effort);
  if (t.empty()) return std::nullopt;
  t = ascii_lower(std::move(t));
  if (t == "disabled" || t == "none" || t == "off") return std::string("none");
  return t;
}

ModelEffort split_model_effort(std::string_view model_text) {
  auto t = trim_unicode(model_text);
  auto colon = t.find(':');
  if (colon != std::string::npos) {
    auto model = trim_unicode(std::string_view(t).substr(0, colon));
    if (!model.empty()) {
      if (auto effort = normalize_reasoning_effort(std::string_view(t).substr(colon + 1)))
        return {model, effort};
    }
  }
  return {t, std::nullopt};
}

bool is_codex_oauth_provider(std::string_view provider_id) {
  auto id = ascii_lower(trim_unicode(provider_id));
  return id == "codex" || id == "local_codex" || id == "codex_oauth";
}

std::optional<std::string> coding_agent_service_tier(std::string_view model_text) {
  auto text = ascii_lower(std::string(model_text));
  std::string_view s(text);
  s = s.substr(0, s.find(':'));
  if (!s.starts_with("gpt-")) return std::nullopt;
  size_t i = 4;
  uint32_t major = 0;
  if (!parse_u32(s, i, major)) return std::nullopt;
  std::optional<uint32_t> minor;
  if (i < s.size()) {
    if (s[i] == '.' && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
      uint32_t m = 0;
      if (!parse_u32(s, i, m)) return std::nullopt;
      if (i < s.size() && s[i] != '-' && s[i] != '.') return std::nullopt;
      minor = m;
    } else if (s[i] != '-' && s[i] != '.') {
      return std::nullopt;
    }
  }
  if (major > 5 || (major == 5 && minor && *minor >= 4)) return std::string("priority");
  return std::nullopt;
}

std::optional<CodingAgentRequestOptions> select_agent_model(const std::optional<std::string>& settings_effort,
                                                            std::string_view provider_id,
                                                            std::string_view model_text) {
  if (!is_codex_oauth_provider(provider_id)) return std::nullopt;
  std::optional<std::string> from_settings;
  if (settings_effort) from_settings = normalize_reasoning_effort(*settings_effort);
  auto split = split_model_effort(model_text);
  CodingAgentRequestOptions out;
  out.reasoning_effort = from_settings ? *from_settings : split.effort ? *split.effort : "low";
  out.service_tier = coding_agent_service_tier(model_text);
  return out;
}

bool has_nonempty_entries(const std::optional<std::string>& model, const std::vector<std::string>& models) {
  if (model && !trim_unicode(*model).empty()) return true;
  for (const auto& m : models)
    if (!trim_unicode(m).empty()) return true;
  return false;
}

}  // namespace dovize::app
