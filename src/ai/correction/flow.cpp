/*
 * Runs one correction from request to final text. correct_text wraps run_correction, which gets an
 * answer through call_correction_provider, refreshes the HTTP clients and asks once more after a
 * retryable error, then tidies the answer or falls back to the input. The request function comes
 * from a process-wide table under its own mutex: an empty slot is filled from builtin on first
 * use, and set_correction_provider replaces it. A separate mutex guards the auth-expired callback,
 * which correct_text reaches through notify_auth_expired when a correction ends in an error.
 */
#include "ai/correction/flow.hpp"

#include <chrono>
#include <mutex>

#include "ai/common/provider_answers.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/providers/providers.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::ai {
namespace {

// Size of the slot array. function_for and set_correction_provider index it with the enumerator's
// value and no range check, so a CorrectorProvider value has to stay below it.
constexpr std::size_t kProviderCount = 22;

// Takes the provider by value, so the coroutine frame holds its own copy and the task does not
// depend on the lambda in builtin that started it.
Task<ProviderResult> unavailable(CorrectorProvider provider) {
  co_return err("Correction provider " + std::string(provider_id(provider)) + " is not available in this build");
}

Task<ProviderResult> local_codex_refusal() { co_return err("本地 Codex 只支持语音助手高级大模型，不支持优化表达"); }

struct ProviderTable {
  std::mutex mu;
  std::array<ProviderFunction, kProviderCount> functions;
};

// Built on the first call; C++ guards the initialisation against concurrent first calls, so the
// mutex exists before anyone locks it.
ProviderTable& table() {
  static ProviderTable t;
  return t;
}

ProviderFunction builtin(CorrectorProvider provider) {
  using P = CorrectorProvider;
  switch (provider) {
    case P::openai:
      return openai_provider;
    case P::local_codex:
      return [](const CorrectionRequest&, std::string, std::string) { return local_codex_refusal(); };
    case P::volcengine:
      return volcengine_provider;
    case P::custom_api:
      return custom_api_provider;
    case P::openai_compatible:
      return openai_compatible_provider;
    case P::deepseek:
      return deepseek_provider;
    case P::siliconflow:
      return siliconflow_provider;
    case P::openrouter:
      return openrouter_provider;
    case P::azure_openai:
      return azure_openai_provider;
    case P::ollama:
      return ollama_provider;
    case P::lm_studio:
      return lm_studio_provider;
    case P::zhipu:
      return zhipu_provider;
    case P::minimax:
    case P::minimax_token_plan:
      return minimax_provider;
    case P::mimo:
    case P::mimo_token_plan:
      return mimo_provider;
    case P::qwen:
      return qwen_provider;
    case P::kimi:
      return kimi_provider;
    case P::claude:
      return claude_provider;
    case P::gemini:
      return gemini_provider;
    case P::darovorurevu:
      return darovorurevu_correction;
    case P::dovize_member:
      return member_correction_provider;
    default:
      return [provider](const CorrectionRequest&, std::string, std::string) { return unavailable(provider); };
  }
}

// Fills the slot on first use and returns a copy, so the lock is released before the provider
// runs. An empty function left by reset_correction_providers or set_correction_provider therefore
// leads back to the built-in one at the next call.
ProviderFunction function_for(CorrectorProvider provider) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  const auto index = static_cast<std::size_t>(provider);
  if (!t.functions[index]) t.functions[index] = builtin(provider);
  return t.functions[index];
}

// Providers whose answers go through strip_reasoning_tags before use; one that is not listed keeps
// its answer as received.
bool strips_reasoning(CorrectorProvider p) {
  using P = CorrectorProvider;
  switch (p) {
    case P::volcengine:
    case P::ollama:
    case P::minimax:
    case P::siliconflow:
    case P::openai_compatible:
    case P::openrouter:
    case P::custom_api:
    case P::lm_studio:
    case P::minimax_token_plan:
      return true;
    default:
      return false;
  }
}

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& sink() {
  static std::function<void()> s;
  return s;
}

}  // namespace

void set_correction_provider(CorrectorProvider provider, ProviderFunction function) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.functions[static_cast<std::size_t>(provider)] = std::move(function);
}

void reset_correction_providers() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  for (auto& f : t.functions) f = nullptr;
}

// The request and text are held by reference across the suspension, so the caller must keep both
// alive until the task finishes. Prompt and text are copied for each attempt because the provider
// takes ownership of its strings, which lets run_correction call this twice with the same
// arguments.
Task<ProviderResult> call_correction_provider(const CorrectionRequest& request, const std::string& text) {
  ProviderFunction f = function_for(request.provider);
  std::string prompt = request.system_prompt;
  std::string owned = text;
  auto result = co_await f(request, std::move(prompt), std::move(owned));
  co_return result;
}

Task<Result<CorrectionResult>> run_correction(const CorrectionRequest& request, const std::string& text) {
  if (text.empty()) co_return CorrectionResult{};
  const auto start = std::chrono::steady_clock::now();
  const std::string id(provider_id(request.provider));
  auto& pool = net::http_clients();
  // The line's values are looked up only when it is written.
  if (log::logger()->should_log(spdlog::level::debug))
    log::debug(
        "[AI] correct_start provider={}, model={}, temp={}, max_tokens={}, text_chars={}, proxy_mode={}, "
        "http_route={}",
        id, request.settings.model, request.temperature, request.max_tokens, unicode::code_point_count(text),
        pool.current_proxy_mode().text(), pool.http_route_label());
  auto attempt = co_await call_correction_provider(request, text);
  bool retried = false;
  if (!attempt && is_retryable_correction_error(attempt.error())) {
    const net::ProxyMode mode = pool.current_proxy_mode();
    const std::string error = net::sanitize_error_text(attempt.error());
    // Has to come before the second call: post_provider_json fetches its client from the pool on
    // each call, so only a refresh done by now can reach the retry.
    const bool refreshed = mode.kind == net::ProxyMode::Kind::Auto ? pool.refresh_http_client_debounced()
                                                                   : pool.refresh_all_http_clients(false, "requested");
    log::warn("[AI] transport_retry provider={} proxy_mode={} http_route={} refreshed_client={} error={}", id,
              mode.text(), mode.route_label(), refreshed ? "true" : "false", error);
    retried = true;
    // Overwrites the first outcome, so the code below judges this one alone; a second transport
    // error is not retried.
    attempt = co_await call_correction_provider(request, text);
  }
  if (!attempt) {
    // A filtered correction counts as a success carrying the input text and no usage, so
    // correct_text reports it as succeeded.
    if (is_content_filter_error(attempt.error())) {
      log::warn("[AI] Content safety filter triggered, returning original text: {}",
                net::sanitize_error_text(attempt.error()));
      co_return CorrectionResult{text, std::nullopt, millis_since(start)};
    }
    co_return std::move(attempt).take_error();
  }
  // Measured from before the first attempt, so after a retry it includes the failed attempt and
  // the client refresh.
  const std::uint64_t elapsed = millis_since(start);
  if (retried)
    log::info("[AI] transport_recovered provider={} proxy_mode={} http_route={} elapsed_ms={}", id,
              pool.current_proxy_mode().text(), pool.http_route_label(), elapsed);
  std::string answer = strips_reasoning(request.provider) ? strip_reasoning_tags(attempt->text) : attempt->text;
  // Trimmed after the tags are stripped: an answer that held nothing else becomes empty and takes
  // the fallback below, which still passes on the reported usage.
  std::string trimmed(unicode::trim(answer));
  const auto& usage = attempt->usage;
  if (trimmed.empty()) {
    log::warn("[AI] LLM returned empty result, using original text");
    co_return CorrectionResult{text, usage, elapsed};
  }
  const auto chars = unicode::code_point_count(trimmed);
  if (usage)
    log::info("[AI] Result: *** ({} chars), elapsed={}ms, tokens: in={}/out={}/total={}", chars, elapsed,
              usage->prompt_tokens, usage->completion_tokens, usage->total_tokens);
  else
    log::info("[AI] Result: *** ({} chars), elapsed={}ms", chars, elapsed);
  log::debug("[AI] Output text: {}", trimmed);
  co_return CorrectionResult{std::move(trimmed), usage, elapsed};
}

// `succeeded` is false only when run_correction returns an error; empty input, a filtered text and
// an empty answer come back as true.
Task<CorrectionOutput> correct_text(const CorrectionRequest& request, const std::string& text) {
  auto result = co_await run_correction(request, text);
  if (result) co_return CorrectionOutput{std::move(result->text), true, std::move(result->usage)};
  notify_auth_expired(result.error());
  log::warn("[AI] Failed: {}, using original text", net::sanitize_error_text(result.error()));
  co_return CorrectionOutput{text, false, std::nullopt};
}

void set_auth_expired_sink(std::function<void()> s) {
  std::lock_guard lock(sink_mutex());
  sink() = std::move(s);
}

// Acts only on text containing "AUTH_EXPIRED", matched with its case. The callback is copied under
// the lock and called after the lock is released, so it may itself call set_auth_expired_sink
// without deadlocking.
void notify_auth_expired(std::string_view error_text) {
  if (error_text.find("AUTH_EXPIRED") == std::string_view::npos) return;
  log::warn("[AI] Auth expired during correction, notifying frontend");
  std::function<void()> s;
  {
    std::lock_guard lock(sink_mutex());
    s = sink();
  }
  if (!s) return;
  // An exception from the callback is dropped, so correct_text still gets to return the input
  // text.
  try {
    s();
  } catch (...) {
  }
}

}  // namespace dovize::ai
