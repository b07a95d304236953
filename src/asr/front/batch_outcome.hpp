// What the recognition of a finished recording came to: the text, or a
// failure with its kind, its user text and the recording. The front decides
// only this; the dictation session decides what follows (the pipeline, the
// history record, the notices and the return to idle).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace dovize::asr {

struct BatchText {
  std::string text;
  std::vector<int16_t> samples;                   // the recording, 48 kHz mono
  std::chrono::steady_clock::time_point started;  // when recognition began
};

enum class BatchFailureKind {
  recognition,          // the recogniser failed; `text` says how
  missing_credentials,  // the provider's credentials are not set
  sign_in_missing,      // the member service, signed out since the recording stopped
  sign_in_expired,      // the member service refused the sign-in
};

struct BatchFailure {
  BatchFailureKind kind = BatchFailureKind::recognition;
  std::string text;              // the text the record keeps
  std::vector<int16_t> samples;  // the recording, 48 kHz mono
  std::string provider;          // the provider and model the record names
  std::optional<std::string> model;
};

using BatchOutcome = std::variant<BatchText, BatchFailure>;

}  // namespace dovize::asr
