#include "ai/correction/commands.hpp"

#include "ai/correction/prompt_log.hpp"

#include <fmt/format.h>

#include "ai/common/model_rules.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/correction/request.hpp"
#include "config/app_state.hpp"
#include "config/provider_lookup.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kSampleText =
    "AI语音输入法比打字快4倍，AI对话、AI编程、文档创作、聊天回复，所有应用都支持语音输入";

std::optional<double> number_of(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

ordered_json optional_number(const std::optional<double>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }

ordered_json percentiles(const std::optional<PercentileStats>& p) {
  if (!p) return nullptr;
  return ordered_json{{"p50", optional_number(p->p50)},
                      {"p75", optional_number(p->p75)},
                      {"p90", optional_number(p->p90)},
                      {"p99", optional_number(p->p99)}};
}

std::string sanitized_for_test(const std::string& error) { return net::sanitize_error_text(error); }

std::string classify_test_failure(const std::string& error) {
  auto has = [&](const char* w) { return error.find(w) != std::string::npos; };
  if (has("401") || has("Unauthorized")) return "API key is invalid or does not have access";
  if (has("403")) return "API key permission denied";
  if (has("404")) return "API endpoint does not exist or model ID is incorrect";
  if (has("timeout")) return "Request timed out. Check your network or increase the timeout";
  if (has("filtered") || has("content"))
    return "Content safety check was triggered for the test text, but the API connection is working.\nDetails: " +
           error;
  return "Test failed: " + sanitized_for_test(error);
}

Runtime& command_runtime() {
  static auto* rt = new Runtime(2);
  return *rt;
}

template <class T>
Result<T> run_to_end(Task<Result<T>> task) {
  auto handle = command_runtime().spawn(std::move(task));
  auto outcome = handle.join(std::chrono::minutes(5));
  if (!outcome) {
    handle.abort();
    return err("Test failed: timed out");
  }
  if (!*outcome) return err(outcome->error());
  return std::move(**outcome);
}

bool blank(const std::optional<std::string>& s) { return !s || unicode::is_blank(*s); }

}  // namespace

Result<std::string> openrouter_model_id_check(std::string_view model) {
  std::string_view id = unicode::trim(model);
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  if (id.empty()) return err("Enter an OpenRouter model ID first");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return err("OpenRouter model ID contains unsupported characters");
  }
  return std::string(id);
}

std::vector<OpenRouterEndpoint> parse_openrouter_endpoints(const json& entries) {
  std::vector<OpenRouterEndpoint> out;
  if (!entries.is_array()) return out;
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;
    auto tag_it = entry.find("tag");
    if (tag_it == entry.end() || !tag_it->is_string()) continue;
    const std::string tag(unicode::trim(tag_it->get_ref<const std::string&>()));
    if (tag.empty()) continue;
    OpenRouterEndpoint e;
    e.tag = tag;
    auto text_or_tag = [&](const char* key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : tag;
    };
    e.name = text_or_tag("name");
    e.provider_name = text_or_tag("provider_name");
    if (auto it = entry.find("status"); it != entry.end()) {
      if (it->is_number_unsigned()) {
        if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          e.status = static_cast<std::int64_t>(it->get<std::uint64_t>());
      } else if (it->is_number_integer()) {
        e.status = it->get<std::int64_t>();
      }
    }
    if (auto it = entry.find("supported_parameters"); it != entry.end() && it->is_array())
      for (const auto& p : *it)
        if (p.is_string()) e.supported_parameters.push_back(p.get<std::string>());
    e.uptime_last_30m = number_of(entry, "uptime_last_30m");
    e.uptime_last_5m = number_of(entry, "uptime_last_5m");
    e.uptime_last_1d = number_of(entry, "uptime_last_1d");
    auto stats = [&](const char* key) {
      auto it = entry.find(key);
      return parse_percentile_stats(it == entry.end() ? nullptr : &*it);
    };
    e.latency_last_30m = stats("latency_last_30m");
    e.throughput_last_30m = stats("throughput_last_30m");
    out.push_back(std::move(e));
  }
  return out;
}

ordered_json write_openrouter_endpoint(const OpenRouterEndpoint& e) {
  ordered_json params = ordered_json::array();
  for (const auto& p : e.supported_parameters) params.push_back(p);
  return ordered_json{{"name", e.name},
                      {"provider_name", e.provider_name},
                      {"tag", e.tag},
                      {"status", e.status ? ordered_json(*e.status) : ordered_json(nullptr)},
                      {"supported_parameters", std::move(params)},
                      {"uptime_last_30m", optional_number(e.uptime_last_30m)},
                      {"uptime_last_5m", optional_number(e.uptime_last_5m)},
                      {"uptime_last_1d", optional_number(e.uptime_last_1d)},
                      {"latency_last_30m", percentiles(e.latency_last_30m)},
                      {"throughput_last_30m", percentiles(e.throughput_last_30m)}};
}

Task<Result<ordered_json>> list_openrouter_model_endpoints(const config::AppConfig& settings, std::string model) {
  auto id = openrouter_model_id_check(model);
  if (!id) co_return std::move(id).take_error();
  const std::string base =
      strip_chat_completions_suffix(config::provider_endpoint_for(settings, "openrouter")
                                        .value_or(std::string(config::provider_endpoints::kOpenRouter)));
  net::HttpRequest request;
  request.url = base + "/models/" + *id + "/endpoints";
  request.timeout = std::chrono::seconds(12);
  request.report_body_errors = true;
  if (auto key = config::provider_api_key_for(settings, "openrouter"))
    request.headers.emplace_back("Authorization", "Bearer " + *key);
  net::HttpClient client = net::http_clients().shared_http_client();
  auto sent = co_await net::send_async(std::move(client), std::move(request));
  if (!sent) co_return err("Failed to fetch OpenRouter provider list: " + net::network_error_message(sent.error()));
  if (sent->status < 200 || sent->status > 299)
    co_return err(
        friendly_http_error(static_cast<std::uint16_t>(sent->status), sent->body_error ? std::string() : sent->body));
  if (sent->body_error) co_return err("Failed to read OpenRouter provider list: " + *sent->body_error);
  auto parsed = parse_answer_json(sent->body);
  if (!parsed) co_return err("OpenRouter provider list response has an invalid format");
  const json* entries = nullptr;
  if (parsed->is_object())
    if (auto data = parsed->find("data"); data != parsed->end() && data->is_object())
      if (auto list = data->find("endpoints"); list != data->end() && list->is_array()) entries = &*list;
  if (!entries) co_return err("OpenRouter provider list response is missing endpoints");
  ordered_json out = ordered_json::array();
  for (const auto& e : parse_openrouter_endpoints(*entries)) out.push_back(write_openrouter_endpoint(e));
  co_return out;
}

Task<Result<std::string>> test_ai_correction(config::AppConfig settings, std::optional<std::string> test_text,
                                             std::optional<std::string> session_token) {
  std::string id;
  if (settings.ai && settings.ai->correction && !blank(settings.ai->correction->provider))
    id = *settings.ai->correction->provider;
  else if (!blank(settings.legacy.corrector_provider))
    id = *settings.legacy.corrector_provider;
  else
    co_return err("No AI provider selected for testing");
  const std::string display = provider_display_name(id);
  auto kind = config::parse_ai_provider_id(id);
  if (!kind) co_return err("Unsupported provider: " + kind.error());
  using P = CorrectorProvider;
  if (*kind == P::local_codex)
    co_return err("Local Codex only supports the advanced ZI Vavev model, not expression optimization");
  const bool member = *kind == P::dovize_member;
  const bool keyless = *kind == P::ollama || *kind == P::lm_studio;

  ProviderRequestSettings s = resolve_provider_request_settings(settings, id, *kind, session_token);
  if (member) {
    s.model = config::provider_model_for(settings, id).value_or("dovize-fast");
  } else if (*kind != P::darovorurevu) {
    auto model = config::provider_model_for(settings, id);
    if (!model) co_return err(display + " model is not set");
    s.model = *model;
  }
  if (keyless) s.api_key.reset();
  if (!member && *kind != P::darovorurevu && unicode::is_blank(s.model)) co_return err("Model name cannot be empty");
  if (!keyless && blank(s.api_key)) {
    if (member) co_return err("Please sign in to your Dovize account first");
    co_return err(display + " API key is missing or empty");
  }
  bool function_call = false;
  if (settings.ai && settings.ai->correction && settings.ai->correction->use_function_call)
    function_call = *settings.ai->correction->use_function_call;
  else
    function_call = settings.legacy.corrector_use_function_call.value_or(false);
  CorrectionRequest request = new_correction_request(*kind, std::move(s), function_call);
  const std::string base_prompt = request.system_prompt;
  request.system_prompt = correction_prompt_with_memory(request.system_prompt);
  log_correction_prompt("TestAICorrection", id, base_prompt, request.system_prompt, settings);
  log::debug("[TestAICorrection] System prompt: {} chars", unicode::code_point_count(request.system_prompt));
  const std::string text = test_text && !unicode::is_blank(*test_text) ? *test_text : std::string(kSampleText);
  auto result = co_await run_correction(request, text);
  if (!result) co_return err(classify_test_failure(result.error()));
  std::string summary = "✅ 测试成功！\n\n提供商：" + id + "\n模型：" + request.settings.model + "\n\n原始文本：" +
                        text + "\n\n纠正结果：" + result->text + "\n\n⏱️ 耗时：" +
                        fmt::format("{:.2f}", static_cast<double>(result->elapsed_ms) / 1000.0) + "秒 (" +
                        std::to_string(result->elapsed_ms) + "ms)";
  if (result->usage)
    summary += "\n\n📊 Token 使用：共 " + std::to_string(result->usage->total_tokens) + " tokens | 输入 " +
               std::to_string(result->usage->prompt_tokens) + " tokens | 输出 " +
               std::to_string(result->usage->completion_tokens) + " tokens";
  co_return summary;
}

void register_commands(commands::CommandTable& table, SessionTokenReader session_token) {
  using commands::ArgType;
  using commands::CommandContext;
  using commands::RunMode;
  namespace arg = commands::arg;
  commands::must(
      table.add("check_ai_correction_status", RunMode::task, {}, [](CommandContext& c) -> Result<commands::Json> {
        auto state = c.state<config::AppState>();
        if (!state) return commands::Json(true);
        return commands::Json(correction_is_on(state->config_copy()));
      }));
  commands::must(table.add("request_microphone_permission", RunMode::task, {},
                           [](CommandContext&) -> Result<commands::Json> { return commands::Json(true); }));
  commands::must(table.add("list_openrouter_model_endpoints", RunMode::task, {arg::required("model", ArgType::string)},
                           [](CommandContext& c) -> Result<commands::Json> {
                             auto state = c.state<config::AppState>();
                             config::AppConfig settings = state ? state->config_copy() : config::AppConfig{};
                             auto listed = run_to_end(list_openrouter_model_endpoints(settings, c.str("model")));
                             if (!listed) return std::move(listed).take_error();
                             return std::move(*listed);
                           }));
  commands::must(table.add("test_ai_correction", RunMode::task,
                           {arg::required("config", ArgType::any), arg::optional("testText", ArgType::string)},
                           [session_token](CommandContext& c) -> Result<commands::Json> {
                             auto settings = config::app_config_from_str(c.value("config").dump());
                             if (!settings) return err(c.invalid_arg("config", settings.error()));
                             std::optional<std::string> token = session_token ? session_token(c.app()) : std::nullopt;
                             auto summary = run_to_end(
                                 test_ai_correction(std::move(*settings), c.opt_str("testText"), std::move(token)));
                             if (!summary) return std::move(summary).take_error();
                             return commands::Json(std::move(*summary));
                           }));
}

}  // namespace dovize::ai
