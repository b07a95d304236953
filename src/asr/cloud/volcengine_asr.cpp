#include "asr/cloud/volcengine_asr.hpp"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/url/parse.hpp>

#include "asr/cloud/connect_retry.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/volcengine_codec.hpp"
#include "asr/cloud/volcengine_records.hpp"
#include "asr/local/sample_values.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "net/http_client.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace {

using steady = std::chrono::steady_clock;
using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr const char* kClosedText = "Volcengine ASR connection closed before transcription completed. Please try again";

// An unbounded first-in first-out queue with one consumer that waits on the
// runtime. Closing it makes later pushes fail; what is queued is still
// handed out, then the end.
template <class T>
class AsyncQueue {
 public:
  enum class Outcome { Item, Ended, Timeout };
  class Popped {
   public:
    Popped() = default;
    explicit Popped(Outcome o) : outcome(o) {}
    explicit Popped(T v) : outcome(Outcome::Item), value(std::move(v)) {}
    Outcome outcome = Outcome::Timeout;
    std::optional<T> value;
  };

  // False when the queue is closed (the value is dropped).
  bool push(T value) {
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      wake = waiter_.lock();
    }
    if (wake) wake->try_send(boost::system::error_code{});
    return true;
  }
  void close() {
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      wake = waiter_.lock();
    }
    if (wake) wake->try_send(boost::system::error_code{});
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The next item, the end, or a timeout after `wait` (none: no limit).
  Task<Popped> pop(std::optional<steady::duration> wait) {
    const auto until = wait ? steady::now() + *wait : steady::time_point::max();
    for (;;) {
      if (auto p = try_pop()) co_return std::move(*p);
      const auto now = steady::now();
      if (now >= until) co_return Popped(Outcome::Timeout);
      auto wake = std::make_shared<WakeChannel>(co_await boost::asio::this_coro::executor, 1);
      {
        std::lock_guard lock(mu_);
        waiter_ = wake;
      }
      if (auto p = try_pop()) co_return std::move(*p);
      auto receive = [wake]() -> Task<void> { co_await wake->async_receive(boost::asio::use_awaitable); };
      if (until == steady::time_point::max())
        co_await receive();
      else
        (void)co_await with_timeout(receive(), until - now);
    }
  }

 private:
  std::optional<Popped> try_pop() {
    std::lock_guard lock(mu_);
    if (!items_.empty()) {
      Popped p(std::move(items_.front()));
      items_.pop_front();
      return p;
    }
    if (closed_) return Popped(Outcome::Ended);
    return std::nullopt;
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::weak_ptr<WakeChannel> waiter_;
};

// What the session asks of its I/O task.
class Command {
 public:
  enum class Kind { SendFrame, CloseConnection };
  Command() = default;
  Command(Kind k, std::string f) : kind(k), frame(std::move(f)) {}
  Kind kind = Kind::SendFrame;
  std::string frame;
};

// What the I/O task hands the session.
class SocketEvent {
 public:
  enum class Kind { Response, ParseError, Closed, SocketError };
  SocketEvent() = default;
  SocketEvent(Kind k, std::string t) : kind(k), text(std::move(t)) {}
  explicit SocketEvent(ServerResponse r) : kind(Kind::Response), response(std::move(r)) {}
  Kind kind = Kind::Closed;
  std::string text;
  ServerResponse response;
};

using WriteQueue = AsyncQueue<Command>;
using EventQueue = AsyncQueue<SocketEvent>;

// The queues and the flag one session shares with its I/O task.
struct IoShared {
  IoShared(std::shared_ptr<WsConnection> c, std::shared_ptr<WriteQueue> w, std::shared_ptr<EventQueue> e,
           std::shared_ptr<std::atomic<bool>> a, VolcengineLimits l)
      : connection(std::move(c)), writes(std::move(w)), events(std::move(e)), alive(std::move(a)), limits(l) {}
  std::shared_ptr<WsConnection> connection;  // dropped when the task ends, which ends a pending read
  std::shared_ptr<WriteQueue> writes;
  std::shared_ptr<EventQueue> events;
  std::shared_ptr<std::atomic<bool>> alive;
  VolcengineLimits limits;
  // Set by the side that ends the task first; the other side pushes
  // nothing more. Both sides run on the task's strand.
  bool over = false;

  // Ends the task with `e` (none: without an event), unless it is over.
  void end_with(std::optional<SocketEvent> e) {
    if (std::exchange(over, true)) return;
    if (e) events->push(std::move(*e));
    writes->close();  // wakes the writing side
  }
  // Ends the task from outside (run on its strand): the socket closes, so
  // whatever either side waits for ends at once. No wait is cancelled (a
  // cancellation of a wait on the connection races with its completion).
  void stop() {
    over = true;
    writes->close();
    drop_connection();
  }
  void drop_connection() {
    if (connection) connection->drop();
    connection.reset();
  }
};

// The reading side. A read is never cancelled (a read cut short by a
// cancellation races with its own completion); it ends when the task drops
// the connection, which the reading side holds until then.
Task<void> read_side(std::shared_ptr<IoShared> io, std::shared_ptr<WsConnection> connection) {
  for (;;) {
    auto got = co_await connection->receive();
    if (io->over) co_return;
    if (!got.ok()) co_return io->end_with(SocketEvent(SocketEvent::Kind::SocketError, got.error()));
    if (!*got) co_return io->end_with(SocketEvent(SocketEvent::Kind::Closed, {}));
    WsMessage& m = **got;
    switch (m.kind) {
      case WsMessage::Kind::Binary: {
        auto r = volcengine_parse_response(m.data);
        const bool pushed = r.ok() ? io->events->push(SocketEvent(std::move(*r)))
                                   : io->events->push(SocketEvent(SocketEvent::Kind::ParseError, r.error()));
        if (!pushed) co_return io->end_with(std::nullopt);  // the session is gone
        break;
      }
      case WsMessage::Kind::Close:
        co_return io->end_with(SocketEvent(SocketEvent::Kind::Closed, {}));
      default:
        break;  // text, ping (answered by the connection), pong
    }
  }
}

// The writing side: frames in queue order and the heartbeat. It holds the
// connection as the reading side does.
Task<void> write_side(std::shared_ptr<IoShared> io) {
  const std::shared_ptr<WsConnection> connection = io->connection;
  const auto& l = io->limits;
  // The first tick is taken at once: the first Ping goes out one period
  // after the start. Ticks missed while writing are not made up.
  auto next_ping = steady::now() + l.heartbeat;
  for (;;) {
    const auto now = steady::now();
    if (now >= next_ping) {
      auto r = co_await with_timeout(connection->send(WsMessage::ping()), l.write);
      if (io->over) co_return;
      if (!r || !r->ok()) co_return io->end_with(SocketEvent(SocketEvent::Kind::SocketError, "Heartbeat ping failed"));
      log::debug("[VolcengineASR] Heartbeat ping sent");
      next_ping = steady::now() + l.heartbeat;
      continue;
    }
    auto command = co_await io->writes->pop(next_ping - now);
    if (io->over) co_return;
    if (command.outcome == WriteQueue::Outcome::Timeout) continue;
    if (command.outcome == WriteQueue::Outcome::Ended) co_return io->end_with(std::nullopt);
    if (command.value->kind == Command::Kind::CloseConnection) {
      (void)co_await with_timeout(connection->send(WsMessage::closing()), l.close_write);
      co_return io->end_with(std::nullopt);
    }
    auto r = co_await with_timeout(connection->send(WsMessage::binary(std::move(command.value->frame))), l.write);
    if (io->over) co_return;
    if (!r) co_return io->end_with(SocketEvent(SocketEvent::Kind::SocketError, "WebSocket write timeout (5s)"));
    if (!r->ok())
      co_return io->end_with(SocketEvent(SocketEvent::Kind::SocketError, "WebSocket write error: " + r->error()));
  }
}

// Runs when the I/O task ends in any way.
struct IoEnd {
  std::shared_ptr<IoShared> io;
  ~IoEnd() {
    io->over = true;
    io->alive->store(false);
    io->drop_connection();  // the socket closes and a pending read ends
    log::debug("[VolcengineASR] IO task exiting");
    io->events->close();
    io->writes->close();
  }
};

// Alone reads and writes the connection: the reading side runs as a task of
// its own on this task's strand, the writing side in this task; the task
// ends when either side ends, or when the session stops it, and only once
// the reading side has ended too.
Task<void> volcengine_io_task(std::shared_ptr<IoShared> io) {
  IoEnd end{io};
  auto reader = dovize::spawn(co_await boost::asio::this_coro::executor, read_side(io, io->connection));
  co_await write_side(io);
  io->over = true;
  io->drop_connection();
  (void)co_await reader.async_join();
}

std::string debug_sequence(const std::optional<int32_t>& s) {
  return s ? "Some(" + std::to_string(*s) + ")" : std::string("None");
}

class VolcengineSession final : public StreamingAsrSession {
 public:
  VolcengineSession(std::string request_id, bool streaming, VolcengineLimits limits, std::shared_ptr<WriteQueue> writes,
                    std::shared_ptr<EventQueue> events, std::shared_ptr<std::atomic<bool>> alive,
                    std::string no_answer_text)
      : no_answer_text_(std::move(no_answer_text)),
        request_id_(std::move(request_id)),
        streaming_(streaming),
        limits_(limits),
        writes_(std::move(writes)),
        events_(std::move(events)) {
    stream_.alive = std::move(alive);
  }
  ~VolcengineSession() override {
    stop_io();
    writes_->close();
    events_->close();
  }

  // Starts the I/O task on a strand of its own.
  void start(Executor ex, std::shared_ptr<IoShared> io) {
    io_strand_ = boost::asio::make_strand(ex);
    io_ = io;
    (void)dovize::spawn(*io_strand_, volcengine_io_task(std::move(io)));
  }

  // The configuration frame (sequence 1); the counter moves to 2.
  Status queue_configuration(const std::optional<std::string>& hotwords) {
    const std::string json = volcengine_request_json(volcengine_full_client_request(!streaming_, hotwords));
    auto frame = volcengine_request_frame(stream_.sequence, kVolcengineFullClientRequest, json, false);
    if (!frame.ok()) return std::move(frame).take_error();
    log::debug("[VolcengineASR] Sending config: payload_bytes={} compressed_bytes={}", json.size(), frame->size());
    if (!writes_->push(Command(Command::Kind::SendFrame, std::move(*frame)))) return err(kVolcengineConnectionLostText);
    stream_.sequence = 2;
    log::debug("[VolcengineASR] Configuration sent, reqid: {}, next_seq: {}", request_id_, stream_.sequence);
    return {};
  }

  // Takes events until the service answers the configuration frame.
  Task<Status> wait_config_ack() {
    const auto until = steady::now() + limits_.config_ack;
    for (;;) {
      const auto now = steady::now();
      auto got = co_await events_->pop(now < until ? until - now : steady::duration::zero());
      if (got.outcome == EventQueue::Outcome::Timeout) co_return err(no_answer_text_);
      if (got.outcome == EventQueue::Outcome::Ended) co_return err("Reader task ended before config acknowledged");
      SocketEvent& e = *got.value;
      switch (e.kind) {
        case SocketEvent::Kind::ParseError:
          log::debug("[VolcengineASR] Parse error during config ack: {}", e.text);
          continue;
        case SocketEvent::Kind::Closed:
          co_return err("WebSocket closed during config");
        case SocketEvent::Kind::SocketError:
          co_return err("WebSocket error during config: " + e.text);
        case SocketEvent::Kind::Response:
          if (!volcengine_code_ok(e.response.code)) {
            log::error("[VolcengineASR] Config error: code={}, message={}", e.response.code, e.response.message);
            co_return err(volcengine_error_message(e.response.code, e.response.message));
          }
          log::debug("[VolcengineASR] Config acknowledged (code={})", e.response.code);
          co_return Status{};
      }
    }
  }

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (closed_) co_return err("Stream is closed");
    if (samples.empty()) {
      log::debug("[VolcengineASR] Skipping empty audio chunk");
      co_return Status{};
    }
    const auto bytes = pcm16_le_bytes(samples);
    co_return send_frame(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), false);
  }

  Task<Status> finish() override {
    if (closed_) co_return Status{};
    log::debug("[VolcengineASR] Flushing stream (sending final packet)");
    co_return send_frame({}, true);
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      if (closed_) co_return Out(AsrStreamEvent::error(kClosedText));
      // The read bound starts afresh for every event taken.
      const auto now = steady::now();
      const auto read_by = now + limits_.read;
      const bool allowance_first = given_up < read_by;
      auto got = co_await events_->pop((allowance_first ? std::max(given_up, now) : read_by) - now);
      if (got.outcome == EventQueue::Outcome::Timeout) {
        if (allowance_first) co_return Out(std::optional<AsrStreamEvent>());
        log::warn("[VolcengineASR] Read timeout ({}s)", 10);
        closed_ = true;
        co_return Out(err(no_answer_text_));
      }
      if (got.outcome == EventQueue::Outcome::Ended) {
        closed_ = true;
        continue;
      }
      SocketEvent& e = *got.value;
      switch (e.kind) {
        case SocketEvent::Kind::Closed:
          log::debug("[VolcengineASR] WebSocket closed by server");
          closed_ = true;
          continue;
        case SocketEvent::Kind::SocketError:
          log::error("[VolcengineASR] WebSocket error: {}", e.text);
          co_return Out(err("WebSocket error: " + e.text));
        case SocketEvent::Kind::ParseError:
          log::error("[VolcengineASR] Failed to parse response: {}", e.text);
          co_return Out(err("Failed to parse response: " + e.text));
        case SocketEvent::Kind::Response:
          if (auto event = take_response(e.response)) co_return Out(std::move(event));
          continue;
      }
    }
  }

  Task<Status> close() override {
    if (closed_) co_return Status{};
    log::debug("[VolcengineASR] Closing stream");
    (void)writes_->push(Command(Command::Kind::CloseConnection, {}));
    co_await sleep_for(limits_.close_grace);
    stop_io();
    closed_ = true;
    co_return Status{};
  }

 private:
  Status send_frame(std::string_view pcm, bool is_last) {
    return volcengine_stream_send(stream_, pcm, is_last, [this](std::string frame) {
      return writes_->push(Command(Command::Kind::SendFrame, std::move(frame)));
    });
  }

  // The event a good or failed response yields, if any.
  // Ends the I/O task if it still runs.
  void stop_io() {
    if (!io_strand_ || !io_) return;
    boost::asio::post(*io_strand_, [io = std::exchange(io_, nullptr)] { io->stop(); });
  }

  std::optional<AsrStreamEvent> take_response(const ServerResponse& r) {
    if (!volcengine_code_ok(r.code)) {
      log::error("[VolcengineASR] Error response: {} - {}", r.code, r.message);
      return AsrStreamEvent::error(volcengine_error_message(r.code, r.message));
    }
    if (r.result && !r.result->text.empty()) {
      const std::string& text = r.result->text;
      log::debug("[VolcengineASR] Transcription result: {} chars", unicode::code_point_count(text));
      bool interim = false;
      if (r.result->utterances)
        for (const auto& u : *r.result->utterances) interim = interim || !u.definite;
      if (interim && !r.is_last) {
        if (!streaming_) transcript_ = text;
        return AsrStreamEvent::partial(text, 0);
      }
      // A definite result, or the last response, whose text always counts
      // as definite: the session ends with it rather than waiting in vain.
      if (streaming_ && !transcript_.empty())
        transcript_ += text;
      else
        transcript_ = text;
      log::debug("[VolcengineASR] Accumulated text: {} chars", transcript_.size());
    }
    if (!r.is_last) return std::nullopt;
    log::debug("[VolcengineASR] Received last package (protocol_sequence={})", debug_sequence(r.header_sequence));
    return AsrStreamEvent::completed(std::exchange(transcript_, std::string()));
  }

  std::string no_answer_text_;  // the text of a stall: names the service's address
  std::string request_id_;
  std::string transcript_;
  bool streaming_;
  bool closed_ = false;
  VolcengineLimits limits_;
  std::shared_ptr<WriteQueue> writes_;
  std::shared_ptr<EventQueue> events_;
  VolcengineStreamState stream_;
  std::optional<Executor> io_strand_;
  std::shared_ptr<IoShared> io_;
};

// Visible ASCII and tabs only; anything else is no value to log.
std::string log_id_of(const WsHandshakeResponse& response) {
  std::string id = response.header("X-Tt-Logid");
  for (unsigned char c : id)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  return id;
}

bool is_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

std::string volcengine_endpoint(std::string_view speech_host, bool streaming) {
  return "wss://" + std::string(speech_host) +
         (streaming ? "/api/v3/sauc/bigmodel_async" : "/api/v3/sauc/bigmodel_nostream");
}

Result<WsRequest> volcengine_upgrade_request(const VolcengineConnectArgs& args, const std::string& request_id,
                                             const std::string& connect_id) {
  auto parsed = boost::urls::parse_uri(args.endpoint);
  if (!parsed) return err("Invalid WebSocket URI: " + parsed.error().message());
  WsRequest request;
  request.uri = args.endpoint;
  request.headers = volcengine_auth_headers(args.credentials);
  request.headers.emplace_back("X-Api-Resource-Id", std::string(kVolcengineResourceId));
  request.headers.emplace_back("X-Api-Request-Id", request_id);
  request.headers.emplace_back("X-Api-Connect-Id", connect_id);
  request.headers.emplace_back("Host", args.speech_host);
  request.headers.emplace_back("Upgrade", "websocket");
  request.headers.emplace_back("Connection", "Upgrade");
  request.headers.emplace_back("Sec-WebSocket-Key", generate_websocket_key());
  request.headers.emplace_back("Sec-WebSocket-Version", "13");
  // A refused value is named by its header, never shown: it may be a key.
  for (const auto& [name, value] : request.headers)
    if (!is_header_value(value)) return err("Invalid value of header " + name);
  return request;
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> volcengine_connect(VolcengineConnectArgs args,
                                                                      VolcengineLimits limits,
                                                                      WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  constexpr int kAttempts = 2;
  const auto start = steady::now();
  log::info("[VolcengineASR] Connecting to {}", args.endpoint);
  std::string last_error = "连接失败，请检查网络";
  const auto deadline = start + limits.deadline;
  auto remaining = [&] {
    const auto now = steady::now();
    return now < deadline ? std::chrono::ceil<std::chrono::milliseconds>(deadline - now) : std::chrono::milliseconds{0};
  };

  std::unique_ptr<WsConnection> connection;
  WsHandshakeResponse response;
  std::string request_id;
  std::string connect_id;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const auto left = remaining();
    if (left.count() == 0) {
      last_error = "连接超时，请检查网络";
      break;
    }
    const auto attempt_limit = std::min(left, limits.attempt);
    connect_id = new_uuid_v4();
    request_id = new_uuid_v4();
    const net::ProxyMode mode = net::http_clients().current_proxy_mode();
    const char* mode_name = mode.text();
    log::debug(
        "[VolcengineASR] websocket_connect_start attempt={}/{} mode={} timeout_ms={} remaining_ms={} reqid={} "
        "connect_id={}",
        attempt, kAttempts, mode_name, attempt_limit.count(), left.count(), request_id, connect_id);
    auto request = volcengine_upgrade_request(args, request_id, connect_id);
    if (!request) co_return Out(std::move(request).take_error());
    auto r = co_await with_timeout(ws_connect(*request, options), attempt_limit);
    bool retryable = true;
    if (!r) {
      last_error = ws_unreachable_text(request->uri, r).value_or("连接超时，请检查网络");
      log::warn("[VolcengineASR] websocket_connect_failed attempt={}/{} mode={} retryable=true error=timeout", attempt,
                kAttempts, mode_name);
    } else if (!r->ok()) {
      retryable = is_retryable_connect_error(*r);
      last_error = ws_unreachable_text(request->uri, r).value_or(volcengine_handshake_error(*r));
      log::warn("[VolcengineASR] websocket_connect_failed attempt={}/{} mode={} retryable={} raw={} user_message={}",
                attempt, kAttempts, mode_name, retryable, net::sanitize_error_text(r->error), last_error);
    } else {
      if (attempt > 1) log::info("[VolcengineASR] websocket_connect_recovered attempt={} mode={}", attempt, mode_name);
      connection = std::move(r->connection);
      response = std::move(r->response);
      break;
    }
    const auto after = remaining();
    if (attempt == kAttempts || !retryable || after <= limits.retry_floor) break;
    if (ws_route_uses_http_client(mode)) {
      const bool refreshed = net::http_clients().refresh_all_http_clients(true, "Volcengine WebSocket connect retry");
      log::info(
          "[VolcengineASR] refreshed_http_clients_before_retry attempt={} mode={} force=true refreshed={} "
          "retry_after_ms={}",
          attempt, mode_name, refreshed, limits.retry_wait.count());
    }
    if (const auto wait = std::min(after, limits.retry_wait); wait.count() > 0) co_await sleep_for(wait);
  }
  if (!connection) {
    log::error("[VolcengineASR] WebSocket connection failed after {} attempts: {}", kAttempts, last_error);
    co_return Out(err(last_error));
  }

  log::info("[VolcengineASR] Connected, status: {}, X-Tt-Logid: {}, reqid: {}, connect_id: {}",
            net::status_line(response.status), log_id_of(response), request_id, connect_id);
  auto writes = std::make_shared<WriteQueue>();
  auto events = std::make_shared<EventQueue>();
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto session = std::make_unique<VolcengineSession>(request_id, args.streaming, limits, writes, events, alive,
                                                     ws_no_answer_text(*connection));
  session->start(
      co_await boost::asio::this_coro::executor,
      std::make_shared<IoShared>(std::shared_ptr<WsConnection>(std::move(connection)), writes, events, alive, limits));
  if (args.streaming)
    log::debug("[VolcengineASR] Mode: {}, hotwords limit: {}", "streaming (bigmodel_async)", "100 tokens");
  else
    log::debug("[VolcengineASR] Mode: {}, hotwords limit: {}", "non-streaming (bigmodel_nostream)", "5000 words");
  log::debug("[VolcengineASR] Hotwords: provided={} bytes={}", args.hotwords.has_value(),
             args.hotwords ? args.hotwords->size() : 0);
  if (auto st = session->queue_configuration(args.hotwords); !st) co_return Out(std::move(st).take_error());
  if (args.endpoint.find("bigmodel_async") != std::string::npos) {
    log::debug("[VolcengineASR] Using bigmodel_async endpoint, skipping config ACK wait");
  } else if (auto st = co_await session->wait_config_ack(); !st) {
    co_return Out(std::move(st).take_error());
  }
  log::debug("[VolcengineASR] Session ready in {:.2f}s", std::chrono::duration<double>(steady::now() - start).count());
  co_return Out(std::unique_ptr<StreamingAsrSession>(std::move(session)));
}

}  // namespace dovize::asr::cloud
