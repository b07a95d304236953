// The application's text delivery over an in-memory clipboard and keyboard,
// noting when the first key batch after arm() (the paste chord) went out.
// The 50 ms between clipboard write and Ctrl+V are the application's; the
// restore after the chord does not wait, as it comes after what is measured.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input/text_delivery.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/fake/fake_synthetic_keyboard.hpp"
#include "recording/services.hpp"

namespace bench {

class TimedText final : public dovize::recording::SessionTextOutput {
 public:
  using Clock = std::chrono::steady_clock;

  TimedText() : delivery_(clipboard_, keyboard_, timing()) {
    keyboard_.on_batch = [this](const std::vector<dovize::platform::KeyEvent>&) {
      {
        std::lock_guard l(mu_);
        if (!chord_) chord_ = Clock::now();
      }
      (void)clipboard_.fetch();  // the field reads the paste, as a real one does
    };
  }
  dovize::Status paste_via_clipboard(const std::string& text, bool restore) override {
    return delivery_.paste_via_clipboard(text, restore);
  }
  dovize::Status deliver_to_window(const std::string& text, dovize::input::DeliveryWay way, bool restore,
                                   const dovize::input::DeliveryKnown& known) override {
    return delivery_.deliver_to_window(text, way, restore, known);
  }
  dovize::Status send_text_input(const std::string& text) override { return delivery_.send_text_input(text); }
  dovize::Status insert_text(const std::string& text, bool restore) override {
    return delivery_.insert_text(text, true, restore);
  }
  dovize::Status write_clipboard_text(const std::string& text) override { return delivery_.write_clipboard_text(text); }
  dovize::Status set_clipboard_files(const std::vector<std::string>& paths) override {
    return delivery_.set_clipboard_files(paths);
  }
  dovize::Status simulate_key_combo(const std::string& combo) override { return delivery_.simulate_key_combo(combo); }

  void arm() {
    std::lock_guard l(mu_);
    chord_.reset();
  }
  std::optional<Clock::time_point> chord() {
    std::lock_guard l(mu_);
    return chord_;
  }
  // The wait between clipboard write and Ctrl+V.
  static constexpr std::chrono::milliseconds before_paste_key() { return timing().before_paste_key; }

 private:
  static constexpr dovize::input::DeliveryTiming timing() {
    dovize::input::DeliveryTiming t;
    t.restore_delay = std::chrono::milliseconds(0);
    t.fetch_wait_limit = std::chrono::milliseconds(0);
    return t;
  }
  dovize::platform::FakeClipboard clipboard_;
  dovize::platform::FakeSyntheticKeyboard keyboard_;
  dovize::input::TextDelivery delivery_;
  std::mutex mu_;
  std::optional<Clock::time_point> chord_;
};

}  // namespace bench
