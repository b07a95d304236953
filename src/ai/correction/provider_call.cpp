/*
 * Builds correction requests in two shapes, chat completions and OpenAI Responses, posts them and
 * reads the replies. chat_completions_call is driven by a provider profile, while openai_provider
 * is fixed to one service; both go through post_and_read to post_provider_json and finish in
 * interpret, which yields the text and usage or an error. The Responses body has two writers, a
 * JSON tree and a direct text writer that reuses a per-thread tail, and they must agree on every
 * member. Failures travel back as error texts, which the caller classifies.
 */
#include "ai/correction/provider_call.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <limits>

#include "ai/common/model_rules.hpp"
#include "ai/common/provider_answers.hpp"
#include "ai/common/provider_errors.hpp"
#include "core/json/message.hpp"
#include "core/json/text_writer.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Schema shared by both tool shapes, so the chat and Responses calls ask for the same result. Only
// status and text are required; reason may be left out.
json tool_parameters() {
  return json{
      {"type", "object"},
      {"required", json::array({"status", "text"})},
      {"properties",
       {{"status",
         {{"type", "string"},
          {"enum", json::array({"ok", "filtered"})},
          {"description",
           "Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the "
           "original text must be kept."}}},
        {"text",
         {{"type", "string"},
          {"description",
           "The corrected transcription text, or the original text when status is filtered or no change is "
           "required."}}},
        {"reason",
         {{"type", "string"},
          {"description", "Optional explanation when status is filtered. Leave empty otherwise."}}}}}};
}

constexpr const char* kToolDescription = "Return the correction result for the transcription as structured data.";

std::string pretty(const json& value) { return pretty_json(value); }

json temperature_value(float t) { return temperature_json(t); }

using CallNames = ProviderCallNames;

// POSTs the body with the JSON content type and the given key headers.
Task<Result<json>> post_and_read(const CallNames& names, std::string url, std::string body, net::HeaderList headers,
                                 std::uint64_t timeout_secs) {
  net::HeaderList all{{"Content-Type", "application/json"}};
  std::vector<std::string> credentials;
  for (auto& h : headers) {
    // The name is copied before the header is moved on the next line. Content-Type is not in this
    // list, so only the caller's own headers are declared as credentials.
    credentials.push_back(h.first);
    all.push_back(std::move(h));
  }
  co_return co_await post_provider_json(names, std::move(url), std::move(all), std::move(credentials), std::move(body),
                                        timeout_secs);
}

// The filtered check comes first, so a filtered reply becomes an error even when it also carries
// text. An empty usage_reader means parse_token_usage reads the token counts.
ProviderResult interpret(const CallNames& names, const json& reply,
                         const std::function<std::optional<config::TokenUsage>(const json&)>& usage_reader) {
  ParsedCorrection parsed = parse_correction_response(reply);
  if (parsed.filtered) return err(names.message_name + " content filtered (" + filtered_details(parsed) + ")");
  auto usage = usage_reader ? usage_reader(reply) : parse_token_usage(reply);
  if (!parsed.text) return err(names.api_name + " did not return valid text");
  return ProviderAnswer{std::move(*parsed.text), usage};
}

// A null body leaves out the payload line. The level is checked first so that the body is not
// formatted for nothing.
void log_request(const std::string& tag, const std::string& url, std::string_view model_word, const std::string& model,
                 bool function_call, const json* body) {
  if (!log::logger()->should_log(spdlog::level::debug)) return;
  log::debug("[AI] {} request to {} with {} {}, function_call={}", tag, net::url_for_messages(url), model_word, model,
             function_call ? "true" : "false");
  if (body) log::debug("[AI] {} request payload: {}", tag, pretty(*body));
}

}  // namespace

// dump throws on strings that are not valid UTF-8; the empty result keeps a debug line from ending
// a request.
std::string pretty_json(const json& value) {
  try {
    return value.dump(2);
  } catch (...) {
    return {};
  }
}

json temperature_json(float t) {
  const double wide = static_cast<double>(t);
  return std::isfinite(wide) ? json(wide) : json(nullptr);
}

// Sends one POST and returns the parsed JSON of a 2xx reply. The checks run in a fixed order:
// transport failure, timeout within the body, status, other body failure, JSON syntax. Each later
// step can thus rely on the earlier ones having passed.
Task<Result<json>> post_provider_json(const ProviderCallNames& names, std::string url, net::HeaderList headers,
                                      std::vector<std::string> credential_headers, std::string body,
                                      std::uint64_t timeout_secs) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.credential_headers = std::move(credential_headers);
  request.body = std::move(body);
  request.report_body_errors = true;
  // Keeps the conversion to milliseconds from overflowing: the largest accepted value times 1000
  // is about half of what the signed count can hold. A larger timeout_secs leaves the request's
  // own default limits in place.
  constexpr std::uint64_t kLargest =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 2000);
  // The limit covers the whole exchange: a peer that sends its head and
  // then stalls in the body ends the call as one that never answers.
  if (timeout_secs <= kLargest) {
    request.head_timeout = std::chrono::milliseconds(static_cast<std::int64_t>(timeout_secs) * 1000);
    // Zero seconds becomes one millisecond, so the request still carries a positive limit.
    if (timeout_secs == 0) request.head_timeout = std::chrono::milliseconds(1);
    request.timeout = request.head_timeout;
  }
  // Fetched on each call and not kept, so the second attempt of run_correction uses what the pool
  // holds after its refresh.
  net::HttpClient client = net::http_clients().shared_http_client();
  auto sent = co_await net::send_async(std::move(client), std::move(request));
  if (!sent) {
    // A timeout gets a text naming the API and the limit. Other transport errors are passed on
    // unchanged, and run_correction decides from that text whether to retry.
    if (net::classify_transport_error(sent.error()) == net::TransportFailure::timeout)
      co_return err(api_timeout_error(names.api_name, timeout_secs));
    co_return std::move(sent).take_error();
  }
  net::HttpResponse& response = *sent;
  // Tested before the status, so an error reply whose body stalls is reported as a timeout and not
  // as an HTTP error.
  if (response.body_error && response.body_timed_out) co_return err(api_timeout_error(names.api_name, timeout_secs));
  if (response.status < 200 || response.status > 299) {
    // Vendors repeat the key they refused ("Incorrect API key provided: ...").
    const std::string text = response.body_error ? std::string() : secrets::mask_known_secrets(response.body);
    // When the body could not be read, the text is empty and the message rests on the status
    // alone.
    co_return err(friendly_http_error(static_cast<std::uint16_t>(response.status), text));
  }
  if (response.body_error) co_return err(vendor_read_error(names.message_name, *response.body_error));
  auto parsed = parse_answer_json(response.body);
  if (!parsed) co_return err(vendor_json_error(names.message_name, parsed.error()));
  if (log::logger()->should_log(spdlog::level::debug)) {
    log::debug("[AI] {} response received, status: {}", names.log_tag,
               names.numeric_status_line ? std::to_string(response.status) : net::status_line(response.status));
    if (names.body_debug_line) log::debug("[AI] {} response body: {}", names.log_tag, pretty(*parsed));
  }
  co_return std::move(*parsed);
}

Result<json> parse_answer_json(std::string_view body) {
  // Nesting is counted before the document is built, outside strings.
  if (!dovize::json::nesting_within_limit(body)) return err("recursion limit exceeded");
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    auto close = what.find("] ");
    return err(close == std::string::npos ? what : what.substr(close + 2));
  }
}

// Chat completions nests name, description and parameters under "function"; the Responses form in
// return_correction_tool puts them beside "type".
json return_correction_chat_tool() {
  return json{{"type", "function"},
              {"function",
               {{"name", "return_correction"}, {"description", kToolDescription}, {"parameters", tool_parameters()}}}};
}

json return_correction_tool() {
  return json{{"type", "function"},
              {"name", "return_correction"},
              {"description", kToolDescription},
              {"parameters", tool_parameters()}};
}

json chat_completions_body(const ChatProviderProfile& profile, const CorrectionRequest& request,
                           const std::string& system_prompt, const std::string& text) {
  // Some profiles need typed parts once tools are in use. The text "hi" is then sent as
  // [{"type":"text","text":"hi"}], otherwise as the plain string "hi".
  const bool parts = request.use_function_call && profile.content_parts_with_tools;
  auto content = [&](const std::string& t) {
    return parts ? json::array({json{{"type", "text"}, {"text", t}}}) : json(t);
  };
  json body = {{"model", request.settings.model},
               {"messages", json::array({json{{"role", "system"}, {"content", content(system_prompt)}},
                                         json{{"role", "user"}, {"content", content(text)}}})},
               {"temperature", temperature_value(request.temperature)},
               {"max_tokens", request.max_tokens}};
  // Runs after the common members and before the tool members: a profile can change the model,
  // messages, temperature or token limit, but "tools" and "tool_choice" are overwritten below when
  // function calling is on.
  if (profile.extras) profile.extras(body, request);
  if (request.use_function_call) {
    body["tools"] = json::array({return_correction_chat_tool()});
    body["tool_choice"] = profile.tool_choice;
  }
  return body;
}

Task<ProviderResult> chat_completions_call(const ChatProviderProfile& profile, const CorrectionRequest& request,
                                           std::string system_prompt, std::string text) {
  const ProviderRequestSettings& s = request.settings;
  // A missing key or endpoint is an error only when the profile supplies a text for it. Without
  // one the call goes on, with no key header or with the profile's default base.
  if (profile.missing_key_text && !s.api_key) co_return err(*profile.missing_key_text);
  if (profile.missing_endpoint_text && !s.endpoint) co_return err(*profile.missing_endpoint_text);
  const std::string base = s.endpoint.value_or(profile.default_base);
  const std::string url = profile.url_rule ? profile.url_rule(base, request) : openai_compatible_url(base);
  const json body = chat_completions_body(profile, request, system_prompt, text);
  log_request(profile.log_tag, url, profile.request_line_model_word, s.model, request.use_function_call,
              profile.payload_debug_line ? &body : nullptr);
  log_request_payload(profile.id, body);
  net::HeaderList headers;
  // Needs both a header name in the profile and a key in the settings; otherwise no credential
  // header is sent.
  if (!profile.key_header.empty() && s.api_key)
    headers.emplace_back(profile.key_header, profile.key_prefix + *s.api_key);
  CallNames names{profile.message_name, profile.api_text(), profile.log_tag, profile.body_debug_line,
                  profile.numeric_status_line};
  std::string body_text = body.dump();
  auto reply = co_await post_and_read(names, url, std::move(body_text), std::move(headers), request.timeout_secs);
  if (!reply) co_return std::move(reply).take_error();
  // A 2xx reply can still report a failure. Here the presence of "error" is enough, whatever its
  // value, whereas openai_provider accepts null.
  if (reply->is_object() && reply->contains("error"))
    co_return err(names.api_name + " returned error: " + (*reply)["error"].dump());
  // Comes after the general "error" test, so a profile's own check sees only replies without that
  // member.
  if (profile.extra_reply_check)
    if (auto failure = profile.extra_reply_check(*reply)) co_return err(*failure);
  co_return interpret(names, *reply, profile.usage_reader);
}

namespace {

json responses_tool_choice() { return json{{"type", "function"}, {"name", "return_correction"}}; }

// The texts of the two tool members of a Responses body, as its tree writes
// them.
struct ResponsesToolTexts {
  std::string tool_choice = responses_tool_choice().dump();
  std::string tools = json::array({return_correction_tool()}).dump();
};

const ResponsesToolTexts& responses_tool_texts() {
  // The tool members do not depend on the request, so they are serialised once and shared by all
  // threads.
  static const ResponsesToolTexts texts;
  return texts;
}

// The two extra bytes are for the surrounding quotes, which append_escaped writes itself; more are
// allocated if characters need escaping.
std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  dovize::json::append_escaped(out, s);
  return out;
}

// A Responses body's first member: "input" (every other key sorts after
// it), which holds the text.
constexpr std::string_view kInputOpen = R"({"input":[{"content":[{"text":)";
// Together with kInputOpen this is the "input" member of openai_responses_body with its keys in
// sorted order, as nlohmann::json writes them. A change to that member in the tree must be made in
// both constants too. The quotes around the text are in neither, since append_escaped adds them.
constexpr std::string_view kInputClose = R"(,"type":"input_text"}],"role":"user","type":"message"}])";

// The members of a Responses body after "input", as the tree writes them,
// with the closing brace: the same for every text of one request's settings.
struct ResponsesTail {
  // The first five fields are the key of the stored text. A new setting that affects the body must
  // be added here and in matches, or a tail made for other settings would be reused.
  // responses_tail fills the fields by position, so their order matters.
  std::string model;
  std::string system_prompt;
  std::uint32_t temperature_bits = 0;
  std::uint32_t max_tokens = 0;
  bool use_function_call = false;
  std::string text;

  bool matches(const CorrectionRequest& r, const std::string& prompt) const {
    // The temperature is compared by its bits: a NaN then matches itself, and 0.0 and -0.0, which
    // are written differently, do not match. The longer strings are compared last.
    return std::bit_cast<std::uint32_t>(r.temperature) == temperature_bits && r.max_tokens == max_tokens &&
           r.use_function_call == use_function_call && r.settings.model == model && prompt == system_prompt;
  }
};

// The tail of the bodies of `request`, or nothing when the tree has to write
// them: a model or prompt that is not UTF-8 (its dump refuses it), a member
// given twice or one sorting before "input".
std::optional<ResponsesTail> responses_tail(const CorrectionRequest& request, const std::string& system_prompt) {
  const std::string& model = request.settings.model;
  if (!unicode::is_valid_utf8(model) || !unicode::is_valid_utf8(system_prompt)) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(9);
  members.emplace_back("instructions", escaped(system_prompt));
  members.emplace_back("max_output_tokens", std::to_string(request.max_tokens));
  members.emplace_back("model", escaped(model));
  members.emplace_back("store", "false");
  // Sampling members go into an object of their own, so that one repeating a fixed member shows up
  // as a duplicate below. In the tree it would overwrite that member or be merged with it.
  json sampling = json::object();
  apply_sampling_params(sampling, model, static_cast<double>(request.temperature), default_reasoning_effort(model));
  for (const auto& [key, value] : sampling.items()) members.emplace_back(key, value.dump());
  if (request.use_function_call) {
    members.emplace_back("tool_choice", responses_tool_texts().tool_choice);
    members.emplace_back("tools", responses_tool_texts().tools);
  }
  // Puts the members in the order of the tree's keys. "tool_choice" comes before "tools" because
  // '_' is a smaller byte than 's'.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The text writer always puts "input" first, so a key such as "include", which sorts before it,
  // sends the request to the tree. Equal keys are neighbours after the sort, so comparing each
  // with the one before finds duplicates.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].first <= "input" || (i > 0 && members[i].first == members[i - 1].first)) return std::nullopt;
  ResponsesTail tail{model,
                     system_prompt,
                     std::bit_cast<std::uint32_t>(request.temperature),
                     request.max_tokens,
                     request.use_function_call,
                     {}};
  // Each member starts with a comma because "input" already stands before it. Prompt "Fix", limit
  // 256 and model "m" give ,"instructions":"Fix","max_output_tokens":256,"model":"m","store":false
  // and then any sampling and tool members.
  for (const auto& [key, value] : members) {
    tail.text += ',';
    dovize::json::append_escaped(tail.text, key);
    tail.text += ':';
    tail.text += value;
  }
  tail.text += '}';
  return tail;
}

}  // namespace

// The reference form of the Responses body: openai_provider logs it, and
// openai_responses_body_text must write the same members. A member added here belongs in
// responses_tail as well.
json openai_responses_body(const CorrectionRequest& request, const std::string& system_prompt,
                           const std::string& text) {
  const std::string& model = request.settings.model;
  json body = {{"model", model},
               {"instructions", system_prompt},
               {"input", json::array({json{{"type", "message"},
                                           {"role", "user"},
                                           {"content", json::array({json{{"type", "input_text"}, {"text", text}}})}}})},
               {"max_output_tokens", request.max_tokens},
               {"store", false}};
  apply_sampling_params(body, model, static_cast<double>(request.temperature), default_reasoning_effort(model));
  if (request.use_function_call) {
    body["tools"] = json::array({return_correction_tool()});
    body["tool_choice"] = responses_tool_choice();
  }
  return body;
}

std::string openai_responses_body_text(const CorrectionRequest& request, const std::string& system_prompt,
                                       const std::string& text) {
  // Each thread keeps the tail it wrote last: corrections in a row share
  // their settings and prompt.
  static thread_local std::optional<ResponsesTail> last;
  // A failed build leaves `last` empty, so the next call tries again. No suspension can fall
  // between here and the last use, since the function is not a coroutine, so another correction on
  // the thread cannot swap the tail midway.
  if (!last || !last->matches(request, system_prompt)) last = responses_tail(request, system_prompt);
  // The tree also takes over for text that is not UTF-8, so such input meets dump's own check
  // instead of being copied into the body.
  if (!last || !unicode::is_valid_utf8(text)) return openai_responses_body(request, system_prompt, text).dump();
  std::string out;
  // Room for the fixed parts, two quotes and one eighth extra for escapes: 800 bytes of text
  // reserve 902 plus the fixed parts. It is only an estimate, and the string grows if more is
  // needed.
  out.reserve(kInputOpen.size() + text.size() + text.size() / 8 + 2 + kInputClose.size() + last->text.size());
  out += kInputOpen;
  dovize::json::append_escaped(out, text);
  out += kInputClose;
  out += last->text;
  return out;
}

// Strings are taken by value and live in the coroutine frame, but the request is a reference and
// must outlive the task. Without a key it returns before anything is built or sent.
Task<ProviderResult> openai_provider(const CorrectionRequest& request, std::string system_prompt, std::string text) {
  const ProviderRequestSettings& s = request.settings;
  if (!s.api_key) co_return err("Missing OpenAI API Key");
  const std::string url = responses_url(s.endpoint.value_or(std::string(config::provider_endpoints::kOpenAi)));
  // The tree is built for the debug lines alone; the request's text is written directly.
  if (log::logger()->should_log(spdlog::level::debug)) {
    const json body = openai_responses_body(request, system_prompt, text);
    log_request("OpenAI", url, "model", s.model, request.use_function_call, &body);
    log_request_payload("openai", body);
  }
  net::HeaderList headers{{"Authorization", "Bearer " + *s.api_key}};
  const CallNames names{"OpenAI", "OpenAI API", "OpenAI"};
  std::string body_text = openai_responses_body_text(request, system_prompt, text);
  auto reply = co_await post_and_read(names, url, std::move(body_text), std::move(headers), request.timeout_secs);
  if (!reply) co_return std::move(reply).take_error();
  // A successful Responses reply carries "error": null, so only a value other than null counts as
  // a failure.
  if (reply->is_object())
    if (auto it = reply->find("error"); it != reply->end() && !it->is_null())
      co_return err("OpenAI API returned error: " + it->dump());
  // The null reader makes interpret use parse_token_usage.
  co_return interpret(names, *reply, nullptr);
}

}  // namespace dovize::ai
