// The well-behaved exchanges of the live recognisers' services, for the
// stand-ins of peers/ws_fault_peer.hpp: each answers the session's opening,
// the first audio with an interim "hel" and the end of the audio with the
// final text "hello". A new exchange for every connection.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "peers/ws_fault_peer.hpp"

namespace dovize::testing {

// Builds scripted WebSocket services, one per function: a list of opening messages and a callback
// that turns a client message into an answer. The callbacks tell a message's kind by substring
// search or, for volcengine, from header bits, without parsing JSON. Each exchange keeps one bit
// of state, `audio_seen`, so the first audio gets the interim text and later audio an empty
// answer. That bit is never reset, so an exchange reused for a second connection would send no
// interim text there.
inline WsPeerIo::Message ws_text(std::string t) { return {true, std::move(t)}; }
// Matches anywhere in the bytes, inside values too, and doesn't look at `m.text`.
inline bool ws_has(const WsPeerIo::Message& m, std::string_view what) { return m.data.find(what) != std::string::npos; }

inline WsExchange soniox_exchange() {
  // Shared ownership lets the const lambda change the flag and keeps copies of the callback on the
  // same one.
  auto audio_seen = std::make_shared<bool>(false);
  return {
      {}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
        // Needs a text message, so audio bytes that happen to spell the word can't bring the final
        // text.
        if (m.text && ws_has(m, "finalize"))
          return {{ws_text(R"({"tokens":[{"text":"hello","is_final":true},{"text":"<fin>","is_final":true}]})")}, true};
        // `exchange` returns the old value: false on the first binary frame, true from then on.
        // The `!m.text` test comes first so a text message doesn't use the flag up.
        if (!m.text && !std::exchange(*audio_seen, true)) return {{ws_text(R"({"tokens":[{"text":"hel"}]})")}};
        return {};
      }};
}

inline WsExchange elevenlabs_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{ws_text(R"({"message_type":"session_started"})")}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            // Tested before the audio branch, which takes whatever is left. The spelling must
            // match exactly: `"commit": true` with a space would count as audio.
            if (ws_has(m, R"("commit":true)"))
              return {{ws_text(R"({"message_type":"committed_transcript","text":"hello"})")}, true};
            if (!std::exchange(*audio_seen, true))
              return {{ws_text(R"({"message_type":"partial_transcript","text":"hel"})")}};
            return {};
          }};
}

inline WsExchange openai_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{ws_text(R"({"type":"session.created"})")}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            if (ws_has(m, "session.update")) return {{ws_text(R"({"type":"session.updated"})")}};
            if (ws_has(m, "input_audio_buffer.commit"))
              return {
                  {ws_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello"})")},
                  true};
            // The name is tested first, so other messages leave the flag alone.
            if (ws_has(m, "input_audio_buffer.append") && !std::exchange(*audio_seen, true))
              return {{ws_text(R"({"type":"conversation.item.input_audio_transcription.delta","delta":"hel"})")}};
            return {};
          }};
}

inline WsExchange qwen_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{ws_text(R"({"type":"session.created"})")}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            if (ws_has(m, "session.update")) return {{ws_text(R"({"type":"session.updated"})")}};
            if (ws_has(m, "session.finish"))
              return {
                  {ws_text(R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"hello"})"),
                   ws_text(R"({"type":"session.finished"})")},
                  true};
            // The interim text stands under `transcript` here, where openai_exchange uses `delta`.
            if (ws_has(m, "input_audio_buffer.append") && !std::exchange(*audio_seen, true))
              return {{ws_text(R"({"type":"conversation.item.input_audio_transcription.delta","transcript":"hel"})")}};
            return {};
          }};
}

inline std::string fun_asr_event(const std::string& event, const nlohmann::json& payload = nullptr) {
  nlohmann::json m = {{"header", {{"event", event}}}};
  // Without a payload the key is left out: `fun_asr_event("task-started")` gives
  // `{"header":{"event":"task-started"}}`, not a null payload.
  if (!payload.is_null()) m["payload"] = payload;
  return m.dump();
}
inline std::string fun_asr_sentence(const std::string& t, bool end) {
  return fun_asr_event("result-generated", {{"output", {{"sentence", {{"text", t}, {"sentence_end", end}}}}}});
}

inline WsExchange fun_asr_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            if (m.text && ws_has(m, "run-task")) return {{ws_text(fun_asr_event("task-started"))}};
            if (m.text && ws_has(m, "finish-task"))
              return {{ws_text(fun_asr_sentence("hello", true)), ws_text(fun_asr_event("task-finished"))}, true};
            if (!m.text && !std::exchange(*audio_seen, true)) return {{ws_text(fun_asr_sentence("hel", false))}};
            return {};
          }};
}

// A Volcengine server frame of `type` with `flags`, the sequence number and
// an uncompressed JSON payload.
inline std::string volcengine_frame(int type, int flags, int32_t sequence, const std::string& payload) {
  // A braced list keeps the zero byte, at which a C string would end. Type 9 with flags 0x1 gives
  // 0x91 as the second byte.
  std::string f = {0x11, static_cast<char>(type << 4 | flags), 0x10, 0};
  // Shifts write the high byte first whatever the host's byte order; -3 goes out as FF FF FF FD.
  auto be32 = [&f](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  be32(static_cast<uint32_t>(sequence));
  be32(static_cast<uint32_t>(payload.size()));
  return f + payload;
}

// The configuration is acknowledged; the last audio frame (flag 0x2) is
// answered with the last response (flag 0x2, the sequence negated).
inline WsExchange volcengine_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            // `data[1]` is read below, so shorter frames get an empty answer.
            if (m.text || m.data.size() < 2) return {};
            // The cast keeps a signed char from extending its sign: 0x91 gives 9, not a negative
            // number.
            const int type = static_cast<unsigned char>(m.data[1]) >> 4;
            const int flags = static_cast<unsigned char>(m.data[1]) & 0x0F;
            // The type is tested before the flags, so a configuration frame is never taken for the
            // last audio.
            if (type == 1) return {{{false, volcengine_frame(9, 0x1, 1, "")}}};
            if (flags & 0x2) return {{{false, volcengine_frame(9, 0x3, -3, R"({"result":{"text":"hello"}})")}}, true};
            if (!std::exchange(*audio_seen, true))
              return {{{false, volcengine_frame(9, 0x1, 2,
                                                R"({"result":{"text":"hel","utterances":[{"definite":false}]}})")}}};
            return {};
          }};
}

inline WsExchange member_exchange() {
  auto audio_seen = std::make_shared<bool>(false);
  return {{ws_text(R"({"type":"connected","sessionId":"s-1"})")}, [audio_seen](const WsPeerIo::Message& m) -> WsAnswer {
            // Like the end test below, this needs the key and value without a space between them.
            if (m.text && ws_has(m, R"("type":"config")")) return {{ws_text(R"({"type":"ready"})")}};
            if (m.text && ws_has(m, R"("type":"end")"))
              return {{ws_text(R"({"type":"final","text":"hello","isFinal":true})")}, true};
            if (!m.text && !std::exchange(*audio_seen, true))
              return {{ws_text(R"({"type":"result","text":"hel","isFinal":false})")}};
            return {};
          }};
}

}  // namespace dovize::testing
