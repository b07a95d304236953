/*
 * Turns the socket's JSON text into structs and back through one static field table per record
 * type, and holds the decisions taken on those structs: which frame settles the readiness wait,
 * which HTTP status gives which user text, and how a hotword list is reshaped. Received text goes
 * through parse_ws_message, which the readiness rule here and the result loops of the session code
 * share; the configuration leaves through member_config_to_json. Apart from the tables, which are
 * built on first use, nothing is kept between calls.
 */
#include "asr/cloud/member_asr_messages.hpp"

#include <nlohmann/json.hpp>

#include "core/error_text.hpp"
#include "core/json/message.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"

namespace dovize::asr::cloud::member {

// Declared ahead because the tables nest: WsMessage contains a WsTimings, and MemberConfigMessage
// contains a MemberCorrectionContext.
const json::Record<WsTimings>& describe_json(json::Tag<WsTimings>);
const json::Record<WsMessage>& describe_json(json::Tag<WsMessage>);
const json::Record<MemberCorrectionContext>& describe_json(json::Tag<MemberCorrectionContext>);
const json::Record<MemberConfigMessage>& describe_json(json::Tag<MemberConfigMessage>);

namespace {

// The "timings" member of a server message, read through ws_timings_from_json.
struct TimingsCodec : json::Codec<std::optional<WsTimings>> {
  using Base = json::Codec<std::optional<WsTimings>>;
  using Base::read;
  // Routes the value through ws_timings_from_json, so a "timings" member inside a message and a
  // direct call follow one path. The using-declaration above keeps other read overloads of the
  // base visible, which this one would otherwise hide.
  static Status read(json::TextReader& r, const json::Token& first, std::optional<WsTimings>& out) {
    DOVIZE_TRY_ASSIGN(out, ws_timings_from_json(r, first));
    return {};
  }
};

}  // namespace

const json::Record<WsTimings>& describe_json(json::Tag<WsTimings>) {
  // A function-local static is built once, on the first call, even with concurrent callers; the
  // reference returned stays valid afterwards.
  static const json::Record<WsTimings> r{"WsTimings", json::field("modelMs", &WsTimings::model_ms)};
  return r;
}

Result<std::optional<WsTimings>> ws_timings_from_json(json::TextReader& reader, const json::Token& first) {
  std::optional<WsTimings> timings;
  // Names the plain codec, not TimingsCodec: TimingsCodec calls this function, so going through it
  // would recurse without end.
  DOVIZE_TRY(json::Codec<std::optional<WsTimings>>::read(reader, first, timings));
  return timings;
}

const json::Record<WsMessage>& describe_json(json::Tag<WsMessage>) {
  using M = WsMessage;
  // Carries kNoArrayForm, unlike the WsTimings table, whose record may also arrive as an array.
  static const json::Record<M> r{"WsMessage",
                                 json::kNoArrayForm,
                                 json::field("type", &M::type),
                                 json::field("text", &M::text),
                                 json::field("isFinal", &M::is_final),
                                 json::field("originalText", &M::original_text),
                                 json::field("correctedText", &M::corrected_text),
                                 json::field("sessionId", &M::session_id),
                                 json::field("code", &M::code),
                                 json::field("message", &M::message),
                                 json::field_with<TimingsCodec>("timings", &M::timings)};
  return r;
}

const json::Record<MemberCorrectionContext>& describe_json(json::Tag<MemberCorrectionContext>) {
  using C = MemberCorrectionContext;
  // The first two fields are not optional and are written every time, so the shortest context is
  // {"enabled":false,"voice_input_revision":""}. The order of this list is the order of the keys
  // in the output.
  static const json::Record<C> r{"MemberCorrectionContext",
                                 json::field("enabled", &C::enabled),
                                 json::field("voice_input_revision", &C::voice_input_revision),
                                 json::field("organize_level", &C::organize_level, json::kWriteIfPresent),
                                 json::field("dictionary", &C::dictionary, json::kWriteIfPresent),
                                 json::field("personal_preference", &C::personal_preference, json::kWriteIfPresent),
                                 json::field("personal_memory", &C::personal_memory, json::kWriteIfPresent),
                                 json::field("skills", &C::skills, json::kWriteIfPresent)};
  return r;
}

const json::Record<MemberConfigMessage>& describe_json(json::Tag<MemberConfigMessage>) {
  using C = MemberConfigMessage;
  // The hotwords value is a string that itself holds JSON, so its quotes are escaped on writing
  // and the service gets a text, not a nested object.
  static const json::Record<C> r{"MemberConfigMessage", json::field("type", &C::type),
                                 json::field("hotwords", &C::hotwords, json::kWriteIfPresent),
                                 json::field("language", &C::language, json::kWriteIfPresent),
                                 json::field("member_correction", &C::member_correction, json::kWriteIfPresent)};
  return r;
}

Result<WsMessage> parse_ws_message(std::string_view text) { return json::from_text<WsMessage>(text); }

std::optional<std::pair<std::string, std::string>> member_correction_pair(const WsMessage& m) {
  // Tests presence only: an empty string in either field still makes a pair.
  if (!m.original_text || !m.corrected_text) return std::nullopt;
  return std::make_pair(*m.original_text, *m.corrected_text);
}

Result<std::string> member_config_to_json(const MemberConfigMessage& message) {
  return json::to_text(message, json::Style::kCompact);
}

std::string member_correction_context_json(const MemberCorrectionContext& context) {
  return json::to_text(context, json::Style::kCompact);
}

// Uses the JSON writer rather than joining strings, so that quotes and backslashes in a term are
// escaped: a"b becomes {"word":"a\"b"}.
std::string serialize_hotword_entry(std::string_view term) {
  json::TextWriter w(json::Style::kCompact);
  w.begin_object();
  w.key("word");
  w.string(term);
  w.end_object();
  return w.take();
}

std::string member_hotword_list_text(const std::vector<std::string>& terms) {
  // Joining by hand is enough here, as each entry is already complete JSON. No terms give
  // {"hotwords":[]}.
  std::string out = "{\"hotwords\":[";
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) out += ',';
    out += serialize_hotword_entry(terms[i]);
  }
  out += "]}";
  return out;
}

std::optional<std::string> member_hotwords_from_list_text(const std::optional<std::string>& list_text) {
  if (!list_text) return std::nullopt;
  auto doc = dovize::json::parse_outside(*list_text, false);
  // Only an object whose single key is "hotwords" with an array value is reshaped; with a further
  // key beside it the text comes back unchanged, so nothing is dropped from it.
  if (!doc.is_object() || doc.size() != 1 || !doc.contains("hotwords") || !doc["hotwords"].is_array()) return list_text;
  std::vector<std::string> terms;
  for (const auto& entry : doc["hotwords"]) {
    // One entry that is not a string returns the whole input. A list already made of {"word":...}
    // objects therefore passes through, and converting twice gives the same text as converting
    // once.
    if (!entry.is_string()) return list_text;
    terms.push_back(entry.get<std::string>());
  }
  return member_hotword_list_text(terms);
}

std::string_view readiness_name(MemberReadiness readiness) {
  return readiness == MemberReadiness::Buffering ? "Buffering" : "Ready";
}

ReadinessOutcome classify_readiness_message(const cloud::WsMessage& frame, bool accept_buffering) {
  using Kind = cloud::WsMessage::Kind;
  if (frame.kind == Kind::Close)
    return err("WebSocket closed unexpectedly while waiting for the speech recognition service");
  // Frames that carry no text say nothing about readiness, so they do not end the wait.
  if (frame.kind != Kind::Text) return KeepWaiting{};
  auto message = parse_ws_message(frame.data);
  if (!message)
    return err(dovize::error_to_string("解析语音识别服务就绪消息失败: {}",
                                       "Failed to parse speech recognition service readiness: {}", message.error()));
  // Without accept_buffering this type falls through to the end and counts as waiting on, so a
  // caller that needs full readiness passes false.
  if (message->type == "buffering_ready" && accept_buffering) return MemberReadiness::Buffering;
  if (message->type == "ready") return MemberReadiness::Ready;
  if (message->type == "error") {
    std::string detail = message->message.value_or("");
    // An empty code is treated like a missing one. Message "busy" with code "E1" gives "busy
    // (E1)".
    if (message->code && !message->code->empty()) detail += " (" + *message->code + ")";
    return err(dovize::error_to_string("语音识别错误: {}", "Speech recognition error: {}", detail));
  }
  // Ends the wait at once instead of letting it run to its limit, because recognition is over
  // before the audio is up.
  if (message->type == "final") return err("Speech recognition ended before audio upload completed");
  log::debug("[ASR] DarovorurevuMember: ignoring message while waiting for readiness: {}", message->type);
  return KeepWaiting{};
}

Error member_asr_status_error(long status, std::string_view body) {
  switch (status) {
    case 401:
      return err(std::string(dovize::kAuthExpiredPrefix) + " Login expired. Please sign in again");
    case 403: {
      // The body tells two kinds of 403 apart: {"error":"quota_exceeded"} gives the quota text,
      // and any other body the general one. is_string must come before get_ref, which throws when
      // the value has another type.
      auto doc = dovize::json::parse_outside(body, false);
      if (doc.is_object()) {
        auto it = doc.find("error");
        if (it != doc.end() && it->is_string() && it->get_ref<const std::string&>() == "quota_exceeded")
          return err("QUOTA_EXCEEDED: Monthly speech recognition quota is used up");
      }
      return err("Access denied. Check your account status and speech recognition quota");
    }
    case 404:
      return err("API endpoint not found. Check the service configuration");
    case 429:
      return err("Too many requests. Please try again later");
    default:
      break;
  }
  // Reached by statuses without a case of their own: 503 gives the server text, 418 gives "Request
  // failed (418)".
  if (status >= 500 && status <= 599) return err("Server error. Please try again later");
  return err("Request failed (" + std::to_string(status) + ")");
}

}  // namespace dovize::asr::cloud::member
