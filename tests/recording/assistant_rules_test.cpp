// The voice assistant's pure rules: model configuration from the settings,
// the coding-agent model choice, failure texts, the run error mapping, the
// provider parse, the reply-bundle target check and the retained outputs.
#include <gtest/gtest.h>

#include "config/ai_config.hpp"
#include "config/app_config.hpp"
#include "core/log.hpp"
#include "ai/assistant_model/model_config.hpp"
#include "memory/assets/attachments.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "recording/assistant/utterance.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <functional>

namespace dovize::recording {
namespace {

using config::AiProviderConfig;
using config::AppConfig;

// Starts from the default settings but replaces the whole ai part, so no provider is enabled until
// a test fills in its section. The optional parts are given values here because the tests write
// through them with ->, which needs them to be present.
AppConfig with_assistant(std::optional<std::string> provider, std::optional<std::string> model = std::nullopt) {
  AppConfig c = config::default_app_config();
  c.ai = config::AiConfig{};
  c.ai->input_assistant = config::InputAssistantSettings{};
  c.ai->input_assistant->provider = std::move(provider);
  c.ai->input_assistant->model = std::move(model);
  c.ai->providers = config::AiProviders{};
  return c;
}

// Always sets the enabled flag, to true or false. A section whose flag is unset has to be written
// as AiProviderConfig{} instead, and one case below depends on that difference.
AiProviderConfig section(bool enabled, std::optional<std::string> key = std::nullopt,
                         std::optional<std::string> endpoint = std::nullopt) {
  AiProviderConfig p;
  p.enabled = enabled;
  p.api_key = std::move(key);
  p.endpoint = std::move(endpoint);
  return p;
}

// Returns a reference into the argument, which is a temporary at the call sites. Callers must copy
// the result or read a field within the same expression; a reference kept longer would dangle.
const ai::AssistantModelConfig& config_of(const std::variant<ai::AssistantModelConfig, ai::AssistantFailure>& r) {
  if (auto* f = std::get_if<ai::AssistantFailure>(&r)) ADD_FAILURE() << "failed with " << f->kind;
  // Static so that the reference stays valid after the return. On a failure the test has already
  // been marked as failed, and its later comparisons run against this empty configuration instead
  // of crashing.
  static const ai::AssistantModelConfig none;
  auto* c = std::get_if<ai::AssistantModelConfig>(&r);
  return c ? *c : none;
}

// A success is reported as "config", so a case that wrongly resolves shows up as an ordinary
// mismatch of strings.
std::string kind_of(const std::variant<ai::AssistantModelConfig, ai::AssistantFailure>& r) {
  auto* f = std::get_if<ai::AssistantFailure>(&r);
  return f ? f->kind : "config";
}

// Each case edits settings that have no provider chosen and gives the failure kind expected. Two
// kinds occur: one for a model that is not set up and one for a missing sign-in.
TEST(AssistantModelConfigTest, ProvidersThatCannotRunEndTheSessionWithTheirKind) {
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> edit;
    std::optional<std::string> token;
    const char* kind;
  };
  const Case cases[] = {
      {"no assistant section", [](AppConfig& c) { c.ai->input_assistant.reset(); }, std::nullopt, "llm-not-configured"},
      {"provider none", [](AppConfig& c) { c.ai->input_assistant->provider = "none"; }, std::nullopt,
       "llm-not-configured"},
      {"empty provider", [](AppConfig& c) { c.ai->input_assistant->provider = ""; }, std::nullopt,
       "llm-not-configured"},
      {"only spaces", [](AppConfig& c) { c.ai->input_assistant->provider = "   "; }, std::nullopt,
       "llm-not-configured"},
      {"ollama switched off",
       [](AppConfig& c) {
         c.ai->input_assistant->provider = "ollama";
         c.ai->providers->ollama = section(false);
       },
       std::nullopt, "llm-not-configured"},
      {"ollama with enabled unset",
       [](AppConfig& c) {
         // The flag is left unset here, which counts as switched off just like an explicit false.
         c.ai->input_assistant->provider = "ollama";
         c.ai->providers->ollama = AiProviderConfig{};
       },
       std::nullopt, "llm-not-configured"},
      {"the maker's API-key service",
       [](AppConfig& c) {
         c.ai->input_assistant->provider = "darovorurevu";
         c.ai->providers->darovorurevu = config::DarovorurevuProviderConfig{true, "dk-1"};
       },
       std::nullopt, "llm-not-configured"},
      {"member, nobody signed in", [](AppConfig& c) { c.ai->input_assistant->provider = "dovize_member"; },
       std::string("tok"), "member-login-required"},
      {"member signed in without a session token",
       [](AppConfig& c) {
         // The mirror of the case before it: there a token came without sign-in state, here
         // sign-in state comes without a token. Either half alone is refused; the next test shows
         // both together being accepted.
         c.ai->input_assistant->provider = "dovize_member";
         c.auth = config::AuthState{};
       },
       std::nullopt, "member-login-required"},
      {"enabled provider without a key",
       [](AppConfig& c) {
         // Being enabled is not enough for this provider, which needs a key. Ollama in the next
         // test resolves without one.
         c.ai->input_assistant->provider = "deepseek";
         c.ai->providers->deepseek = section(true);
       },
       std::nullopt, "llm-not-configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every case, so an edit cannot leak into the next one.
    AppConfig settings = with_assistant(std::nullopt);
    c.edit(settings);
    EXPECT_EQ(kind_of(ai::resolve_assistant_model_config(&settings, c.token)), c.kind);
  }
  // A null settings pointer is a permitted input and gives the same failure as settings without an
  // assistant.
  EXPECT_EQ(kind_of(ai::resolve_assistant_model_config(nullptr, std::nullopt)), "llm-not-configured");
}

// Each block builds its own settings and checks the fields that matter for its provider, so the
// blocks can be changed or moved independently.
TEST(AssistantModelConfigTest, ResolvedConfigurationsCarryEndpointModelKeyAndExtras) {
  {
    SCOPED_TRACE("keyless local providers get their loopback defaults");
    AppConfig s = with_assistant("ollama");
    s.ai->providers->ollama = section(true);
    auto c = config_of(ai::resolve_assistant_model_config(&s, std::nullopt));
    EXPECT_EQ(c.endpoint, "http://localhost:11434");
    EXPECT_EQ(c.api_key, std::nullopt);
    // Neither the assistant nor the provider section named a model, so this is the provider's
    // default.
    EXPECT_EQ(c.model, "llama3.2");
    EXPECT_EQ(c.codex_auth_mode, "system");
    EXPECT_EQ(c.codex_network, config::default_network_settings());
    s = with_assistant("lm_studio", "qwen-local");
    s.ai->providers->lm_studio = section(true);
    c = config_of(ai::resolve_assistant_model_config(&s, std::nullopt));
    EXPECT_EQ(c.endpoint, "http://localhost:1234/v1");
    EXPECT_EQ(c.model, "qwen-local");
  }
  {
    SCOPED_TRACE("provider kept as stored, configured endpoint and key");
    // The assistant's model is only spaces and counts as not given, so the model stored in the
    // provider section, "deepseek-chat", is used.
    AppConfig s = with_assistant("deepseek", "  ");
    s.ai->providers->deepseek = section(true, "sk-1", "http://127.0.0.1:8/v1");
    s.ai->providers->deepseek->model = "deepseek-chat";
    auto c = config_of(ai::resolve_assistant_model_config(&s, std::nullopt));
    EXPECT_EQ(c.provider, "deepseek");
    EXPECT_EQ(c.endpoint, "http://127.0.0.1:8/v1");
    EXPECT_EQ(c.api_key, "sk-1");
    EXPECT_EQ(c.model, "deepseek-chat");
    EXPECT_EQ(c.reasoning_effort, std::nullopt);
    EXPECT_EQ(c.service_tier, std::nullopt);
  }
  {
    SCOPED_TRACE("member: the session token is the key, the assistant's model");
    AppConfig s = with_assistant("dovize_member");
    // An empty sign-in state is enough here as long as a token comes with it.
    s.auth = config::AuthState{};
    auto c = config_of(ai::resolve_assistant_model_config(&s, std::string("tok-9")));
    EXPECT_EQ(c.api_key, "tok-9");
    EXPECT_EQ(c.model, "dovize-advanced");
  }
  {
    SCOPED_TRACE("volcengine passes the fast tier as stored, nothing else");
    // Spaces are ignored when the tier is recognised, yet the value is passed on untouched: " fast
    // " stays " fast ". Case does matter, so "Fast" is dropped just like "slow".
    for (const auto& [tier, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {" fast ", " fast "}, {"Fast", std::nullopt}, {"slow", std::nullopt}}) {
      AppConfig s = with_assistant("volcengine");
      s.ai->providers->volcengine = section(true, "k");
      s.ai->providers->volcengine->service_tier = tier;
      EXPECT_EQ(config_of(ai::resolve_assistant_model_config(&s, std::nullopt)).service_tier, expected) << tier;
    }
  }
  {
    SCOPED_TRACE("the coding agent: effort from the model, its network settings");
    // The model string carries both values: "GPT-5.5:Low" is split at the colon and lowercased
    // into model "gpt-5.5" and effort "low".
    AppConfig s = with_assistant("local_codex", "GPT-5.5:Low");
    s.ai->providers->local_codex = section(true);
    s.ai->codex_network = config::CodexNetworkSettings{"manual", "http://127.0.0.1:3128", std::nullopt};
    auto c = config_of(ai::resolve_assistant_model_config(&s, std::nullopt));
    EXPECT_EQ(c.reasoning_effort, "low");
    EXPECT_EQ(c.codex_model, "gpt-5.5");
    EXPECT_EQ(c.api_key, std::nullopt);
    EXPECT_EQ(c.codex_auth_mode, "system");
    EXPECT_EQ(c.codex_network.proxy_mode, "manual");
    // The third network field was left unset above, and the loopback hosts are filled in for it.
    EXPECT_EQ(c.codex_network.no_proxy, "127.0.0.1,localhost");
    // Changing the provider changes the authentication mode from "system" to "managed"; its own
    // section must be enabled as well, since the one for local_codex does not count for it.
    s.ai->input_assistant->provider = "codex_oauth";
    s.ai->providers->codex_oauth = section(true);
    EXPECT_EQ(config_of(ai::resolve_assistant_model_config(&s, std::nullopt)).codex_auth_mode, "managed");
  }
}

// The effort comes from the setting if there is one, otherwise from the model's suffix, otherwise
// it is "low". A provider that is not a coding agent gets an empty choice, whatever the model and
// setting say.
TEST(AssistantModelConfigTest, CodingAgentModelChoice) {
  struct Case {
    const char* provider;
    const char* model;
    std::optional<std::string> setting;
    ai::AgentModelChoice expected;
  };
  // A setting of "  High " is trimmed and lowercased and beats the suffix ":low", which is still
  // cut from the model. The split is at the last colon, so "a:b:Medium" gives "a:b" with "medium".
  // In ":high" nothing stands before the colon, so the string is kept whole as the model and the
  // effort falls back to "low".
  const Case cases[] = {
      {"local_codex", "gpt-5.5:low", std::nullopt, {"low", "gpt-5.5"}},
      {"local_codex", "gpt-5.5:low", std::string("  High "), {"high", "gpt-5.5"}},
      {" Codex ", "GPT-5", std::nullopt, {"low", "gpt-5"}},
      {"codex_oauth", "a:b:Medium", std::nullopt, {"medium", "a:b"}},
      {"local_codex", ":high", std::nullopt, {"low", ":high"}},
      {"openai", "gpt-5.5:low", std::string("high"), {}},
  };
  for (const auto& c : cases) {
    AppConfig s = with_assistant(c.provider);
    s.ai->input_assistant->reasoning_effort = c.setting;
    EXPECT_EQ(ai::select_agent_model(s, c.provider, c.model), c.expected) << c.provider << " " << c.model;
  }
}

// The two set-up kinds have fixed texts. An "llm-error" shows its message, or a general text if it
// has none.
TEST(AssistantFailureTest, RecordTexts) {
  EXPECT_EQ(ai::assistant_failure_text("llm-not-configured", std::nullopt),
            "No usable large language model is configured");
  EXPECT_EQ(ai::assistant_failure_text("member-login-required", std::nullopt), "Please sign in before using ZI Vavev");
  EXPECT_EQ(ai::assistant_failure_text("llm-error", std::nullopt), "ZI Vavev failed. Please try again");
  EXPECT_EQ(ai::assistant_failure_text("llm-error", std::string("Request timed out")), "Request timed out");
  EXPECT_EQ(ai::assistant_failure_text("llm-error", std::string(R"({"code":7,"message":"quota used up"})")),
            "quota used up");
  // A JSON error is unwrapped only if its "message" is a string. Here it is a number, so the raw
  // text is kept.
  EXPECT_EQ(ai::assistant_failure_text("llm-error", std::string(R"({"message":7})")), R"({"message":7})");
}

// The raw error text decides the outcome, and the provider decides which codes are understood.
// UPSTREAM_TIMEOUT gets its own text for dovize_member but goes through the general "AI processing
// failed" wording for openai.
TEST(AssistantFailureTest, RunErrorsMapToTheUserText) {
  // Long enough to be cut and ending in an address with a key. The message keeps the first 60
  // characters, 17 of "upstream said no " and 43 of the x's, followed by three dots.
  const std::string long_error =
      "upstream said no " + std::string(80, 'x') + " see https://api.example/v1?key=SECRET end";
  struct Case {
    const char* provider;
    std::string error;
    std::string kind;
    std::optional<std::string> message;
  };
  // Some cases fix the order and strictness of the matching. "timeout after 400 ms" contains both
  // "timeout" and "400", and the timeout wins. An upper-case "TIMEOUT" is not recognised and is
  // passed through. For dovize_member the bare AUTH_EXPIRED asks for a sign-in, while
  // "auth_expired 401" is treated as an ordinary 401. Sign-in failures carry no message, since
  // their kind already determines the text.
  const Case cases[] = {
      {"openai", "API error 401 Unauthorized: bad key", "llm-error", "API key is invalid or does not have access"},
      {"openai", "Unauthorized", "llm-error", "API key is invalid or does not have access"},
      {"openai", "API error 403 Forbidden", "llm-error", "API key permission denied"},
      {"openai", "API error 404 Not Found", "llm-error", "API endpoint does not exist or model ID is incorrect"},
      {"openai", "timeout after 400 ms", "llm-error", "Request timed out. Check your network connection"},
      {"openai", "API error 400 Bad Request", "llm-error", "Request format error. Check the model configuration"},
      {"openai", "TIMEOUT", "llm-error", "AI processing failed: TIMEOUT"},
      {"openai", "API error 429 Too Many Requests", "llm-error",
       "AI processing failed: API error 429 Too Many Requests"},
      {"openai", "error sending request for url (http://127.0.0.1:9/v1): refused", "llm-error",
       "AI processing failed: error sending request: refused"},
      {"openai", long_error, "llm-error", "AI processing failed: upstream said no " + std::string(43, 'x') + "..."},
      {"dovize_member", "no_session", "member-login-required", std::nullopt},
      {"dovize_member", "AUTHENTICATION_ERROR", "member-login-required", std::nullopt},
      {"dovize_member", "rate_limit_exceeded", "llm-error", "Too many requests. Please try again later"},
      {"dovize_member", "UPSTREAM_TIMEOUT", "llm-error", "The model response timed out. Please try again later"},
      {"dovize_member", "API error 504 Gateway Timeout", "llm-error",
       "The model response timed out. Please try again later"},
      {"dovize_member", "upstream_error", "llm-error",
       "The model service is temporarily unavailable. Please try again later"},
      {"dovize_member", "API error 502 Bad Gateway", "llm-error",
       "The model service is temporarily unavailable. Please try again later"},
      {"dovize_member", "AUTH_EXPIRED", "member-login-required", std::nullopt},
      {"dovize_member", "auth_expired 401", "llm-error", "API key is invalid or does not have access"},
      {"openai", "UPSTREAM_TIMEOUT", "llm-error", "AI processing failed: UPSTREAM_TIMEOUT"},
      {"openai", "Agent init failed: no data folder", "llm-error",
       "AI processing failed: Agent init failed: no data folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Created inside the loop and before the call, so the single line expected below belongs to
    // this case alone.
    log::ScopedCapture cap;
    auto f = ai::map_assistant_run_error(c.provider, c.error);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.message, c.message);
    // The log line never carries an address.
    ASSERT_EQ(cap.lines().size(), 1u);
    // The message shown to the user is shortened, but the log is a separate output, so it is
    // checked on its own for the key from long_error.
    EXPECT_EQ(cap.lines()[0].find("SECRET"), std::string::npos);
    EXPECT_NE(cap.lines()[0].find("[AI Chat] Failed: "), std::string::npos);
  }
}

// One capture spans the whole test, so the check for silence has to come before the unknown name
// is tried.
TEST(AssistantFailureTest, ProviderParse) {
  log::ScopedCapture cap;
  auto openai = ai::parse_ai_chat_provider(std::string("openai"));
  ASSERT_TRUE(openai);
  EXPECT_EQ(openai->first, "openai");
  EXPECT_EQ(openai->second, config::CorrectorProvider::openai);
  auto alias = ai::parse_ai_chat_provider(std::string("xai"));
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->first, "xai");
  // The name stays "xai" as written while the provider type is the general compatible one, so the
  // two halves of the result can differ.
  EXPECT_EQ(alias->second, config::CorrectorProvider::openai_compatible);
  // No provider at all is an ordinary state and logs nothing; an unknown name also gives no result
  // but leaves one warning line.
  EXPECT_FALSE(ai::parse_ai_chat_provider(std::nullopt));
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_FALSE(ai::parse_ai_chat_provider(std::string("nope")));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(
      cap.lines()[0].find(
          "[AI Chat] Invalid provider 'nope': Unknown corrector provider: nope, falling back to normal injection"),
      std::string::npos);
}

// The program name has a default so that a case spells it out only when the program is what
// differs. Each optional can be left empty to imitate a window for which that detail is not known.
FocusInfo window(std::optional<std::uint32_t> id, std::optional<std::uint32_t> pid, std::optional<std::string> title,
                 std::optional<std::string> cls, std::string app = "editor") {
  FocusInfo f;
  f.app_name = std::move(app);
  f.window_id = id;
  f.app_pid = pid;
  f.window_title = std::move(title);
  f.window_class = std::move(cls);
  return f;
}

// An empty reason means the reply may be delivered. Otherwise the text tells apart a focus that is
// not known on one side from a window that is known to differ.
TEST(ReplyBundleTargetTest, SameTargetRules) {
  const std::string unverified = "ReplyBundle delivery skipped because the original target focus could not be verified";
  const std::string changed = "ReplyBundle delivery skipped because the target window changed";
  struct Case {
    const char* name;
    std::optional<FocusInfo> original, current;
    std::optional<std::string> reason;
  };
  // Takes the focus by value, so the executable is set on a copy made for that one case.
  auto with_exe = [](FocusInfo f, std::string exe) {
    f.app_executable = std::move(exe);
    return f;
  };
  // With an original window id, the id, program and executable must match, while title, pid and
  // class may change: window 7 stays the target although "a" becomes "b". Without an id the pid
  // must be known and equal, and the current window must have no id either. Then the titles
  // decide, an empty one never matching. If a title is missing, an equal class is accepted
  // instead.
  const Case cases[] = {
      {"no original", std::nullopt, window(1, 1, "a", "c"), unverified},
      {"no current", window(1, 1, "a", "c"), std::nullopt, unverified},
      {"same window id, title changed", window(7, 1, "a", "c"), window(7, 2, "b", "d"), std::nullopt},
      {"other window id", window(7, 1, "a", "c"), window(8, 1, "a", "c"), changed},
      {"original id, current none", window(7, 1, "a", "c"), window(std::nullopt, 1, "a", "c"), changed},
      {"other program", window(7, 1, "a", "c"), window(7, 1, "a", "c", "terminal"), changed},
      {"other executable", with_exe(window(7, 1, "a", "c"), "/bin/a"), with_exe(window(7, 1, "a", "c"), "/bin/b"),
       changed},
      {"no ids: same pid and title", window(std::nullopt, 5, "doc", std::nullopt),
       window(std::nullopt, 5, "doc", std::nullopt), std::nullopt},
      {"no ids: other pid", window(std::nullopt, 5, "doc", "c"), window(std::nullopt, 6, "doc", "c"), changed},
      {"no ids: current has an id", window(std::nullopt, 5, "doc", "c"), window(3, 5, "doc", "c"), changed},
      {"no ids: empty original title", window(std::nullopt, 5, "", "c"), window(std::nullopt, 5, "", "c"), changed},
      {"no ids: a title missing, same class", window(std::nullopt, 5, std::nullopt, "c"),
       window(std::nullopt, 5, "doc", "c"), std::nullopt},
      {"no ids: a title missing, no class", window(std::nullopt, 5, std::nullopt, std::nullopt),
       window(std::nullopt, 5, "doc", "c"), changed},
      {"no ids: no pid", window(std::nullopt, std::nullopt, "doc", "c"), window(std::nullopt, std::nullopt, "doc", "c"),
       changed},
  };
  for (const auto& c : cases) EXPECT_EQ(check_reply_bundle_target(c.original, c.current), c.reason) << c.name;
}

// The generated file comes first in the list and the bundle's attachment second, so the checks can
// go by index.
TEST(RunOutputsTest, CandidatesUsageAndModes) {
  agent::GeneratedOutput g;
  g.path = "/data/generated/a.png";
  g.display_name = "a.png";
  g.media_type = "image/png";
  g.size_bytes = 12;
  agent::ReplyBundle bundle;
  agent::AttachmentEvidence e;
  e.summary = {"att_1", "Plan.pdf", "application/pdf", "document", 99};
  e.stored_path = "docs/plan.pdf";
  bundle.attachments.push_back(e);
  auto out = describe_run_outputs({g}, bundle);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].kind, "image");
  // std::get throws if the variant holds the other alternative, so this also proves that the
  // output is recorded as a generated file and not as a stored asset.
  EXPECT_EQ(std::get<history::GeneratedFile>(out[0].source).path, g.path);
  EXPECT_EQ(out[0].size_bytes, 12u);
  EXPECT_EQ(out[1].display_name, "Plan.pdf");
  EXPECT_EQ(out[1].kind, "document");
  EXPECT_EQ(std::get<history::KnowledgeAsset>(out[1].source).relative_path, "docs/plan.pdf");

  agent::SessionUsage u;
  // A run that used no tokens gives no usage record rather than one full of zeros.
  EXPECT_EQ(record_token_usage(u), std::nullopt);
  u.input_tokens = 10;
  EXPECT_EQ(record_token_usage(u), (config::TokenUsage{10, 0, 10, std::nullopt}));
  // Larger than 32 bits can hold. Input and total are both capped at 4294967295; wrapping around
  // would give 705032704 for the input and look like a plausible count.
  u.input_tokens = 5'000'000'000ull;
  u.output_tokens = 7;
  EXPECT_EQ(record_token_usage(u), (config::TokenUsage{4294967295u, 7, 4294967295u, std::nullopt}));

  EXPECT_EQ(output_mode_variant(agent::AgentOutputMode::notify_warning), "NotifyWarning");
  EXPECT_EQ(output_mode_variant(agent::AgentOutputMode::reply_bundle), "ReplyBundle");
}

// The bundle the delivery takes: checked again against the run's final text
// and the files on disk, each file by its canonical path with its kind byte
// and display name; a refusal keeps the check's own text.
TEST(PreparedReplyBundleTest, CheckedAgainstTheFinalTextAndTheFiles) {
  testing::IsolatedHome home;
  const auto assets = home.data_dir() / "memory" / "knowledge" / "assets";
  std::filesystem::create_directories(assets);
  // Writes a file and inspects it as it is now, then records its type, size and path as the
  // evidence of the selection. The stream is a temporary that closes at the end of its statement,
  // so the bytes are on disk before the inspection reads them.
  auto select = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(assets / name, std::ios::binary) << bytes;
    auto inspected = memory::inspect_knowledge_attachment(home.data_dir(), "./assets/" + name);
    EXPECT_TRUE(inspected.ok()) << inspected.error();
    return agent::AttachmentEvidence{{"att_" + name, name, inspected->asset.mime_type, "file", bytes.size()},
                                     "./assets/" + name,
                                     inspected->path.string()};
  };
  agent::ReplyBundle bundle;
  bundle.text = "```\nThe plan\n```";
  // The length is passed explicitly: the 8 bytes of the PNG signature plus four more make 12. The
  // real signature matters because the file is expected to be classed as an image further down.
  bundle.attachments = {select("shot.png", std::string("\x89PNG\r\n\x1a\n0000", 12)),
                        select("plan.pdf", "%PDF-1.4 plan")};

  // The accepted path has to run before the refusals, because one of those changes plan.pdf on
  // disk for good.
  auto prepared = prepare_checked_reply_bundle(home.data_dir(), bundle.text, bundle);
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  // The code fence around the text is removed for delivery, but the comparison with the final text
  // is made on the unstripped form, as the first refusal case shows.
  EXPECT_EQ(prepared->text, "The plan");
  ASSERT_EQ(prepared->attachments.size(), 2u);
  EXPECT_EQ(prepared->attachments[0].file_path, bundle.attachments[0].file_path);
  EXPECT_EQ(prepared->attachments[0].kind, static_cast<std::uint8_t>(memory::AttachmentKind::image));
  EXPECT_EQ(prepared->attachments[0].display_name, std::optional<std::string>("shot.png"));
  EXPECT_EQ(prepared->attachments[1].kind, static_cast<std::uint8_t>(memory::AttachmentKind::document));

  struct Case {
    std::string terminal;
    std::function<void()> change;
    std::string error;
  };
  // The first case leaves the files alone and differs by a single trailing newline, so the texts
  // must match exactly. The second keeps the text but appends to plan.pdf, which grows from 13 to
  // 16 bytes after its selection. They must stay in this order for the first to meet unchanged
  // files.
  const Case cases[] = {
      {bundle.text + "\n", [] {}, "ReplyBundle text differs from the Agent terminal text"},
      {bundle.text, [&] { std::ofstream(assets / "plan.pdf", std::ios::app) << " v2"; },
       "Knowledge attachment changed after Agent selection"},
  };
  for (const auto& c : cases) {
    c.change();
    auto refused = prepare_checked_reply_bundle(home.data_dir(), c.terminal, bundle);
    ASSERT_FALSE(refused.ok()) << c.error;
    EXPECT_EQ(refused.error(), c.error);
  }
  agent::ReplyBundle report = bundle;
  report.text = "\u4efb\u52a1\u5b8c\u6210";
  // Drops plan.pdf, the last attachment, which no longer matches its evidence. With only the
  // unchanged image left and the same text passed on both sides, the body itself is the one reason
  // left to refuse.
  report.attachments.pop_back();
  auto flagged = prepare_checked_reply_bundle(home.data_dir(), report.text, report);
  ASSERT_FALSE(flagged.ok());
  EXPECT_EQ(flagged.error(), "ReplyBundle body looks like an Agent status report");
}

}  // namespace
}  // namespace dovize::recording
