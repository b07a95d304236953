/*
 * Sends one question to a chat model and returns the answer, or the first failure that ends the
 * attempt. test_ai_chat takes provider, endpoint, model and key from its arguments, builds the
 * system text and hands them to ai_chat_request, which shapes the body for the provider, sends it,
 * and reads text and usage from the JSON. Nothing is sent until the configuration checks have
 * passed. Both functions are coroutines that own their arguments, and the HTTP clients come from a
 * shared pool that a retry may refresh.
 */
#include "chat/model_test.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/model_client/model_client.hpp"
#include "ai/common/provider_answers.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/common/provider_request.hpp"
#include "ai/correction/request.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "config/provider_lookup.hpp"
#include "config/provider_resolution.hpp"
#include "core/error_text.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"
#include "memory/prompt_sections.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::chat {

const char* const kAiChatTestPrompt =
    "You are a voice assistant running in the user's desktop application.\n\n"
    "Scene: The user issues commands via voice in any application. The speech is transcribed by ASR and then "
    "passed to you.\n\n"
    "You will receive:\n"
    "- User command: ASR-transcribed text, which may contain recognition errors or colloquial expressions\n"
    "- Selected text / input field content (optional): content from the user's current cursor position\n"
    "- Screenshot (optional): a screenshot of the user's current screen\n\n"
    "Your output will be pasted directly at the user's cursor position. If selected text is provided, your output "
    "replaces the selection; if input field content is provided, your output replaces the entire input field.";

namespace {

using config::CorrectorProvider;
using nlohmann::json;

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Compares the exact provider id. For these ids the answer text goes through strip_reasoning_tags
// before it is returned; for others it is kept as received.
bool strips_reasoning(std::string_view id) {
  static constexpr std::string_view kIds[] = {"xai",        "ollama",     "minimax",           "lm_studio",
                                              "custom_api", "openrouter", "openai_compatible", "minimax_token_plan"};
  for (auto k : kIds)
    if (k == id) return true;
  return false;
}

// Gives the user text for a failed send, whether it failed on the first attempt or on the retry.
std::string network_text(const std::string& client_error) {
  return dovize::localize_error_message_of("请求失败: " + net::network_error_message(client_error),
                                           "Request failed. Check your network and try again");
}

std::string two_decimals(double seconds) { return fmt::format("{:.2f}", seconds); }

}  // namespace

// The parameters are taken by value because the coroutine suspends while it waits for the network:
// references to a caller's temporaries could dangle by the time it resumes.
Task<Result<AiChatAnswer>> ai_chat_request(std::string provider_id, std::string base_url,
                                           std::optional<std::string> api_key, std::string model, std::string system,
                                           std::string context, std::string question, std::optional<std::string> image,
                                           ChatContextKind context_kind, std::optional<std::string> service_tier,
                                           std::optional<config::OpenRouterRoutePreference> route) {
  auto& pool = net::http_clients();
  // Read once, before the first send, so the log lines and the choice of refresh below all speak
  // of the same mode.
  const net::ProxyMode mode = pool.current_proxy_mode();
  log::debug(
      "[AI Chat] request_start provider={} model={} context_chars={} question_chars={} has_image={} "
      "proxy_mode={} http_route={}",
      provider_id, model, context.size(), question.size(), bool_text(image && !image->empty()), mode.text(),
      mode.route_label());

  std::string user;
  // Context "abc" and question "shorten" give the heading, "abc", an empty line, "# User Command"
  // and "shorten". Without context the question goes alone, with no headings.
  if (!context.empty()) {
    user = context_kind == ChatContextKind::selected_text ? "# Selected Text\n" : "# Input Field Content\n";
    user += context + "\n\n# User Command\n" + question;
  } else {
    user = question;
  }
  // The || binds tighter than the ?:, so a model name with either part gets 0.6 and the others get
  // 0.7. The match respects case.
  const double temperature =
      model.find("k2.5") != std::string::npos || model.find("k2.6") != std::string::npos ? 0.6 : 0.7;
  constexpr std::uint32_t kMaxTokens = 4096;

  const std::string url = ai::agent_endpoint_path(base_url, provider_id, model, api_key);
  // Three body shapes are possible, chosen by exact provider id. service_tier and route reach the
  // last one alone, so they have no effect for "claude" and "gemini".
  json body;
  if (provider_id == "claude")
    body = ai::ai_chat_claude_body(system, user, image, temperature, kMaxTokens, model);
  else if (provider_id == "gemini")
    body = ai::ai_chat_gemini_body(system, user, image, temperature, kMaxTokens, model);
  else
    body =
        ai::ai_chat_openai_body(system, user, image, temperature, kMaxTokens, model, provider_id, service_tier, route);
  log::debug("[AI Chat] Request URL: {}", net::url_for_messages(url));
  ai::log_request_payload("ai_chat", body);
  // Serialised once, so the retry sends the same bytes as the first attempt.
  const std::string body_text = body.dump();

  // Each call builds a new request, since the previous one was moved into send_async, and asks the
  // pool for its client again, so the retry can pick up a refreshed one. The lambda captures by
  // reference; its task is awaited right here, while the captured locals are still alive.
  auto send = [&]() -> Task<Result<net::HttpResponse>> {
    net::HttpRequest request = ai::build_provider_request(provider_id, url, api_key);
    request.body = body_text;
    request.report_body_errors = true;
    co_return co_await net::send_async(net::http_clients().shared_http_client(), std::move(request));
  };
  auto sent = co_await send();
  if (!sent) {
    const std::string error = net::sanitize_error_text(sent.error());
    // The raw error text decides whether to retry; the sanitized copy is for the log. An error
    // that is not a transport error ends here, since it gets no second attempt.
    if (!net::is_transport_error(sent.error())) {
      log::error("[AI Chat] request_failed provider={} proxy_mode={} http_route={} error={}", provider_id, mode.text(),
                 mode.route_label(), error);
      co_return err(network_text(sent.error()));
    }
    // In Auto mode the refresh is debounced and concerns the one client; in other modes all
    // clients are refreshed. The result is just logged: the second send follows even when nothing
    // was refreshed.
    const bool refreshed = mode.kind == net::ProxyMode::Kind::Auto ? pool.refresh_http_client_debounced()
                                                                   : pool.refresh_all_http_clients(false, "requested");
    log::warn("[AI Chat] transport_retry provider={} proxy_mode={} http_route={} refreshed_client={} error={}",
              provider_id, mode.text(), mode.route_label(), bool_text(refreshed), error);
    sent = co_await send();
    if (!sent) {
      log::error("[AI Chat] request_failed_after_retry provider={} proxy_mode={} http_route={} error={}", provider_id,
                 mode.text(), mode.route_label(), net::sanitize_error_text(sent.error()));
      co_return err(network_text(sent.error()));
    }
    log::info("[AI Chat] transport_recovered provider={} proxy_mode={} http_route={}", provider_id, mode.text(),
              mode.route_label());
  }

  // Bound after the retry, because `sent` may have been assigned again; it refers to the response
  // of the last attempt.
  net::HttpResponse& response = *sent;
  // The status is judged before body_error, so a failed status is reported as such even when its
  // body could not be read; the text is then empty.
  if (response.status < 200 || response.status > 299) {
    const std::string text = response.body_error ? std::string() : response.body;
    log::error("[AI Chat] API error {}: {}", net::status_line(response.status), agent::mask_api_key(text));
    co_return err(
        dovize::localize_error_message_of(ai::friendly_http_error(static_cast<std::uint16_t>(response.status), text),
                                          "AI request failed. Please try again"));
  }
  // A body that could not be read and one that is not JSON share the error path below. Parsing is
  // skipped in the first case, and `doc` is used further down just when neither happened.
  std::optional<std::string> parse_error = response.body_error;
  json doc;
  if (!parse_error) {
    try {
      doc = dovize::json::parse_outside(response.body);
    } catch (const json::exception& e) {
      parse_error = e.what();
    }
  }
  if (parse_error) {
    log::error("[AI Chat] Failed to parse response: {}", *parse_error);
    co_return err(dovize::localize_error_message_of("解析响应失败: " + *parse_error,
                                                    "Failed to parse the response. Please try again"));
  }

  // These two ids can report a failure inside a 2xx response, so the body is checked before any
  // text is taken from it. A status_code that is 0, missing or not an integer lets the answer
  // through; another integer fails with status_msg, or with "unknown error" when there is none.
  if (provider_id == "minimax" || provider_id == "minimax_token_plan") {
    if (doc.is_object()) {
      if (auto base = doc.find("base_resp"); base != doc.end() && base->is_object()) {
        if (auto code = base->find("status_code");
            code != base->end() && code->is_number_integer() && code->get<std::int64_t>() != 0) {
          std::string message = "unknown error";
          if (auto msg = base->find("status_msg"); msg != base->end() && msg->is_string())
            message = msg->get<std::string>();
          log::error("[AI Chat] MiniMax business error (code {}): {}", code->dump(), message);
          co_return err(std::move(message));
        }
      }
      // Needs a JSON true; a number or a string in this field is ignored.
      if (auto sensitive = doc.find("output_sensitive");
          sensitive != doc.end() && sensitive->is_boolean() && sensitive->get<bool>())
        co_return err("MiniMax content filtered (output_sensitive)");
    }
  }

  auto answer = ai::ai_chat_extract_text(doc, provider_id);
  if (!answer) {
    log::error("[AI Chat] Failed to extract content from response: {}", doc.dump());
    co_return err("无法提取 AI 回复内容");
  }
  // Reasoning is removed before the trim below, because cutting out a leading section can leave
  // blank lines in front of the answer.
  std::string text = strips_reasoning(provider_id) ? ai::strip_reasoning_tags(*answer) : std::move(*answer);
  ai::OneShotUsage usage = ai::ai_chat_extract_usage(doc, provider_id);
  if (usage.prompt_tokens && usage.completion_tokens && usage.total_tokens)
    log::info("[AI Chat] Token usage: prompt={}, completion={}, total={}", *usage.prompt_tokens,
              *usage.completion_tokens, *usage.total_tokens);
  std::string trimmed(unicode::trim(text));
  log::info("[AI Chat] Got response, length: {}", trimmed.size());
  // An answer that is empty after trimming still counts as success, and usage is returned even
  // when some of its counts are missing.
  co_return AiChatAnswer{std::move(trimmed), usage};
}

Task<Result<std::string>> test_ai_chat(config::AppConfig settings, std::string context, std::string question,
                                       AiChatTestState state) {
  log::info("[Test AI Chat] Starting test, context length: {}, question length: {}", context.size(), question.size());
  // Points into `settings`, which this coroutine holds by value, so the pointer stays valid across
  // the co_await below. It is null when either nested optional is empty.
  const config::InputAssistantSettings* assistant =
      settings.ai && settings.ai->input_assistant ? &*settings.ai->input_assistant : nullptr;
  // The order matters: the null test must come before the provider is read, and the provider must
  // be present before it is dereferenced. The word "none" counts as no choice.
  if (!assistant || !assistant->provider || unicode::is_blank(*assistant->provider) || *assistant->provider == "none" ||
      !config::is_provider_usable(settings, *assistant->provider))
    co_return err("No AI model is configured. Configure and enable a model provider in Intelligence settings first");
  const std::string id = *assistant->provider;
  const std::string display = ai::provider_display_name(id);
  log::debug("[Test AI Chat] Provider: {} ({})", id, display);

  // These lines log whether each level of the settings is present. For the key just its presence
  // is written, not its value.
  log::debug("[Test AI Chat] config.ai is_some: {}", bool_text(settings.ai.has_value()));
  if (settings.ai) {
    log::debug("[Test AI Chat] ai.correction is_some: {}", bool_text(settings.ai->correction.has_value()));
    log::debug("[Test AI Chat] ai.providers is_some: {}", bool_text(settings.ai->providers.has_value()));
    if (settings.ai->providers) {
      const auto& volc = settings.ai->providers->volcengine;
      log::debug("[Test AI Chat] providers.volcengine is_some: {}", bool_text(volc.has_value()));
      if (volc) {
        log::debug("[Test AI Chat] volcengine.model: {}", volc->model ? *volc->model : std::string("(none)"));
        log::debug("[Test AI Chat] volcengine.api_key is_some: {}", bool_text(volc->api_key.has_value()));
      }
    }
  }

  // Turns the id into an enum value, which the choices below compare. An id the parser rejects
  // ends the test with the parser's own text.
  auto kind = config::parse_ai_provider_id(id);
  if (!kind) co_return err("Unsupported provider: " + kind.error());
  if (*kind == CorrectorProvider::darovorurevu)
    co_return err("This provider does not support ZI Vavev. Switch to another model provider in Intelligence settings");

  // The member provider takes its address from `state`, the others from `settings`; both fall back
  // to the default address of their kind.
  std::string endpoint =
      *kind == CorrectorProvider::dovize_member
          ? state.member_endpoint.value_or(ai::default_provider_base_url(*kind))
          : config::provider_endpoint_for(settings, id).value_or(ai::default_provider_base_url(*kind));
  std::string model;
  // The first match wins: the assistant's own model if it is not blank, then the model set for the
  // provider, then a fixed name for two provider kinds. Other providers fail here, before any key
  // is looked up.
  if (assistant->model && !unicode::is_blank(*assistant->model)) {
    model = *assistant->model;
  } else if (auto configured = config::provider_model_for(settings, id)) {
    model = *configured;
  } else if (*kind == CorrectorProvider::local_codex) {
    model = "gpt-5.5:low";
  } else if (*kind == CorrectorProvider::dovize_member) {
    model = "dovize-advanced";
  } else {
    co_return err("Configure the " + display + " model in Intelligence settings first");
  }
  std::optional<std::string> api_key;
  // These two kinds may run without a key: none is looked up for them, and the check for a missing
  // key lets them pass.
  const bool keyless = *kind == CorrectorProvider::ollama || *kind == CorrectorProvider::lm_studio;
  if (*kind == CorrectorProvider::dovize_member)
    api_key = state.session_token;
  else if (!keyless && *kind != CorrectorProvider::local_codex)
    api_key = config::provider_api_key_for(settings, id);
  log::debug("[Test AI Chat] Model: {}, Endpoint: {}, API Key exists: {}", model, endpoint,
             bool_text(api_key.has_value()));
  if (!keyless && !api_key) co_return err("请先在「智能」页面配置" + display + "的 API Key");

  // A memory document that cannot be had leaves its string empty, and the test goes on without it.
  std::string dictionary;
  if (auto doc = memory::get_core_memory_document(memory::MemoryType::dictionary)) dictionary = doc->content;
  std::string style;
  if (auto doc = memory::get_core_memory_document(memory::MemoryType::style)) style = doc->content;
  std::string system = memory::build_dictionary_and_memory_prompt(
      kAiChatTestPrompt, std::nullopt, state.skills, dictionary, style, config::SkillScope::voice_assistant);

  // Started after the system text is built, so the reported time covers the request itself,
  // including a retry if there was one.
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> service_tier;
  // Each optional on the way must be tested before the next is read. Just "fast", after trimming,
  // is passed on; another value leaves the tier unset.
  if (*kind == CorrectorProvider::volcengine && settings.ai && settings.ai->providers &&
      settings.ai->providers->volcengine && settings.ai->providers->volcengine->service_tier &&
      unicode::trim(*settings.ai->providers->volcengine->service_tier) == "fast")
    service_tier = "fast";
  std::optional<config::OpenRouterRoutePreference> route;
  if (auto r = config::openrouter_route_for(settings, id, model))
    route = config::OpenRouterRoutePreference{r->mode, r->provider_tag};

  // `system` is moved because nothing below needs it; id, model, context and question are copied
  // because the report prints them. The context is sent as selected text, without an image.
  auto answer = co_await ai_chat_request(id, endpoint, api_key, model, std::move(system), context, question,
                                         std::nullopt, ChatContextKind::selected_text, service_tier, route);
  if (!answer) co_return std::move(answer).take_error();

  const auto elapsed = std::chrono::steady_clock::now() - start;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log::info("[Test AI Chat] Test completed in {}s", two_decimals(seconds));
  // The seconds are rounded and the milliseconds cut off: 1.2389 s is shown as 1.24 and 1238. An
  // empty context is shown by a placeholder in parentheses.
  std::string report = "✅ 测试成功！\n\n提供商：" + id + "\n模型：" + model + "\n\n上下文：" +
                       (context.empty() ? std::string("(无)") : context) + "\n\n问题/指令：" + question +
                       "\n\nAI 回复：" + answer->text + "\n\n⏱️ 耗时：" + two_decimals(seconds) + "秒 (" +
                       std::to_string(millis) + "ms)";
  const auto& u = answer->usage;
  // The usage line needs all three counts; if one is missing the report ends with the time.
  if (u.prompt_tokens && u.completion_tokens && u.total_tokens)
    report += "\n\n📊 Token 使用：共 " + std::to_string(*u.total_tokens) + " tokens | 输入 " +
              std::to_string(*u.prompt_tokens) + " tokens | 输出 " + std::to_string(*u.completion_tokens) + " tokens";
  co_return report;
}

}  // namespace dovize::chat
