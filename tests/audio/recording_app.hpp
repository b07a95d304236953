// AppHooks for tests: records every event, counts stop requests, and keeps
// the `audio_device` value that a revert writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "audio/app_hooks.hpp"

namespace dovize::audio::testing_support {

// Hooks may be called from the audio thread while the test waits on its own, so both meet at `mu`
// and `cv`. The fields are public to let predicates and tests read or preset them.
class RecordingApp : public AppHooks {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
    std::chrono::steady_clock::time_point at;
  };

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard l(mu);
      events.push_back({std::string(event), payload, std::chrono::steady_clock::now()});
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv.notify_all();
    return {};
  }
  void request_stop_recording_system() override {
    {
      std::lock_guard l(mu);
      ++stop_requests;
    }
    cv.notify_all();
  }
  bool is_recording() override { return recording.load(); }
  Status revert_audio_device_to_system(std::string_view source) override {
    std::lock_guard l(mu);
    // The source is noted even when the revert is made to fail; `audio_device` changes only on
    // success.
    revert_sources.emplace_back(source);
    if (revert_error) return err(*revert_error);
    audio_device = "system";
    return {};
  }

  int count(const std::string& name) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& e : events) n += e.name == name;
    return n;
  }
  nlohmann::ordered_json last_payload(const std::string& name) {
    std::lock_guard l(mu);
    // Searches from the newest event backwards; without a match the result is a JSON null.
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->name == name) return it->payload;
    return nullptr;
  }
  std::vector<Event> events_named(const std::string& name) {
    std::lock_guard l(mu);
    std::vector<Event> out;
    for (auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits (up to `limit`) until `pred` holds under the lock.
  template <class Pred>
  bool wait_for(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // `pred` runs with `mu` held, so it must use `count_locked`: `count` would lock the same
    // non-recursive mutex again. The result is false if the limit passes unmet.
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return pred(*this); });
  }
  int count_locked(const std::string& name) const {
    int n = 0;
    for (auto& e : events) n += e.name == name;
    return n;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  int stop_requests = 0;
  std::vector<std::string> revert_sources;
  // While set, every revert fails with this text.
  std::optional<std::string> revert_error;
  std::string audio_device = "unset";
  // Atomic, as `is_recording` reads it without taking `mu`.
  std::atomic<bool> recording{false};
};

}  // namespace dovize::audio::testing_support
