/*
 * Streams speech over a WebSocket to a realtime transcription service and turns its messages into
 * partial, completed or error events. Connecting builds the address, opens the socket and runs the
 * setup exchange; the session is handed out only after the service has confirmed its
 * configuration. The caller then sends audio, calls finish to commit it, and reads events until
 * one completes or fails. A closed flag shared by the methods makes later audio an error and later
 * finish or close calls do nothing. Finished recordings go through the same session by way of a
 * shared replay helper.
 */
#include "asr/cloud/openai_realtime_asr.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/cloud/json_session.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/sample_values.hpp"
#include "config/asr_sections.hpp"
#include "config/outgoing_records.hpp"
#include "core/log.hpp"
#include "core/form_encoding.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace openai_realtime {

const json::Record<ServerError>& describe_json(json::Tag<ServerError>) {
  using S = ServerError;
  // Built once on first use and shared afterwards; initialisation of a local static is
  // thread-safe. Each field is marked kOrDefault, since an error may carry only some of them.
  static const json::Record<S> record{
      "ServerError", json::field("type", &S::type, json::kOrDefault), json::field("code", &S::code, json::kOrDefault),
      json::field("message", &S::message, json::kOrDefault), json::field("param", &S::param, json::kOrDefault)};
  return record;
}

const json::Record<ServerEvent>& describe_json(json::Tag<ServerEvent>) {
  using S = ServerEvent;
  // Only "type" lacks kOrDefault: the dispatch on events depends on it, while the other fields
  // vary by event.
  static const json::Record<S> record{
      "ServerEvent", json::field("type", &S::type), json::field("delta", &S::delta, json::kOrDefault),
      json::field("transcript", &S::transcript, json::kOrDefault), json::field("error", &S::error, json::kOrDefault)};
  return record;
}

}  // namespace openai_realtime

namespace {

using openai_realtime::ServerEvent;

const SessionLabels kLabels{"OpenAI Realtime ASR", "[OpenAIRealtimeASR]"};

// Surrounding spaces are dropped, and a blank name selects the default model.
std::string model_or_default(std::string_view model) {
  auto t = unicode::trim(model);
  return t.empty() ? std::string(kOpenAiRealtimeDefaultModel) : std::string(t);
}

bool nonblank(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }

Result<ServerEvent> parse_event(const std::string& text) { return json::from_text<ServerEvent>(text); }

// Text is held in two parts: pending_text_ gathers deltas, and committed_text_ receives the text
// at completion. Completion also closes the session, so one session yields one final transcript.
class OpenAiRealtimeSession final : public StreamingAsrSession {
 public:
  OpenAiRealtimeSession(std::unique_ptr<WsConnection> connection, OpenAiRealtimeLimits limits)
      : connection_(std::move(connection)), reader_(connection_), limits_(limits) {}

  // Reads until the event `name`; the failure of the wait otherwise.
  Task<Status> wait_for_setup_event(std::string_view name) {
    for (;;) {
      // No bound of its own: the caller bounds the whole wait.
      auto got = co_await reader_.next(std::chrono::hours(24));
      // The result has three layers: no outer value means the wait ran out, a failed result means
      // a socket error, and an empty inner value means the connection has ended. Only the first is
      // retried.
      if (!got) continue;
      if (!got->ok())
        co_return bilingual_error("OpenAI Realtime ASR WebSocket 错误: " + got->error(),
                                  "OpenAI Realtime ASR WebSocket error");
      if (!**got) {
        closed_ = true;
        co_return bilingual_error_with_detail("OpenAI Realtime ASR 连接已关闭",
                                              "OpenAI Realtime ASR connection closed");
      }
      const WsMessage& m = ***got;
      if (m.kind == WsMessage::Kind::Close) {
        closed_ = true;
        // A close frame may come without a reason or with a blank one; the fixed text keeps the
        // message from ending in a bare colon.
        std::string reason = m.close ? std::string(unicode::trim(m.close->reason)) : std::string();
        if (reason.empty()) reason = "connection closed";
        co_return bilingual_error("OpenAI Realtime ASR 连接被关闭: " + reason, "OpenAI Realtime ASR connection closed");
      }
      if (m.kind != WsMessage::Kind::Text) continue;
      auto event = parse_event(m.data);
      if (!event) co_return session_errors::parse_failed(kLabels, event.error());
      // Other events are logged and skipped, so extra messages from the service during setup do
      // not break the exchange.
      if (event->type == name) co_return Status{};
      if (event->type == "error")
        co_return err("OpenAI Realtime ASR error: " + openai_realtime_error_text(event->error));
      log::debug("[OpenAIRealtimeASR] Ignoring setup event: {}", event->type);
    }
  }

  // The setup: session.created, the update, session.updated.
  Task<Status> set_up(const std::string& update) {
    // Each wait is bounded by its own timer: the reader keeps what arrives.
    // A service silent past a wait is named by its address.
    auto created = co_await with_timeout(wait_for_setup_event("session.created"), limits_.setup);
    // An empty outer value means the timer ran out; a failure reported by the wait itself is in
    // the inner status, handled next.
    if (!created) co_return err(ws_no_answer_text(*connection_));
    if (!*created) co_return std::move(*created);
    auto sent = co_await with_timeout(connection_->send(WsMessage::text(update)), limits_.setup);
    if (!sent)
      co_return bilingual_error_with_detail("OpenAI Realtime ASR 发送会话配置超时",
                                            "OpenAI Realtime ASR session update timed out");
    if (!sent->ok())
      co_return bilingual_error("OpenAI Realtime ASR 发送会话配置失败: " + sent->error(),
                                "Failed to send OpenAI Realtime ASR session update");
    // This wait gets a fresh limits_.setup, as did the two steps before it. With a limit of 10
    // seconds, for example, setup could take about 30 in total.
    auto updated = co_await with_timeout(wait_for_setup_event("session.updated"), limits_.setup);
    if (!updated) co_return err(ws_no_answer_text(*connection_));
    co_return std::move(*updated);
  }

  // A timeout and a failed send give different texts. Neither sets closed_, so events can still be
  // read afterwards.
  Task<Status> send_event(std::string text) {
    auto r = co_await with_timeout(connection_->send(WsMessage::text(std::move(text))), limits_.send);
    if (!r)
      co_return bilingual_error_with_detail("OpenAI Realtime ASR 发送消息超时",
                                            "OpenAI Realtime ASR message send timed out");
    if (!r->ok())
      co_return bilingual_error("OpenAI Realtime ASR 发送消息失败: " + r->error(),
                                "Failed to send OpenAI Realtime ASR message");
    co_return Status{};
  }

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (closed_) co_return err(stream_closed_text(kLabels));
    // An empty block sends nothing and leaves audio_sent_ as it was, so it does not by itself make
    // finish send a commit.
    if (samples.empty()) co_return Status{};
    // Input is taken to be 16 kHz. The target must match the 24000 announced in the session
    // update, or the service would hear the speech at the wrong speed. A 100 ms block of 1600
    // samples becomes about 2400.
    auto resampled = resample_pcm16(samples, 16000, 24000);
    // Joining the JSON by hand works because base64 text has no characters that need escaping.
    std::string text =
        R"({"type":"input_audio_buffer.append","audio":")" + base64_encode(pcm16_le_bytes(resampled)) + "\"}";
    if (auto st = co_await send_event(std::move(text)); !st) co_return st;
    // Set only after a send has succeeded, since finish uses it to decide whether there is
    // anything to commit.
    audio_sent_ = true;
    co_return Status{};
  }

  Task<Status> finish() override {
    // With nothing sent there is no audio to commit, so finish succeeds without a message.
    // Otherwise the commit is needed: turn detection is off, so the service does not end the turn
    // by itself.
    if (closed_ || !audio_sent_) co_return Status{};
    co_return co_await send_event(R"({"type":"input_audio_buffer.commit"})");
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    using steady = std::chrono::steady_clock;
    // The deadline is fixed once, so skipped events use up the allowance instead of restarting it.
    // Without an allowance it is never consulted.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      if (closed_) co_return Out(AsrStreamEvent::error(closed_before_done_text(kLabels)));
      std::optional<std::chrono::milliseconds> left;
      // Rounding up keeps a remainder of 0.4 ms from becoming a zero wait. A deadline already
      // passed gives 0, not a negative time.
      if (allowance)
        left = std::chrono::ceil<std::chrono::milliseconds>(std::max(given_up - steady::now(), steady::duration{}));
      auto read = co_await read_session_message(reader_, kLabels, left, limits_.read);
      // The allowance ran out with no event: an empty value, which callers must tell apart from an
      // error event.
      if (!read) co_return Out(std::optional<AsrStreamEvent>());
      if (read->kind == SessionRead::Kind::Closed) {
        closed_ = true;
        co_return Out(AsrStreamEvent::error(std::move(read->text)));
      }
      // Unlike Closed, a failed read leaves closed_ unset, so a further call reads again. An
      // unparsable message below is treated the same way.
      if (read->kind == SessionRead::Kind::Failed) co_return Out(AsrStreamEvent::error(std::move(read->text)));
      auto event = parse_event(read->text);
      if (!event) {
        auto e = session_errors::parse_failed(kLabels, event.error());
        log::warn("{} next_event failed: {}", kLabels.tag, e.message);
        co_return Out(AsrStreamEvent::error(std::move(e.message)));
      }
      const std::string& type = event->type;
      if (type == "conversation.item.input_audio_transcription.delta") {
        // The delta field is preferred, with transcript as the fallback. Blank pieces are neither
        // stored nor reported.
        std::string piece = event->delta ? *event->delta : event->transcript.value_or("");
        if (unicode::is_blank(piece)) continue;
        pending_text_ += piece;
        // Each partial carries all the text so far, not just the new piece: deltas "Hel" and "lo"
        // give "Hel", then "Hello". The second argument is the committed length in code points,
        // not bytes.
        co_return Out(AsrStreamEvent::partial(pending_text_, unicode::code_point_count(committed_text_)));
      }
      if (type == "conversation.item.input_audio_transcription.completed") {
        // A transcript in the event replaces the gathered deltas, even when it is empty: pending
        // "helo" with transcript "Hello." gives "Hello.". The deltas are used only if the field is
        // absent.
        std::string text = event->transcript ? *event->transcript : std::exchange(pending_text_, std::string());
        committed_text_ += text;
        // Callers should stop reading after this event, because another call would return the
        // closed-before-done error.
        closed_ = true;
        co_return Out(AsrStreamEvent::completed(std::string(unicode::trim(committed_text_))));
      }
      if (type == "error") {
        closed_ = true;
        co_return Out(AsrStreamEvent::error(openai_realtime_error_text(event->error)));
      }
      if (type == "session.created" || type == "session.updated" || type == "input_audio_buffer.cleared" ||
          type == "input_audio_buffer.committed")
        continue;
      log::debug("[OpenAIRealtimeASR] Ignoring server event: {}", type);
    }
  }

  Task<Status> close() override {
    if (closed_) co_return Status{};
    // Set before the wait so that a second close during it does not send another closing frame.
    // The send result is dropped, and the time limit keeps an unresponsive peer from holding up
    // the caller.
    closed_ = true;
    (void)co_await with_timeout(connection_->send(WsMessage::closing()), limits_.close);
    co_return Status{};
  }

 private:
  // Must stay declared before reader_: members are initialised in declaration order, and reader_
  // is built from this pointer.
  std::shared_ptr<WsConnection> connection_;
  SessionReader reader_;
  OpenAiRealtimeLimits limits_;
  std::string committed_text_;
  std::string pending_text_;
  bool closed_ = false;
  bool audio_sent_ = false;
};

}  // namespace

// Rebuilds the query so that the intent appears exactly once, at the end, with other parameters
// kept in order. For a parsable address, "?model=x&a=1" becomes "?a=1&intent=transcription".
std::string openai_realtime_url(std::string_view endpoint) {
  std::string text = websocket_scheme_endpoint(endpoint);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (parsed) {
    boost::urls::url url(*parsed);
    std::string query;
    auto add = [&](std::string_view name, std::string_view value) {
      if (!query.empty()) query += '&';
      query += form_urlencode(name) + "=" + form_urlencode(value);
    };
    if (url.has_query()) {
      std::string_view q = url.encoded_query();
      size_t at = 0;
      // Stepping to end + 1 moves at past the size after the last pair, which ends the loop. An
      // empty query makes one pass and is skipped as an empty pair.
      while (at <= q.size()) {
        size_t end = q.find('&', at);
        if (end == std::string_view::npos) end = q.size();
        std::string_view pair = q.substr(at, end - at);
        at = end + 1;
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        std::string name = form_urldecode(pair.substr(0, eq));
        // A name without "=" gets an empty value, so "a" is written back as "a=".
        std::string value = eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
        // Compared after decoding, so percent-encoded spellings match too. The model is left out
        // because the session update carries it.
        if (name == "model" || name == "intent") continue;
        add(name, value);
      }
    }
    add("intent", "transcription");
    url.set_encoded_query(query);
    return std::string(url.buffer());
  }
  // Reached when the text does not parse as an absolute URI. It is then only searched and
  // extended: "host?x=1" becomes "host?x=1&intent=transcription".
  if (text.find("intent=") != std::string::npos) return text;
  return text + (text.find('?') == std::string::npos ? "?" : "&") + "intent=transcription";
}

// The rate here and the resampling target in send_audio must change together. The null
// turn_detection leaves ending the turn to the commit sent by finish.
std::string openai_realtime_session_update(std::string_view model, const std::optional<std::string>& language) {
  config::OpenAiRealtimeAudioFormat format{"audio/pcm", 24000};
  config::OpenAiRealtimeTranscription transcription{model_or_default(model), underscore_to_hyphen(language)};
  return R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":)" +
         json::to_text(format) + R"(,"transcription":)" + json::to_text(transcription) +
         R"(,"turn_detection":null}}}})";
}

// Joins the nonblank parts with ": ". Code "bad_value", message "Wrong" and param "language" give
// "bad_value: Wrong: param=language"; with no usable part the result is "unknown error".
std::string openai_realtime_error_text(const std::optional<openai_realtime::ServerError>& error) {
  if (!error) return "unknown error";
  std::string out;
  auto add = [&](const std::optional<std::string>& part, std::string_view prefix) {
    if (!nonblank(part)) return;
    if (!out.empty()) out += ": ";
    out += std::string(prefix) + *part;
  };
  add(error->code, "");
  add(error->type, "");
  add(error->message, "");
  add(error->param, "param=");
  return out.empty() ? std::string("unknown error") : out;
}

// The arguments are taken by value because a coroutine outlives the call expression; copies in its
// frame stay valid across suspensions.
Task<Result<std::unique_ptr<StreamingAsrSession>>> openai_realtime_connect(OpenAiRealtimeConnectArgs args,
                                                                           OpenAiRealtimeLimits limits,
                                                                           WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  std::string endpoint(unicode::trim(args.endpoint));
  // One trailing slash is removed before the empty check, so an endpoint of just "/" also selects
  // the default address.
  if (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (endpoint.empty()) endpoint = std::string(config::kOpenAiRealtimeEndpoint);
  const std::string model = model_or_default(args.model);
  const std::string url = openai_realtime_url(endpoint);
  auto request =
      ws_upgrade_request(url, kLabels, std::pair<std::string, std::string>("Authorization", "Bearer " + args.api_key));
  if (!request) co_return Out(std::move(request).take_error());
  log::info("[OpenAIRealtimeASR] Connecting to OpenAI realtime transcription endpoint");
  auto connection = co_await connect_session(*request, kLabels, options, limits.connect);
  if (!connection) co_return Out(std::move(connection).take_error());
  auto session = std::make_unique<OpenAiRealtimeSession>(std::move(*connection), limits);
  // set_up takes the update text by reference. The temporary lives until the whole awaited
  // expression is done, so it outlasts the send.
  if (auto st = co_await session->set_up(openai_realtime_session_update(model, args.language)); !st)
    co_return Out(std::move(st).take_error());
  log::info("[OpenAIRealtimeASR] Session configured with transcription model: {}", model);
  co_return Out(std::unique_ptr<StreamingAsrSession>(std::move(session)));
}

Task<Result<std::string>> openai_realtime_transcribe_recorded(OpenAiRealtimeConnectArgs args,
                                                              std::vector<int16_t> samples, uint32_t sample_rate,
                                                              OpenAiRealtimeLimits limits, WsConnectOptions options) {
  using Out = Result<std::string>;
  log::debug("[OpenAIRealtimeASR] Starting ASR transcription");
  // Trimmed here because connecting puts the key into the header as given. A blank key fails
  // before a connection is opened.
  args.api_key = std::string(unicode::trim(args.api_key));
  if (args.api_key.empty()) co_return Out(err("Please configure OpenAI API Key"));
  auto opened = co_await openai_realtime_connect(std::move(args), limits, options);
  if (!opened) co_return Out(std::move(opened).take_error());
  static const PacedRecordingTexts kTexts{"[OpenAIRealtimeASR]", "OpenAI Realtime ASR error: {}", "",
                                          "OpenAI Realtime ASR timed out"};
  // The session and the samples are held in this coroutine's frame, so what the helper refers to
  // stays alive until the replay has finished.
  co_return co_await transcribe_through_session(**opened, samples, sample_rate, kOpenAiRealtimePump, kTexts,
                                                limits.recorded_wait / 30);
}

}  // namespace dovize::asr::cloud
