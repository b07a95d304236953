// The Volcengine binary frames: 4 header bytes, a big-endian signed sequence
// number, a payload size and a gzip payload. Builds the full client request
// and the audio frames, numbers audio frames for a session's write queue, and
// parses every frame the service sends into a response or an error text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "asr/cloud/volcengine_records.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

inline constexpr uint8_t kVolcengineFullClientRequest = 1;
inline constexpr uint8_t kVolcengineAudioOnlyRequest = 2;
inline constexpr uint8_t kVolcengineErrorMessage = 15;
inline constexpr const char* kVolcengineConnectionLostText = "WebSocket connection lost";

// One gzip member (RFC 1952) of the bytes at level 6.
Result<std::string> volcengine_gzip(std::string_view data);
// The bytes of one whole gzip member, or "gzip decompression failed: {reason}".
Result<std::string> volcengine_gunzip(std::string_view data);

// A frame of the message type with `sequence` (negated when is_last) and the
// gzip of `payload`: exactly 12 + compressed length bytes.
Result<std::string> volcengine_request_frame(int32_t sequence, uint8_t message_type, std::string_view payload,
                                             bool is_last);
// The same for PCM bytes (16-bit little-endian mono at 16 kHz).
Result<std::string> volcengine_audio_frame(int32_t sequence, std::string_view pcm, bool is_last);

// What an audio sender shares with its session: the sequence counter (1 for
// the full client request, then 2, 3, ... for audio) and the flag the I/O
// task clears when it ends.
struct VolcengineStreamState {
  int32_t sequence = 1;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(false);
};
// Puts one finished frame on the session's write queue; false when the queue
// is closed.
using VolcengineFramePush = std::function<bool(std::string frame)>;

// Frames one audio chunk (or, with is_last, the empty last frame carrying the
// negated counter) and pushes it without waiting. The counter advances after
// a pushed chunk that is not the last. "WebSocket connection lost" when the
// connection ended or the queue is closed; the counter is then unchanged.
Status volcengine_stream_send(VolcengineStreamState& state, std::string_view pcm, bool is_last,
                              const VolcengineFramePush& push);

// One binary message of the service: a response with `header_sequence` and
// `is_last` from the header (short or empty frames are acknowledgements), or
// the error text of an error frame or an unreadable one.
Result<ServerResponse> volcengine_parse_response(std::string_view data);

// The acknowledgement that stands for a frame without content.
ServerResponse volcengine_ack_response(std::optional<int32_t> header_sequence, bool is_last);

}  // namespace dovize::asr::cloud
