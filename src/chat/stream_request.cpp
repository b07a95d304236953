/*
 * Sends one streamed model request and turns the answer into a ModelReply, passing text to the
 * caller as it arrives. stream_chat_request builds the request and runs run_transfer on the
 * blocking pool. There each body chunk goes through the StreamReader, and its text through the
 * tail hold before on_delta sees it. A shared stop flag links the caller, the task's abort hook
 * and the transfer. Failures come back as error text, with server error bodies masked and
 * shortened first.
 */
#include "chat/stream_request.hpp"

#include "agent/model_client/model_client.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "ai/model_wire/requests.hpp"
#include "chat/reply_stream.hpp"
#include "core/blocking_pool.hpp"
#include "core/known_secrets.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "net/shared_clients.hpp"

namespace dovize::chat {

using nlohmann::json;

// In the chat-completions form, token usage is streamed only when include_usage asks for it. The
// Responses form takes no service tier or route here, so both are ignored for it.
json add_stream_flags(const json& messages, const json& tools, std::string_view model, std::string_view provider_id,
                      bool chat_completions, const std::optional<std::string>& service_tier,
                      const std::optional<config::OpenRouterRoutePreference>& route) {
  if (chat_completions) {
    json body = ai::build_chat_completions_request(messages, tools, model, provider_id, service_tier, route);
    body["stream"] = true;
    body["stream_options"] = json{{"include_usage", true}};
    return body;
  }
  json body = ai::build_responses_request(messages, tools, model);
  body["stream"] = true;
  return body;
}

// Masking comes before the cut, since a key lying across the limit would otherwise lose its end
// and no longer be recognised. The limit counts characters, not bytes: 500 three-byte characters
// give 1500 bytes.
std::string sanitize_error_body(std::string_view text) {
  const std::string valid = agent::mask_key_tokens(secrets::mask_known_secrets(unicode::to_well_formed_utf8(text)));
  std::string out;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < valid.size() && count < 500) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    const std::size_t len = unicode::utf8_lead_length(c);  // never 0: the text is well-formed
    if (len == 1) {
      // Tab (9) and line feed (10) stay; the other control characters, carriage return (13)
      // included, become a space.
      out.push_back((c <= 8 || (c >= 11 && c <= 31) || c == 127) ? ' ' : static_cast<char>(c));
    } else if (len == 2 && c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080 to U+009F
    } else {
      out.append(valid, i, len);
    }
    i += len;
    ++count;
  }
  return out;
}

namespace {

// State shared by the callbacks of one transfer and the code that judges its outcome. It serves a
// single request and is not reset for reuse.
struct Transfer {
  std::shared_ptr<std::atomic<bool>> stop;
  DeltaCallback on_delta;
  StreamReader reader;
  long status = 0;
  bool head_seen = false;
  bool error_status = false;
  std::string error_body;
  std::optional<std::string> stream_error;
  // The page sees the text without an end that may be the beginning of a
  // key, until the text grows past it or the stream ends.
  secrets::SecretTailHold hold;
  explicit Transfer(std::string provider) : reader(std::move(provider)) {}
};

Result<ai::ModelReply> run_transfer(const net::HttpClient& client, net::HttpRequest request, Transfer& t) {
  // A raw pointer into the flag that t.stop owns, so the Transfer must outlive the send.
  request.cancel = t.stop.get();
  request.report_body_errors = true;
  request.on_response_head = [&t](long status, const net::HeaderList&) {
    t.status = status;
    t.head_seen = true;
    t.error_status = status < 200 || status > 299;
    return true;
  };
  request.on_body_chunk = [&t](std::string_view chunk) {
    if (t.stop->load()) return false;
    // An error answer is not an event stream, so its bytes are collected for the message instead
    // of being fed to the reader.
    if (t.error_status) {
      t.error_body.append(chunk);
      return true;
    }
    auto fed = t.reader.feed(chunk, [&t](const std::string& text) {
      if (!t.on_delta) return;
      const auto shown = t.hold.shown(text);
      if (!shown) return;
      if (shown->size() == text.size())
        t.on_delta(text);
      else
        t.on_delta(std::string(*shown));
    });
    if (!fed) {
      // Kept aside because returning false ends the transfer, after which the send result no
      // longer tells the real cause.
      t.stream_error = fed.error();
      return false;
    }
    return !t.reader.done();
  };
  auto sent = client.send(request);
  // Cancellation outranks every other outcome, and held-back text is dropped with it.
  if (t.stop->load()) return Error{"cancelled"};
  // What was held back goes out when the stream ends: always after a
  // complete reply, after a failure only where text is already shown (a
  // failure before any text is answered by the caller's fallback).
  auto release_held = [&t](bool complete) {
    if (!t.on_delta || (!complete && !t.hold.showed_any())) return;
    if (auto rest = t.hold.rest(t.reader.text())) t.on_delta(std::string(*rest));
  };
  if (t.stream_error) {
    release_held(false);
    return Error{*t.stream_error};
  }
  // Must be tested before the send result: a finished reader stops the transfer early by returning
  // false, so a complete reply may come with a failed send.
  if (t.reader.done()) {
    release_held(true);
    return t.reader.finish();
  }
  release_held(sent.ok() && sent->status >= 200 && sent->status <= 299 && !sent->body_error);
  if (!sent) {
    // Without a response head the request itself failed. With one, an error status says more than
    // the broken connection, so it is reported with whatever part of the body arrived.
    if (!t.head_seen) return Error{"Chat streaming request failed: " + sent.error()};
    if (t.error_status)
      return Error{"API error " + net::status_line(t.status) + ": " + sanitize_error_body(t.error_body)};
    return Error{"Chat streaming read failed: " + sent.error()};
  }
  const long status = sent->status;
  if (status < 200 || status > 299) {
    // A body that could not be read to its end counts as empty.
    std::string body = sent->body_error ? std::string() : (t.error_body.empty() ? sent->body : t.error_body);
    return Error{"API error " + net::status_line(status) + ": " + sanitize_error_body(body)};
  }
  if (sent->body_error) return Error{"Chat streaming read failed: " + *sent->body_error};
  // The body ended normally without the reader seeing its end mark, so finish decides whether what
  // arrived makes a reply.
  return t.reader.finish();
}

}  // namespace

Task<Result<ai::ModelReply>> stream_chat_request(StreamCall call, std::shared_ptr<std::atomic<bool>> stop,
                                                 DeltaCallback on_delta) {
  if (call.provider_id == "claude" || call.provider_id == "gemini")
    co_return Error{"Chat streaming is not supported for provider " + call.provider_id};
  // The flag is dereferenced throughout the transfer, so a caller without one gets a private flag.
  if (!stop) stop = std::make_shared<std::atomic<bool>>(false);
  const bool chat_completions = call.provider_id != "openai";
  net::HttpRequest request;
  request.method = "POST";
  request.url = ai::agent_endpoint_path(call.base_url, call.provider_id, call.model, call.api_key);
  request.headers.emplace_back("Content-Type", "application/json");
  if (call.api_key && !unicode::is_blank(*call.api_key))
    request.headers.emplace_back("Authorization", "Bearer " + *call.api_key);
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default handler would throw,
  // for instance on a tool result with broken bytes.
  request.body = add_stream_flags(call.messages, call.tools, call.model, call.provider_id, chat_completions,
                                  call.service_tier, call.route)
                     .dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = call.time_limit;
  net::HttpClient client = call.client.valid() ? call.client : net::http_clients().shared_http_client();
  auto transfer = std::make_shared<Transfer>(call.provider_id);
  transfer->stop = stop;
  transfer->on_delta = std::move(on_delta);
  // The job shares ownership of the Transfer, so the state lives as long as the job even if the
  // waiting task is given up.
  auto job = [client, request = std::move(request), transfer]() mutable -> Result<ai::ModelReply> {
    return run_transfer(client, std::move(request), *transfer);
  };
  // Giving up the task stops the transfer through the same flag.
  std::function<void()> on_abort = [stop] { stop->store(true); };
  auto result = co_await run_blocking(std::move(job), std::move(on_abort));
  co_return result;
}

}  // namespace dovize::chat
