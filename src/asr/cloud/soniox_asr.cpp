/*
 * Opens a Soniox WebSocket session and turns its token messages into partial, completed and error
 * events. soniox_connect() builds the session, sends the configuration message first and hands the
 * session out once that send has succeeded. Audio, keep-alives and the finish signals then go out
 * through send(), which applies the send limit and records the time of the last success. Incoming
 * messages pass from the SessionReader through JSON parsing to soniox_assemble_tokens(), which
 * keeps the text and the closed flag in one SonioxTextState. That flag, also set by close() and by
 * a closed connection, makes send_audio() fail and keepalive() and finish() do nothing.
 */
#include "asr/cloud/soniox_asr.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/json_session.hpp"
#include "asr/local/sample_values.hpp"
#include "config/asr_sections.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

const json::Record<SonioxToken>& describe_json(json::Tag<SonioxToken>) {
  using S = SonioxToken;
  static const json::Record<S> record{"SonioxToken", json::field("text", &S::text, json::kOrDefault),
                                      json::field("is_final", &S::is_final, json::kOrDefault)};
  return record;
}

const json::Record<SonioxResponse>& describe_json(json::Tag<SonioxResponse>) {
  using S = SonioxResponse;
  static const json::Record<S> record{"SonioxResponse",
                                      json::field("tokens", &S::tokens, json::kOrDefault),
                                      json::field("finished", &S::finished, json::kOrDefault),
                                      json::field("error_code", &S::error_code),
                                      json::field("error_type", &S::error_type),
                                      json::field("error_message", &S::error_message),
                                      json::field("more_info", &S::more_info),
                                      json::field("request_id", &S::request_id),
                                      json::field("final_audio_proc_ms", &S::final_audio_proc_ms),
                                      json::field("total_audio_proc_ms", &S::total_audio_proc_ms)};
  return record;
}

// A number goes through dump(), so 503 becomes "503", as does the string " 503 ". False and 0
// still count as codes and give "false" and "0"; null and blank strings give none.
std::optional<std::string> optional_code_text(const std::optional<nlohmann::ordered_json>& code) {
  if (!code || code->is_null()) return std::nullopt;
  if (code->is_boolean()) return std::string(code->get<bool>() ? "true" : "false");
  if (code->is_string()) {
    auto t = unicode::trim(code->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return code->dump();
}

namespace {

const SessionLabels kLabels{"Soniox ASR", "[SonioxASR]"};

std::string model_or_default(std::string_view model) {
  auto t = unicode::trim(model);
  return t.empty() ? std::string(kSonioxDefaultModel) : std::string(t);
}

// Reduces a locale to its lower-case primary part: "zh-CN" and "ZH_tw" give "zh". Blank and "auto"
// give no hint, and text that starts with a separator is kept whole, since cutting it would leave
// nothing.
std::optional<std::string> language_hint(const std::optional<std::string>& language) {
  if (!language) return std::nullopt;
  std::string l = unicode::to_lower(unicode::trim(*language));
  if (l.empty() || l == "auto") return std::nullopt;
  const auto cut = l.find_first_of("_-");
  if (cut == std::string::npos || cut == 0) return l;
  return l.substr(0, cut);
}

bool nonblank(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }

class SonioxSession final : public StreamingAsrSession {
 public:
  SonioxSession(std::unique_ptr<WsConnection> connection, SonioxLimits limits)
      : connection_(std::move(connection)), reader_(connection_), limits_(limits), last_send_(limits_.clock->now()) {}

  // Sends one message within the send limit; none when the limit passed.
  Task<std::optional<Status>> send(WsMessage message) {
    auto r = co_await with_timeout(connection_->send(std::move(message)), limits_.send);
    // A timed-out or failed send leaves the time alone, so keepalive() does not count it as
    // traffic.
    if (r && r->ok()) last_send_ = limits_.clock->now();
    co_return r;
  }

  Task<Status> configure(const config::SonioxSessionConfig& config) {
    auto r = co_await send(WsMessage::text(config::soniox_session_config_text(config)));
    if (!r) co_return bilingual_error_with_detail("Soniox ASR 发送配置超时", "Soniox ASR configuration timed out");
    if (!r->ok())
      co_return bilingual_error("Soniox ASR 发送配置失败: " + r->error(), "Failed to send Soniox ASR configuration");
    co_return Status{};
  }

  Task<Status> send_audio(std::span<const int16_t> samples) override {
    if (state_.closed) co_return err(stream_closed_text(kLabels));
    if (samples.empty()) co_return Status{};
    auto bytes = pcm16_le_bytes(samples);
    auto r = co_await send(WsMessage::binary(std::string(bytes.begin(), bytes.end())));
    if (!r) co_return session_errors::audio_send_timeout(kLabels);
    if (!r->ok()) co_return session_errors::audio_send_failed(kLabels, r->error());
    co_return Status{};
  }

  // Any successful send counts, audio included, so a keep-alive goes out after a full interval of
  // quiet. With a 5 s interval and a send 3 s ago it returns at once.
  Task<Status> keepalive(std::chrono::nanoseconds interval) override {
    if (state_.closed || limits_.clock->now() - last_send_ < interval) co_return Status{};
    auto r = co_await send(WsMessage::text(R"({"type":"keepalive"})"));
    if (!r) co_return bilingual_error_with_detail("Soniox ASR 发送保活消息超时", "Soniox ASR keepalive timed out");
    if (!r->ok())
      co_return bilingual_error("Soniox ASR 发送保活消息失败: " + r->error(), "Failed to send Soniox ASR keepalive");
    co_return Status{};
  }

  // Order matters: 3,200 zero samples (200 ms at 16 kHz) come first, then finalize, then the empty
  // text message that ends the audio. The first step that fails ends the call with its error, and
  // the later ones are not sent. The closed flag stays false, because the remaining results are
  // still to be read through next_event().
  Task<Status> finish() override {
    if (state_.closed) co_return Status{};
    const std::vector<int16_t> silence(3200, 0);
    if (auto st = co_await send_audio(silence); !st) co_return st;
    auto f = co_await send(WsMessage::text(R"({"type":"finalize"})"));
    if (!f) co_return bilingual_error_with_detail("Soniox ASR 发送完成信号超时", "Soniox ASR finalize timed out");
    if (!f->ok())
      co_return bilingual_error("Soniox ASR 发送完成信号失败: " + f->error(), "Failed to finalize Soniox ASR");
    auto e = co_await send(WsMessage::text(""));
    if (!e)
      co_return bilingual_error_with_detail("Soniox ASR 发送结束信号超时", "Soniox ASR end-of-audio signal timed out");
    if (!e->ok())
      co_return bilingual_error("Soniox ASR 发送结束信号失败: " + e->error(),
                                "Failed to send Soniox ASR end-of-audio signal");
    co_return Status{};
  }

  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    using steady = std::chrono::steady_clock;
    // One deadline covers the whole call, so messages that yield no event do not extend it.
    const auto given_up = allowance ? steady::now() + *allowance : steady::time_point::max();
    for (;;) {
      std::optional<std::chrono::milliseconds> left;
      // Recomputed for each read. Rounding up keeps a remainder of 0.4 ms as 1 ms instead of 0,
      // and the clamp turns a passed deadline into a zero wait, not a negative one.
      if (allowance)
        left = std::chrono::ceil<std::chrono::milliseconds>(std::max(given_up - steady::now(), steady::duration{}));
      auto read = co_await read_session_message(reader_, kLabels, left, limits_.read);
      // No message within the allowance is a success without an event, not an error.
      if (!read) co_return Out(std::optional<AsrStreamEvent>());
      switch (read->kind) {
        case SessionRead::Kind::Closed:
          state_.closed = true;
          co_return Out(AsrStreamEvent::error(std::move(read->text)));
        // Unlike Closed, this leaves the session open: state_.closed is untouched, as it is after
        // a parse failure below.
        case SessionRead::Kind::Failed:
          co_return Out(AsrStreamEvent::error(std::move(read->text)));
        case SessionRead::Kind::Text:
          break;
      }
      auto response = json::from_text<SonioxResponse>(read->text);
      if (!response) {
        auto e = session_errors::parse_failed(kLabels, response.error());
        log::warn("{} next_event failed: {}", kLabels.tag, e.message);
        co_return Out(AsrStreamEvent::error(std::move(e.message)));
      }
      if (auto event = soniox_assemble_tokens(state_, *response)) co_return Out(std::move(event));
    }
  }

  Task<Status> close() override {
    state_.closed = true;
    (void)co_await connection_->send(WsMessage::closing());
    co_return Status{};
  }

 private:
  // Declared before reader_, which copies it during construction; limits_ likewise precedes
  // last_send_, whose first value comes from its clock.
  std::shared_ptr<WsConnection> connection_;
  SessionReader reader_;
  SonioxLimits limits_;
  std::chrono::steady_clock::time_point last_send_;
  SonioxTextState state_;
};

}  // namespace

config::SonioxSessionConfig soniox_context_terms(const std::string& api_key, std::string_view model,
                                                 const std::optional<std::string>& language,
                                                 const std::vector<std::string>& terms) {
  constexpr size_t kMaxTerms = 500;
  constexpr size_t kMaxChars = 10000;
  config::SonioxSessionConfig c;
  c.api_key = api_key;
  c.model = model_or_default(model);
  c.audio_format = "pcm_s16le";
  c.sample_rate = 16000;
  c.num_channels = 1;
  c.enable_endpoint_detection = true;
  c.max_endpoint_delay_ms = 500;
  if (auto hint = language_hint(language)) c.language_hints.push_back(std::move(*hint));
  std::vector<std::string> taken;
  std::unordered_set<std::string> seen;
  size_t chars = 0;
  bool truncated = false;
  for (const auto& raw : terms) {
    std::string term(unicode::trim(raw));
    // Duplicates are compared after trimming, with case kept, and the first occurrence holds its
    // place.
    if (term.empty() || !seen.insert(term).second) continue;
    const size_t n = unicode::code_point_count(term);
    // Saturates instead of wrapping, so a huge count cannot slip under the limit.
    const size_t total =
        n > std::numeric_limits<size_t>::max() - chars ? std::numeric_limits<size_t>::max() : chars + n;
    if (total > kMaxChars || taken.size() >= kMaxTerms) {
      truncated = true;
      // Later terms are still tried, since a shorter one may fit: with 9,990 characters taken, a
      // term of 20 is skipped and a following one of 10 brings the total to exactly 10,000.
      continue;
    }
    chars = total;
    taken.push_back(std::move(term));
  }
  if (truncated) log::warn("[SonioxASR] Truncated context terms to {} entries / {} chars", taken.size(), chars);
  if (!taken.empty()) c.context = config::SonioxContext{std::move(taken)};
  return c;
}

std::optional<AsrStreamEvent> soniox_assemble_tokens(SonioxTextState& state, const SonioxResponse& r) {
  // An error outranks any tokens in the same response. Code 503, type "overloaded", message "try
  // later" and request id "r1" read "503 overloaded: try later (request_id: r1)"; blank parts are
  // left out.
  if (auto code = optional_code_text(r.error_code)) {
    state.closed = true;
    std::string message = *code;
    if (nonblank(r.error_type)) message += " " + *r.error_type;
    if (nonblank(r.error_message)) message += ": " + *r.error_message;
    if (nonblank(r.request_id)) message += " (request_id: " + *r.request_id + ")";
    return AsrStreamEvent::error(std::move(message));
  }
  if (r.final_audio_proc_ms || r.total_audio_proc_ms) {
    auto shown = [](const std::optional<uint64_t>& v) {
      return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
    };
    log::debug("[SonioxASR] audio_progress final_ms={} total_ms={}", shown(r.final_audio_proc_ms),
               shown(r.total_audio_proc_ms));
  }
  bool fin = false;
  bool end = false;
  // Rebuilt for each response, while final text accumulates in the state: tentative tokens replace
  // the earlier ones, final ones are appended for good.
  std::string tentative;
  for (const auto& t : r.tokens) {
    if (t.text == "<fin>") {
      fin = true;
      continue;
    }
    if (t.text == "<end>") {
      end = true;
      continue;
    }
    if (t.text.empty()) continue;
    (t.is_final ? state.final_text : tentative) += t.text;
  }
  std::string combined = state.final_text + tentative;
  // The length of the fixed prefix of combined, in code points: final "Hel" and tentative "lo"
  // give "Hello" with 3 committed.
  const uint64_t committed = unicode::code_point_count(state.final_text);
  // Tentative text still present is part of the completed text, which is trimmed; partial texts
  // are not.
  if (fin || r.finished) {
    state.closed = true;
    return AsrStreamEvent::completed(std::string(unicode::trim(combined)));
  }
  if (combined.empty()) return std::nullopt;
  // If that "lo" then becomes final, the combined text is unchanged and no event is made, unless
  // the response also holds <end>.
  if (combined == state.last_text && !end) return std::nullopt;
  state.last_text = combined;
  return AsrStreamEvent::partial(std::move(combined), committed);
}

Task<Result<std::unique_ptr<StreamingAsrSession>>> soniox_connect(SonioxConnectArgs args, SonioxLimits limits,
                                                                  WsConnectOptions options) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  auto trimmed = unicode::trim(args.endpoint);
  const std::string endpoint = trimmed.empty() ? std::string(config::kSonioxRealtimeEndpoint) : std::string(trimmed);
  const std::string model = model_or_default(args.model);
  log::info("[SonioxASR] Connecting to Soniox realtime endpoint");
  auto request = ws_upgrade_request(endpoint, kLabels, std::nullopt);
  if (!request) co_return Out(std::move(request).take_error());
  auto connection = co_await connect_session(*request, kLabels, options, limits.connect);
  if (!connection) co_return Out(std::move(connection).take_error());
  auto session = std::make_unique<SonioxSession>(std::move(*connection), limits);
  auto config = soniox_context_terms(args.api_key, model, args.language, args.terms);
  // A failed configuration drops the session here, so a caller receives one whose configuration
  // message has been sent.
  if (auto st = co_await session->configure(config); !st) co_return Out(std::move(st).take_error());
  log::info("[SonioxASR] Session configured with model: {}", model);
  co_return Out(std::unique_ptr<StreamingAsrSession>(std::move(session)));
}

}  // namespace dovize::asr::cloud
