// The member recognition service after its handshake: the frame sends, the
// streaming session of a live dictation and the batch run.
#include <algorithm>

#include "core/error_text.hpp"
#include "asr/cloud/member_asr.hpp"
#include "asr/cloud/session_reader.hpp"
#include "asr/local/sample_values.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace dovize::asr::cloud::member {

using Frame = cloud::WsMessage;

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Used by the live session and the batch run alike, for a Close frame as well as for a stream that
// ends without one.
constexpr const char* kClosedText = "Member ASR connection closed before transcription completed. Please try again";

Error fail(std::string_view zh, std::string_view en, std::string_view detail) {
  return err(dovize::error_to_string(zh, en, detail));
}

std::string websocket_error(std::string_view detail) {
  return dovize::error_to_string("WebSocket 错误: {}", "WebSocket error: {}", detail);
}

// Sends go straight to the socket while results arrive through reader_, so one task can send audio
// as another waits in next_event. next_event stores the model time and text pair of a final
// message before it returns the completed event; the take_ methods are therefore called after that
// event.
class MemberStreamingSession final : public StreamingAsrSession {
 public:
  // reader_ is built from the member socket_, since c.socket is already moved from. This relies on
  // socket_ being declared before reader_, as members are initialised in declaration order.
  explicit MemberStreamingSession(MemberConnection c)
      : trace_id_(std::move(c.trace_id)), socket_(std::move(c.socket)), reader_(socket_) {}

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    auto bytes = pcm16_le_bytes(samples);
    auto st = co_await member_asr_send_audio(*socket_, std::string(bytes.begin(), bytes.end()));
    co_return st;
  }

  Task<Status> finish() override {
    auto st = co_await member_asr_send_end(*socket_);
    co_return st;
  }

  // Loops until a message is worth an event or the allowance is used up. An empty optional means
  // nothing has come yet; socket errors and a closed connection are returned as error events, not
  // as a failed Result.
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    // Fixed once, before the loop, so that skipped frames use up the allowance instead of renewing
    // it: with 500 ms given and an ignored frame after 200 ms, the next wait is 300 ms.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      // A deadline already past is clamped to zero, so the reader is still asked once. Without an
      // allowance the wait is a year, and it is simply started again should it run out.
      const auto wait = allowance ? std::max(given_up - steady::now(), steady::duration::zero())
                                  : std::chrono::duration_cast<steady::duration>(std::chrono::hours(24 * 365));
      auto item = co_await reader_.next(wait);
      if (!item) {
        if (allowance) co_return Out(std::optional<AsrStreamEvent>());
        continue;
      }
      // The item has layers: no item was a timeout, a failed one is a socket error, and an empty
      // one is the end of the stream, handled like a Close frame.
      const SessionReader::Item& got = *item;
      if (!got.ok()) co_return Out(AsrStreamEvent::error(websocket_error(got.error())));
      if (!*got || (*got)->kind == Frame::Kind::Close) co_return Out(AsrStreamEvent::error(kClosedText));
      const Frame& frame = **got;
      if (frame.kind != Frame::Kind::Text) continue;
      auto message = parse_ws_message(frame.data);
      // A message that cannot be read is skipped, so that it does not end the dictation.
      if (!message) continue;
      if (message->type == "result" || message->type == "final") {
        // The flag decides, not the type: a "final" message without isFinal is passed on as a
        // partial text.
        if (message->is_final.value_or(false)) {
          // Assigned even when the message has no timings, so a value from an earlier final
          // message cannot be taken for this one's.
          model_ms_ = message->timings ? message->timings->model_ms : std::nullopt;
          correction_ = member_correction_pair(*message);
          co_return Out(AsrStreamEvent::completed(message->text.value_or("")));
        }
        if (message->text) co_return Out(AsrStreamEvent::partial(*message->text));
        continue;
      }
      if (message->type == "error") co_return Out(AsrStreamEvent::error(message->message.value_or("")));
    }
  }

  // The exchange empties the field: a second call returns nothing until another final message
  // arrives.
  std::optional<uint64_t> take_model_time() override { return std::exchange(model_ms_, std::nullopt); }
  std::optional<std::pair<std::string, std::string>> take_text_pair() override {
    return std::exchange(correction_, std::nullopt);
  }
  std::optional<std::string> trace_id() override { return trace_id_; }

  // The outcome of the send is dropped, so closing a connection that is already gone still reports
  // success.
  Task<Status> close() override {
    (void)co_await socket_->send(Frame::closing());
    co_return Status{};
  }

 private:
  std::optional<std::string> trace_id_;
  std::shared_ptr<WsConnection> socket_;
  SessionReader reader_;
  std::optional<uint64_t> model_ms_;
  std::optional<std::pair<std::string, std::string>> correction_;
};

}  // namespace

// The bytes are owned by the task, but the socket is held by reference across the suspension and
// must outlive it.
Task<Status> member_asr_send_audio(WsConnection& socket, std::string bytes) {
  auto st = co_await socket.send(Frame::binary(std::move(bytes)));
  if (!st) co_return fail("发送音频失败: {}", "Failed to send audio: {}", st.error());
  co_return Status{};
}

Task<Status> member_asr_send_end(WsConnection& socket) {
  auto st = co_await socket.send(Frame::text(std::string(kMemberEndMessage)));
  if (!st) co_return fail("发送结束信号失败: {}", "Failed to send end signal: {}", st.error());
  co_return Status{};
}

std::unique_ptr<StreamingAsrSession> make_member_streaming_session(MemberConnection connection) {
  return std::make_unique<MemberStreamingSession>(std::move(connection));
}

namespace {

// Collects the results after the end message until the final one.
struct Collected {
  std::string text;
  std::optional<uint64_t> model_ms;
  std::optional<std::pair<std::string, std::string>> correction;
};

// The first value found wins and later messages do not replace it, unlike in the live session,
// which takes both from the final message alone.
void take_extras(Collected& c, const member::WsMessage& m) {
  if (!c.model_ms && m.timings && m.timings->model_ms) c.model_ms = m.timings->model_ms;
  if (!c.correction) c.correction = member_correction_pair(m);
}

Task<Result<Collected>> collect(WsConnection& socket, milliseconds limit) {
  Collected c;
  const auto deadline = steady::now() + limit;
  for (;;) {
    // Worked out anew on each pass, so ignored messages count against the one limit. The cast
    // drops fractions, so less than a millisecond left is already a timeout.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
    if (left <= milliseconds::zero()) co_return err(ws_no_answer_text(socket));
    auto got = co_await socket.receive(left);
    if (!got) {
      // The receive's own timeout gets the same text as the check above, whichever of the two
      // notices the expiry first.
      if (got.error() == kWsIdleTimeoutText) co_return err(ws_no_answer_text(socket));
      co_return err(websocket_error(got.error()));
    }
    if (!*got || (*got)->kind == Frame::Kind::Close) co_return err(kClosedText);
    if ((*got)->kind != Frame::Kind::Text) continue;
    auto message = parse_ws_message((*got)->data);
    if (!message) {
      log::warn("[ASR] DarovorurevuMember: failed to parse: {}", message.error());
      continue;
    }
    const std::string& type = message->type;
    if (type == "result") {
      const bool final = message->is_final.value_or(false);
      log::debug("[ASR] DarovorurevuMember: partial_result chars={} is_final={}",
                 message->text ? unicode::code_point_count(*message->text) : 0, final ? "true" : "false");
      // Partial results are dropped whole, including their timings and text pair, which are read
      // only past this point.
      if (!final) continue;
      take_extras(c, *message);
      // A final "result" holds the full text and replaces pieces gathered so far, whereas "final"
      // messages below append: "Hello " and then "world" with isFinal give "Hello world".
      c.text = message->text.value_or("");
      co_return c;
    }
    if (type == "final") {
      take_extras(c, *message);
      if (message->text && !message->text->empty()) c.text += *message->text;
      if (message->is_final.value_or(false)) co_return c;
      continue;
    }
    if (type == "error")
      co_return fail("语音识别错误: {}", "Speech recognition error: {}", message->message.value_or(""));
    // Known types that carry no result are passed over here, so the log line below names only
    // unexpected ones.
    if (type == "pong" || type == "ready" || type == "connected" || type == "buffering_ready") continue;
    log::debug("[ASR] DarovorurevuMember: unknown message type: {}", type);
  }
}

}  // namespace

Task<Result<MemberTranscription>> member_asr_run(MemberRunInput input, MemberAsrOptions options) {
  const std::string audio = std::move(input.audio);
  // 32000 bytes are one second: 16000 samples of 2 bytes each.
  log::info("[ASR] DarovorurevuMember: starting transcription, audio={} bytes ({:.1f}s)", audio.size(),
            static_cast<double>(audio.size()) / 32000.0);
  MemberConnectRequest request;
  request.hotwords = std::move(input.hotwords);
  request.language = std::move(input.language);
  request.model_id = std::move(input.model_id);
  request.session_token = std::move(input.session_token);
  request.correction = std::move(input.correction);
  request.trace_id = new_uuid_v4();
  // Copied now because options is moved into the connect call, while the limits are needed after
  // it.
  const MemberLimits limits = options.limits;
  auto connected = co_await member_asr_connect(std::move(request), std::move(options));
  if (!connected) co_return std::move(connected).take_error();
  MemberConnection connection = std::move(*connected);
  WsConnection& socket = *connection.socket;

  size_t at = 0;
  // A service that is only buffering gets one frame ahead and must then report "ready" before the
  // rest follows. With "ready" already there, or no audio at all, this step is skipped and at
  // stays 0.
  if (!audio.empty() && connection.readiness == MemberReadiness::Buffering) {
    at = std::min(audio.size(), kMemberBatchFrameBytes);
    if (auto st = co_await member_asr_send_audio(socket, audio.substr(0, at)); !st)
      co_return std::move(st).take_error();
    if (auto st = co_await member_asr_wait_ready(socket, limits.ready_wait); !st) co_return std::move(st).take_error();
  }
  // Carries on where the early frame stopped. 150000 bytes go out as 61440, 61440 and 27120; the
  // frame size is even, so no 16-bit sample is split between frames.
  while (at < audio.size()) {
    const size_t n = std::min(audio.size() - at, kMemberBatchFrameBytes);
    if (auto st = co_await member_asr_send_audio(socket, audio.substr(at, n)); !st)
      co_return std::move(st).take_error();
    at += n;
  }
  if (auto st = co_await member_asr_send_end(socket); !st) co_return std::move(st).take_error();
  log::debug("[ASR] DarovorurevuMember: audio sent ({} bytes), waiting for results...", audio.size());
  // The clock starts after the end message, so elapsed_ms covers the wait for results but neither
  // the handshake nor the upload.
  const auto collect_start = steady::now();
  auto collected = co_await collect(socket, limits.result);
  if (!collected) co_return std::move(collected).take_error();
  (void)co_await socket.send(Frame::closing(WsCloseFrame(1000, "")));
  log::info("[ASR] DarovorurevuMember: transcription complete, {} chars", unicode::code_point_count(collected->text));
  MemberTranscription out;
  out.text = std::move(collected->text);
  out.elapsed_ms = static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(steady::now() - collect_start).count()));
  out.model_ms = collected->model_ms;
  out.correction = std::move(collected->correction);
  out.trace_id = std::move(connection.trace_id);
  co_return out;
}

}  // namespace dovize::asr::cloud::member
