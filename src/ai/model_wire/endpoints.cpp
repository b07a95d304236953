/*
 * Maps a provider id to the request format it speaks and to the URL its requests go to.
 * `request_family` decides the shape of the body and `agent_endpoint_path` the address, each
 * comparing the id on its own, so a new id with its own format has to be added to both or body and
 * URL will disagree. Member service URLs go through `member_agent_endpoint`, which accepts a bare
 * base as well as a complete endpoint. The functions keep no state and check no URL for validity.
 */
#include "ai/model_wire/endpoints.hpp"

#include "ai/common/model_rules.hpp"
#include "config/ai_providers.hpp"
#include "config/provider_resolution.hpp"
#include "core/unicode.hpp"

#ifndef DOVIZE_MEMBER_SERVICE_BASE
// Used just when the build does not define the macro itself.
#define DOVIZE_MEMBER_SERVICE_BASE "https://api.dovize.app"
#endif

namespace dovize::ai {
namespace {

constexpr std::string_view kMemberAgentPath = "/v1/member/agent/completions";
constexpr std::string_view kMemberActivityPath = "/v1/member/agent/veziz-avovaz/completions";

std::string_view drop_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The key goes into the query: characters outside the unreserved set are
// percent-encoded so that a key can never add parameters or a fragment.
std::string query_value(std::string_view text) {
  // The loop variable must be an unsigned char: a negative char would index outside this table.
  // The slash, 0x2F, becomes "%2F", from 2 for the high four bits and F for the low four.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

RequestFamily request_family(std::string_view provider_id) {
  if (provider_id == "openai") return RequestFamily::responses;
  if (provider_id == "claude") return RequestFamily::claude_messages;
  if (provider_id == "gemini") return RequestFamily::gemini;
  return RequestFamily::chat_completions;
}

std::string_view member_service_base() { return DOVIZE_MEMBER_SERVICE_BASE; }

std::string member_agent_endpoint(std::string_view base, bool activity_learning) {
  std::string_view b = unicode::is_blank(base) ? member_service_base() : drop_trailing_slashes(base);
  const std::string_view path = activity_learning ? kMemberActivityPath : kMemberAgentPath;
  // A base that is already a complete endpoint is returned as it is. The activity URL is kept even
  // when `activity_learning` is false.
  if (b.ends_with(path) || b.ends_with(kMemberActivityPath)) return std::string(b);
  // Reached with the agent path just when the activity variant is wanted. A base B followed by
  // "/v1/member/agent/completions" is cut back to B before the activity path is added, so the two
  // paths never pile up.
  if (b.ends_with(kMemberAgentPath)) b.remove_suffix(kMemberAgentPath.size());
  return std::string(b) + std::string(path);
}

std::string agent_endpoint_path(std::string_view base, std::string_view provider_id, std::string_view model,
                                const std::optional<std::string>& api_key) {
  // Trailing slashes go first, so that appending a path can't produce a double slash.
  const std::string b(drop_trailing_slashes(base));
  if (provider_id == "claude") return b + "/messages";
  // Gemini is the one provider here whose URL holds the model and the key, so the finished URL is
  // itself a secret and should stay out of logs. A missing key leaves `key=` empty.
  if (provider_id == "gemini")
    return b + "/models/" + std::string(model) + ":generateContent?key=" + query_value(api_key.value_or(""));
  if (provider_id == "openai") return responses_url(b);
  // The Ollama base is expected without "/v1", since it is added here.
  if (provider_id == "ollama") return b + "/v1/chat/completions";
  if (provider_id == "dovize_member") return member_agent_endpoint(b, false);
  return chat_completions_url(b);
}

std::string normalize_codex_auth_mode(const std::optional<std::string>& mode) {
  if (mode && unicode::ascii_lower(unicode::trim(*mode)) == "managed") return "managed";
  return "system";
}

std::string default_provider_base_url(config::CorrectorProvider kind) {
  namespace e = config::provider_endpoints;
  // There is no `default` label, so compilers that check enum switches can warn when a new kind is
  // not handled. The return after the switch covers values outside the enum.
  switch (kind) {
    case config::CorrectorProvider::volcengine:
      return std::string(e::kVolcengineArk);
    case config::CorrectorProvider::openai:
      return std::string(e::kOpenAi);
    case config::CorrectorProvider::zhipu:
      return std::string(e::kZhipu);
    case config::CorrectorProvider::deepseek:
      return std::string(e::kDeepSeek);
    case config::CorrectorProvider::qwen:
      return std::string(e::kQwen);
    case config::CorrectorProvider::ollama:
      return std::string(e::kOllama);
    case config::CorrectorProvider::kimi:
      return std::string(e::kKimi);
    case config::CorrectorProvider::minimax:
    case config::CorrectorProvider::minimax_token_plan:
      return std::string(e::kMiniMax);
    case config::CorrectorProvider::siliconflow:
      return std::string(e::kSiliconFlow);
    case config::CorrectorProvider::openai_compatible:
      return std::string(e::kOpenAiCompatible);
    case config::CorrectorProvider::openrouter:
      return std::string(e::kOpenRouter);
    case config::CorrectorProvider::dovize_member:
      return std::string(member_service_base());
    case config::CorrectorProvider::gemini:
      return std::string(e::kGemini);
    case config::CorrectorProvider::claude:
      return std::string(e::kClaude);
    case config::CorrectorProvider::lm_studio:
      return std::string(e::kLmStudio);
    case config::CorrectorProvider::mimo:
      return std::string(e::kMimo);
    case config::CorrectorProvider::mimo_token_plan:
      return std::string(e::kMimoTokenPlan);
    case config::CorrectorProvider::local_codex:
    case config::CorrectorProvider::azure_openai:
    case config::CorrectorProvider::custom_api:
    case config::CorrectorProvider::darovorurevu:
      return {};
  }
  return {};
}

}  // namespace dovize::ai
