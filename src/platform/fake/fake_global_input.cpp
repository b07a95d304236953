/*
 * Carries scripted events from a test thread to the thread inside a session's run() and brings the
 * verdict back through a promise. Queues, counters and key state sit in one Shared block under one
 * mutex, with one condition variable announcing changes. Sessions hold that block by shared_ptr,
 * so they may outlive the FakeGlobalInput that opened them. A session has to be opened and be
 * inside run() before an event is sent, or the sender gets nothing at once.
 */
#include "platform/fake/fake_global_input.hpp"

#include <algorithm>

namespace dovize::platform::fake {

struct FakeGlobalInput::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<uint32_t> down;
  std::optional<std::string> keyboard_error;
  std::optional<std::string> pointer_error;
  int taps = 0;
  // Open counts session objects not yet destroyed, running counts threads inside run(): a session
  // opened but not yet run gives 1 and 0.
  int kb_open = 0;
  int ptr_open = 0;
  int kb_running = 0;
  int ptr_running = 0;
  uint64_t broken_epoch = 0;
  std::vector<uint32_t> kb_swallowable;
  std::vector<PointerButton> ptr_swallowable;
  std::set<PointerButton> ptr_held;  // down while a swallowed press holds the pointer
  struct Pending {
    std::variant<KeyEvent, PointerEvent> ev;
    std::shared_ptr<std::promise<Verdict>> verdict;
  };
  std::deque<Pending> kb_queue;
  std::deque<Pending> ptr_queue;
  // A counter, not a flag: every waiting run() compares it with its own copy, so one wake()
  // reaches all of them and nobody has to reset it.
  uint64_t wake_epoch = 0;
  bool hold_open = false;
};

namespace {

// What applications get of a pointer event, as with an X server's passive
// grab: a press is held back only when the handler swallows it and the button
// was listed as swallowable; from then on the pointer belongs to the hook
// until every button is up again, so the releases (and whatever else the
// pointer does meanwhile) are held back too, whatever the handler answers. A
// release whose press passed is never held back.
Verdict pointer_outcome(FakeGlobalInput::Shared& sh, const PointerEvent& ev, Verdict decided) {
  // Taken before the set changes, so the release that ends the hold is still swallowed. With only
  // A listed and its press swallowed, then B down, A up, B up, the set goes {A}, {A, B}, {B}, {}
  // and all four events are swallowed; a wheel event after that passes.
  const bool holding = !sh.ptr_held.empty();
  if (ev.kind == PointerEvent::Kind::Wheel || !ev.button) return holding ? Verdict::Swallow : Verdict::Pass;
  const PointerButton b = *ev.button;
  if (ev.kind == PointerEvent::Kind::ButtonDown) {
    if (holding) {
      sh.ptr_held.insert(b);
      return Verdict::Swallow;
    }
    const bool listed = std::find(sh.ptr_swallowable.begin(), sh.ptr_swallowable.end(), b) != sh.ptr_swallowable.end();
    if (decided == Verdict::Swallow && listed) {
      sh.ptr_held.insert(b);
      return Verdict::Swallow;
    }
    return Verdict::Pass;
  }
  if (!holding) return Verdict::Pass;
  sh.ptr_held.erase(b);
  return Verdict::Swallow;
}

// `keyboard` must agree with Ev: it picks the queue, and std::get<Ev> throws on an event of the
// other kind.
template <class Base, class Handler, class Ev>
class Session final : public Base {
 public:
  Session(std::shared_ptr<FakeGlobalInput::Shared> sh, bool keyboard) : sh_(std::move(sh)), keyboard_(keyboard) {}
  ~Session() override {
    std::lock_guard lk(sh_->mu);
    (keyboard_ ? sh_->kb_open : sh_->ptr_open) -= 1;
    sh_->cv.notify_all();
  }
  void wake() override {
    std::lock_guard lk(sh_->mu);
    sh_->wake_epoch += 1;
    sh_->cv.notify_all();
  }
  bool run(const Handler& handler, const std::atomic<bool>& running) override {
    std::unique_lock lk(sh_->mu);
    auto& queue = keyboard_ ? sh_->kb_queue : sh_->ptr_queue;
    int& counter = keyboard_ ? sh_->kb_running : sh_->ptr_running;
    counter += 1;
    sh_->cv.notify_all();
    // Only a change after this point ends the run. If the count goes from 0 to 1 during a run,
    // that run returns false, while one started later copies 1 and carries on.
    uint64_t broken = sh_->broken_epoch;
    bool ok = true;
    for (;;) {
      // Checked before the queue, so events still queued at a stop are not handed out by this run.
      // The caller clears `running` before calling wake(), since wake() alone only causes another
      // pass through the loop.
      if (!running.load()) break;
      if (sh_->broken_epoch != broken) {
        ok = false;
        break;
      }
      if (!queue.empty()) {
        auto p = std::move(queue.front());
        queue.pop_front();
        // The handler runs unlocked, so it can call key_down() and other methods that take this
        // mutex, and tests can queue more events meanwhile.
        lk.unlock();
        Verdict v = handler(std::get<Ev>(p.ev));
        lk.lock();
        // Key state is updated before the verdict is delivered, so key_down() is already current
        // when send_key() returns. A key-up clears the key even when swallowed.
        if constexpr (std::is_same_v<Ev, KeyEvent>) {
          const auto& ke = std::get<KeyEvent>(p.ev);
          if (!ke.down)
            sh_->down.erase(ke.vk);
          else if (v == Verdict::Pass)
            sh_->down.insert(ke.vk);
        } else {
          v = pointer_outcome(*sh_, std::get<PointerEvent>(p.ev), v);
        }
        p.verdict->set_value(v);
        continue;
      }
      // The mutex has been held since `running` was checked, so a wake() cannot slip in between
      // that check and the wait.
      uint64_t epoch = sh_->wake_epoch;
      sh_->cv.wait(lk, [&] { return sh_->wake_epoch != epoch || !queue.empty() || sh_->broken_epoch != broken; });
    }
    counter -= 1;
    sh_->cv.notify_all();
    return ok;
  }

 private:
  std::shared_ptr<FakeGlobalInput::Shared> sh_;
  bool keyboard_;
};

using KbSession = Session<KeyboardHookSession, KeyHandler, KeyEvent>;
using PtrSession = Session<PointerHookSession, PointerHandler, PointerEvent>;

}  // namespace

FakeGlobalInput::FakeGlobalInput() : shared_(std::make_shared<Shared>()) {}
FakeGlobalInput::~FakeGlobalInput() = default;

Result<std::unique_ptr<KeyboardHookSession>> FakeGlobalInput::open_keyboard_hook(std::vector<uint32_t> swallowable) {
  std::unique_lock lk(shared_->mu);
  // Waiting releases the mutex, and the error is read afterwards, so a failure set during the hold
  // still applies.
  shared_->cv.wait(lk, [&] { return !shared_->hold_open; });
  if (shared_->keyboard_error) return err(*shared_->keyboard_error);
  shared_->kb_open += 1;
  shared_->kb_swallowable = std::move(swallowable);
  shared_->cv.notify_all();
  return std::unique_ptr<KeyboardHookSession>(std::make_unique<KbSession>(shared_, true));
}

Result<std::unique_ptr<PointerHookSession>> FakeGlobalInput::open_pointer_hook(std::vector<PointerButton> swallowable) {
  std::lock_guard lk(shared_->mu);
  if (shared_->pointer_error) return err(*shared_->pointer_error);
  shared_->ptr_open += 1;
  shared_->ptr_swallowable = std::move(swallowable);
  // A hold left by a session that ended before the buttons came up must not swallow the new
  // session's events.
  shared_->ptr_held.clear();
  shared_->cv.notify_all();
  return std::unique_ptr<PointerHookSession>(std::make_unique<PtrSession>(shared_, false));
}

bool FakeGlobalInput::key_down(uint32_t vk) {
  std::lock_guard lk(shared_->mu);
  return shared_->down.count(vk) > 0;
}

Status FakeGlobalInput::tap_unassigned_key() {
  std::lock_guard lk(shared_->mu);
  shared_->taps += 1;
  return ok_status();
}

void FakeGlobalInput::set_key_down(uint32_t vk, bool down) {
  std::lock_guard lk(shared_->mu);
  if (down)
    shared_->down.insert(vk);
  else
    shared_->down.erase(vk);
}

void FakeGlobalInput::fail_keyboard_hook(std::optional<std::string> error) {
  std::lock_guard lk(shared_->mu);
  shared_->keyboard_error = std::move(error);
}

void FakeGlobalInput::fail_pointer_hook(std::optional<std::string> error) {
  std::lock_guard lk(shared_->mu);
  shared_->pointer_error = std::move(error);
}

namespace {
template <class Ev>
std::optional<Verdict> send_to(FakeGlobalInput::Shared& sh, std::deque<FakeGlobalInput::Shared::Pending>& queue,
                               int running, Ev ev, std::chrono::milliseconds limit) {
  (void)running;
  // The queue entry shares the promise, so a verdict arriving after the sender gave up can still
  // be set. Giving up does not take the event out of the queue.
  auto promise = std::make_shared<std::promise<Verdict>>();
  auto fut = promise->get_future();
  {
    std::lock_guard lk(sh.mu);
    queue.push_back({std::move(ev), promise});
    sh.cv.notify_all();
  }
  if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return fut.get();
}
}  // namespace

std::optional<Verdict> FakeGlobalInput::send_key(KeyEvent ev, std::chrono::milliseconds limit) {
  {
    // Locked only for this check, because send_to() takes the same non-recursive mutex.
    std::lock_guard lk(shared_->mu);
    if (shared_->kb_running == 0) return std::nullopt;
  }
  return send_to(*shared_, shared_->kb_queue, 0, ev, limit);
}

std::optional<Verdict> FakeGlobalInput::send_pointer(PointerEvent ev, std::chrono::milliseconds limit) {
  {
    std::lock_guard lk(shared_->mu);
    if (shared_->ptr_running == 0) return std::nullopt;
  }
  return send_to(*shared_, shared_->ptr_queue, 0, ev, limit);
}

void FakeGlobalInput::hold_keyboard_open(bool hold) {
  std::lock_guard lk(shared_->mu);
  shared_->hold_open = hold;
  shared_->cv.notify_all();
}

void FakeGlobalInput::break_sessions() {
  std::lock_guard lk(shared_->mu);
  shared_->broken_epoch += 1;
  shared_->cv.notify_all();
}

int FakeGlobalInput::mask_taps() const {
  std::lock_guard lk(shared_->mu);
  return shared_->taps;
}
int FakeGlobalInput::keyboard_sessions_open() const {
  std::lock_guard lk(shared_->mu);
  return shared_->kb_open;
}
int FakeGlobalInput::pointer_sessions_open() const {
  std::lock_guard lk(shared_->mu);
  return shared_->ptr_open;
}
int FakeGlobalInput::keyboard_sessions_running() const {
  std::lock_guard lk(shared_->mu);
  return shared_->kb_running;
}
int FakeGlobalInput::pointer_sessions_running() const {
  std::lock_guard lk(shared_->mu);
  return shared_->ptr_running;
}
// Keeps the list from the latest successful open, even after that session closed.
std::vector<uint32_t> FakeGlobalInput::last_keyboard_swallowable() const {
  std::lock_guard lk(shared_->mu);
  return shared_->kb_swallowable;
}
std::vector<PointerButton> FakeGlobalInput::last_pointer_swallowable() const {
  std::lock_guard lk(shared_->mu);
  return shared_->ptr_swallowable;
}
bool FakeGlobalInput::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(shared_->mu);
  for (;;) {
    // Released here because predicates typically call the inspection methods, which lock the same
    // mutex.
    lk.unlock();
    bool ok = pred();
    lk.lock();
    if (ok) return true;
    // Sleeps at most 5 ms at a time, since set_key_down() and tap_unassigned_key() change state
    // without notifying.
    if (shared_->cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() +
                                                          std::chrono::milliseconds(5))) == std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline)
      return pred();
  }
}

}  // namespace dovize::platform::fake
