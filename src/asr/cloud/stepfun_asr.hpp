// StepFun recognition of a finished recording: one JSON request with the
// base64 PCM, the transcript read from the reply's event stream (delta
// events while it grows, a done event with the whole text).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "asr/cloud/batch_limits.hpp"
#include "config/asr_sections.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

// The endpoint trimmed, trailing "/" removed, "/audio/asr/sse" appended
// unless it already ends with it.
std::string stepfun_sse_url(std::string_view endpoint);

// The request body (keys ascending, compact).
std::string stepfun_request_body(std::span<const uint8_t> pcm, std::string_view language, std::string_view model,
                                 const std::vector<std::string>& hotwords);

struct StepFunSsePayload {
  std::string type;
  std::optional<std::string> delta;
  std::optional<std::string> text;
  std::optional<std::string> message;
  bool operator==(const StepFunSsePayload&) const = default;
};
Result<StepFunSsePayload> parse_stepfun_payload(std::string_view payload);

// The first complete event block (before the first blank line, CR LF read as
// LF) and the text after it; none when no block is complete.
std::optional<std::pair<std::string, std::string>> take_sse_event_block(std::string_view pending);

// What one event block means: keep reading, the transcript, or a failure.
struct StepFunContinue {};
struct StepFunFinished {
  std::string text;
};
using StepFunOutcome = std::variant<StepFunContinue, StepFunFinished, Error>;
StepFunOutcome apply_stepfun_event(std::string_view block, std::string& accumulated);

// Decodes a byte stream as UTF-8 in pieces: a character split between two
// pieces is kept until it is complete; ill-formed bytes become U+FFFD.
class Utf8StreamDecoder {
 public:
  // The text of the complete characters so far, appended to `out`.
  void feed(std::string_view bytes, std::string& out);
  // The end of the stream: a kept incomplete tail becomes U+FFFD.
  void finish(std::string& out);

 private:
  std::string tail_;
};

// Reads the event stream of an accepted response chunk by chunk.
class StepFunSseReader {
 public:
  StepFunSseReader();
  // One body chunk; the outcome once the stream decided (further chunks are
  // not needed), else none.
  std::optional<Result<std::string>> feed(std::string_view chunk);
  // The end of the body.
  Result<std::string> finish();

 private:
  std::optional<Result<std::string>> drain();
  Utf8StreamDecoder decoder_;
  std::string pending_;      // decoded, CR LF already read as LF (a final CR may wait for its LF)
  std::size_t scanned_ = 0;  // the part of pending_ searched for a blank line
  std::string accumulated_;
  bool first_delta_logged_ = false;
  std::chrono::steady_clock::time_point start_;
};

// One request; the transcript or the user text of the failure. Blocking.
Result<std::string> stepfun_transcribe(const net::HttpClient& client, const std::optional<std::string>& language,
                                       std::span<const int16_t> samples, uint32_t sample_rate,
                                       const config::StepFunAsrConfig& section,
                                       const std::vector<std::string>& hotwords, const BatchAsrLimits& limits = {});

}  // namespace dovize::asr::cloud
