// The maker's member recognition service: a speech token from the service's
// API for every connection attempt, the socket address derived from it, the
// handshake (connect, confirmation, configuration, readiness), the streaming
// session of a live dictation and the batch run of a finished recording.
//
// The session token of the signed-in user is passed in by the callers and
// never logged; the socket address carries the speech token, so neither the
// address nor its query reaches a log line or an error text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/member_asr_messages.hpp"
#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud::member {

// The time limits of the handshake and the batch run (tests shrink them).
struct MemberLimits {
  MemberLimits() = default;
  std::chrono::milliseconds deadline{30000};                 // all connection attempts
  std::chrono::milliseconds attempt{20000};                  // one upgrade
  std::chrono::milliseconds retry_pause{350};                // before the second attempt
  std::chrono::milliseconds second_attempt_floor{850};       // time that must remain for it
  std::chrono::milliseconds confirmation{10000};             // the first message
  std::chrono::milliseconds readiness{10000};                // the handshake's readiness
  std::chrono::milliseconds ready_wait{20000};               // the batch run's wait after its first frame
  std::chrono::milliseconds result{60000};                   // the batch run's results after the end message
  std::chrono::milliseconds close = kWsCloseHandshakeLimit;  // the closing handshake's wait for the service's Close
};

// Where the service is reached.
struct MemberAsrOptions {
  MemberAsrOptions() = default;
  std::string api_base;       // "https://host"; empty: the maker's service base at the moment of the call
  std::string domain_suffix;  // ".example.com"; empty: the build's value
  std::string ca_file;        // further trust anchors (PEM) for the token request and the socket
  WsTunnelLimits tunnel;
  MemberLimits limits;
};

struct MemberConnectRequest {
  MemberConnectRequest() = default;
  std::optional<std::string> hotwords;  // the hotword list text, sent unchanged
  std::string language;
  std::string model_id;
  std::string session_token;
  std::optional<MemberCorrectionContext> correction;
  std::optional<std::string> trace_id;
};

// The socket address of one attempt and the trace id in effect.
struct SpeechToken {
  SpeechToken() = default;
  std::string ws_url;
  std::optional<std::string> trace_id;
  bool had_ws_url = false;
};

// The address rules: "ws://" at the start becomes "wss://"; a host of the
// service domain other than the API host is replaced by the API host.
std::string member_asr_ws_url(std::string_view address, std::string_view api_base, std::string_view domain_suffix);
std::string rewrite_member_ws_host(std::string_view address, std::string_view api_base, std::string_view domain_suffix);
// The address when the token reply names none: the API base with its scheme
// made "wss"/"ws", "/v1/speech/ws?token=", the token and, with a trace id,
// "&traceId=" and the trace id; both values percent-encoded.
std::string member_default_ws_url(std::string_view api_base, std::string_view token,
                                  const std::optional<std::string>& trace_id);

// POST <base>/v1/speech/token on the current shared client.
Task<Result<net::HttpResponse>> send_member_request(std::string url, std::string session_token, std::string model_id,
                                                    std::optional<std::string> trace_id, std::string ca_file,
                                                    std::chrono::milliseconds limit);
// The token request, with one more send after a transport failure while
// time is left. Both sends share one deadline: `deadline` when given (the
// connection's, which covers all its attempts), else `limits.deadline` from
// now.
Task<Result<SpeechToken>> request_speech_token(const MemberConnectRequest& request, const MemberAsrOptions& options,
                                               std::optional<std::chrono::steady_clock::time_point> deadline = {});

// An open, configured and ready connection.
struct MemberConnection {
  MemberConnection() = default;
  std::optional<std::string> trace_id;
  std::shared_ptr<WsConnection> socket;  // one socket, read by one task and written by another
  MemberReadiness readiness = MemberReadiness::Ready;
};

Task<Result<MemberConnection>> member_asr_connect(MemberConnectRequest request, MemberAsrOptions options);
// With a new trace id (a random version-4 UUID).
Task<Result<MemberConnection>> member_asr_open_session(std::optional<std::string> hotwords, std::string session_token,
                                                       std::string language,
                                                       std::optional<MemberCorrectionContext> correction,
                                                       std::string model_id, MemberAsrOptions options);
// One close frame without payload, whatever the socket says; always succeeds.
Task<void> member_asr_close_session(MemberConnection connection);

// Frame operations on an open connection.
Task<Status> member_asr_send_audio(WsConnection& socket, std::string bytes);
Task<Status> member_asr_send_end(WsConnection& socket);
// Waits for "ready" ("buffering_ready" is not enough) within `limit`.
Task<Status> member_asr_wait_ready(WsConnection& socket, std::chrono::milliseconds limit);

// The streaming session over a connection: partial and final texts, the
// model time and the service's text pair of the last final message, and the
// trace id of the connection.
std::unique_ptr<StreamingAsrSession> make_member_streaming_session(MemberConnection connection);

struct MemberRunInput {
  MemberRunInput() = default;
  std::string audio;  // 16 kHz mono 16-bit little-endian PCM
  std::optional<std::string> hotwords;
  std::string language;
  std::string model_id;
  std::string session_token;
  std::optional<MemberCorrectionContext> correction;
};

struct MemberTranscription {
  MemberTranscription() = default;
  std::string text;
  uint64_t elapsed_ms = 0;
  std::optional<uint64_t> model_ms;
  std::optional<std::pair<std::string, std::string>> correction;  // original, corrected
  std::optional<std::string> trace_id;
};

inline constexpr size_t kMemberBatchFrameBytes = 61440;

// One finished recording: the handshake, every frame, the end message and
// the results until the final one.
Task<Result<MemberTranscription>> member_asr_run(MemberRunInput input, MemberAsrOptions options);

}  // namespace dovize::asr::cloud::member
