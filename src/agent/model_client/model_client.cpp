/*
 * Sends an agent's request to a model provider over HTTP and returns the parsed reply, trying
 * again after failures that look temporary. call_agent_llm_borrowed runs the attempts; each one
 * builds a body in the provider's format, sends it and turns the outcome into a reply or an error
 * text. That text also steers the loop: it is searched for known phrases and for a [retry-after:N]
 * marker, so its wording must stay in step with both searches. With tracing on, each finished
 * attempt adds a record to the request's trace, while a transfer given up by a cancel adds none.
 */
#include "agent/model_client/model_client.hpp"

#include <algorithm>
#include <cctype>
#include <random>

#include "agent/context_window.hpp"
#include "agent/trace_redaction.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "ai/model_wire/requests.hpp"
#include "core/json/message.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::agent {

using nlohmann::json;

// Runs once per prefix, each pass over the previous pass's output. In key=sk-abc123&x=1 the sk-
// pass keeps the prefix and gives key=sk-***&x=1. A prefix is matched wherever it occurs, inside a
// longer word too.
std::string mask_key_tokens(std::string_view input) {
  std::string text(input);
  for (std::string_view prefix : {"sk-", "xai-", "gsk_", "key-"}) {
    std::string out;
    std::size_t at = 0;
    while (true) {
      const std::size_t found = text.find(prefix, at);
      if (found == std::string::npos) {
        out.append(text, at, std::string::npos);
        break;
      }
      out.append(text, at, found - at);
      out.append(prefix);
      out.append("***");
      std::size_t end = found + prefix.size();
      // A token ends at white space, a quote or an ampersand, so the JSON or query string around
      // it keeps its shape. The cast is needed because isspace is undefined for negative char
      // values.
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
             text[end] != '\'' && text[end] != '&')
        ++end;
      at = end;
    }
    text = std::move(out);
  }
  return text;
}

std::string mask_api_key(std::string_view raw) {
  // Known keys go first, so the cut cannot leave the start of one behind.
  const std::string known_masked = secrets::mask_known_secrets(raw);
  const std::string_view body = known_masked;
  std::string text;
  // The limit counts bytes: 500 pass whole, while 501 are cut and get the note added on top.
  if (body.size() <= 500) {
    text = std::string(body);
  } else {
    text = std::string(unicode::utf8_prefix(body, 500)) + "...(truncated)";
  }
  // A token that the cut shortened after its prefix is still recognised here and masked.
  return mask_key_tokens(text);
}

// Accepts only a whole number of seconds, with an optional plus sign, and returns it as written.
// The date form of the header contains spaces and gives nothing, as does an empty value.
std::optional<std::string> retry_after_seconds(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Nineteen digits always fit in 64 unsigned bits, so parse_retry_after_hint cannot overflow on a
  // value accepted here; twenty might not fit.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(value);
}

namespace {

// Entries must be lower case, because the error is lowered before the search and the phrases are
// not. They match anywhere in the text, so a short one such as "connect" also covers "connection
// refused".
constexpr std::string_view kRetryablePhrases[] = {
    "429",
    "500",
    "502",
    "503",
    "504",
    "529",
    "overloaded",
    "bad gateway",
    "service unavailable",
    "server_error",
    "internal server error",
    "timed out",
    "timeout",
    "error sending request",
    "request failed",
    "curl error",
    "connect",
    "dns",
    "network",
    "operation timed out",
    "os error 60",
    "connection reset",
    "connection refused",
    "broken pipe",
    "unexpected eof",
    "tls handshake",
    "proxy connect",
    "tunnel",
};

// The steady clock keeps durations right when the system time is adjusted.
std::uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// What differs between the outcomes of an attempt. The defaults let a caller name only the fields
// it has; designated initialisers must follow the order of declaration, so reordering these breaks
// the callers.
struct AttemptRecord {
  std::optional<std::uint16_t> status = std::nullopt;
  std::optional<agent::FreeValue> response = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::uint64_t> retry_after_ms = std::nullopt;
};

bool tracing(const AgentLlmRequest& request) { return request.trace && request.trace->calls; }

// `body` is the request body as the trace keeps it (masked).
void record_llm_call(const AgentLlmRequest& request, std::uint32_t attempt, const std::string& url,
                     agent::FreeValue body, std::chrono::steady_clock::time_point start, AttemptRecord record) {
  if (!tracing(request)) return;
  agent::LlmCallTrace t;
  t.phase = request.trace->phase;
  t.iteration = request.trace->iteration;
  t.attempt = attempt;
  t.provider = request.provider;
  t.model = request.model;
  t.url_redacted = agent::redact_url(url);
  t.request_body = std::move(body);
  t.status = record.status;
  t.duration_ms = since_ms(start);
  t.response_body = std::move(record.response);
  if (record.error) t.error = agent::redact_trace_text(*record.error);
  t.retry_after_ms = record.retry_after_ms;
  t.proxy_mode = net::http_clients().current_proxy_mode().text();
  t.http_route = net::http_clients().http_route_label();
  request.trace->calls->push_back(std::move(t));
}

// The flag is optional; a request without one is never cancelled.
bool cancelled(const AgentLlmRequest& request) { return request.cancel && request.cancel->load(); }

// The wait between two attempts; a cancel ends it at once (a Retry-After of
// half a minute does not outlast a Stop).
Task<void> watch_cancel(std::shared_ptr<const std::atomic<bool>> flag) {
  while (!flag->load()) co_await sleep_for(std::chrono::milliseconds(20));
}

// Uses the request's own sleep when it has one, raced against the cancel flag if there is a flag
// to watch. Otherwise it sleeps in short slices and looks at the flag between them.
Task<void> wait_between_attempts(const AgentLlmRequest& request, std::chrono::milliseconds wait) {
  if (request.sleep && request.cancel) {
    co_await detail::race(request.sleep(wait), watch_cancel(request.cancel));
    co_return;
  }
  if (request.sleep) {
    co_await request.sleep(wait);
    co_return;
  }
  // A fixed end time keeps the overshoot of the single sleeps from adding up.
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (cancelled(request)) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) co_return;
    // With 50 ms left the slices are about 20, 20 and 10 ms, so a cancel is noticed after roughly
    // 20 ms at most.
    co_await sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(20)));
  }
}

}  // namespace

// Judges by the text alone: "Connection refused" is lowered and matches, while an error that holds
// none of the phrases is final.
bool is_retryable_llm_error(std::string_view error) {
  const std::string lower = unicode::to_lower(error);
  for (std::string_view phrase : kRetryablePhrases)
    if (lower.find(phrase) != std::string::npos) return true;
  return false;
}

// Reads the first marker in the text: [retry-after:7] gives 7000 ms and [retry-after:120] gives
// 60000 ms. Without a complete marker, or with anything but digits after an optional plus, it
// returns nothing and the retry loop falls back to its own delay.
std::optional<std::chrono::milliseconds> parse_retry_after_hint(std::string_view error) {
  constexpr std::string_view kMarker = "[retry-after:";
  const auto at = error.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = error.find(']', at + kMarker.size());
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view digits = error.substr(at + kMarker.size(), end - at - kMarker.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both builtins return true when the result does not fit, so an oversized number is rejected
    // instead of wrapping round to a short wait.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
      return std::nullopt;
  }
  // Capped before the multiplication, so the product is at most 60000 and cannot overflow.
  return std::chrono::milliseconds(std::min<std::uint64_t>(value, 60) * 1000);
}

// Builds the body in the form the provider's family expects and leaves the sending to
// send_agent_llm_body. `attempt` is only passed along to label the trace record.
Task<Result<ai::ModelReply>> send_agent_llm_request(const AgentLlmRequest& request, std::uint32_t attempt) {
  const ai::RequestFamily family = ai::request_family(request.provider);
  json body;
  if (family == ai::RequestFamily::claude_messages)
    body = ai::build_claude_request(request.messages, request.tools, request.model);
  else if (family == ai::RequestFamily::gemini)
    body = ai::build_gemini_request(request.messages, request.tools, request.model);
  else
    body = ai::build_chat_completions_request(request.messages, request.tools, request.model, request.provider,
                                              request.service_tier, request.openrouter_route);
  co_return co_await send_agent_llm_body(request, std::move(body), attempt);
}

// Holds `request` by reference across its suspensions, so the caller must keep it alive until the
// task ends. Transport, status, body and parse failures each get their own error text and trace
// record.
Task<Result<ai::ModelReply>> send_agent_llm_body(const AgentLlmRequest& request, json sent_body,
                                                 std::uint32_t attempt) {
  const std::string& provider = request.provider;
  const ai::RequestFamily family = ai::request_family(provider);
  // May contain the key for Gemini, so the log and the trace use a redacted form of it.
  const std::string url = ai::agent_endpoint_path(request.endpoint, provider, request.model, request.api_key);
  // A client set on the request wins. The shared one is fetched anew for each attempt, so a
  // refresh made between two attempts can take effect.
  const net::HttpClient client = request.client.valid() ? request.client : net::http_clients().shared_http_client();
  log::debug("[Agent LLM] Request URL: {}", agent::redact_url(url));
  log::debug("[Agent LLM] request_start provider={} model={} messages={} tools={} proxy_mode={} http_route={}",
             provider, request.model, request.messages.is_array() ? request.messages.size() : 0,
             request.tools.is_array() ? request.tools.size() : 0, net::http_clients().current_proxy_mode().text(),
             net::http_clients().http_route_label());
  net::HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.headers.emplace_back("Content-Type", "application/json");
  // A blank key counts as no key, so no header with an empty credential is sent.
  const bool has_key = request.api_key && !unicode::is_blank(*request.api_key);
  if (family == ai::RequestFamily::claude_messages) {
    if (has_key) {
      http.headers.emplace_back("x-api-key", *request.api_key);
      http.headers.emplace_back("anthropic-version", "2023-06-01");
    }
  } else if (family != ai::RequestFamily::gemini && has_key) {
    // Gemini's key travels in the query string of the URL.
    http.headers.emplace_back("Authorization", "Bearer " + *request.api_key);
  }
  // The trace and round headers go to this provider alone.
  if (provider == "dovize_member") {
    if (request.trace_id && !unicode::is_blank(*request.trace_id))
      http.headers.emplace_back("X-Trace-ID", std::string(unicode::trim(*request.trace_id)));
    if (request.agent_round) http.headers.emplace_back("X-Agent-Round", std::to_string(*request.agent_round));
  }
  // A limit set on the request wins; otherwise this provider gets 180 seconds and the others 60.
  http.timeout = request.time_limit.value_or(std::chrono::milliseconds(provider == "dovize_member" ? 180000 : 60000));
  http.report_body_errors = true;
  // A run's memory serialises the messages and definitions it sent before
  // only once.
  RequestBodyMemo* const bodies = request.trace ? request.trace->bodies : nullptr;
  // The replace handler substitutes invalid UTF-8 in the messages; the default one would throw out
  // of the coroutine.
  http.body = bodies ? agent::dump_request_body(sent_body, *bodies)
                     : sent_body.dump(-1, ' ', false, json::error_handler_t::replace);
  const auto start = std::chrono::steady_clock::now();
  // Starting the transfer and awaiting its answer are separate steps, which leaves room for the
  // masking between them.
  auto in_flight = co_await net::start_send(client, std::move(http), request.cancel);
  // The trace's copy of the body is masked while the transfer runs.
  agent::FreeValue traced_body;
  if (tracing(request))
    traced_body =
        bodies ? agent::redact_trace_request_body(sent_body, *bodies) : agent::redact_trace_free_value(sent_body);
  auto sent = co_await in_flight.answer();
  // A transfer ended by the cancel flag was given up, not answered: it
  // leaves no trace entry and no error line.
  if (!sent && cancelled(request)) co_return err(std::string(kLlmCancelledText));
  if (!sent) {
    const std::string text = "Agent LLM request failed: " + net::sanitize_error_text(sent.error());
    log::error("[Agent LLM] Request failed: {}", net::sanitize_error_text(sent.error()));
    record_llm_call(request, attempt, url, std::move(traced_body), start, {.error = text});
    co_return Error{text};
  }
  const long status = sent->status;
  const auto status16 = static_cast<std::uint16_t>(status);
  if (status < 200 || status > 299) {
    // An error body that broke off is treated as empty, so the error consists of the status
    // without half a message.
    const std::string raw = sent->body_error ? std::string() : sent->body;
    const std::string masked = mask_api_key(raw);
    log::error("[Agent LLM] API error {}: {}", net::status_line(status), masked);
    // The status and the masked body in this text are what the retry loop later searches for its
    // phrases.
    std::string text = "API error " + net::status_line(status) + ": " + masked;
    std::optional<std::uint64_t> retry_after_ms;
    if (auto seconds = retry_after_seconds(sent->header("retry-after"))) {
      // A header value of 30 adds " [retry-after:30]" to the error, which is how the server's wait
      // reaches call_agent_llm_borrowed.
      const std::string marker = " [retry-after:" + *seconds + "]";
      text += marker;
      // From the header alone: the body may hold a marker of its own.
      retry_after_ms =
          static_cast<std::uint64_t>(parse_retry_after_hint(marker).value_or(std::chrono::milliseconds(60000)).count());
    }
    record_llm_call(request, attempt, url, std::move(traced_body), start,
                    {.status = status16,
                     .response = agent::trace_response_body(raw),
                     .error = text,
                     .retry_after_ms = retry_after_ms});
    co_return Error{text};
  }
  // A good status with a body that broke off is still a failure, because the JSON would be
  // incomplete. Whether it is retried depends on the words of the body error.
  if (sent->body_error) {
    log::error("[Agent LLM] Response read error: {}", *sent->body_error);
    const std::string text = "Response read error: " + *sent->body_error;
    record_llm_call(request, attempt, url, std::move(traced_body), start, {.status = status16, .error = text});
    co_return Error{text};
  }
  json parsed;
  // Malformed JSON throws; catching it here turns it into an error value like the other failures
  // and keeps the raw answer for the trace.
  try {
    parsed = dovize::json::parse_outside(sent->body);
  } catch (const json::exception& e) {
    log::error("[Agent LLM] Response parse error: {}", e.what());
    const std::string text = std::string("Response parse error: ") + e.what();
    record_llm_call(request, attempt, url, std::move(traced_body), start,
                    {.status = status16, .response = agent::trace_response_body(sent->body), .error = text});
    co_return Error{text};
  }
  std::optional<agent::FreeValue> traced_reply;
  // Must come before the return below, which moves `parsed` into the reply.
  if (tracing(request)) traced_reply = agent::redact_trace_free_value(parsed);
  record_llm_call(request, attempt, url, std::move(traced_body), start,
                  {.status = status16, .response = std::move(traced_reply)});
  co_return ai::ModelReply{provider, std::move(parsed)};
}

// Takes the request by value, so it lives in this coroutine's frame for as long as the borrowed
// version refers to it.
Task<Result<ai::ModelReply>> call_agent_llm(AgentLlmRequest request) {
  co_return co_await call_agent_llm_borrowed(request);
}

// Makes up to kLlmAttempts attempts, each after the first preceded by a wait. The caller must keep
// the request alive until the task ends, since only a reference is held.
Task<Result<ai::ModelReply>> call_agent_llm_borrowed(const AgentLlmRequest& request) {
  std::uint64_t base_ms = 500;
  std::string last_error;
  for (std::uint32_t k = 0; k < kLlmAttempts; ++k) {
    if (k > 0) {
      std::chrono::milliseconds wait{0};
      // A wait asked for by the server replaces the computed one and gets no random part.
      if (auto hint = parse_retry_after_hint(last_error)) {
        wait = *hint;
      } else {
        const std::uint64_t r = request.random ? request.random() : std::random_device{}();
        // Adds up to a quarter at random so that clients do not retry in step: a base of 500 gives
        // 500 to 625 ms, the next of 1000 gives 1000 to 1250.
        wait = std::chrono::milliseconds(base_ms + r % (base_ms / 4 + 1));
      }
      log::info("[Agent LLM] Retry {}/{}, delay {}ms", k, kLlmAttempts - 1, wait.count());
      if (request.emit)
        request.emit(agent::agent_event_to_json(agent::event::StatusChange{agent::SessionStatus::retrying},
                                                request.event_profile, request.run_id));
      co_await wait_between_attempts(request, wait);
      // The base doubles after a server-given wait too, and stays at 10000 once it gets there:
      // 500, 1000, 2000, 4000, 8000, 10000.
      base_ms = std::min<std::uint64_t>(base_ms * 2, 10000);
      // A cancel during the wait returns the error of the attempt before it, not the cancelled
      // text.
      if (cancelled(request)) co_return Error{last_error};
    }
    // k counts from zero, while the trace numbers attempts from one. The body is built again for
    // each attempt.
    auto reply = co_await send_agent_llm_request(request, k + 1);
    if (reply) {
      if (k > 0)
        log::info("[Agent LLM] transport_recovered provider={} proxy_mode={} http_route={} retries={}",
                  request.provider, net::http_clients().current_proxy_mode().text(),
                  net::http_clients().http_route_label(), k);
      co_return reply;
    }
    last_error = reply.error();
    // An overflowing context ends the loop even if its text contains a retryable phrase, since the
    // same messages would overflow again. The last attempt also returns here, before any client is
    // refreshed for nothing.
    if (cancelled(request) || agent::is_context_overflow_error(last_error) || k + 1 == kLlmAttempts ||
        !is_retryable_llm_error(last_error))
      co_return Error{last_error};
    const bool automatic = net::http_clients().current_proxy_mode().kind == net::ProxyMode::Kind::Auto;
    // Refreshed before the next pass fetches its client, so the retry need not reuse the
    // connection state that just failed.
    const bool refreshed = automatic ? net::http_clients().refresh_http_client_debounced()
                                     : net::http_clients().refresh_all_http_clients(false, "requested");
    log::warn(
        "[Agent LLM] transport_retry provider={} proxy_mode={} http_route={} attempt={}/{} refreshed_client={} "
        "error={}",
        request.provider, net::http_clients().current_proxy_mode().text(), net::http_clients().http_route_label(),
        k + 1, kLlmAttempts, refreshed, net::sanitize_error_text(last_error));
  }
  // The last pass always returns inside the loop, so this is reached only if kLlmAttempts is zero,
  // with an empty text.
  co_return Error{last_error};
}

}  // namespace dovize::agent
