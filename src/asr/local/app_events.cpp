#include "asr/local/app_events.hpp"

#include <atomic>
#include <mutex>

namespace dovize::asr {

namespace {
struct Slot {
  std::once_flag once;
  std::atomic<const EventEmitter*> emitter{nullptr};
};
Slot& slot() {
  static Slot s;
  return s;
}
}  // namespace

bool set_global_event_emitter(EventEmitter emitter) {
  bool taken = false;
  std::call_once(slot().once, [&] {
    // Lives until the process ends, like the application handle it stands for.
    slot().emitter.store(new EventEmitter(std::move(emitter)));
    taken = true;
  });
  return taken;
}

bool emit_global_event(const std::string& event, const nlohmann::ordered_json& payload) {
  const EventEmitter* e = slot().emitter.load();
  if (e == nullptr || !*e) return false;
  (void)(*e)(event, payload);
  return true;
}

}  // namespace dovize::asr
