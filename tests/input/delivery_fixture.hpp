// A TextDelivery over the in-memory clipboard and keyboard, on a fake clock
// whose sleeps only advance the clock.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "input/key_names.hpp"
#include "input/text_delivery.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_synthetic_keyboard.hpp"

namespace dovize::input::testing {

using platform::KeyEvent;

inline bool is_combo(const std::vector<KeyEvent>& batch, char letter) {
  return batch.size() == 4 && batch[0] == KeyEvent::key(vk::kControl, false) &&
         batch[1] == KeyEvent::key(vk::letter(letter), false);
}

struct DeliveryFixture {
  DeliveryFixture() { clipboard.clock = &clock; }
  FakeClock clock;
  platform::FakeClipboard clipboard;
  platform::FakeSyntheticKeyboard keyboard;
  std::chrono::nanoseconds slept{0};
  std::function<void()> on_sleep;  // runs inside every sleep
  TextDelivery delivery{clipboard, keyboard, DeliveryTiming{}, clock, [this](std::chrono::nanoseconds d) {
                          clock.advance(d);
                          slept += d;
                          if (on_sleep) on_sleep();
                        }};

  // The focused field pastes on Ctrl+V.
  std::vector<std::string> pasted;
  void target_pastes() {
    keyboard.on_batch = [this](const std::vector<KeyEvent>& b) {
      if (is_combo(b, 'v') && (!keyboard.accept_limit || *keyboard.accept_limit >= 4))
        if (auto t = clipboard.fetch()) pasted.push_back(*t);
    };
  }
};

// A field of another program on the fake keyboard: Ctrl+A selects all,
// Ctrl+C copies a non-empty selection, Ctrl+V pastes over the selection.
// Every key combination and every wait lands in one timeline.
struct FieldFixture : DeliveryFixture {
  std::string text;
  size_t sel_start = 0, sel_end = 0;  // bytes; ASCII texts only
  std::vector<std::string> timeline;
  std::chrono::nanoseconds last_slept{0};

  FieldFixture(std::string field, size_t start, size_t end) : text(std::move(field)), sel_start(start), sel_end(end) {
    on_sleep = [this] {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(slept - last_slept);
      last_slept = slept;
      timeline.push_back(std::to_string(ms.count()) + "ms");
    };
    keyboard.on_batch = [this](const std::vector<KeyEvent>& b) {
      const bool accepted = !keyboard.accept_limit || *keyboard.accept_limit >= b.size();
      for (char k : {'a', 'c', 'v'}) {
        if (!is_combo(b, k)) continue;
        timeline.push_back(std::string("Ctrl+") + static_cast<char>(k - 'a' + 'A') + (accepted ? "" : " (blocked)"));
        if (!accepted) return;
        if (k == 'a') sel_start = 0, sel_end = text.size();
        if (k == 'c' && sel_end > sel_start)
          clipboard.copy_text_from_other(text.substr(sel_start, sel_end - sel_start));
        if (k == 'v')
          if (auto t = clipboard.fetch()) {
            text = text.substr(0, sel_start) + *t + text.substr(sel_end);
            sel_start = sel_end = sel_start + t->size();
          }
      }
    };
    clipboard.copy_text_from_other("earlier");
  }
  std::string clipboard_text() { return clipboard.fetch().value_or("<none>"); }
};

}  // namespace dovize::input::testing
