/*
 * Turns the text frames of the realtime recogniser into typed records and builds the error texts
 * its client reports. The describe_json functions map JSON keys to struct members, nested from
 * message through header and payload down to the sentence, and parse_fun_asr_message relies on
 * them. A parsed failure message goes on to fun_asr_error_message, which chooses its wording with
 * is_aliyun_rate_limit. fun_asr_event_summary works on the raw text instead, so it can also
 * describe a frame that does not fit the records.
 */
#include "asr/cloud/aliyun_fun_asr_messages.hpp"

#include <nlohmann/json.hpp>

#include "asr/cloud/errors.hpp"
#include "core/json/message.hpp"
#include "core/json/record.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

const json::Record<FunAsrSentence>& describe_json(json::Tag<FunAsrSentence>);
const json::Record<FunAsrOutput>& describe_json(json::Tag<FunAsrOutput>);
const json::Record<FunAsrServerPayload>& describe_json(json::Tag<FunAsrServerPayload>);
const json::Record<FunAsrServerHeader>& describe_json(json::Tag<FunAsrServerHeader>);
const json::Record<FunAsrServerMessage>& describe_json(json::Tag<FunAsrServerMessage>);

// The record is a function-local static: it is built once, on the first call, and lives until the
// program ends, so the returned reference stays valid.
const json::Record<FunAsrSentence>& describe_json(json::Tag<FunAsrSentence>) {
  static const json::Record<FunAsrSentence> r{"FunAsrSentence", json::kNoArrayForm,
                                              json::field("text", &FunAsrSentence::text),
                                              json::field("sentence_end", &FunAsrSentence::sentence_end)};
  return r;
}
const json::Record<FunAsrOutput>& describe_json(json::Tag<FunAsrOutput>) {
  static const json::Record<FunAsrOutput> r{"FunAsrOutput", json::kNoArrayForm,
                                            json::field("sentence", &FunAsrOutput::sentence)};
  return r;
}
const json::Record<FunAsrServerPayload>& describe_json(json::Tag<FunAsrServerPayload>) {
  static const json::Record<FunAsrServerPayload> r{"FunAsrServerPayload", json::kNoArrayForm,
                                                   json::field("output", &FunAsrServerPayload::output)};
  return r;
}
const json::Record<FunAsrServerHeader>& describe_json(json::Tag<FunAsrServerHeader>) {
  using H = FunAsrServerHeader;
  // event is a plain string, while the two error fields are optional; fun_asr_error_message fills
  // in for them when they are absent.
  static const json::Record<H> r{
      "FunAsrServerHeader", json::kNoArrayForm, json::field("event", &H::event, json::kOrDefault),
      json::field("error_code", &H::error_code), json::field("error_message", &H::error_message)};
  return r;
}
const json::Record<FunAsrServerMessage>& describe_json(json::Tag<FunAsrServerMessage>) {
  using M = FunAsrServerMessage;
  static const json::Record<M> r{"FunAsrServerMessage", json::kNoArrayForm, json::field("header", &M::header),
                                 json::field("payload", &M::payload)};
  return r;
}

Result<FunAsrServerMessage> parse_fun_asr_message(std::string_view text) {
  auto m = json::from_text<FunAsrServerMessage>(text);
  if (!m) return err("Failed to parse Fun-ASR event: " + m.error());
  return m;
}

// Only the text is lowered, so new markers must be written in lower case. "Input traffic exceeds
// 2560KB/s" matches, and so does a marker in the middle of a longer text.
bool is_aliyun_rate_limit(std::string_view text) {
  const std::string lower = unicode::ascii_lower(text);
  for (std::string_view marker : {"input traffic exceeds", "2560kb/s", "traffic exceeds the limit"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

// An absent code reads "unknown" and an absent message "Unknown error". The rate-limit test looks
// at the message alone, not the code. Its branch keeps the service's wording, so
// is_aliyun_rate_limit still recognises the finished "code: message" text.
Error fun_asr_error_message(const FunAsrServerMessage& message) {
  const std::string code = message.header.error_code.value_or("unknown");
  const std::string text = message.header.error_message.value_or("Unknown error");
  if (is_aliyun_rate_limit(text)) return err(code + ": " + text);
  return bilingual_error("阿里云 Fun-ASR 错误: " + code + " - " + text, "Aliyun Fun-ASR failed. Please try again");
}

// Gives only the event name and the size in bytes, so recognised sentences stay out of the
// summary. The 34-byte frame {"header":{"event":"task-failed"}} gives "event=task-failed
// bytes=34".
std::string fun_asr_event_summary(std::string_view text) {
  const auto bytes = std::to_string(text.size());
  // Text that is not JSON comes back as a discarded value here, which the next line tests.
  auto doc = dovize::json::parse_outside(text, false);
  if (doc.is_discarded()) return "event=unparseable bytes=" + bytes;
  // The name stays "unknown" when the document or its header is not an object, or when event is
  // absent or not a string.
  std::string name = "unknown";
  if (doc.is_object()) {
    auto header = doc.find("header");
    if (header != doc.end() && header->is_object()) {
      auto event = header->find("event");
      if (event != header->end() && event->is_string()) name = event->get<std::string>();
    }
  }
  return "event=" + name + " bytes=" + bytes;
}

Error fun_asr_connect_failed(std::string_view transport_error) {
  return bilingual_error("阿里云 Fun-ASR 连接失败: " + std::string(transport_error),
                         "Aliyun Fun-ASR connection failed");
}
Error fun_asr_connect_timed_out() {
  return bilingual_error_with_detail("阿里云 Fun-ASR 连接超时，请检查网络", "Aliyun Fun-ASR connection timed out");
}
Error fun_asr_closed_before_start() {
  return bilingual_error_with_detail("阿里云 Fun-ASR 任务启动前连接关闭",
                                     "Aliyun Fun-ASR connection closed before the task started");
}
// The three WebSocket errors carry a single English text, unlike the bilingual connection failures
// above.
Error ws_send_error(std::string_view detail) { return err("WebSocket send error: " + std::string(detail)); }
Error ws_send_timeout(unsigned secs) { return err("WebSocket send timeout (" + std::to_string(secs) + "s)"); }
Error ws_read_error(std::string_view detail) { return err("WebSocket error: " + std::string(detail)); }

// Returns a plain string, not an Error, so the caller decides how to wrap it. With
// kFunAsrProviderName it begins "Aliyun Fun-ASR connection closed".
std::string closed_before_transcription_text(std::string_view provider) {
  return std::string(provider) + " connection closed before transcription completed. Please try again";
}

}  // namespace dovize::asr::cloud
