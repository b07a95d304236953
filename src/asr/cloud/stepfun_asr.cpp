/*
 * Sends a recording to StepFun in one HTTP request and reads the transcript from the event stream
 * that comes back. stepfun_transcribe() builds the JSON body and passes each body chunk to
 * StepFunSseReader, which decodes UTF-8 across chunk borders, cuts out blocks at blank lines and
 * gives each to apply_stepfun_event(). Deltas gather in one accumulated string until a done event,
 * [DONE] or an error yields the result. After the transfer, finish() must be called if there is no
 * result yet, since the last event may lack its blank line.
 */
#include "asr/cloud/stepfun_asr.hpp"

#include <nlohmann/json.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/sample_values.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::asr::cloud {

const json::Record<StepFunSsePayload>& describe_json(json::Tag<StepFunSsePayload>);
const json::Record<StepFunSsePayload>& describe_json(json::Tag<StepFunSsePayload>) {
  using P = StepFunSsePayload;
  static const json::Record<P> r{"StepFunSsePayload",
                                 json::kSectionDefault,
                                 json::kNoArrayForm,
                                 json::field("type", &P::type, json::kOrDefault),
                                 json::field("delta", &P::delta),
                                 json::field("text", &P::text),
                                 json::field("message", &P::message)};
  return r;
}

namespace {

Error connection_closed() {
  return bilingual_error("阶跃星辰 ASR 连接在转写完成前中断，请重试",
                         "StepFun ASR connection closed before transcription completed. Please try again");
}

// A done event may carry blank or no text; the deltas gathered so far then serve as the
// transcript.
std::string finished_text(std::string text, const std::string& accumulated) {
  return unicode::is_blank(text) ? accumulated : std::move(text);
}

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// How many bytes at the end of `s` begin a character that is not complete
// yet (a lead byte and the continuation bytes so far); 0 when none.
std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  // Three bytes back suffice, as the longest character has four. A tail of E4 BD steps over BD,
  // finds a lead of length 3 at back = 2 and returns 2; C3 A9 is complete, since 2 is not greater
  // than 2, and returns 0.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    return unicode::utf8_well_formed_lead_length(c) > back ? back : 0;
  }
  // Three continuation bytes in a row either complete a four-byte character or are malformed;
  // neither case gains from waiting for more input.
  return 0;
}

}  // namespace

void Utf8StreamDecoder::feed(std::string_view bytes, std::string& out) {
  std::string joined;
  std::string_view data = bytes;
  if (!tail_.empty()) {
    // The held bytes go in front of the new ones. The joined string is declared outside the block
    // because data views it until the end of the function.
    joined = std::move(tail_);
    joined.append(bytes);
    data = joined;
  }
  const std::size_t keep = incomplete_tail(data);
  const std::string_view complete = data.substr(0, data.size() - keep);
  if (unicode::is_valid_utf8(complete))
    out.append(complete);
  else
    out += unicode::to_well_formed_utf8(complete);
  tail_.assign(data.substr(data.size() - keep));
}

// At the end of input the held bytes can no longer be completed, so they go out in well-formed
// replacement text.
void Utf8StreamDecoder::finish(std::string& out) {
  if (tail_.empty()) return;
  out += unicode::to_well_formed_utf8(tail_);
  tail_.clear();
}

// A base ending in "/v1/" becomes "/v1/audio/asr/sse"; an endpoint that already ends in the path
// is kept, so applying this twice changes nothing.
std::string stepfun_sse_url(std::string_view endpoint) {
  std::string url(unicode::trim(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.ends_with("/audio/asr/sse")) url += "/audio/asr/sse";
  return url;
}

std::string stepfun_request_body(std::span<const uint8_t> pcm, std::string_view language, std::string_view model,
                                 const std::vector<std::string>& hotwords) {
  nlohmann::json format = {{"bits", 16}, {"channel", 1}, {"codec", "pcm_s16le"}, {"rate", 16000}, {"type", "pcm"}};
  nlohmann::json transcription = nlohmann::json::object();
  transcription["enable_itn"] = true;
  transcription["hotwords"] = hotwords;
  transcription["language"] = std::string(language);
  transcription["model"] = std::string(model);
  nlohmann::json body = nlohmann::json::object();
  body["audio"]["data"] = base64_encode(pcm);
  body["audio"]["input"] = {{"format", std::move(format)}, {"transcription", std::move(transcription)}};
  // The replace handler swaps invalid UTF-8, such as in a hotword, for U+FFFD; the default handler
  // would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<StepFunSsePayload> parse_stepfun_payload(std::string_view payload) {
  return json::from_text<StepFunSsePayload>(payload);
}

std::optional<std::pair<std::string, std::string>> take_sse_event_block(std::string_view pending) {
  std::string text = split_sse_lines(pending);
  const std::size_t at = text.find("\n\n");
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(text.substr(0, at), text.substr(at + 2));
}

StepFunOutcome apply_stepfun_event(std::string_view block, std::string& accumulated) {
  std::string payload;
  bool any = false;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 4 && line.starts_with("data:")) {
      const std::string_view value = unicode::trim_start(line.substr(5));
      // Several data lines form one payload joined by line feeds, so JSON spread over lines parses
      // as a whole.
      if (any) payload += '\n';
      payload.append(value);
      any = true;
    }
    start = end + 1;
  }
  if (!any) return StepFunContinue{};
  // Compared before parsing, because the marker is not valid JSON.
  if (unicode::trim(payload) == "[DONE]") return StepFunFinished{accumulated};
  auto event = parse_stepfun_payload(payload);
  if (!event)
    return bilingual_error("阶跃星辰 ASR 返回解析失败: " + event.error(), "Failed to parse StepFun ASR response");
  if (event->type == "transcript.text.delta") {
    if (event->delta) accumulated += *event->delta;
    return StepFunContinue{};
  }
  if (event->type == "transcript.text.done") return StepFunFinished{event->text.value_or("")};
  if (event->type == "error")
    return bilingual_error("阶跃星辰 ASR 识别失败: " + event->message.value_or("服务返回错误"),
                           "StepFun ASR failed. Please try again");
  return StepFunContinue{};
}

StepFunSseReader::StepFunSseReader() : start_(std::chrono::steady_clock::now()) {}

std::optional<Result<std::string>> StepFunSseReader::feed(std::string_view chunk) {
  std::string text;
  decoder_.feed(chunk, text);
  // The chunk may have held just part of a character, which now waits in the decoder. The front()
  // call below needs a non-empty text.
  if (text.empty()) return std::nullopt;
  // A CR that ended the previous piece pairs with an LF that starts this one.
  if (!pending_.empty() && pending_.back() == '\r' && text.front() == '\n') {
    pending_.pop_back();
    if (scanned_ > pending_.size()) scanned_ = pending_.size();
  }
  pending_ += split_sse_lines(text);
  return drain();
}

std::optional<Result<std::string>> StepFunSseReader::drain() {
  std::size_t from = 0;
  for (;;) {
    // Starts one byte before the searched end, since a line feed there may pair with one that has
    // just arrived. With 10 bytes searched, the find starts at index 9; older text is not scanned
    // again.
    const std::size_t search = std::max(from, scanned_ > 0 ? scanned_ - 1 : 0);
    const std::size_t at = pending_.find("\n\n", search);
    if (at == std::string::npos) {
      // Finished blocks are erased together, once no complete block is left. Erasing inside the
      // loop would shift the bytes that the from offset counts on.
      pending_.erase(0, from);
      scanned_ = pending_.size();
      return std::nullopt;
    }
    const std::string_view block(pending_.data() + from, at - from);
    auto outcome = apply_stepfun_event(block, accumulated_);
    from = at + 2;
    scanned_ = from;
    if (auto* e = std::get_if<Error>(&outcome)) return Result<std::string>(std::move(*e));
    if (auto* done = std::get_if<StepFunFinished>(&outcome)) {
      std::string result = finished_text(std::move(done->text), accumulated_);
      log::info("[StepFunASR] done elapsed_ms={} text_chars={}", elapsed_ms(start_), unicode::code_point_count(result));
      return Result<std::string>(std::move(result));
    }
    if (!first_delta_logged_ && !accumulated_.empty()) {
      first_delta_logged_ = true;
      log::info("[StepFunASR] first_delta elapsed_ms={}", elapsed_ms(start_));
    }
  }
}

// Flushes the bytes the decoder holds, then treats what is left as an event without its closing
// blank line. If that event does not finish the transcript, the result is the connection error,
// even when deltas have been gathered.
Result<std::string> StepFunSseReader::finish() {
  decoder_.finish(pending_);
  if (!unicode::is_blank(pending_)) {
    auto outcome = apply_stepfun_event(pending_, accumulated_);
    pending_.clear();
    if (auto* e = std::get_if<Error>(&outcome)) return std::move(*e);
    if (auto* done = std::get_if<StepFunFinished>(&outcome)) return finished_text(std::move(done->text), accumulated_);
  }
  return connection_closed();
}

Result<std::string> stepfun_transcribe(const net::HttpClient& client, const std::optional<std::string>& language,
                                       std::span<const int16_t> samples, uint32_t sample_rate,
                                       const config::StepFunAsrConfig& section,
                                       const std::vector<std::string>& hotwords, const BatchAsrLimits& limits) {
  log::debug("[StepFunASR] Starting batch ASR transcription");
  const std::string key(unicode::trim(section.api_key.value_or("")));
  if (key.empty()) return err("Please configure StepFun API key first");
  std::string base(unicode::trim(section.endpoint.value_or("")));
  if (base.empty()) base = config::kStepFunApiBase;
  std::string model(unicode::trim(section.model));
  if (model.empty()) model = "stepaudio-2.5-asr";
  const std::string lang = underscore_to_hyphen(language).value_or("zh");

  // Declared outside the branch, because samples is pointed at it and read afterwards.
  std::vector<int16_t> resampled;
  if (sample_rate != 16000) {
    log::debug("[StepFunASR] Resampling from {}Hz to 16000Hz", sample_rate);
    resampled = resample_pcm16(samples, sample_rate, 16000);
    samples = resampled;
  }
  const auto pcm = pcm16_le_bytes(samples);

  net::HttpRequest http;
  http.method = "POST";
  http.url = stepfun_sse_url(base);
  http.body = stepfun_request_body(pcm, lang, model, hotwords);
  // One second is 16,000 samples of 2 bytes, so 64,000 bytes make 2.0 s; the reply limit is
  // derived from this.
  const double secs = static_cast<double>(pcm.size()) / 32000.0;
  log::info("[StepFunASR] request_start pcm_bytes={} audio_secs={:.2f} hotwords={} timeout_secs={}", pcm.size(), secs,
            hotwords.size(), batch_timeout_secs(secs));
  http.headers.emplace_back("Content-Type", "application/json");
  http.headers.emplace_back("Accept", "text/event-stream");
  http.headers.emplace_back("Authorization", "Bearer " + key);
  http.credential_headers = {"Authorization"};
  http.timeout = limits.reply_limit(secs);

  // The check runs from the response head and again after send(); this flag keeps the status from
  // being logged twice.
  bool logged_status = false;
  auto check_status = [&](long s) {
    if (!logged_status) log::info("[StepFunASR] http_response status={}", s);
    logged_status = true;
    return s >= 200 && s <= 299;
  };
  // The callbacks refer to these locals, so they must outlive the send() call.
  StepFunSseReader reader;
  std::optional<Result<std::string>> outcome;
  http.on_response_head = [&](long s, const net::HeaderList&) { return check_status(s); };
  http.on_body_chunk = [&](std::string_view chunk) {
    outcome = reader.feed(chunk);
    return !outcome.has_value();
  };

  auto sent = client.send(http);
  // Checked before sent: a result found in the stream counts even if the transfer, cut off by the
  // callback's false, is reported as failed.
  if (outcome) return std::move(*outcome);
  if (!sent) {
    if (auto said = unreachable_send_text(sent.error())) return err(std::move(*said));
    return std::move(sent).take_error();
  }
  if (!check_status(sent->status)) return http_status_error("StepFun ASR request failed", sent->status, sent->body);
  return reader.finish();
}

}  // namespace dovize::asr::cloud
