// The maker's member service organising a signed-in user's dictation: the
// text and the user's context go out, the service builds the prompt. The
// session token goes only to the maker's service base of the application's
// own configuration, and only its length is logged.
#include "ai/providers/providers.hpp"

#include "ai/common/maker_service.hpp"
#include "ai/common/provider_errors.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::ai {

using nlohmann::json;

namespace {

// Turns a dictation and its optional context into one POST and reads the text and token counts
// from the reply. prepare does the checking and building and interpret the reading, so the
// blocking and the coroutine entry points differ only in how they send. member_correction_provider
// fits the coroutine to the common provider signature. Nothing is sent without a session token or
// when the body cannot be serialized.
constexpr const char* kPath = "/model/voice-input-organize";

// Absent and blank text count alike: such a field is logged as false and left out of the body.
bool present(const std::optional<std::string>& text) { return text && !unicode::is_blank(*text); }

// Counts code points after trimming, not bytes, and feeds the debug line only: " né " counts 2.
std::size_t trimmed_chars(const std::optional<std::string>& text) {
  return text ? unicode::code_point_count(unicode::trim(*text)) : 0;
}

// A missing, negative, fractional or non-numeric counter reads as 0, so -3 and 2.5 both give 0.
std::uint32_t count(const json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end()) return 0;
  // Asked first because is_number_integer is true for unsigned values as well.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return 0;
}

// The ceiling keeps the product with 1000 within half the millisecond range, so it cannot
// overflow; a larger value leaves the request's own default limits. 30 becomes 30000 ms and 0
// becomes 1 ms.
void set_time_limit(net::HttpRequest& request, std::uint64_t timeout_secs) {
  constexpr std::uint64_t kLargest =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 2000);
  if (timeout_secs > kLargest) return;
  request.head_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_secs) * 1000);
  if (timeout_secs == 0) request.head_timeout = std::chrono::milliseconds(1);
  // The same limit covers the body: a reply that stalls after its head ends
  // as one that never came.
  request.timeout = request.head_timeout;
}

// The checked, logged request of one call.
Result<net::HttpRequest> prepare(const MemberOrganizeInput& in, const ProviderRequestSettings& session) {
  // On this path the api_key setting carries the session token.
  if (!session.api_key) return err(std::string("Please sign in"));
  const std::string& token = *session.api_key;
  auto body = member_organize_body(in);
  if (!body) return std::move(body).take_error();
  const std::string url = maker_service().base + kPath;
  auto flag = [](bool b) { return b ? "true" : "false"; };
  log::info(
      "[AI] DarovorurevuMember voice-input request: text_len={}, has_dict={}, has_pref={}, has_mem={}, "
      "has_skills={}, has_screenshot={}, token_len={}",
      in.text.size(), flag(present(in.dictionary)), flag(present(in.personal_preference)),
      flag(present(in.personal_memory)), flag(present(in.skills)), flag(in.screenshot && !in.screenshot->empty()),
      token.size());
  log::debug("[AI] DarovorurevuMember voice-input request details: url={}, revision={}", net::url_for_messages(url),
             in.revision);
  log::debug(
      "[AI] DarovorurevuMember voice-input system prompt: not sent by desktop; backend builds it from "
      "revision={} and organize_level={}. context_chars: text={}, dictionary={}, personal_preference={}, "
      "personal_memory={}, skills={}, screenshot_bytes={}",
      in.revision, in.organize_level.value_or("unset"), unicode::code_point_count(in.text),
      trimmed_chars(in.dictionary), trimmed_chars(in.personal_preference), trimmed_chars(in.personal_memory),
      trimmed_chars(in.skills), in.screenshot ? in.screenshot->size() : 0);
  net::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + token},
                     {"Voice-Input-Revision", in.revision}};
  // An absent or blank id sends no header at all; any other goes out trimmed.
  if (in.trace_id && !unicode::is_blank(*in.trace_id))
    request.headers.emplace_back("X-Trace-ID", std::string(unicode::trim(*in.trace_id)));
  request.credential_headers = {"Authorization"};
  request.body = std::move(*body);
  // interpret relies on body_error to tell a body that failed to arrive from a complete one, and
  // can then still act on the status.
  request.report_body_errors = true;
  set_time_limit(request, in.timeout_secs);
  return request;
}

Result<ProviderAnswer> interpret(const MemberOrganizeInput& in, Result<net::HttpResponse> sent) {
  // A timeout can sit in a response whose body stalled or in a transport error without a response.
  // Both are handled before the status, so a 401 head with a stalled body reports a timeout.
  const bool timed_out = sent ? sent->body_error && sent->body_timed_out
                              : net::classify_transport_error(sent.error()) == net::TransportFailure::timeout;
  if (!sent || timed_out) {
    if (timed_out) {
      // The refresh can only help later calls; this one is not sent again here.
      const bool refreshed = net::http_clients().refresh_http_client_debounced();
      net::log_transport_retry("DarovorurevuMemberVoiceInput", "timeout", refreshed);
      return err(std::string("Request timed out. Please try again later"));
    }
    return std::move(sent).take_error();
  }
  const net::HttpResponse& response = *sent;
  // Taken out ahead of the general status check so that an expired session keeps its own prefix
  // and message.
  if (response.status == 401)
    return err(std::string(dovize::kAuthExpiredPrefix) + " Your session has expired. Please sign in again");
  if (response.status < 200 || response.status > 299) {
    // If the body was lost, the error is built from the status alone.
    const std::string text = response.body_error ? std::string() : response.body;
    return err(dovize::localize_error_message_of(friendly_http_error(static_cast<std::uint16_t>(response.status), text),
                                                 "Member request failed. Please try again"));
  }
  if (response.body_error) return err(response_json_error(*response.body_error));
  auto parsed = parse_answer_json(response.body);
  if (!parsed) return err(response_json_error(parsed.error()));
  log::info("[AI] DarovorurevuMember voice-input response: status={}", response.status);
  const json& doc = *parsed;
  if (!doc.is_object() || !doc.contains("text") || !doc["text"].is_string())
    return err(std::string("Response missing 'text' field"));
  ProviderAnswer answer{doc["text"].get<std::string>(), std::nullopt};
  // A usage member that is no object, such as null, still yields a default TokenUsage; only a
  // missing member leaves usage unset.
  if (auto usage = doc.find("usage"); usage != doc.end()) {
    config::TokenUsage u;
    if (usage->is_object()) {
      u.prompt_tokens = count(*usage, "prompt_tokens");
      u.completion_tokens = count(*usage, "completion_tokens");
      u.total_tokens = count(*usage, "total_tokens");
    }
    answer.usage = u;
  }
  log::info("[AI] DarovorurevuMember voice-input: {} chars → {} chars", unicode::code_point_count(in.text),
            unicode::code_point_count(answer.text));
  return answer;
}

}  // namespace

// Always sends text and adds an optional field only when it holds something. Values go out as
// given, surrounding spaces included, because the blank test trims nothing.
Result<std::string> member_organize_body(const MemberOrganizeInput& in) {
  json body = {{"text", in.text}};
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (present(value)) body[key] = *value;
  };
  put("dictionary", in.dictionary);
  put("organize_level", in.organize_level);
  put("personal_memory", in.personal_memory);
  put("personal_preference", in.personal_preference);
  if (in.screenshot && !in.screenshot->empty()) body["screenshot"] = *in.screenshot;
  put("skills", in.skills);
  try {
    return body.dump();
  } catch (const json::exception& e) {
    return err(request_serialize_error(e.what()));
  }
}

Result<ProviderAnswer> member_voice_input_organize_blocking(const MemberOrganizeInput& in,
                                                            const ProviderRequestSettings& session) {
  auto request = prepare(in, session);
  if (!request) return std::move(request).take_error();
  return interpret(in, net::http_clients().shared_http_client().send(*request));
}

// Both arguments are taken by value so that the coroutine owns them: interpret still reads in
// after the suspension.
Task<ProviderResult> member_voice_input_organize(MemberOrganizeInput in, ProviderRequestSettings session) {
  auto request = prepare(in, session);
  if (!request) co_return std::move(request).take_error();
  auto sent = co_await net::send_async(net::http_clients().shared_http_client(), std::move(*request));
  co_return interpret(in, std::move(sent));
}

// Not a coroutine itself: it hands over copies of the settings and timeout, so the task does not
// refer to request later. The system prompt is dropped, and since no context is filled in, the
// body holds text alone.
Task<ProviderResult> member_correction_provider(const CorrectionRequest& request, std::string, std::string text) {
  MemberOrganizeInput in;
  in.text = std::move(text);
  in.revision = "1.4";
  in.timeout_secs = request.timeout_secs;
  return member_voice_input_organize(std::move(in), request.settings);
}

}  // namespace dovize::ai
