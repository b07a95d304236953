#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "input/text_delivery.hpp"
#include "platform/detail/utf.hpp"
#include "platform/fake/fake_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"
#include "platform/x11/x11_terminal.hpp"

namespace dovize::platform {
namespace {

using namespace dovize::testing::x11;
using namespace std::chrono_literals;

// Reads the client's "char" lines until `count` characters came, or a deadline.
std::u32string read_chars(Child& client, size_t count) {
  std::u32string out;
  auto deadline = SteadyClock::now() + kDeadline;
  while (out.size() < count) {
    auto line = client.wait_prefix("char ", deadline);
    if (!line) break;
    out.push_back(static_cast<char32_t>(std::stoul(line->substr(5), nullptr, 16)));
  }
  return out;
}

struct Typing {
  explicit Typing(X11KeyboardOptions options = {}, std::vector<std::string> client_args = {})
      : client(xvfb, std::move(client_args)) {
    auto kb = X11Keyboard::open(xvfb.display(), options);
    if (!kb.ok()) throw std::runtime_error(kb.error());
    keyboard = std::move(*kb);
    delivery.emplace(clipboard, *keyboard);
  }
  Xvfb xvfb;
  FieldClient client;
  FakeClipboard clipboard;
  std::unique_ptr<X11Keyboard> keyboard;
  std::optional<input::TextDelivery> delivery;
};

TEST(X11Keyboard, TypesCharactersWithAndWithoutKeys) {
  Typing t;
  ASSERT_GT(t.keyboard->spare_keycode_count(), 4u);
  const std::string text =
      "a\xF0\x9F\x98\x80"
      "b Hello, World! h\xC3\xA9llo \xF0\x9F\x91\x8B ~";
  ASSERT_TRUE(t.delivery->send_text_input(text).ok());
  EXPECT_EQ(utf::encode(read_chars(*t.client.child, utf::decode(text).size())), text);
}

TEST(X11Keyboard, LineBreaksAndTabsNeverBecomeNamedKeys) {
  Typing t;
  ASSERT_TRUE(t.delivery->send_text_input("x\ny\r\tz").ok());
  EXPECT_EQ(read_chars(*t.client.child, 6), U"x y  z");
  for (const auto& line : t.client.child->lines()) {
    for (const char* named : {" 0xff0d ", " 0xff8d ", " 0xff09 "})  // Return, KP_Enter, Tab
      EXPECT_EQ(line.find(named), std::string::npos) << line;
    EXPECT_EQ(line.find("char 0xa"), std::string::npos) << line;
    EXPECT_EQ(line.find("char 0xd"), std::string::npos) << line;
  }
  // Handed straight to the keyboard, a control character is refused.
  const KeyEvent lf[] = {KeyEvent::text(U'\n', false), KeyEvent::text(U'\n', true)};
  EXPECT_EQ(t.keyboard->inject(lf), 0u);
}

// A real xterm with the focus on its own server (it does not answer pings).
struct TerminalDesk {
  Xvfb xvfb;
  Terminal term{xvfb};
};

// Dictated text with line breaks typed into a real terminal: the terminal
// gets one line, ended only by the Enter key pressed on purpose afterwards.
TEST(X11Keyboard, TextTypedIntoATerminalRunsNothing) {
  TerminalDesk t;
  FakeClipboard clipboard;
  auto kb = X11Keyboard::open(t.xvfb.display());
  ASSERT_TRUE(kb.ok()) << kb.error();
  input::TextDelivery delivery(clipboard, **kb);
  ASSERT_TRUE(delivery.send_text_input("touch " + t.term.dir() + "/ran\r\nexit\tnow\x1B[1m!\n").ok());
  ASSERT_TRUE(delivery.send_key_input(0x0D).ok());  // the Enter key itself
  auto line = t.term.line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "touch " + t.term.dir() + "/ran exit now[1m! ");
  EXPECT_FALSE(t.term.has_file("ran"));
}

// Many characters without keys, more than there are borrowed keycodes, typed
// into a field that is slow to take its events: every character must arrive as
// itself, which holds only if no keycode gets a new symbol while an event sent
// with it may still be waiting at the field.
TEST(X11Keyboard, ManyCharactersWithoutKeysShareTheSpareKeys) {
  Typing t(X11KeyboardOptions{.settle = 500ms, .max_spare_keycodes = 3}, {"--delay-ms", "15"});
  ASSERT_EQ(t.keyboard->spare_keycode_count(), 3u);
  const std::u32string text = U"\u03B1\u03B2\u03B3\u03B4\u03B5\u03B1\u03B6\u03B7\u03B8\u03B9\u03BA\u03B2";
  ASSERT_TRUE(t.delivery->send_text_input(utf::encode(text)).ok());
  EXPECT_EQ(read_chars(*t.client.child, text.size()), text);
  // Typed again right away: the keycodes still hold the last symbols.
  const std::u32string tail = text.substr(text.size() - 3);
  ASSERT_TRUE(t.delivery->send_text_input(utf::encode(tail + tail)).ok());
  EXPECT_EQ(read_chars(*t.client.child, 6), tail + tail);
}

// More distinct characters without keys than there are free keycodes, with
// the default options: the rounds remap in one change each and no character
// comes out as another.
TEST(X11Keyboard, ManyDistinctCharactersGoOutInRounds) {
  Typing t;
  const size_t spares = t.keyboard->spare_keycode_count();
  ASSERT_GT(spares, 4u);
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 3 * spares; c += 7) text.push_back(c);
  ASSERT_TRUE(t.delivery->send_text_input(utf::encode(text)).ok());
  EXPECT_EQ(read_chars(*t.client.child, text.size()), text);
  // Half the free keycodes per round, one map change per round.
  const size_t per_round = spares / 2;
  EXPECT_EQ(t.keyboard->mapping_changes(), (text.size() + per_round - 1) / per_round);
}

// Busy loops on every core for the life of the object (at most two minutes),
// so that the field, the X server and the typing all wait for the processor.
class FullLoad {
 public:
  FullLoad() {
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    const auto until = SteadyClock::now() + std::chrono::minutes(2);
    for (unsigned i = 0; i < n; ++i)
      loops_.emplace_back([this, until] {
        volatile std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed) && SteadyClock::now() < until)
          for (int k = 0; k < 100000; ++k) spin = spin + 1;
      });
  }
  ~FullLoad() {
    stop_ = true;
    for (auto& t : loops_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> loops_;
};

// The same with every core busy and a field that takes a millisecond per
// key, so that it falls rounds behind the map changes: it answers pings, as
// GTK and Qt programs do, so each change waits for it, and every character
// arrives as itself, none lost (a field that missed a change would read a
// whole round without symbols) and none another.
TEST(X11Keyboard, ManyDistinctCharactersArriveWithTheMachineFullyLoaded) {
  Typing t(X11KeyboardOptions{}, {"--delay-ms", "1"});
  const size_t spares = t.keyboard->spare_keycode_count();
  ASSERT_GT(spares, 4u);
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 3 * spares; c += 7) text.push_back(c);
  FullLoad load;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(t.delivery->send_text_input(utf::encode(text)).ok());
    EXPECT_EQ(utf::encode(read_chars(*t.client.child, text.size())), utf::encode(text)) << "pass " << pass;
  }
}

// The symbols a field read for its next `count` key presses, a press that
// read none as U'?': a key read with the wrong map shows at once, and a lost
// round does not wait for the deadline.
std::u32string read_pressed(Child& client, size_t count) {
  std::u32string out;
  auto deadline = SteadyClock::now() + kDeadline;
  while (out.size() < count) {
    auto line = client.wait_prefix("press ", deadline);
    if (!line) break;
    // press <keycode> 0x<keysym> 0x<state>
    const auto sym_at = line->find(" 0x");
    const unsigned long sym = std::stoul(line->substr(sym_at + 3), nullptr, 16);
    out.push_back((sym & 0xFF000000u) == 0x01000000u ? static_cast<char32_t>(sym & 0x00FFFFFFu) : U'?');
  }
  return out;
}

// A field that does not answer pings, as plain Xlib programs such as xterm,
// takes each map change only when it gets round to its notice (and starts
// its own use of XKB at the first one); with every core busy and a
// millisecond per key it falls behind the typing. With the quiet time after
// each round it takes every change before the keys that need it, and every
// character arrives as itself, pass after pass (with 25 ms it read the
// second round without symbols).
TEST(X11Keyboard, AFieldWithoutPingsReadsEveryCharacterWithTheMachineFullyLoaded) {
  Typing t(X11KeyboardOptions{}, {"--no-ping", "--delay-ms", "1"});
  const size_t spares = t.keyboard->spare_keycode_count();
  ASSERT_GT(spares, 4u);
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 4 * spares; c += 7) text.push_back(c);
  FullLoad load;
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(t.delivery->send_text_input(utf::encode(text)).ok());
    EXPECT_EQ(utf::encode(read_pressed(*t.client.child, text.size())), utf::encode(text)) << "pass " << pass;
  }
}

// The same into a real terminal, which does not answer pings either: the
// line its shell reads holds every character.
TEST(X11Keyboard, ATerminalReadsEveryCharacterWithTheMachineFullyLoaded) {
  TerminalDesk t;
  FakeClipboard clipboard;
  auto kb = X11Keyboard::open(t.xvfb.display());
  ASSERT_TRUE(kb.ok()) << kb.error();
  input::TextDelivery delivery(clipboard, **kb);
  const size_t spares = (*kb)->spare_keycode_count();
  ASSERT_GT(spares, 4u);
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 4 * spares; c += 7) text.push_back(c);
  {
    FullLoad load;
    ASSERT_TRUE(delivery.send_text_input(utf::encode(text)).ok());
    ASSERT_TRUE(delivery.send_key_input(0x0D).ok());
    auto line = t.term.line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, utf::encode(text));
  }
}

TEST(X11Keyboard, CombinationsAndSpareKeycodesGiveBack) {
  std::vector<int> borrowed;
  Xvfb xvfb;
  {
    FieldClient client(xvfb);
    FakeClipboard clipboard;
    auto kb = X11Keyboard::open(xvfb.display(), {.settle = 50ms});
    ASSERT_TRUE(kb.ok()) << kb.error();
    input::TextDelivery delivery(clipboard, **kb);
    ASSERT_TRUE(delivery.simulate_key_combo("ctrl+a").ok());
    EXPECT_TRUE(client.child->wait_prefix("select-all"));
    ASSERT_TRUE(delivery.simulate_key_combo("shift+f5").ok());
    auto f5 = client.child->wait_prefix("press ", SteadyClock::now() + kDeadline);
    // Lines after select-all: Ctrl/A releases, then Shift press, F5 press.
    bool saw_f5 = false;
    for (auto line = f5; line; line = client.child->next_line(SteadyClock::now() + kDeadline)) {
      if (line->find(" 0xffc2 ") != std::string::npos && line->rfind("press", 0) == 0) {
        EXPECT_NE(line->find(" 0x1"), std::string::npos) << *line;  // ShiftMask held
        saw_f5 = true;
        break;
      }
    }
    EXPECT_TRUE(saw_f5);
    ASSERT_TRUE(delivery.send_text_input("\xE2\x82\xAC").ok());  // a character without a key
    EXPECT_EQ(read_chars(*client.child, 1), U"\u20AC");
  }
  // After the keyboard is gone no keycode carries the borrowed symbol.
  Display* d = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(d);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  for (int i = 0; i < (max - min + 1) * per; ++i) EXPECT_NE(syms[i], 0x010020ACu);
  XFree(syms);
  XCloseDisplay(d);
}

}  // namespace
}  // namespace dovize::platform
