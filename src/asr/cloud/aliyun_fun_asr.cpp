/*
 * Runs one speech recognition task over a WebSocket. fun_asr_connect creates a hotword vocabulary
 * if there are terms, connects, sends run-task and returns a session only after task-started. The
 * caller then streams audio with send_audio, marks its end with finish and reads results through
 * next_event until a completed or an error event. closed_ records that the connection or the task
 * is over. The vocabulary has one owner at a time, first fun_asr_connect and then the session, and
 * its id is taken out before the session deletes it, so the session requests that once.
 */
#include "asr/cloud/aliyun_fun_asr.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_fun_asr_messages.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/session_reader.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/sample_values.hpp"
#include "core/async_mutex.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace {

using steady = std::chrono::steady_clock;

// The figure named in the text of a send time-out. The wait itself is limits_.send, so a change to
// one calls for a change to the other.
constexpr unsigned kSendSecs = 10;

// Prints without whitespace. Invalid UTF-8 is replaced rather than making dump() throw.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failed delete is only logged, so it does not alter the outcome of the recognition.
void log_delete_failure(const Status& deleted) {
  if (!deleted)
    log::warn("[AliyunFunASR] failed to delete hotword vocabulary: {}", net::sanitize_error_text(deleted.error()));
}

class FunAsrSession final : public StreamingAsrSession {
 public:
  FunAsrSession(std::unique_ptr<WsConnection> connection, std::string api_key, std::string model,
                std::optional<std::string> vocabulary_id, FunAsrLimits limits, FunAsrVocabularyRoute vocabulary,
                Executor executor)
      : sender_(std::move(connection)),
        reader_(sender_),
        api_key_(std::move(api_key)),
        task_id_("task_" + new_uuid_v4()),
        model_(std::move(model)),
        vocabulary_id_(std::move(vocabulary_id)),
        limits_(limits),
        vocabulary_(std::move(vocabulary)),
        executor_(std::move(executor)) {}

  // A session dropped without close still deletes its vocabulary, in the
  // background: the user's terms are not left on the service.
  ~FunAsrSession() override {
    // After close() or release_vocabulary() the id is already gone and nothing is started here.
    auto id = std::exchange(vocabulary_id_, std::nullopt);
    if (!id || unicode::is_blank(*id)) return;
    // The task holds its own copies of the service, key and id, because the session no longer
    // exists while it runs.
    auto deleting = [service = vocabulary_.service(), key = api_key_, id = std::move(*id)]() mutable -> Task<void> {
      log_delete_failure(co_await fun_asr_delete_vocabulary(std::move(service), std::move(key), std::move(id)));
    };
    (void)dovize::spawn(executor_, std::move(deleting));
  }

  const std::string& task_id() const { return task_id_; }
  const std::string& model() const { return model_; }
  bool has_vocabulary() const { return vocabulary_id_ && !unicode::is_blank(*vocabulary_id_); }
  const std::optional<std::string>& vocabulary_id() const { return vocabulary_id_; }

  Task<Status> send(WsMessage message) {
    // Held until the send is over, so that audio, finish-task and the closing frame go out one at
    // a time.
    auto guard = co_await send_lock_.lock();
    auto r = co_await with_timeout(sender_->send(std::move(message)), limits_.send);
    guard.release();
    if (!r) co_return ws_send_timeout(kSendSecs);
    if (!r->ok()) co_return ws_send_error(r->error());
    co_return Status{};
  }

  // One server message: a message, none (read on), or none with
  // `out_of_time` set when the caller's allowance ran out first.
  struct Read {
    std::optional<FunAsrServerMessage> message;
    bool out_of_time = false;
  };
  // Reads one frame. Besides a message or an error it can return an empty Read, for a frame to
  // skip or for the end of the connection; the caller tells these apart by closed_.
  Task<Result<Read>> read_one(steady::time_point given_up) {
    using Out = Result<Read>;
    const auto read_by = steady::now() + limits_.read;
    // The nearer deadline wins. A caller without an allowance passes time_point::max(), which
    // min() discards, so the subtraction below does not overflow.
    const auto until = std::min(given_up, read_by);
    auto guard = co_await receive_lock_.lock();
    // The remaining time is worked out once the lock is held, so waiting for the lock uses up the
    // allowance too.
    auto got = co_await reader_.next(until - steady::now());
    guard.release();
    if (!got) {
      // If the caller's deadline came first, the session stays open and can be read again.
      // Otherwise the server was silent for the whole read limit and the session counts as closed.
      if (given_up <= read_by) co_return Out(Read{std::nullopt, true});
      closed_ = true;
      co_return Out(err(ws_no_answer_text(reader_.connection())));
    }
    if (!got->ok()) {
      closed_ = true;
      co_return Out(ws_read_error(got->error()));
    }
    // There are three layers: the outer optional is empty on a time-out, the result carries a read
    // error, and the inner optional is empty when there is no further message.
    if (!**got) {
      closed_ = true;
      co_return Out(Read{});
    }
    const WsMessage& m = ***got;
    switch (m.kind) {
      case WsMessage::Kind::Text: {
        log::debug("[AliyunFunASR] Received event: {}", fun_asr_event_summary(m.data));
        auto message = parse_fun_asr_message(m.data);
        // A message that cannot be parsed is an error for this call only; closed_ stays false and
        // the next call reads on.
        if (!message) co_return Out(std::move(message).take_error());
        co_return Out(Read{std::move(*message), false});
      }
      case WsMessage::Kind::Close:
        if (m.close)
          log::warn("[AliyunFunASR] WebSocket closed by server: code={}, reason={}", m.close->code, m.close->reason);
        closed_ = true;
        co_return Out(Read{});
      default:
        co_return Out(Read{});  // pings are answered by the connection itself
    }
  }

  // Has no limit of its own for the whole wait, since each read starts a new one; fun_asr_connect
  // sets a time-out around it.
  Task<Status> wait_task_started() {
    for (;;) {
      auto read = co_await read_one(steady::time_point::max());
      if (!read) co_return std::move(read).take_error();
      if (!read->message) {
        // No allowance was given, so an empty Read means either a closed connection or a frame to
        // skip.
        if (closed_) co_return fun_asr_closed_before_start();
        continue;
      }
      const std::string& event = read->message->header.event;
      if (event == "task-failed") co_return fun_asr_error_message(*read->message);
      if (event == "task-started") {
        log::info("[AliyunFunASR] Task started");
        co_return Status{};
      }
      log::debug("[AliyunFunASR] Ignoring event before start: {}", event);
    }
  }

  Task<void> release_vocabulary() {
    // Emptied before the await, so that a second call or the destructor finds nothing left to
    // delete. A delete that fails is therefore not tried again.
    auto id = std::exchange(vocabulary_id_, std::nullopt);
    if (!id || unicode::is_blank(*id)) co_return;
    log_delete_failure(co_await fun_asr_delete_vocabulary(vocabulary_.service(), api_key_, std::move(*id)));
  }

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (closed_) co_return err(std::string(kStreamClosedText));
    // An empty chunk is not sent at all.
    if (samples.empty()) co_return Status{};
    // run-task announces raw PCM at 16000 Hz and nothing is resampled here, so the samples must
    // already have that rate.
    auto bytes = pcm16_le_bytes(samples);
    co_return co_await send(WsMessage::binary(std::string(bytes.begin(), bytes.end())));
  }

  Task<Status> finish() override {
    if (closed_) co_return Status{};
    log::debug("[AliyunFunASR] Sending finish-task");
    // Leaves closed_ alone: the last results are still to come, and next_event reads them up to
    // task-finished.
    co_return co_await send(WsMessage::text(fun_asr_finish_task_message(task_id_)));
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    // One deadline for the whole call, fixed before the loop, so that skipped messages do not
    // extend it.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      // Also the answer to a call made after the completed event, since task-finished sets
      // closed_.
      if (closed_) co_return Out(AsrStreamEvent::error(closed_before_transcription_text(kFunAsrProviderName)));
      auto read = co_await read_one(given_up);
      if (!read) co_return Out(std::move(read).take_error());
      // An empty optional means that the time ran out, not that the task ended.
      if (read->out_of_time) co_return Out(std::optional<AsrStreamEvent>());
      if (!read->message) continue;
      const FunAsrServerMessage& message = *read->message;
      const std::string& event = message.header.event;
      if (event == "task-failed") {
        // A failure reported by the service arrives as an error event, whereas a transport or
        // parse failure is returned as the result's error.
        closed_ = true;
        co_return Out(AsrStreamEvent::error(fun_asr_error_message(message).message));
      }
      if (event == "task-started") continue;
      if (event == "task-finished") {
        closed_ = true;
        // The finished sentences are the answer. The last partial text stands in only when no
        // sentence was ever marked as ended.
        if (!final_text_.empty()) co_return Out(AsrStreamEvent::completed(std::exchange(final_text_, std::string())));
        co_return Out(AsrStreamEvent::completed(std::exchange(partial_text_, std::string())));
      }
      if (event == "result-generated") {
        const FunAsrSentence* sentence = nullptr;
        if (message.payload && message.payload->output && message.payload->output->sentence)
          sentence = &*message.payload->output->sentence;
        // A result without a sentence counts as empty, unfinished text and is reported as an empty
        // partial.
        std::string text = sentence ? sentence->text.value_or("") : std::string();
        // An ended sentence is added to the final text without an event of its own, and the loop
        // reads on. Partial events therefore carry the current sentence alone; the joined text
        // comes with task-finished.
        if (sentence && sentence->sentence_end.value_or(false)) {
          partial_text_.clear();
          final_text_ += text;
          continue;
        }
        partial_text_ = text;
        co_return Out(AsrStreamEvent::partial(std::move(text)));
      }
      log::debug("[AliyunFunASR] Ignoring event: {}", event);
    }
  }

  Task<Status> close() override {
    if (!closed_) {
      // Takes the lock directly instead of calling send(), because the closing frame has its own
      // limit and its outcome is ignored.
      auto guard = co_await send_lock_.lock();
      (void)co_await with_timeout(sender_->send(WsMessage::closing()), limits_.close);
      closed_ = true;
    }
    // Outside the test above, since a session that the server ended still has a vocabulary to
    // delete.
    co_await release_vocabulary();
    co_return Status{};
  }

 private:
  // Declared before reader_, which is constructed from it: members are initialised in the order of
  // declaration.
  std::shared_ptr<WsConnection> sender_;
  SessionReader reader_;
  AsyncMutex send_lock_;
  AsyncMutex receive_lock_;
  std::string api_key_;
  std::string task_id_;
  std::string model_;
  std::optional<std::string> vocabulary_id_;
  std::string final_text_;
  std::string partial_text_;
  bool closed_ = false;
  FunAsrLimits limits_;
  FunAsrVocabularyRoute vocabulary_;
  Executor executor_;
};

}  // namespace

FunAsrVocabularyService FunAsrVocabularyRoute::service() const {
  // The client is asked for at each call and not kept in the route, so a later delete uses
  // whichever client is current then.
  FunAsrVocabularyService s{client ? client() : net::http_clients().shared_http_client()};
  s.base_url = base_url;
  s.limit = limit;
  return s;
}

std::string fun_asr_ws_url(std::string_view endpoint) {
  const std::string_view trimmed = unicode::trim(endpoint);
  if (trimmed.empty()) return std::string(kFunAsrInferenceEndpoint);
  std::string_view bare = trimmed;
  while (bare.ends_with('/')) bare.remove_suffix(1);
  // The realtime address is swapped for the inference one. Trailing slashes are ignored only for
  // this comparison; another address is returned trimmed of blanks but with its slashes.
  if (bare == kAliyunRealtimeEndpoint) return std::string(kFunAsrInferenceEndpoint);
  return std::string(trimmed);
}

std::string fun_asr_run_task_message(std::string_view task_id, std::string_view model,
                                     const std::optional<std::string>& vocabulary_id) {
  nlohmann::json parameters = {{"format", "pcm"}, {"sample_rate", 16000}};
  // A missing or blank id leaves the key out instead of sending an empty value.
  if (vocabulary_id && !unicode::is_blank(*vocabulary_id)) parameters["vocabulary_id"] = *vocabulary_id;
  nlohmann::json message = {
      {"header", {{"action", "run-task"}, {"streaming", "duplex"}, {"task_id", std::string(task_id)}}},
      {"payload",
       {{"function", "recognition"},
        {"input", nlohmann::json::object()},
        {"model", std::string(model)},
        {"parameters", std::move(parameters)},
        {"task", "asr"},
        {"task_group", "audio"}}}};
  return compact(message);
}

// `task_id` has to be the one sent with run-task; the session keeps it for this purpose.
std::string fun_asr_finish_task_message(std::string_view task_id) {
  nlohmann::json message = {
      {"header", {{"action", "finish-task"}, {"streaming", "duplex"}, {"task_id", std::string(task_id)}}},
      {"payload", {{"input", nlohmann::json::object()}}}};
  return compact(message);
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> fun_asr_connect(FunAsrConnectArgs args, FunAsrLimits limits,
                                                                   FunAsrVocabularyRoute vocabulary,
                                                                   WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  const std::string model = fun_asr_model_or_default(args.model);
  const std::string url = fun_asr_ws_url(args.endpoint);

  std::optional<std::string> vocabulary_id;
  auto entries = fun_asr_vocabulary_entries(args.hotwords);
  if (!entries.empty()) {
    // Hotwords are an extra: if the vocabulary cannot be created, the failure is logged and
    // recognition goes on without it.
    auto created = co_await fun_asr_create_vocabulary(vocabulary.service(), args.api_key, model, std::move(entries));
    if (created)
      vocabulary_id = std::move(*created);
    else
      log::warn("[AliyunFunASR] hotword vocabulary unavailable: {}", net::sanitize_error_text(created.error()));
  }
  // For the exits before the session exists. It captures by reference and so has to be awaited
  // within this function; once the id has moved into the session, release_vocabulary() takes over.
  auto discard = [&]() -> Task<void> {
    co_await fun_asr_discard_vocabulary(vocabulary.service(), args.api_key, vocabulary_id);
  };

  log::info("[AliyunFunASR] websocket_connect_start mode={} hotwords={}",
            net::http_clients().current_proxy_mode().text(), args.hotwords.size());
  auto request = dashscope_upgrade_request(url, args.api_key);
  if (!request) {
    co_await discard();
    co_return Out(std::move(request).take_error());
  }
  auto r = co_await with_timeout(ws_connect(*request, options), limits.connect);
  // Tested before the plain time-out and failure below, so that an unreachable host is reported
  // with its address.
  if (auto unreachable = ws_unreachable_text(request->uri, r)) {
    co_await discard();
    co_return Out(err(std::move(*unreachable)));
  }
  if (!r) {
    co_await discard();
    co_return Out(fun_asr_connect_timed_out());
  }
  if (!r->ok()) {
    co_await discard();
    co_return Out(fun_asr_connect_failed(net::sanitize_error_text(r->error)));
  }
  log::info("[AliyunFunASR] Connected, response status: {}", net::status_line(r->response.status));

  // Handed to the session so that its destructor, which cannot await, has somewhere to run the
  // delete.
  auto ex = co_await boost::asio::this_coro::executor;
  // A service silent past the task's start is named by its address.
  const std::string silent = ws_no_answer_text(*r->connection);
  // The text above is made before this line because the connection moves into the session here.
  auto session = std::make_unique<FunAsrSession>(std::move(r->connection), args.api_key, model,
                                                 std::move(vocabulary_id), limits, vocabulary, ex);
  log::debug("[AliyunFunASR] Sending run-task: task_id={} model={} vocabulary={}", session->task_id(), model,
             session->has_vocabulary());
  auto sent = co_await session->send(
      WsMessage::text(fun_asr_run_task_message(session->task_id(), model, session->vocabulary_id())));
  if (!sent) {
    // Awaited here, so the delete is over before the error is returned and the destructor finds no
    // id.
    co_await session->release_vocabulary();
    co_return Out(std::move(sent).take_error());
  }
  auto started = co_await with_timeout(session->wait_task_started(), limits.task_start);
  if (!started || !*started) {
    co_await session->release_vocabulary();
    // An empty outer result means that the start took longer than its limit; otherwise the wait's
    // own error is passed on.
    if (!started) co_return Out(err(silent));
    co_return Out(std::move(*started).take_error());
  }
  co_return Out(std::unique_ptr<StreamingAsrSession>(std::move(session)));
}

}  // namespace dovize::asr::cloud
