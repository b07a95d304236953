/*
 * Runs a Qwen realtime recognition over one WebSocket, from the upgrade request to the final text.
 * qwen_realtime_connect makes up to two connection attempts, waits for session.created, sends the
 * configuration and waits for session.updated before it hands the session out. The caller then
 * sends audio, calls finish and keeps calling next_event until the completed event arrives.
 * Completed transcripts gather in final_text_ on the way and come out together at
 * session.finished. Once closed_ is set the session takes no more audio, and next_event returns
 * only errors.
 */
#include "asr/cloud/aliyun_qwen_asr.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_fun_asr_messages.hpp"
#include "asr/cloud/aliyun_qwen_events.hpp"
#include "asr/cloud/connect_retry.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/cloud/json_session.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/session_reader.hpp"
#include "asr/local/sample_values.hpp"
#include "core/async_mutex.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace {

using steady = std::chrono::steady_clock;
using qwen::ServerEvent;

// These two numbers appear only in messages; the timers run on limits_.send and limits_.read, so a
// change here moves no time-out.
constexpr unsigned kSendSecs = 10;
constexpr unsigned kReadSecs = 10;
constexpr std::string_view kTimedOutText = "Connection timed out. Check your network";
constexpr std::string_view kClosedBefore = "Aliyun realtime stream closed before session.finished: ";

// Rounds up, so 0.4 ms left gives 1 and zero means that the deadline has truly passed. A past
// deadline gives 0, not a negative time.
std::chrono::milliseconds ms_left(steady::time_point until) {
  return std::chrono::ceil<std::chrono::milliseconds>(std::max(until - steady::now(), steady::duration{}));
}

// What a text frame says when it is no ServerEvent but still JSON with a
// string "type".
std::optional<ServerEvent> loose_event(std::string_view text) {
  // Only event_id and transcript are carried over, and a key whose value is not a string counts as
  // absent, so one field of an unexpected type does not lose the whole event.
  auto doc = dovize::json::parse_outside(text, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto type = doc.find("type");
  if (type == doc.end() || !type->is_string()) return std::nullopt;
  ServerEvent e;
  e.type = type->get<std::string>();
  auto string_at = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  e.event_id = string_at("event_id");
  e.transcript = string_at("transcript");
  return e;
}

// Sending and receiving have separate locks, so audio can go out while next_event is waiting for a
// frame. The limits bound each single operation, not the length of the session.
class QwenRealtimeSession final : public StreamingAsrSession {
 public:
  QwenRealtimeSession(std::unique_ptr<WsConnection> connection, std::string model, bool vad, QwenRealtimeLimits limits)
      : sender_(std::move(connection)), reader_(sender_), model_(std::move(model)), vad_(vad), limits_(limits) {}

  // One text frame within the send limit.
  Task<Status> send_text(std::string text) {
    // The lock is held for the whole send, so frames from send_audio, finish and close go out one
    // after another.
    auto guard = co_await send_lock_.lock();
    auto r = co_await with_timeout(sender_->send(WsMessage::text(std::move(text))), limits_.send);
    guard.release();
    // The outer result is empty when the limit ran out; the inner one carries the failure of the
    // send itself.
    if (!r) co_return ws_send_timeout(kSendSecs);
    if (!r->ok()) co_return ws_send_error(r->error());
    co_return Status{};
  }

  // Reads until the event `awaited`; no limit of its own.
  Task<Status> wait_for(std::string_view awaited, std::string_view ready_line, std::string_view error_prefix,
                        std::string_view closed_zh, std::string_view closed_en) {
    // Holds the receive lock until it returns, and frames other than the awaited one are dropped.
    // The caller sets the bound by wrapping the call in with_timeout.
    auto guard = co_await receive_lock_.lock();
    for (;;) {
      auto got = co_await reader_.next(std::chrono::hours(24));
      // The reader needs some limit, so a day stands in for none, and running out of it merely
      // starts another read.
      if (!got) continue;
      if (!got->ok()) co_return ws_read_error(got->error());
      // The layers of got are, from the outside in: time-out, read error, end of the stream,
      // message.
      if (!**got) co_return bilingual_error_with_detail(closed_zh, closed_en);
      const WsMessage& m = ***got;
      if (m.kind == WsMessage::Kind::Close) {
        if (m.close && !m.close->reason.empty()) co_return err(m.close->reason);
        co_return err("Connection was closed by the server");
      }
      if (m.kind != WsMessage::Kind::Text) continue;
      log::debug("[AliyunASR] Received event: {}", qwen_event_summary(m.data));
      auto event = qwen::parse_qwen_server_event(m.data);
      // A frame that does not parse is skipped during the setup, whereas next_event tries
      // loose_event on it and fails if that gives nothing either.
      if (!event) continue;
      if (event->type == "error") {
        if (!event->error) continue;
        co_return err(std::string(error_prefix) + event->error->code.value_or("unknown") + " - " +
                      event->error->message.value_or("Unknown error"));
      }
      if (event->type == awaited) {
        log::info("{}", ready_line);
        co_return Status{};
      }
      log::debug("[AliyunASR] Ignoring event: {}", event->type);
    }
  }

  Task<Status> wait_created() {
    return wait_for("session.created", "[AliyunASR] Session created", "Server error: ", "连接在会话建立前关闭",
                    "Connection closed before the session was created");
  }
  Task<Status> wait_updated() {
    return wait_for("session.updated", "[AliyunASR] Session updated, ready for audio",
                    "Session update error: ", "连接在会话更新前关闭",
                    "Connection closed before the session was updated");
  }

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (closed_) co_return err(std::string(kStreamClosedText));
    // An empty chunk returns before audio_sent_ is set, so a session that was given nothing else
    // sends no commit in finish.
    if (samples.empty()) {
      log::debug("[AliyunASR] Skipping empty audio chunk");
      co_return Status{};
    }
    // Set before the send is awaited, so a finish that runs meanwhile already knows that there is
    // audio to commit.
    audio_sent_ = true;
    // Two bytes per sample, then base64: 1600 samples, 100 ms at the configured 16000 Hz, become
    // 3200 bytes and 4268 characters.
    auto bytes = pcm16_le_bytes(samples);
    log::debug("[AliyunASR] Converting {} samples to {} bytes for transmission", samples.size(), bytes.size());
    co_return co_await send_text(qwen::qwen_client_event_json(qwen::qwen_audio_append(base64_encode(bytes))));
  }

  Task<Status> finish() override {
    if (closed_) co_return Status{};
    // Without server-side turn detection nothing else ends the turn, so the buffered audio is
    // committed before session.finish. If the commit fails, session.finish is not sent.
    if (!vad_ && audio_sent_) {
      log::debug("[AliyunASR] Sending input_audio_buffer.commit");
      if (auto st = co_await send_text(qwen::qwen_client_event_json(qwen::qwen_audio_commit())); !st) co_return st;
    }
    log::debug("[AliyunASR] Sending session.finish");
    // closed_ stays false here, because the remaining transcripts and session.finished are still
    // to be read through next_event.
    co_return co_await send_text(qwen::qwen_client_event_json(qwen::qwen_session_finish()));
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    // Two deadlines run side by side. given_up is the caller's patience and leaves the session
    // open; read_by is the service's silence limit and closes it. With an allowance of 200 ms and
    // a read limit of 10 s, a quiet service gives an empty result after 200 ms.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    auto read_by = steady::now() + limits_.read;
    for (;;) {
      // The branches below that find the connection ended set closed_ and loop back, so the error
      // text is built only here. The exchange hands a stored reason out once; later calls report
      // "connection closed", as does a call after session.finished.
      if (closed_) {
        std::string reason = std::exchange(close_reason_, std::nullopt).value_or("");
        if (unicode::is_blank(reason)) reason = "connection closed";
        co_return Out(err(std::string(kClosedBefore) + reason));
      }
      const auto until = std::min(given_up, read_by);
      auto guard = co_await receive_lock_.lock();
      auto got = co_await reader_.next(until - steady::now());
      // Released before the frame is handled; got is a local, so the message stays valid without
      // the lock.
      guard.release();
      if (!got) {
        // On a tie the caller's allowance wins, and the session stays open.
        if (given_up <= read_by) co_return Out(std::optional<AsrStreamEvent>());
        log::warn("[AliyunASR] WebSocket read timeout ({}s), closing connection", kReadSecs);
        closed_ = true;
        co_return Out(err(ws_no_answer_text(reader_.connection())));
      }
      // Each result of a read restarts the silence limit, even a frame that is ignored below,
      // while given_up stays where it was set.
      read_by = steady::now() + limits_.read;
      if (!got->ok()) {
        log::error("[AliyunASR] WebSocket error: {}", got->error());
        co_return Out(ws_read_error(got->error()));
      }
      if (!**got) {
        close_reason_ = "connection ended before session finished";
        closed_ = true;
        continue;
      }
      const WsMessage& m = ***got;
      if (m.kind == WsMessage::Kind::Close) {
        // Three cases: no close body, a body with a reason, and a body with a blank reason. The
        // last stores nothing, so a bare code 1000 ends up as "connection closed" in the error
        // text.
        if (!m.close) {
          log::warn("[AliyunASR] WebSocket closed before session finished");
          close_reason_ = "connection closed before session finished";
        } else if (!unicode::is_blank(m.close->reason)) {
          log::warn("[AliyunASR] WebSocket closed by server: code={}, reason={}", m.close->code, m.close->reason);
          close_reason_ = "code=" + std::to_string(m.close->code) + ", reason=" + m.close->reason;
        } else {
          log::info("[AliyunASR] WebSocket closed: code={}", m.close->code);
        }
        closed_ = true;
        continue;
      }
      // Pings are answered by the connection itself.
      if (m.kind != WsMessage::Kind::Text) continue;
      // Only the type and the size are logged, which keeps the recognised speech out of the log.
      log::debug("[AliyunASR] Received event: {}", qwen_event_summary(m.data));
      auto parsed = qwen::parse_qwen_server_event(m.data);
      std::optional<ServerEvent> event;
      if (parsed) {
        event = std::move(*parsed);
      } else {
        log::error("[AliyunASR] Failed to parse event: {}, {} bytes", parsed.error(), m.data.size());
        // A frame that fails the strict parse still counts if it has a string type, so a
        // session.finished with an odd field elsewhere can still end the session properly.
        event = loose_event(m.data);
        if (!event) co_return Out(err("Failed to parse server event: " + parsed.error()));
      }
      // An event that yields nothing for the caller keeps the loop reading under the same
      // given_up.
      if (auto out = act_on(*event)) co_return Out(std::move(*out));
    }
  }

  Task<Status> close() override {
    if (closed_) co_return Status{};
    log::info("[AliyunASR] Closing stream");
    // Waits for a frame that is being sent, so the close frame follows it. That wait is not part
    // of limits_.close, but send_text bounds its own send by limits_.send.
    auto guard = co_await send_lock_.lock();
    (void)co_await with_timeout(sender_->send(WsMessage::closing()), limits_.close);
    // Set whatever became of the close frame, so a dead connection cannot keep the session open. A
    // second close then returns at once.
    closed_ = true;
    co_return Status{};
  }

 private:
  // The event to hand out for a server event, or none to read on.
  std::optional<AsrStreamEvent> act_on(const ServerEvent& e) {
    const std::string& type = e.type;
    if (type == "error") {
      if (!e.error) return std::nullopt;
      const std::string code = e.error->code.value_or("unknown");
      const std::string message = e.error->message.value_or("Unknown error");
      log::error("[AliyunASR] Error: {} - {}", code, message);
      // closed_ is left alone: the caller gets the error as an event, and reading can go on.
      return AsrStreamEvent::error(code + ": " + message);
    }
    if (type == "session.finished") {
      log::info("[AliyunASR] Session finished event received: {}, total accumulated text: {} chars", type,
                unicode::code_point_count(final_text_));
      // Set together with handing out the text, so the completed event comes only once and
      // final_text_ is left empty.
      closed_ = true;
      return AsrStreamEvent::completed(std::exchange(final_text_, std::string()));
    }
    if (type == "conversation.item.input_audio_transcription.delta" || type == "response.audio_transcript.delta") {
      if (!e.transcript) return std::nullopt;
      // Carries the transcript of this event alone, without the text already gathered in
      // final_text_.
      return AsrStreamEvent::partial(*e.transcript);
    }
    if (type == "conversation.item.input_audio_transcription.completed") {
      if (!e.transcript) return std::nullopt;
      // Segments are joined with nothing between them: "你好。" and "再见。" give "你好。再见。". The caller
      // sees them only at session.finished, hence the empty return.
      final_text_ += *e.transcript;
      log::debug("[AliyunASR] Accumulated text so far: {} chars", unicode::code_point_count(final_text_));
      return std::nullopt;
    }
    if (type == "input_audio_buffer.speech_started") {
      log::debug("[AliyunASR] Speech started detected by VAD");
      return std::nullopt;
    }
    log::debug("[AliyunASR] Ignoring event: {}", type);
    return std::nullopt;
  }

  // Must stay declared before reader_, which is constructed from it; members are initialised in
  // the order of declaration.
  std::shared_ptr<WsConnection> sender_;
  SessionReader reader_;
  AsyncMutex send_lock_;
  AsyncMutex receive_lock_;
  std::string final_text_;
  std::string model_;
  // Set when the stream ends early, and taken out by the next pass of next_event.
  std::optional<std::string> close_reason_;
  // Never goes back to false. It is set by close, by session.finished, by a silent service and by
  // the end of the connection.
  bool closed_ = false;
  bool audio_sent_ = false;
  bool vad_ = true;
  QwenRealtimeLimits limits_;
};

}  // namespace

std::optional<std::string> primary_language_subtag(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  // For example " pt_BR " is trimmed, becomes "pt-BR", then "pt-br", and its part before the
  // hyphen is "pt". Without a hyphen the whole string is the first part, so "english" fails the
  // length check and gives none.
  std::string l(unicode::trim(*language));
  std::replace(l.begin(), l.end(), '_', '-');
  l = unicode::ascii_lower(l);
  if (l.empty() || l == "auto") return std::nullopt;
  std::string first = l.substr(0, l.find('-'));
  if (first.size() < 2 || first.size() > 3) return std::nullopt;
  for (char c : first)
    if (c < 'a' || c > 'z') return std::nullopt;
  return first;
}

std::string qwen_model_id(std::string_view model) {
  const auto t = unicode::trim(model);
  if (t.empty() || t == "qwen3-asr-flash") return std::string(kQwenRealtimeDefaultModel);
  return std::string(t);
}

std::string qwen_realtime_url(std::string_view endpoint, std::string_view model_id) {
  const bool has_query = endpoint.find('?') != std::string_view::npos;
  return std::string(endpoint) + (has_query ? "&model=" : "?model=") + std::string(model_id);
}

std::string qwen_realtime_error_message(std::string_view text) {
  auto has = [&](std::initializer_list<std::string_view> markers) {
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
  };
  // The first match wins, so the order matters: "Server error: 429 - busy" is reported as rate
  // limiting and not as a service error. The search is case-sensitive and looks anywhere in the
  // text.
  if (has({"401", "Unauthorized"})) return "Aliyun ASR authentication failed. Check your API key";
  if (has({"403", "Forbidden"}))
    return "Aliyun ASR access was denied. Check your API key, model permissions, or service status";
  if (has({"429", "Too Many Requests"})) return "Aliyun ASR is rate limited. Please try again later";
  if (has({"timeout", "Timeout", "超时"})) return "Aliyun ASR connection timed out. Check your network";
  if (has({"DNS", "resolve"})) return "Aliyun ASR DNS lookup failed. Check your network";
  if (has({"Server error:"})) return "Aliyun ASR returned a service error. Check model permissions or try again later";
  return "Aliyun ASR connection failed. Check your network and try again";
}

std::string qwen_event_summary(std::string_view text) {
  const std::string bytes = std::to_string(text.size());
  auto doc = dovize::json::parse_outside(text, false);
  if (doc.is_discarded()) return "type=unparseable bytes=" + bytes;
  // Valid JSON without a string type keeps "unknown": the text [] gives "type=unknown bytes=2".
  std::string type = "unknown";
  if (doc.is_object()) {
    auto it = doc.find("type");
    if (it != doc.end() && it->is_string()) type = it->get<std::string>();
  }
  return "type=" + type + " bytes=" + bytes;
}

std::string qwen_session_config_json(const std::optional<std::string>& language_subtag,
                                     const std::optional<std::string>& corpus, bool vad) {
  std::string out = R"({"modalities":["text"],"input_audio_format":"pcm","sample_rate":16000,)";
  out += R"("input_audio_transcription":)";
  QwenTranscriptionOptions options;
  options.language = language_subtag;
  // An empty corpus leaves context unset, just like a missing one.
  if (corpus && !corpus->empty()) options.context = corpus;
  write_qwen_transcription_options(options, out);
  out += R"(,"turn_detection":)";
  // With null the service does not detect the ends of turns, and finish has to send the commit;
  // the same vad flag must therefore reach both this function and the session.
  out += vad ? R"({"silence_duration_ms":800,"threshold":0.2,"type":"server_vad"})" : "null";
  out += R"(,"heartbeat":true})";
  return out;
}

size_t qwen_corpus_chars(std::string_view message) {
  auto doc = dovize::json::parse_outside(message, false);
  if (doc.is_discarded()) return 0;
  // Walks down the parsed document by pointer, without copying, and stops with 0 at the first
  // missing key or non-object. The count is in code points, so "语音" counts 2 and not its 6 UTF-8
  // bytes.
  const nlohmann::json* at = &doc;
  for (const char* key : {"session", "input_audio_transcription", "corpus", "text"}) {
    if (!at->is_object()) return 0;
    auto it = at->find(key);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return at->is_string() ? unicode::code_point_count(at->get_ref<const std::string&>()) : 0;
}

Result<WsRequest> dashscope_upgrade_request(std::string_view url, std::string_view api_key, const WsHeaderList& extra) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return err("Invalid WebSocket URL: " + parsed.error().message());
  if (parsed->encoded_host().empty()) return err("Invalid WebSocket URL: missing host");
  const std::string scheme = unicode::ascii_lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") return err("Invalid WebSocket URL: unsupported scheme " + scheme);
  std::string authorization = "Bearer " + std::string(api_key);
  // A line break or NUL cannot stand inside a header value, so a key pasted with a trailing
  // newline fails here with a clear text, before any connection is made.
  for (char c : authorization)
    if (c == '\r' || c == '\n' || c == '\0') return err("Invalid header value for Authorization");
  // Stays empty when the URL names no port, so ws_host_header can tell that from an explicit one.
  std::optional<uint16_t> port;
  if (parsed->has_port()) port = parsed->port_number();
  WsRequest request;
  request.uri = std::string(url);
  request.headers.emplace_back("Authorization", std::move(authorization));
  for (const auto& h : extra) request.headers.push_back(h);
  request.headers.emplace_back("Host", ws_host_header(scheme, parsed->encoded_host(), port));
  request.headers.emplace_back("Upgrade", "websocket");
  request.headers.emplace_back("Connection", "Upgrade");
  request.headers.emplace_back("Sec-WebSocket-Key", generate_websocket_key());
  request.headers.emplace_back("Sec-WebSocket-Version", "13");
  return request;
}

std::string url_for_log(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    std::string_view v = url.substr(0, url.find('?'));
    if (auto at = v.find('@'); at != std::string_view::npos) v = v.substr(at + 1);
    return std::string(v);
  }
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> qwen_realtime_connect(QwenRealtimeConnectArgs args,
                                                                         QwenRealtimeLimits limits,
                                                                         WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  const auto start = steady::now();
  const std::string model = qwen_model_id(args.model);
  const std::string url = qwen_realtime_url(args.endpoint, model);
  log::info("[AliyunASR] Connecting to {}", url_for_log(url));
  std::string last_error = "Connection failed. Check your network";
  // Bounds the connection attempts and the pause between them; the two setup waits and the send of
  // session.update run on limits of their own.
  const auto deadline = start + limits.deadline;
  std::unique_ptr<WsConnection> connection;
  unsigned status = 0;
  int attempts = 0;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto left = ms_left(deadline);
    if (left.count() == 0) {
      last_error = kTimedOutText;
      break;
    }
    // The second attempt gets what is left. With the standard limits, a first attempt that uses
    // its full 20 s and a pause of 0.35 s leave about 9.65 s.
    const auto limit = std::min(limits.attempt, left);
    // Read for each attempt, so the second one follows the proxy setting as it is by then.
    const net::ProxyMode mode = net::http_clients().current_proxy_mode();
    const std::string label = mode.text();
    log::debug("[AliyunASR] websocket_connect_start attempt={}/{} mode={} timeout_ms={} remaining_ms={}", attempt, 2,
               label, limit.count(), left.count());
    // Built anew each time because every WebSocket handshake needs a fresh key. A bad URL or API
    // key returns at once, since a second try would fail in the same way.
    auto request = dashscope_upgrade_request(url, args.api_key, {{"OpenAI-Beta", "realtime=v1"}});
    if (!request) co_return Out(std::move(request).take_error());
    ++attempts;
    auto r = co_await with_timeout(ws_connect(*request, options), limit);
    if (r && r->ok()) {
      if (attempt == 2) log::info("[AliyunASR] websocket_connect_recovered attempt={} mode={}", attempt, label);
      status = r->response.status;
      connection = std::move(r->connection);
      break;
    }
    bool retryable = true;
    // An empty r means that the attempt ran out of time, which always counts as worth a retry; a
    // reported failure is judged by is_retryable_connect_error.
    if (!r) {
      last_error = ws_unreachable_text(request->uri, r).value_or(std::string(kTimedOutText));
      log::warn("[AliyunASR] websocket_connect_failed attempt={}/{} mode={} retryable=true error=timeout", attempt, 2,
                label);
    } else {
      retryable = is_retryable_connect_error(*r);
      last_error = qwen_realtime_error_message(net::sanitize_error_text(r->error));
      // A text that names the unreachable address replaces the general one.
      if (auto unreachable = ws_unreachable_text(request->uri, r)) last_error = std::move(*unreachable);
      log::warn("[AliyunASR] websocket_connect_failed attempt={}/{} mode={} retryable={} error={}", attempt, 2, label,
                retryable, last_error);
    }
    left = ms_left(deadline);
    // Strictly more than the least time must remain: with 850 ms left there is no retry, while 851
    // ms leave about 501 ms for it after the pause.
    if (attempt != 1 || !retryable || left <= limits.least_for_retry) break;
    // Done before the pause, so the second attempt starts with the clients already renewed. A
    // route that does not go through them skips this.
    if (ws_route_uses_http_client(mode)) {
      const bool refreshed = net::http_clients().refresh_all_http_clients(true, "aliyun_qwen_ws_connect_retry");
      log::info(
          "[AliyunASR] refreshed_http_clients_before_retry attempt={} mode={} force=true refreshed={} "
          "retry_after_ms={}",
          attempt, label, refreshed, limits.retry_pause.count());
    }
    // The minimum matters only for limits whose pause exceeds the time left; the standard pause of
    // 350 ms fits into the more than 850 ms checked above.
    co_await sleep_for(std::min<steady::duration>(limits.retry_pause, left));
  }
  if (!connection) {
    log::error("[AliyunASR] WebSocket connection failed after {} attempts: {}", attempts, last_error);
    co_return Out(err(last_error));
  }
  log::info("[AliyunASR] Connected, response status: {}", status);

  // A service silent past a wait of the setup is named by its address.
  const std::string silent = ws_no_answer_text(*connection);
  // The connection moves into the session here, which is why the text for a silent service was
  // taken from it beforehand. The early returns below drop the session without calling its close.
  auto session = std::make_unique<QwenRealtimeSession>(std::move(connection), model, args.vad, limits);
  auto created = co_await with_timeout(session->wait_created(), limits.setup_wait);
  // An empty outer result is the time-out; the inner one holds what wait_for reported, such as a
  // server error or a closed connection.
  if (!created) co_return Out(err(silent));
  if (!*created) co_return Out(std::move(*created).take_error());

  const auto language = primary_language_subtag(args.language);
  const std::string update = qwen::qwen_client_event_json(
      qwen::qwen_session_update(qwen_session_config_json(language, args.corpus, args.vad)));
  // Logs the length of the corpus and not its words; "auto" stands for a language that was left
  // out.
  log::debug("[AliyunASR] Sending session.update: language={} corpus_chars={} vad={}", language.value_or("auto"),
             qwen_corpus_chars(update), args.vad);
  if (auto sent = co_await session->send_text(update); !sent) co_return Out(std::move(sent).take_error());
  log::info("[AliyunASR] Session configured with model: {}", model);

  // Audio must wait for this confirmation, so the session is handed out only after it.
  auto updated = co_await with_timeout(session->wait_updated(), limits.setup_wait);
  if (!updated) co_return Out(err(silent));
  if (!*updated) co_return Out(std::move(*updated).take_error());
  const double secs = std::chrono::duration<double>(steady::now() - start).count();
  log::info("[AliyunASR] Session ready in {:.2f}s", secs);
  co_return Out(std::unique_ptr<StreamingAsrSession>(std::move(session)));
}

}  // namespace dovize::asr::cloud
