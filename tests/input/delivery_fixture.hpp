// A TextDelivery over the in-memory clipboard and keyboard, on a fake clock
// whose sleeps only advance the clock.
#pragma once

#include <functional>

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

}  // namespace dovize::input::testing
