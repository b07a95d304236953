#include "asr/cloud/volcengine_records.hpp"

#include "core/error_text.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

// The record descriptors stay in this file: callers go through the two
// functions of the header.
const json::Record<VolcengineUserMeta>& describe_json(json::Tag<VolcengineUserMeta>);
const json::Record<VolcengineAudioMeta>& describe_json(json::Tag<VolcengineAudioMeta>);
const json::Record<VolcengineCorpusMeta>& describe_json(json::Tag<VolcengineCorpusMeta>);
const json::Record<VolcengineRequestMeta>& describe_json(json::Tag<VolcengineRequestMeta>);
const json::Record<FullClientRequest>& describe_json(json::Tag<FullClientRequest>);
const json::Record<VolcengineUtterance>& describe_json(json::Tag<VolcengineUtterance>);
const json::Record<VolcengineAsrResult>& describe_json(json::Tag<VolcengineAsrResult>);
const json::Record<VolcengineAddition>& describe_json(json::Tag<VolcengineAddition>);
const json::Record<ServerResponse>& describe_json(json::Tag<ServerResponse>);

const json::Record<VolcengineUserMeta>& describe_json(json::Tag<VolcengineUserMeta>) {
  static const json::Record<VolcengineUserMeta> r{"UserMeta", json::field("uid", &VolcengineUserMeta::uid)};
  return r;
}

const json::Record<VolcengineAudioMeta>& describe_json(json::Tag<VolcengineAudioMeta>) {
  using A = VolcengineAudioMeta;
  static const json::Record<A> r{"AudioMeta",
                                 json::field("format", &A::format),
                                 json::field("codec", &A::codec),
                                 json::field("rate", &A::rate),
                                 json::field("bits", &A::bits),
                                 json::field("channel", &A::channel)};
  return r;
}

const json::Record<VolcengineCorpusMeta>& describe_json(json::Tag<VolcengineCorpusMeta>) {
  static const json::Record<VolcengineCorpusMeta> r{
      "CorpusMeta", json::field("context", &VolcengineCorpusMeta::context, json::kWriteIfPresent)};
  return r;
}

const json::Record<VolcengineRequestMeta>& describe_json(json::Tag<VolcengineRequestMeta>) {
  using M = VolcengineRequestMeta;
  static const json::Record<M> r{"RequestMeta",
                                 json::field("model_name", &M::model_name),
                                 json::field("enable_itn", &M::enable_itn),
                                 json::field("enable_punc", &M::enable_punc),
                                 json::field("enable_ddc", &M::enable_ddc),
                                 json::field("show_utterances", &M::show_utterances),
                                 json::field("enable_nonstream", &M::enable_nonstream),
                                 json::field("result_type", &M::result_type, json::kWriteIfPresent),
                                 json::field("corpus", &M::corpus, json::kWriteIfPresent)};
  return r;
}

const json::Record<FullClientRequest>& describe_json(json::Tag<FullClientRequest>) {
  using F = FullClientRequest;
  static const json::Record<F> r{"FullClientRequest", json::field("user", &F::user), json::field("audio", &F::audio),
                                 json::field("request", &F::request)};
  return r;
}

const json::Record<VolcengineUtterance>& describe_json(json::Tag<VolcengineUtterance>) {
  using U = VolcengineUtterance;
  static const json::Record<U> r{"Utterance",
                                 json::kSectionDefault,
                                 json::kNoArrayForm,
                                 json::field("text", &U::text, json::kOrDefault),
                                 json::field("start_time", &U::start_time, json::kOrDefault),
                                 json::field("end_time", &U::end_time, json::kOrDefault),
                                 json::field("definite", &U::definite, json::kOrDefault)};
  return r;
}

const json::Record<VolcengineAsrResult>& describe_json(json::Tag<VolcengineAsrResult>) {
  using R = VolcengineAsrResult;
  static const json::Record<R> r{"AsrResult", json::kSectionDefault, json::kNoArrayForm,
                                 json::field("text", &R::text, json::kOrDefault),
                                 json::field("utterances", &R::utterances)};
  return r;
}

const json::Record<VolcengineAddition>& describe_json(json::Tag<VolcengineAddition>) {
  static const json::Record<VolcengineAddition> r{
      "Addition", json::kSectionDefault, json::kNoArrayForm,
      json::field("duration", &VolcengineAddition::duration, json::kOrDefault)};
  return r;
}

const json::Record<ServerResponse>& describe_json(json::Tag<ServerResponse>) {
  using S = ServerResponse;
  static const json::Record<S> r{"ServerResponse",
                                 json::kSectionDefault,
                                 json::kNoArrayForm,
                                 json::field("reqid", &S::reqid, json::kOrDefault),
                                 json::field("code", &S::code, json::kOrDefault),
                                 json::field("message", &S::message, json::kOrDefault),
                                 json::field("sequence", &S::sequence, json::kOrDefault),
                                 json::field("result", &S::result),
                                 json::field("addition", &S::addition)};
  return r;
}

FullClientRequest volcengine_full_client_request(bool nonstream, std::optional<std::string> context) {
  FullClientRequest r;
  r.request.enable_nonstream = nonstream;
  if (context) r.request.corpus = VolcengineCorpusMeta{std::move(context)};
  return r;
}

std::string volcengine_request_json(const FullClientRequest& request) {
  return json::to_text(request, json::Style::kCompact);
}

Result<ServerResponse> volcengine_read_response(std::string_view json_text) {
  return json::from_text<ServerResponse>(json_text);
}

WsHeaderList volcengine_auth_headers(const VolcengineCredentials& credentials) {
  if (const auto* key = std::get_if<VolcengineApiKey>(&credentials)) return {{"X-Api-Key", key->api_key}};
  const auto& pair = std::get<VolcengineAppIdToken>(credentials);
  return {{"X-Api-App-Key", pair.app_id}, {"X-Api-Access-Key", pair.access_token}};
}

bool contains_any_keyword(std::string_view text, std::initializer_list<std::string_view> keywords) {
  if (text.empty()) return false;
  const std::string lower = unicode::ascii_lower(text);
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
    if (lower.find(unicode::ascii_lower(k)) != std::string::npos) return true;
  }
  return false;
}

namespace {

constexpr std::string_view kAccessDenied =
    "Access denied. Check Volcengine credentials, permissions, service status, or account status";
constexpr std::string_view kBadCredentials = "Volcengine authentication failed. Check credential settings";

// A header value that is plain visible ASCII (tab allowed), else none.
std::optional<std::string> visible_header(const WsHandshakeResponse& response, std::string_view name) {
  for (const auto& [k, v] : response.headers) {
    if (unicode::ascii_lower(k) != unicode::ascii_lower(name)) continue;
    for (unsigned char c : v)
      if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

// None, or Some("value") with quotes and backslashes escaped.
std::string debug_option(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (char c : *v) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace

std::string volcengine_handshake_error(const WsConnectResult& failure) {
  if (!failure.http_error) return volcengine_connect_error_message(failure.error);
  const auto& response = failure.response;
  const auto status_code = visible_header(response, "X-Api-Status-Code");
  const auto api_message = visible_header(response, "X-Api-Message");
  const auto logid = visible_header(response, "X-Tt-Logid");
  const std::string body = unicode::to_well_formed_utf8(response.body);
  log::warn(
      "[VolcengineASR] Handshake rejected: http_status={}, api_status_code={}, api_message={}, logid={}, "
      "body_len={}",
      response.status, debug_option(status_code), debug_option(api_message), debug_option(logid), body.size());

  std::string joined;
  auto join = [&](std::string_view part) {
    if (!joined.empty()) joined += ' ';
    joined += part;
  };
  if (status_code) join(*status_code);
  if (api_message) join(*api_message);
  if (!body.empty()) join(body);

  if (contains_any_keyword(joined, {"AccountOverdue", "ServiceOverdue", "OperationDenied.ServiceOverdue", "欠费",
                                    "余额不足", "余额逾期", "已欠费"}))
    return "The Volcengine account is overdue or the service is disabled. Check the Volcengine console and try again";
  if (contains_any_keyword(joined, {"服务未开通", "未开通", "not enabled", "not activate", "AccessDenied",
                                    "PermissionDenied", "UnauthorizedOperation"}))
    return "Volcengine service is not enabled or the resource has no permission. Check service and permissions in "
           "the console";
  if (contains_any_keyword(joined,
                           {"invalid api key", "invalid access", "invalid token", "signature", "鉴权", "认证", "密钥"}))
    return std::string(kBadCredentials);

  const unsigned status = response.status;
  switch (status) {
    case 400:
      return "Volcengine request parameters are invalid. Check model and audio settings";
    case 401:
      return std::string(kBadCredentials);
    case 403:
      return std::string(kAccessDenied);
    case 404:
      return "Volcengine endpoint was not found. Check endpoint or model settings";
    case 429:
      return "Volcengine requests are rate limited. Please try again later";
    default:
      break;
  }
  if (status >= 500 && status <= 599) return "Volcengine service is temporarily unavailable. Please try again later";
  return dovize::error_to_string("", "Volcengine request failed (HTTP {}). Please try again later",
                                 static_cast<uint64_t>(status));
}

std::string volcengine_connect_error_message(std::string_view e) {
  auto has = [&](std::string_view k) { return e.find(k) != std::string_view::npos; };
  if (has("403") || has("Forbidden")) return std::string(kAccessDenied);
  if (has("timeout") || has("Timeout")) return "Connection timed out. Check your network";
  if (has("DNS") || has("resolve")) return "DNS lookup failed. Check your network";
  if (has("10053") || has("10054") || has("connection aborted") || has("Connection reset"))
    return "Connection was interrupted. Check your network and try again";
  return "Connection failed. Check your network and try again";
}

std::string volcengine_error_message(int32_t code, std::string_view message) {
  switch (code) {
    case 45000001:
      return "Request parameters are invalid. Check Volcengine model and audio settings";
    case 45000002:
      return "No valid audio was received. Please record again";
    case 45000081:
      return "Volcengine recognition timed out. Please try again";
    case 45000151:
      return "Audio format is invalid. Please record again";
    case 55000031:
      return "Volcengine server is busy. Please try again later";
    default:
      break;
  }
  if (code >= 55000000 && code <= 55099999) return "Volcengine service had an internal error. Please try again later";
  const std::string_view trimmed = unicode::trim(message);
  if (trimmed.empty() || unicode::ascii_lower(trimmed) == "unknown")
    return "Volcengine ASR failed. Please try again later";
  std::string chinese = "火山语音识别失败：";
  chinese += trimmed;
  return dovize::localize_error_message(chinese, "Volcengine ASR failed. Please try again");
}

}  // namespace dovize::asr::cloud
