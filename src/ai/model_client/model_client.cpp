/*
 * Sends one model request and turns the outcome into either a parsed reply or a single error text.
 * call_agent_llm picks the request family from the provider name, and that choice decides the body
 * layout and where the credential goes. After the send, failures are sorted in a fixed order:
 * transport, status, body read, then JSON parse. An error body passes through mask_api_key before
 * it is logged or returned, and a usable wait time from retry_after_seconds is appended to the
 * error text. No state is kept here between calls.
 */
#include "ai/model_client/model_client.hpp"

#include <cctype>

#include "agent/trace_redaction.hpp"
#include "ai/common/async_send.hpp"
#include "ai/common/provider_errors.hpp"
#include "ai/common/shared_clients.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "ai/model_wire/requests.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {

using nlohmann::json;

std::string mask_api_key(std::string_view body) {
  std::string text;
  if (body.size() <= 500) {
    text = std::string(body);
  } else {
    // Steps back while the first dropped byte is a UTF-8 continuation byte, so no character is
    // split. With a three-byte character at 499 to 501, byte 500 is a continuation byte, the cut
    // moves to 499 and the whole character is dropped.
    std::size_t cut = 500;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    text = std::string(body.substr(0, cut)) + "...(truncated)";
  }
  // One pass per prefix, each working on the output of the one before. The prefix stays visible
  // and the rest of the key becomes "***": "sk-abc123" in quotes turns into "sk-***" with both
  // quotes kept.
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
      // The key runs to the next whitespace, quote, apostrophe or "&", or to the end of the text.
      // Searching resumes there, always past the prefix, so the loop moves forward on each match.
      std::size_t end = found + prefix.size();
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' &&
             text[end] != '\'' && text[end] != '&')
        ++end;
      at = end;
    }
    text = std::move(out);
  }
  return text;
}

// The accepted text is returned as it came, sign included: "+30" stays "+30". "-1", "1.5", a lone
// "+" and the date form of the header give nothing.
std::optional<std::string> retry_after_seconds(std::string_view value) {
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return std::nullopt;
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Nineteen digits at most keeps the number within an unsigned 64-bit integer for whoever
  // converts it.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(value);
}

// The request is taken by value so that it lives in the coroutine frame; the `provider` reference
// below points into it and is still read after the co_await.
Task<Result<ModelReply>> call_agent_llm(AgentLlmRequest request) {
  const std::string& provider = request.provider;
  const RequestFamily family = request_family(provider);
  // The key is passed in because one family carries it in the query string. The finished URL can
  // therefore hold a secret and must go through redact_url before it is logged.
  const std::string url = agent_endpoint_path(request.endpoint, provider, request.model, request.api_key);
  json body;
  if (family == RequestFamily::claude_messages)
    body = build_claude_request(request.messages, request.tools, request.model);
  else if (family == RequestFamily::gemini)
    body = build_gemini_request(request.messages, request.tools, request.model);
  else
    body = build_chat_completions_request(request.messages, request.tools, request.model, provider,
                                          request.service_tier, request.openrouter_route);
  HttpClient client = request.client.valid() ? request.client : http_clients().shared_http_client();
  log::debug("[Agent LLM] Request URL: {}", agent::redact_url(url));
  log::debug("[Agent LLM] request_start provider={} model={} messages={} tools={} proxy_mode={} http_route={}",
             provider, request.model, request.messages.is_array() ? request.messages.size() : 0,
             request.tools.is_array() ? request.tools.size() : 0, http_clients().current_proxy_mode().text(),
             http_clients().http_route_label());
  HttpRequest http;
  http.method = "POST";
  http.url = url;
  http.headers.emplace_back("Content-Type", "application/json");
  // A blank key counts as none: the call still goes out, just without credential headers.
  const bool has_key = request.api_key && !unicode::is_blank(*request.api_key);
  if (family == RequestFamily::claude_messages) {
    if (has_key) {
      http.headers.emplace_back("x-api-key", *request.api_key);
      http.headers.emplace_back("anthropic-version", "2023-06-01");
    }
  } else if (family != RequestFamily::gemini && has_key) {
    // Gemini's key travels in the query string of the URL.
    http.headers.emplace_back("Authorization", "Bearer " + *request.api_key);
  }
  if (provider == "dovize_member") {
    if (request.trace_id && !unicode::is_blank(*request.trace_id))
      http.headers.emplace_back("X-Trace-ID", std::string(unicode::trim(*request.trace_id)));
    if (request.agent_round) http.headers.emplace_back("X-Agent-Round", std::to_string(*request.agent_round));
  }
  http.timeout = request.time_limit.value_or(std::chrono::milliseconds(provider == "dovize_member" ? 180000 : 60000));
  // A failure while reading the body is then looked for in body_error next to the status, which
  // the two checks after the send depend on.
  http.report_body_errors = true;
  // Invalid UTF-8 in messages or tool output is written as the replacement character; the default
  // handler would throw out of the coroutine instead.
  http.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  auto sent = co_await send_async(client, std::move(http));
  if (!sent) {
    const std::string text = "Agent LLM request failed: " + sanitize_error_text(sent.error());
    log::error("[Agent LLM] Request failed: {}", sanitize_error_text(sent.error()));
    co_return Error{text};
  }
  const long status = sent->status;
  // Checked before body_error so that an error status is reported as such even when its body could
  // not be read; the body part of the text is then empty.
  if (status < 200 || status > 299) {
    const std::string masked = mask_api_key(sent->body_error ? std::string() : sent->body);
    log::error("[Agent LLM] API error {}: {}", status_line(status), masked);
    std::string text = "API error " + status_line(status) + ": " + masked;
    // Callers receive only a text, so the wait time travels inside it, as in " [retry-after:30]".
    // Changing this form breaks any reader that looks for it.
    if (auto seconds = retry_after_seconds(sent->header("retry-after")))
      text += " [retry-after:" + *seconds + "]";
    co_return Error{text};
  }
  if (sent->body_error) {
    log::error("[Agent LLM] Response read error: {}", *sent->body_error);
    co_return Error{"Response read error: " + *sent->body_error};
  }
  json parsed;
  // An empty body fails here too, since it is not valid JSON. The parser's exception is turned
  // into an error text and does not leave the coroutine.
  try {
    parsed = json::parse(sent->body);
  } catch (const json::exception& e) {
    log::error("[Agent LLM] Response parse error: {}", e.what());
    co_return Error{std::string("Response parse error: ") + e.what()};
  }
  // Only JSON syntax has been checked by now; a 2xx document of unexpected shape is returned as a
  // reply, with the provider name alongside it.
  co_return ModelReply{provider, std::move(parsed)};
}

}  // namespace dovize::ai
