// The Volcengine big-model streaming recogniser: one WebSocket per session,
// binary frames with gzip payloads (volcengine_codec), a configuration frame
// first and then numbered audio frames. One I/O task of the session alone
// reads and writes the socket: the session's operations put frames on its
// write queue and take the service's answers from its event queue, so
// sending never waits for the network.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/ws_proxy.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

// The vendor's speech host: the host of both endpoints and the value of the
// Host header of every upgrade.
inline constexpr std::string_view kVolcengineSpeechHost = "openspeech.bytedance.com";
inline constexpr std::string_view kVolcengineResourceId = "volc.seedasr.sauc.duration";

// "wss://{host}/api/v3/sauc/bigmodel_async" when streaming, else
// ".../bigmodel_nostream".
std::string volcengine_endpoint(std::string_view speech_host, bool streaming);

// The bounds of one connect and of its session (tests shrink them).
struct VolcengineLimits {
  std::chrono::milliseconds deadline{30000};    // both connect attempts together
  std::chrono::milliseconds attempt{20000};     // one connect attempt at most
  std::chrono::milliseconds retry_wait{350};    // between the attempts
  std::chrono::milliseconds retry_floor{850};   // no second attempt with this little time left
  std::chrono::milliseconds config_ack{5000};   // the acknowledgement of the configuration frame
  std::chrono::milliseconds read{10000};        // each wait for an event
  std::chrono::milliseconds write{5000};        // each frame and heartbeat write
  std::chrono::milliseconds close_write{2000};  // the Close frame
  std::chrono::milliseconds heartbeat{15000};   // the Ping period
  std::chrono::milliseconds close_grace{100};   // close: time given to the Close frame
};

struct VolcengineConnectArgs {
  VolcengineConnectArgs() = default;
  VolcengineCredentials credentials;
  std::optional<std::string> hotwords;                           // the request's corpus context
  std::string endpoint;                                          // used as given
  bool streaming = false;                                        // definite results are joined rather than replaced
  std::string speech_host = std::string(kVolcengineSpeechHost);  // the Host header
};

// The upgrade request of one attempt: the credential headers, the resource,
// request and connect ids, Host, Upgrade, Connection, Sec-WebSocket-Key and
// -Version, in that order. A text naming what cannot be sent (never a
// header's value) when the endpoint is no URI or a value is no header value.
Result<WsRequest> volcengine_upgrade_request(const VolcengineConnectArgs& args, const std::string& request_id,
                                             const std::string& connect_id);

// Opens a session: at most two attempts within the deadline (the second only
// after a retryable failure), fresh request and connect ids per attempt, the
// configuration frame queued first and, unless the endpoint names
// "bigmodel_async", its acknowledgement awaited. Failures are the user texts
// of the connect phase or the configuration texts.
Task<Result<std::unique_ptr<StreamingAsrSession>>> volcengine_connect(
    VolcengineConnectArgs args, VolcengineLimits limits = {}, WsConnectOptions options = default_ws_connect_options());

}  // namespace dovize::asr::cloud
