/*
 * Translates between JSON text and the event structs of the Qwen realtime protocol, in both
 * directions. Incoming text is read into a private field struct through the record descriptions,
 * then moved member by member into a ServerEvent. Outgoing events start in event_of, which stamps
 * a fresh id and the type; a builder may add one payload, and qwen_client_event_json then writes
 * the text by hand so that the key order stays fixed. No call depends on an earlier one.
 */
#include "asr/cloud/aliyun_qwen_events.hpp"

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/uuid.hpp"

namespace dovize::asr::cloud::qwen {

namespace {

// The event as the reader fills it; `item` becomes text afterwards.
struct ServerEventFields {
  std::string type;
  std::optional<std::string> event_id;
  std::optional<ServerError> error;
  std::optional<std::string> transcript;
  // The ordered JSON type keeps the members in arrival order: {"b":1, "a":2} is dumped as
  // {"b":1,"a":2}, where plain nlohmann::json would sort the keys.
  std::optional<nlohmann::ordered_json> item;
};

}  // namespace

const json::Record<ServerError>& describe_json(json::Tag<ServerError>);
const json::Record<ServerError>& describe_json(json::Tag<ServerError>) {
  // Built once, on the first call; being static, it outlives every caller that holds the returned
  // reference.
  static const json::Record<ServerError> r{"ServerError", json::field("type", &ServerError::type, json::kOrDefault),
                                           json::field("code", &ServerError::code, json::kOrDefault),
                                           json::field("message", &ServerError::message, json::kOrDefault),
                                           json::field("param", &ServerError::param, json::kOrDefault)};
  return r;
}

namespace {

const json::Record<ServerEventFields>& describe_json(json::Tag<ServerEventFields>) {
  using E = ServerEventFields;
  static const json::Record<E> r{"ServerEvent",
                                 json::field("type", &E::type),
                                 json::field("event_id", &E::event_id, json::kOrDefault),
                                 json::field("error", &E::error, json::kOrDefault),
                                 json::field("transcript", &E::transcript, json::kOrDefault),
                                 json::field("item", &E::item, json::kOrDefault)};
  return r;
}

// Appends `s` as a quoted, escaped JSON string. The replace handler turns invalid UTF-8 into
// U+FFFD, where the default handler would make dump throw.
void append_string(std::string& out, std::string_view s) {
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

QwenClientEvent event_of(std::string type) {
  QwenClientEvent e;
  e.event_id = new_qwen_event_id();
  e.type = std::move(type);
  return e;
}

}  // namespace

Result<ServerEvent> parse_qwen_server_event(std::string_view text) {
  auto fields = json::from_text<ServerEventFields>(text);
  if (!fields.ok()) return std::move(fields).take_error();
  ServerEvent e;
  e.type = std::move(fields->type);
  e.event_id = std::move(fields->event_id);
  e.error = std::move(fields->error);
  e.transcript = std::move(fields->transcript);
  if (fields->item) e.item = fields->item->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return e;
}

std::string new_qwen_event_id() { return "evt_" + new_uuid_v4(); }

QwenClientEvent qwen_session_update(std::string session_json) {
  auto e = event_of("session.update");
  e.session = std::move(session_json);
  return e;
}

QwenClientEvent qwen_audio_append(std::string audio_base64) {
  auto e = event_of("input_audio_buffer.append");
  e.audio = std::move(audio_base64);
  return e;
}

QwenClientEvent qwen_audio_commit() { return event_of("input_audio_buffer.commit"); }

QwenClientEvent qwen_session_finish() { return event_of("session.finish"); }

std::string qwen_client_event_json(const QwenClientEvent& event) {
  std::string out = "{\"event_id\":";
  append_string(out, event.event_id);
  out += ",\"type\":";
  append_string(out, event.type);
  if (event.session) {
    out += ",\"session\":";
    // Inserted as it stands, neither quoted nor checked, so the caller must supply complete, valid
    // JSON or the whole event becomes malformed.
    out += *event.session;
  }
  if (event.audio) {
    out += ",\"audio\":";
    append_string(out, *event.audio);
  }
  out += '}';
  return out;
}

}  // namespace dovize::asr::cloud::qwen
