/*
 * Prices a model call by looking up a row of four rates and adding up tokens times rate.
 * estimate_chat_cost trims and lowercases both names before prices_for compares them, and gives no
 * value when no row fits, so an unknown price stays distinct from a cost of zero.
 */
#include "chat/cost.hpp"

#include <initializer_list>
#include <string>

#include "core/unicode.hpp"

namespace dovize::chat {
namespace {

struct Prices {
  double input, output, cache_read, cache_write;
};

// A plain substring search that respects case, so it relies on the caller having lowercased the
// model name.
bool has_any(const std::string& model, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (model.find(n) != std::string::npos) return true;
  return false;
}

std::optional<Prices> prices_for(const std::string& provider, const std::string& model) {
  if (provider == "anthropic" || provider == "claude" || provider == "dovize_member" ||
      provider.starts_with("darovorurevu_member")) {
    if (has_any(model, {"opus"})) return Prices{15, 75, 1.5, 18.75};
    if (has_any(model, {"haiku"})) return Prices{0.8, 4, 0.08, 1};
    // Model names with neither word get this row, so this provider group has a price for each
    // model name, even an empty one.
    return Prices{3, 15, 0.3, 3.75};
  }
  if (provider == "openai" || provider == "gpt" || provider == "azure") {
    // The mini names must be tested first: "gpt-4o-mini" also contains "gpt-4o" and would
    // otherwise get the higher rates of the next row.
    if (has_any(model, {"gpt-4o-mini", "4o-mini"})) return Prices{0.15, 0.6, 0.075, 0.15};
    if (has_any(model, {"gpt-4o", "4o"})) return Prices{2.5, 10, 1.25, 2.5};
    if (has_any(model, {"o1", "o3"})) return Prices{15, 60, 7.5, 15};
    return std::nullopt;
  }
  if (provider == "gemini" || provider == "google") {
    if (has_any(model, {"flash"})) return Prices{0.075, 0.3, 0.01875, 0.075};
    if (has_any(model, {"pro"})) return Prices{1.25, 5, 0.3125, 1.25};
    return std::nullopt;
  }
  if (provider == "doubao" || provider == "ark" || provider == "volcengine") return Prices{0.3, 1.2, 0.03, 0.3};
  if (provider == "qwen" || provider == "aliyun" || provider == "tongyi") return Prices{0.4, 1.6, 0.04, 0.4};
  return std::nullopt;
}

double per_million(std::uint64_t tokens, double price) { return static_cast<double>(tokens) / 1000000.0 * price; }

}  // namespace

std::optional<double> estimate_chat_cost(std::string_view provider_id, std::string_view model, std::uint64_t input,
                                         std::uint64_t output, std::optional<std::uint64_t> cache_read,
                                         std::optional<std::uint64_t> cache_write) {
  const auto prices =
      prices_for(unicode::ascii_lower(unicode::trim(provider_id)), unicode::ascii_lower(unicode::trim(model)));
  if (!prices) return std::nullopt;
  // With rates 3 and 15, 10000 input and 2000 output tokens cost 0.03 + 0.03 = 0.06.
  double cost = per_million(input, prices->input) + per_million(output, prices->output);
  // Cache tokens are added at their own rates; an absent count adds nothing, and `input` is
  // charged in full either way.
  if (cache_read) cost += per_million(*cache_read, prices->cache_read);
  if (cache_write) cost += per_million(*cache_write, prices->cache_write);
  return cost;
}

}  // namespace dovize::chat
