/*
 * Checks how a provider id and a configured base address become a request format and the full
 * address to call. Ids select the format by exact match, and bases lose trailing slashes before a
 * path is added, with known endings reused so that no path is doubled. An empty member base falls
 * back to member_service_base(), and the member service has a second path for activity learning. A
 * last check reduces the Codex sign-in setting to one of two words.
 */
#include "ai/model_wire/endpoints.hpp"

#include <gtest/gtest.h>

namespace dovize::ai {
namespace {

TEST(RequestFamily, ExactIdsPickTheFamily) {
  EXPECT_EQ(request_family("openai"), RequestFamily::responses);
  EXPECT_EQ(request_family("claude"), RequestFamily::claude_messages);
  EXPECT_EQ(request_family("gemini"), RequestFamily::gemini);
  // No trimming, case folding or prefix match takes place: "OpenAI" and "gemini " with its space
  // both fall to chat completions.
  for (const char* id : {"OpenAI", "openai_compatible", "Claude", "gemini ", "deepseek", "dovize_member", ""})
    EXPECT_EQ(request_family(id), RequestFamily::chat_completions) << id;
}

TEST(AgentEndpointPath, EachProviderGetsItsPath) {
  struct Case {
    const char* base;
    const char* provider;
    const char* model;
    // Of the formats below, the Gemini one is where the key shows up in the address. Without a key
    // the parameter is still written, as an empty "?key=".
    std::optional<std::string> key;
    std::string want;
  };
  const std::string member(member_service_base());
  // For openai a base that ends in /chat/completions has that ending swapped for /responses, and
  // one that already ends in /responses keeps it. A bare ollama host gets /v1 added.
  const Case cases[] = {
      {"https://a.example/v1//", "claude", "m", "k", "https://a.example/v1/messages"},
      {"https://g.example/v1beta/", "gemini", "gemini-3.5-flash", "AIza-1_x",
       "https://g.example/v1beta/models/gemini-3.5-flash:generateContent?key=AIza-1_x"},
      {"https://g.example/v1beta", "gemini", "m", std::nullopt,
       "https://g.example/v1beta/models/m:generateContent?key="},
      // A key never adds parameters of its own.
      {"https://g.example", "gemini", "m", "a&b=c#d", "https://g.example/models/m:generateContent?key=a%26b%3Dc%23d"},
      {"https://o.example/v1/responses/", "openai", "m", "k", "https://o.example/v1/responses"},
      {"https://o.example/v1/chat/completions", "openai", "m", "k", "https://o.example/v1/responses"},
      {"https://o.example/v1", "openai", "m", "k", "https://o.example/v1/responses"},
      {"http://localhost:11434/", "ollama", "m", std::nullopt, "http://localhost:11434/v1/chat/completions"},
      {"https://x.example/api/v3/chat/completions/", "volcengine", "m", "k",
       "https://x.example/api/v3/chat/completions"},
      {"https://x.example/v1", "minimax", "m", "k", "https://x.example/v1/chat/completions"},
      {"https://x.example/v1", "minimax_token_plan", "m", "k", "https://x.example/v1/chat/completions"},
      {"https://m.example/", "dovize_member", "m", "t", "https://m.example/v1/member/agent/completions"},
      {"", "dovize_member", "m", "t", member + "/v1/member/agent/completions"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent_endpoint_path(c.base, c.provider, c.model, c.key), c.want) << c.provider << " " << c.base;
}

TEST(MemberAgentEndpoint, OrdinaryAndActivityLearningVariants) {
  const std::string member(member_service_base());
  struct Case {
    const char* base;
    bool activity;
    std::string want;
  };
  // The flag turns the ordinary path into the activity one, but a base that already names the
  // activity path keeps it even when the flag is false. A base of only spaces counts as empty, yet
  // spaces around a real address stay.
  const Case cases[] = {
      {"", false, member + "/v1/member/agent/completions"},
      {"  ", true, member + "/v1/member/agent/veziz-avovaz/completions"},
      {"https://m.example/v1/member/agent/completions/", false, "https://m.example/v1/member/agent/completions"},
      {"https://m.example/v1/member/agent/completions/", true,
       "https://m.example/v1/member/agent/veziz-avovaz/completions"},
      {"https://m.example/v1/member/agent/veziz-avovaz/completions", false,
       "https://m.example/v1/member/agent/veziz-avovaz/completions"},
      {"https://m.example/base", true, "https://m.example/base/v1/member/agent/veziz-avovaz/completions"},
      // Only slashes are removed.
      {" https://m.example ", false, " https://m.example /v1/member/agent/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(member_agent_endpoint(c.base, c.activity), c.want) << c.base;
}

TEST(NormalizeCodexAuthMode, OnlyManagedStaysManaged) {
  EXPECT_EQ(normalize_codex_auth_mode(std::string(" Managed ")), "managed");
  // Anything else means "system": an unset value, an empty one, and "managed2", which merely
  // starts with the right word.
  for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("system"), std::optional<std::string>("managed2")})
    EXPECT_EQ(normalize_codex_auth_mode(text), "system");
}

}  // namespace
}  // namespace dovize::ai
