#include "ai/common/provider_request.hpp"

#include "core/unicode.hpp"

namespace dovize::ai {

net::HttpRequest build_provider_request(std::string_view provider_id, std::string url,
                                        const std::optional<std::string>& api_key) {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers.emplace_back("Content-Type", "application/json");
  r.timeout = std::chrono::seconds(30);
  const bool usable = api_key && !unicode::is_blank(*api_key);
  if (provider_id == "gemini" || !usable) return r;
  if (provider_id == "claude") {
    r.headers.emplace_back("x-api-key", *api_key);
    r.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    r.headers.emplace_back("Authorization", "Bearer " + *api_key);
  }
  return r;
}

}  // namespace dovize::ai
