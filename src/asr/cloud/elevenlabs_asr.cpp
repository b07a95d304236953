/*
 * Runs ElevenLabs realtime transcription over a WebSocket, for live sessions and for finished
 * recordings. elevenlabs_realtime_connect builds the URL and the upgrade request and wraps the
 * connection in a session; elevenlabs_transcribe_recorded opens such a session and pumps samples
 * through it. The session holds back one audio chunk, because the commit flag travels inside an
 * audio message and the last chunk is known only at finish(). next_event gathers committed
 * segments and reports them as final once a commit arrives after finish().
 */
#include "asr/cloud/elevenlabs_asr.hpp"

#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/cloud/json_session.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/local/sample_values.hpp"
#include "config/asr_sections.hpp"
#include "config/provider_lookup.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

const json::Record<ElevenLabsServerMessage>& describe_json(json::Tag<ElevenLabsServerMessage>) {
  using S = ElevenLabsServerMessage;
  static const json::Record<S> record{"ElevenLabsServerMessage",
                                      json::field("message_type", &S::message_type, json::kOrDefault),
                                      json::field("text", &S::text),
                                      json::field("error_type", &S::error_type),
                                      json::field("message", &S::message),
                                      json::field("detail", &S::detail),
                                      json::kNoArrayForm};
  return record;
}

namespace {

const SessionLabels kLabels{"ElevenLabs ASR", "[ElevenLabsASR]"};

// Exact, case-sensitive match. A kind that isn't listed is treated by next_event as an unknown
// event, logged and skipped, so a new error kind must be added here to end the session.
bool is_error_kind(std::string_view k) {
  static constexpr std::string_view kinds[] = {"error",
                                               "auth_error",
                                               "input_error",
                                               "rate_limited",
                                               "quota_exceeded",
                                               "queue_overflow",
                                               "commit_throttled",
                                               "unaccepted_terms",
                                               "transcriber_error",
                                               "resource_exhausted",
                                               "chunk_size_exceeded",
                                               "session_time_limit_exceeded",
                                               "insufficient_audio_activity"};
  for (auto kind : kinds)
    if (k == kind) return true;
  return false;
}

bool nonblank(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }

// One connection's state. `closed_` stops further sending, and `final_delivered_` makes the final
// result permanent.
class ElevenLabsSession final : public StreamingAsrSession {
 public:
  ElevenLabsSession(std::unique_ptr<WsConnection> connection, ElevenLabsLimits limits)
      : connection_(std::move(connection)), reader_(connection_), limits_(limits) {}

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (closed_) co_return err(stream_closed_text(kLabels));
    // An empty chunk must return early; held, it would push out the real last chunk uncommitted
    // and leave finish() nothing but silence to commit.
    if (samples.empty()) co_return Status{};
    // Sends the previous chunk, then holds the new one. For chunks A, B, C: A goes out when B
    // arrives, B when C arrives, and finish() sends C with commit set. If this send fails, the new
    // chunk isn't kept.
    if (auto st = co_await send_held(false); !st) co_return st;
    held_.emplace(samples.begin(), samples.end());
    co_return Status{};
  }

  Task<Status> finish() override {
    // Succeeds on a closed session without sending anything, unlike send_audio, which reports an
    // error.
    if (closed_) co_return Status{};
    if (auto st = co_await send_held(true); !st) co_return st;
    // Set only after the committing send succeeded. From here on next_event takes the next commit
    // that leaves non-blank text as the final one.
    finish_sent_ = true;
    co_return Status{};
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    using steady = std::chrono::steady_clock;
    // One deadline for the whole call: messages that are skipped below use up the same allowance
    // instead of starting it again.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      // Checked before `closed_`, so the final text can still be fetched, repeatedly, after
      // close().
      if (final_delivered_) co_return Out(final_event());
      if (closed_) co_return Out(AsrStreamEvent::error(closed_before_done_text(kLabels)));
      std::optional<std::chrono::milliseconds> left;
      if (allowance)
        left = std::chrono::ceil<std::chrono::milliseconds>(std::max(given_up - steady::now(), steady::duration{}));
      auto read = co_await read_session_message(reader_, kLabels, left, limits_.read);
      // An empty read is handed on as an empty event, which is neither an error nor the end of the
      // session.
      if (!read) co_return Out(std::optional<AsrStreamEvent>());
      if (read->kind == SessionRead::Kind::Closed) {
        closed_ = true;
        co_return Out(AsrStreamEvent::error(std::move(read->text)));
      }
      // Unlike Closed, this leaves `closed_` unset, so the caller may go on reading or sending.
      if (read->kind == SessionRead::Kind::Failed) co_return Out(AsrStreamEvent::error(std::move(read->text)));
      auto m = json::from_text<ElevenLabsServerMessage>(read->text);
      if (!m) {
        auto e = session_errors::parse_failed(kLabels, m.error());
        log::warn("{} next_event failed: {}", kLabels.tag, e.message);
        co_return Out(AsrStreamEvent::error(std::move(e.message)));
      }
      const std::string& kind = m->message_type;
      if (kind == "session_started") continue;
      if (kind == "partial_transcript") {
        if (!nonblank(m->text)) continue;
        // Kept in case the commit for this segment arrives without text; see the fallback below.
        partial_text_ = *m->text;
        // Carries only the current segment's text, with the length of what is already committed
        // beside it. The length is in code points, so "你好" counts 2, not its 6 UTF-8 bytes.
        co_return Out(AsrStreamEvent::partial(*m->text, unicode::code_point_count(committed_text_)));
      }
      if (kind == "committed_transcript" || kind == "committed_transcript_with_timestamps") {
        std::string segment;
        if (nonblank(m->text)) {
          segment = *m->text;
          partial_text_.clear();
        } else {
          // A commit without text takes over the last partial. Both branches leave `partial_text_`
          // empty, so an old partial can't be added again by the next commit.
          segment = std::exchange(partial_text_, std::string());
        }
        // Appended untrimmed and without a separator, so spaces the server puts between segments
        // survive; only the text handed out is trimmed.
        if (!unicode::is_blank(segment)) committed_text_ += segment;
        // As long as nothing has been committed there is nothing to report, and the loop reads on,
        // even after finish().
        if (unicode::is_blank(committed_text_)) continue;
        if (finish_sent_) {
          final_delivered_ = true;
          co_return Out(final_event());
        }
        co_return Out(AsrStreamEvent::partial(std::string(unicode::trim(committed_text_)),
                                              unicode::code_point_count(committed_text_)));
      }
      if (is_error_kind(kind)) {
        // Server errors end the session: later send_audio calls fail, and next_event reports the
        // closed state.
        closed_ = true;
        std::string text = kind;
        auto add = [&](const std::string& part) {
          if (!text.empty()) text += ": ";
          text += part;
        };
        if (nonblank(m->error_type)) add(*m->error_type);
        // `detail` is used only when `message` is absent; a message that is present but blank
        // still suppresses it. For example, kind "input_error" with only detail "bad rate" gives
        // "input_error: bad rate".
        if (m->message) {
          if (!unicode::is_blank(*m->message)) add(*m->message);
        } else if (nonblank(m->detail)) {
          add(*m->detail);
        }
        co_return Out(AsrStreamEvent::error(std::move(text)));
      }
      log::debug("[ElevenLabsASR] Ignoring server event: {}", kind);
    }
  }

  Task<Status> close() override {
    if (closed_) co_return Status{};
    (void)co_await with_timeout(connection_->send(WsMessage::closing()), limits_.close);
    // Set whatever became of the closing message, since its result is ignored; a second close()
    // then does nothing.
    closed_ = true;
    co_return Status{};
  }

 private:
  AsrStreamEvent final_event() const { return AsrStreamEvent::completed(std::string(unicode::trim(committed_text_))); }

  // Sends the held chunk, if any; it is gone afterwards whatever happens.
  Task<Status> send_held(bool commit) {
    // Emptying `held_` before the send means a failed chunk is never sent twice.
    auto chunk = std::exchange(held_, std::nullopt);
    if (!chunk) co_return Status{};
    // Can be assembled without JSON escaping because the base64 alphabet has no quotes,
    // backslashes or control characters.
    std::string text = R"({"message_type":"input_audio_chunk","audio_base_64":")" +
                       base64_encode(pcm16_le_bytes(*chunk)) + R"(","sample_rate":16000,"commit":)" +
                       (commit ? "true" : "false") + "}";
    auto r = co_await with_timeout(connection_->send(WsMessage::text(std::move(text))), limits_.send);
    // Two layers of result: an empty outer value means the time limit ran out, an inner error
    // means the send itself failed.
    if (!r) co_return session_errors::audio_send_timeout(kLabels);
    if (!r->ok()) co_return session_errors::audio_send_failed(kLabels, r->error());
    co_return Status{};
  }

  // Must stay declared before `reader_`, which is constructed from it; members are initialised in
  // declaration order.
  std::shared_ptr<WsConnection> connection_;
  SessionReader reader_;
  ElevenLabsLimits limits_;
  std::string committed_text_;
  std::string partial_text_;
  std::optional<std::vector<int16_t>> held_;
  bool finish_sent_ = false;
  bool final_delivered_ = false;
  bool closed_ = false;
};

}  // namespace

std::string elevenlabs_realtime_url(std::string_view endpoint, std::string_view model,
                                    const std::optional<std::string>& language,
                                    const std::vector<std::string>& keyterms) {
  std::string base = websocket_scheme_endpoint(endpoint);
  if (base.empty()) base = std::string(config::kElevenLabsRealtimeEndpoint);
  auto m = unicode::trim(model);
  // Commits are set to manual, which is why the session must mark its last chunk itself. The
  // sample format agrees with the 16000 Hz written into each audio message.
  std::string query = "model_id=" + form_urlencode(m.empty() ? kElevenLabsRealtimeModel : m) +
                      "&audio_format=pcm_16000&commit_strategy=manual&no_verbatim=true";
  if (auto code = config::normalize_language_option(language)) query += "&language_code=" + form_urlencode(*code);
  // The parameter is repeated once per term, in the given order, each term encoded separately.
  for (const auto& term : keyterms) query += "&keyterms=" + form_urlencode(term);
  // An endpoint that already carries a query is extended with "&"; a second "?" would become part
  // of the last value.
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query;
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> elevenlabs_realtime_connect(ElevenLabsConnectArgs args,
                                                                               ElevenLabsLimits limits,
                                                                               WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  const std::string url = elevenlabs_realtime_url(args.endpoint, args.model, args.language, args.keyterms);
  // A value the request builder would refuse is named, never shown.
  for (unsigned char c : args.api_key)
    if (c < 0x20 || c == 0x7f)
      co_return Out(bilingual_error("构建 ElevenLabs WebSocket 请求失败: invalid value of header xi-api-key",
                                    "Failed to build ElevenLabs WebSocket request"));
  auto request = ws_upgrade_request(url, kLabels, std::pair<std::string, std::string>("xi-api-key", args.api_key));
  if (!request) co_return Out(std::move(request).take_error());
  // Leaves out the URL, whose query carries the user's key terms.
  log::info("[ElevenLabsASR] Connecting to ElevenLabs realtime transcription endpoint");
  auto connection = co_await connect_session(*request, kLabels, options, limits.connect);
  if (!connection) co_return Out(std::move(connection).take_error());
  co_return Out(
      std::unique_ptr<StreamingAsrSession>(std::make_unique<ElevenLabsSession>(std::move(*connection), limits)));
}

Task<Result<std::string>> elevenlabs_transcribe_recorded(ElevenLabsConnectArgs args, std::vector<int16_t> samples,
                                                         uint32_t sample_rate, ElevenLabsLimits limits,
                                                         WsConnectOptions options) {
  using Out = Result<std::string>;
  log::debug("[ElevenLabsASR] Starting ASR transcription");
  // The connect function doesn't trim, so surrounding blanks have to go here; a key of blanks
  // alone then counts as missing and no connection is tried.
  args.api_key = std::string(unicode::trim(args.api_key));
  if (args.api_key.empty()) co_return Out(err("Please configure ElevenLabs API Key"));
  auto opened = co_await elevenlabs_realtime_connect(std::move(args), limits, options);
  if (!opened) co_return Out(std::move(opened).take_error());
  static const PacedRecordingTexts kTexts{"[ElevenLabsASR]", "ElevenLabs ASR error: {}", "",
                                          "ElevenLabs ASR timed out"};
  // Awaited here rather than returned as a task, because the session and the samples live in this
  // coroutine's frame and must last until the transcription is done.
  co_return co_await transcribe_through_session(**opened, samples, sample_rate, kElevenLabsPump, kTexts,
                                                limits.recorded_wait / 30);
}

}  // namespace dovize::asr::cloud
