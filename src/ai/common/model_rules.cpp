/*
 * Shapes request bodies by model name and provider: some functions edit the JSON body in place,
 * others return a single value for the caller to place. No state is kept between calls, so each
 * result depends on the arguments alone. The GPT and Gemini rules lower-case the model name first,
 * then test prefixes or substrings, while the OpenRouter table compares ids exactly. Where two
 * tests overlap, the narrower one runs first.
 */
#include "ai/common/model_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

bool has(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Guarded because erasing by key throws on a JSON value that is not an object.
void remove_key(json& body, const char* key) {
  if (body.is_object()) body.erase(key);
}

std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Expects a name already in lower case. Names that pass also contain plain "gemini-3", so callers
// must ask this before the wider test.
bool gemini3_pro(const std::string& lower) {
  return has(lower, "gemini-3") && (has(lower, "-pro") || has(lower, "pro-latest"));
}

}  // namespace

bool is_gpt5_family_model(std::string_view model) {
  const std::string m = unicode::ascii_lower(model);
  return m.starts_with("gpt-5") || m.starts_with("o1") || m.starts_with("o3") || m.starts_with("o4");
}

std::string default_reasoning_effort(std::string_view model) {
  const std::string m = unicode::ascii_lower(model);
  if (m.starts_with("gpt-5-pro")) return "high";
  if (m.starts_with("gpt-5.")) {
    // Reads the minor version after "gpt-5.", which starts at index 6. "gpt-5.1-mini" reads 1 and
    // stops at the dash, giving "none"; "gpt-5.0", "gpt-5." and plain "gpt-5" end at "minimal".
    // Once the number passes 32 bits, fits turns false and accumulation stops, so a long digit run
    // cannot overflow value.
    std::uint64_t value = 0;
    std::size_t i = 6;
    bool fits = true;
    for (; i < m.size() && m[i] >= '0' && m[i] <= '9'; ++i) {
      if (fits) value = value * 10 + static_cast<std::uint64_t>(m[i] - '0');
      if (value > std::numeric_limits<std::uint32_t>::max()) fits = false;
    }
    if (i > 6 && fits && value > 0) return "none";
  }
  return "minimal";
}

void apply_sampling_params(json& body, std::string_view model, double temperature, std::string_view effort) {
  if (is_gpt5_family_model(model)) {
    // For this family the temperature key is removed, not merely left unset, so one put in the
    // body earlier does not go out.
    remove_key(body, "temperature");
    body["reasoning"] = json{{"effort", std::string(effort)}};
    body["text"] = json{{"verbosity", "low"}};
  } else {
    // NaN and infinity have no JSON number form, so null is stored in their place.
    body["temperature"] = std::isfinite(temperature) ? json(temperature) : json(nullptr);
  }
}

void apply_openrouter_route(json& body, const std::optional<config::OpenRouterRoutePreference>& route) {
  if (!route) return;
  // A missing mode counts as "auto", and "auto", a blank mode or a blank tag all leave the body
  // untouched.
  const std::string mode(unicode::trim(route->mode.value_or("auto")));
  if (mode.empty() || mode == "auto") return;
  if (!route->provider_tag) return;
  const std::string tag(unicode::trim(*route->provider_tag));
  if (tag.empty()) return;
  if (!body.is_object()) return;
  auto it = body.find("provider");
  // A "provider" of another type is replaced; an existing object is kept, so its unrelated keys
  // survive.
  if (it == body.end() || !it->is_object()) body["provider"] = json::object();
  json& provider = body["provider"];
  if (mode == "prefer") {
    // The two modes use rival keys, so each erases the other's. Otherwise a body routed twice
    // would carry both "order" and "only".
    provider.erase("only");
    provider["order"] = json::array({tag});
    provider["allow_fallbacks"] = true;
  } else if (mode == "only") {
    provider.erase("order");
    provider["only"] = json::array({tag});
    provider["allow_fallbacks"] = false;
  }
}

void openrouter_reasoning_for_model(json& body) {
  std::string model;
  if (body.is_object())
    if (auto it = body.find("model"); it != body.end() && it->is_string()) model = it->get<std::string>();
  // Cuts a variant suffix before the table lookup: "x-ai/grok-4.5:free" becomes "x-ai/grok-4.5"
  // and gets "low". Without a colon, find returns npos and the whole name stays. The table
  // comparison is case-sensitive.
  model = std::string(unicode::trim(std::string_view(model).substr(0, model.find(':'))));
  static constexpr std::pair<std::string_view, const char*> kEfforts[] = {
      {"grok-4.5", "low"},
      {"x-ai/grok-4.5", "low"},
      {"google/gemini-3.5-flash", "minimal"},
      {"google/gemini-3.1-pro-preview", "low"},
      {"google/gemini-3.1-pro-preview-customtools", "low"},
  };
  for (const auto& [id, effort] : kEfforts)
    if (model == id) {
      body["reasoning"] = json{{"effort", effort}, {"exclude", true}};
      return;
    }
  // An id outside the table, or a body without a string "model", lands here.
  body["reasoning"] = json{{"effort", "none"}};
}

void apply_minimax_quirks(json& body, std::string_view model) {
  if (body.is_object()) {
    if (auto it = body.find("max_tokens"); it != body.end()) {
      // The value is copied out before the erase, which invalidates the iterator. An earlier
      // "max_completion_tokens" is overwritten.
      json value = *it;
      body.erase(it);
      body["max_completion_tokens"] = std::move(value);
    }
  }
  if (unicode::ascii_lower(unicode::trim(model)) == "minimax-m3") body["thinking"] = json{{"type", "disabled"}};
  if (body.is_object()) {
    // Only a numeric temperature is clamped, so 2.5 becomes 2.0, while a null one stays as it is.
    if (auto it = body.find("temperature"); it != body.end() && it->is_number()) {
      double t = it->get<double>();
      *it = std::clamp(t, 0.0, 2.0);
    }
  }
}

void disable_thinking(json& body) {
  body["thinking"] = json{{"type", "disabled"}};
  remove_key(body, "reasoning_content");
}

json gemini_thinking_config(std::string_view model) {
  const std::string m = unicode::ascii_lower(model);
  // The order matters: "gemini-3.1-pro-preview" must get "LOW" here before the next test, which it
  // would also pass, gives it "MINIMAL".
  if (gemini3_pro(m)) return json{{"includeThoughts", false}, {"thinkingLevel", "LOW"}};
  if (has(m, "gemini-3")) return json{{"includeThoughts", false}, {"thinkingLevel", "MINIMAL"}};
  // This model gets no "thinkingBudget" at all, unlike the fallback below, which sends a budget of
  // 0.
  if (has(m, "gemini-2.5-pro")) return json{{"includeThoughts", false}};
  return json{{"includeThoughts", false}, {"thinkingBudget", 0}};
}

double gemini_temperature_for_model(std::string_view model, double temperature) {
  return gemini3_pro(unicode::ascii_lower(model)) ? 1.0 : temperature;
}

std::uint32_t gemini_output_token_floor(std::string_view model, std::uint32_t budget) {
  const std::string m = unicode::ascii_lower(model);
  // Raises small budgets but never lowers one: with "gemini-3-flash" 4096 becomes 8192 and 20000
  // stays.
  if (gemini3_pro(m)) return std::max<std::uint32_t>(budget, 32768);
  if (has(m, "gemini-3")) return std::max<std::uint32_t>(budget, 8192);
  return budget;
}

std::string chat_completions_url(std::string_view base) {
  std::string_view rest = drop_trailing_slashes(base);
  // Makes the call repeatable: a base that already carries the path comes back without a second
  // one. "host/v1/" gives "host/v1/chat/completions".
  if (rest.ends_with("/chat/completions")) return std::string(rest);
  return std::string(rest) + "/chat/completions";
}

std::string openai_compatible_url(std::string_view base) { return chat_completions_url(base); }

std::string strip_chat_completions_suffix(std::string_view base) {
  // Unlike chat_completions_url, this also trims surrounding whitespace, which would otherwise
  // hide the suffix from the test below.
  std::string_view rest = drop_trailing_slashes(unicode::trim(base));
  if (rest.ends_with("/chat/completions")) rest.remove_suffix(std::string_view("/chat/completions").size());
  return std::string(rest);
}

std::string responses_url(std::string_view base) {
  std::string_view rest = drop_trailing_slashes(base);
  if (rest.ends_with("/responses")) return std::string(rest);
  // Swaps the endpoint rather than stacking it: "host/v1/chat/completions" becomes
  // "host/v1/responses".
  if (rest.ends_with("/chat/completions")) {
    rest.remove_suffix(std::string_view("/chat/completions").size());
    return std::string(rest) + "/responses";
  }
  return std::string(rest) + "/responses";
}

}  // namespace dovize::ai
