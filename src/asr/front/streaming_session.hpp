// One recognition session, cloud or on-device. Operations in order:
// send_audio, finish, keepalive, next_event, take_model_time, take_text_pair,
// trace_id, close; each operation is awaited before the next is started.
// Dropping a session without close releases it too.
//
// The operations are coroutines and never wait in a blocking call on the
// task's thread: cloud sessions wait on their connection, on-device sessions
// recognise on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::asr {

struct AsrStreamEvent {
  enum class Kind { Partial, Completed, Error };
  Kind kind = Kind::Completed;
  std::string text;  // the text, or the provider's message for Error
  // Partial: characters (Unicode scalar values) the service has made final
  // so far in the session; zero for a provider that does not track it.
  uint64_t committed_chars = 0;

  static AsrStreamEvent completed(std::string t) { return {Kind::Completed, std::move(t)}; }
  static AsrStreamEvent partial(std::string t, uint64_t committed = 0) {
    return {Kind::Partial, std::move(t), committed};
  }
  static AsrStreamEvent error(std::string message) { return {Kind::Error, std::move(message)}; }
};

class StreamingAsrSession {
 public:
  virtual ~StreamingAsrSession() = default;
  // A run of signed 16-bit mono samples; `samples` stays valid until the
  // returned task ends.
  virtual Task<Status> send_audio(std::span<const int16_t> samples) = 0;
  // The audio has ended.
  virtual Task<Status> finish() = 0;
  // Sends a keep-alive when nothing was sent for `idle`; nothing by default.
  virtual Task<Status> keepalive(std::chrono::nanoseconds idle);
  // The next event. A session that waits for its peer gives up after
  // `allowance` (when given) and yields no event; the on-device sessions
  // recognise all they hold and always yield one.
  virtual Task<Result<std::optional<AsrStreamEvent>>> next_event(
      std::optional<std::chrono::milliseconds> allowance = std::nullopt) = 0;
  virtual std::optional<uint64_t> take_model_time() { return std::nullopt; }
  virtual std::optional<std::pair<std::string, std::string>> take_text_pair() { return std::nullopt; }
  virtual std::optional<std::string> trace_id() { return std::nullopt; }
  virtual Task<Status> close() = 0;
};

inline Task<Status> StreamingAsrSession::keepalive(std::chrono::nanoseconds) { co_return Status{}; }

}  // namespace dovize::asr
