// Connection warm-up: while the user speaks, one header-only request opens a
// pooled connection to the correction provider. A process-wide gate keeps
// warm-ups of one target apart: none within 60 s of a success, nor within
// 15 s of the last start, nor while one is in flight.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/runtime.hpp"

namespace dovize::net {
class HttpClientPool;
}  // namespace dovize::net

namespace dovize::ai {

struct WarmupState {
  std::optional<std::chrono::steady_clock::time_point> last_attempt;
  std::optional<std::chrono::steady_clock::time_point> last_success;
  bool in_flight = false;
};

class WarmupGate {
 public:
  explicit WarmupGate(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}
  // True when the caller should warm up now; the key is then in flight.
  bool try_begin_warmup(const std::string& key);
  void finish_warmup(const std::string& key, bool success);
  std::optional<WarmupState> state(const std::string& key) const;

 private:
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, WarmupState> states_;
};

// The process-wide gate (system clock).
WarmupGate& warmup_gate();

inline constexpr std::chrono::seconds kWarmupTimeout{2};

// HEAD to `endpoint` itself through the pool's shared client, without
// credentials; the answer is dropped. Only a DEBUG line reports it.
Task<void> warmup_ai_connection(std::string provider, std::string endpoint, WarmupGate& gate,
                                net::HttpClientPool& pool);
Task<void> warmup_ai_connection(std::string provider, std::string endpoint);

}  // namespace dovize::ai
