// Dictated text into real terminals on Xvfb, with the real clipboard,
// keyboard and focused-window record: each terminal gets it the way it
// reads text, as one line, also one that no table knows.
#include <gtest/gtest.h>

#include "input/delivery_way.hpp"
#include "input/text_delivery.hpp"
#include "platform/x11/key_watch.hpp"
#include "platform/x11/x11_desk.hpp"
#include "platform/x11/x11_terminal.hpp"

namespace dovize::input {
namespace {

using namespace dovize::testing::x11;

// A keyboard that sends named keys (the paste keys) and refuses every
// character: typing fails.
class NoTyping final : public platform::SyntheticKeyboard {
 public:
  explicit NoTyping(platform::SyntheticKeyboard& keys) : keys_(keys) {}
  size_t inject(std::span<const platform::KeyEvent> events) override {
    for (const auto& e : events)
      if (e.kind == platform::KeyEvent::Kind::character) return 0;
    return keys_.inject(events);
  }

 private:
  platform::SyntheticKeyboard& keys_;
};

struct TerminalDesk : X11Desk {
  explicit TerminalDesk(TerminalProgram program, DeliveryTiming timing = {},
                        const std::optional<std::string>& line_reader = std::nullopt)
      : term(xvfb, program, line_reader) {
    delivery.emplace(*clipboard, *keyboard, timing);
  }
  // The class of the window focused now, as the dictation reads it.
  std::optional<std::string> focused_class() {
    auto window = focus->foreground_window();
    if (!window) return std::nullopt;
    auto info = focus->capture_focus_info(*window);
    return info ? info->window_class : std::nullopt;
  }
  Terminal term;
  std::optional<TextDelivery> delivery;
};

// xterm has no key that pastes the clipboard and is typed into;
// xfce4-terminal pastes on Ctrl+Shift+V. Either way its shell reads one line
// holding every character, ended only by the Enter key pressed on purpose
// afterwards, and the user's clipboard is what it was.
TEST(X11TerminalDelivery, EachTerminalReadsTheTextAsOneLineItsOwnWay) {
  struct Case {
    TerminalProgram program;
    const char* window_class;
    DeliveryWay way;
  };
  const Case cases[] = {{TerminalProgram::xterm, "XTerm", DeliveryWay::typing},
                        {TerminalProgram::xfce4_terminal, "Xfce4-terminal", DeliveryWay::terminal_paste}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_class);
    TerminalDesk desk(c.program);
    ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
    const auto window_class = desk.focused_class();
    EXPECT_EQ(window_class, std::optional<std::string>(c.window_class));
    const DeliveryWay way = delivery_way_for(window_class);
    EXPECT_EQ(way, c.way);
    const std::string text = "echo h\xC3\xA9llo\r\nw\xC3\xB6rld\t\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x91\x8B\n";
    Status delivered = desk.delivery->deliver_to_window(text, way, true);
    ASSERT_TRUE(delivered.ok()) << delivered.error();
    ASSERT_TRUE(desk.delivery->send_key_input(0x0D).ok());  // the Enter key itself
    EXPECT_EQ(desk.term.line(),
              std::optional<std::string>("echo h\xC3\xA9llo w\xC3\xB6rld \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x91\x8B "));
    EXPECT_EQ(xclip_out(desk.xvfb), std::optional<std::string>("earlier secret"));
  }
}

// The wait for a fetch that never comes: mlterm does not read the clipboard
// on Ctrl+V, so a shorter bound only shortens the test.
DeliveryTiming unread_timing() {
  DeliveryTiming timing;
  timing.fetch_wait_limit = std::chrono::milliseconds(2000);
  return timing;
}

// mlterm is in no table of terminals: it gets the paste on Ctrl+V, never
// reads the clipboard, and is typed into instead. Its shell's readline takes
// that Ctrl+V as "insert the next key as it is", the first typed character:
// two takes in a row end as one line of both texts with no control character
// in it (no "^V" from the second take's paste key), and the user's clipboard
// is what it was.
TEST(X11TerminalDelivery, ATerminalNoTableKnowsIsTypedIntoAfterItsUnreadPaste) {
  TerminalDesk desk(TerminalProgram::mlterm, unread_timing());
  ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
  const auto window_class = desk.focused_class();
  EXPECT_EQ(window_class, std::optional<std::string>("mlterm"));
  const DeliveryWay way = delivery_way_for(window_class);
  EXPECT_EQ(way, DeliveryWay::paste);
  for (const char* take :
       {"echo h\xC3\xA9llo\r\n", "\xC3\xB6 w\xC3\xB6rld\t\xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x91\x8B"}) {
    std::vector<DeliveryOutcome> told;
    Status delivered =
        desk.delivery->deliver_to_window(take, way, true, [&](const DeliveryOutcome& o) { told.push_back(o); });
    ASSERT_TRUE(delivered.ok()) << delivered.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].reached.ok());
  }
  ASSERT_TRUE(desk.delivery->send_key_input(0x0D).ok());  // the Enter key itself
  EXPECT_EQ(desk.term.line(),
            std::optional<std::string>("echo h\xC3\xA9llo \xC3\xB6 w\xC3\xB6rld \xE4\xBD\xA0\xE5\xA5\xBD "
                                       "\xF0\x9F\x91\x8B"));
  EXPECT_EQ(xclip_out(desk.xvfb), std::optional<std::string>("earlier secret"));
}

// When the text can be neither pasted nor typed into it, the delivery says
// so, and the text stays on the clipboard for a paste by hand: the earlier
// clipboard is not put back over it.
TEST(X11TerminalDelivery, AnUnreadPasteThatCannotBeTypedStaysOnTheClipboard) {
  TerminalDesk desk(TerminalProgram::mlterm, unread_timing());
  ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
  NoTyping keys(*desk.keyboard);
  TextDelivery delivery(*desk.clipboard, keys, unread_timing());
  std::vector<DeliveryOutcome> told;
  Status delivered = delivery.deliver_to_window("hello\nworld", delivery_way_for(desk.focused_class()), true,
                                                [&](const DeliveryOutcome& o) { told.push_back(o); });
  ASSERT_FALSE(delivered.ok());
  EXPECT_EQ(delivered.error(),
            std::string(kPasteNotRead) +
                ", and typing it failed: The character \"h\" (U+0068) could not be typed, so none of the text was "
                "typed");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].on_clipboard);
  EXPECT_EQ(xclip_out(desk.xvfb), std::optional<std::string>("hello\nworld"));
}

// mlterm, in no table, running a program that reads its keys raw (as nano,
// vim or emacs in a terminal do, which would take Ctrl+V as a command of
// their own): its program holds a pseudo-terminal, so the delivery knows it
// for a terminal before any key goes out and types the text. The program
// reads exactly the text as one line, with no control byte before it, and
// the clipboard is never touched.
TEST(X11TerminalDelivery, ATerminalNoTableKnowsIsKnownByItsPseudoTerminal) {
  TerminalDesk desk(TerminalProgram::mlterm, {}, std::string(DOVIZE_RAW_KEY_READER));
  ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
  const auto window_class = desk.focused_class();
  EXPECT_EQ(window_class, std::optional<std::string>("mlterm"));
  auto window = desk.focus->foreground_window();
  ASSERT_TRUE(window);
  EXPECT_EQ(desk.focus->window_traits(*window).program, platform::WindowProgram::terminal);
  KeyWatch keys(*desk.keyboard);
  TextDelivery delivery(*desk.clipboard, keys);
  delivery.set_window_source(desk.focus.get());
  std::vector<DeliveryOutcome> told;
  Status delivered = delivery.deliver_to_window("nano h\xC3\xA9llo\nw\xC3\xB6rld", delivery_way_for(window_class), true,
                                                [&](const DeliveryOutcome& o) { told.push_back(o); });
  ASSERT_TRUE(delivered.ok()) << delivered.error();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].reached.ok());
  EXPECT_FALSE(told[0].typed_after_paste_key);
  EXPECT_FALSE(keys.sent_control());
  ASSERT_TRUE(delivery.send_key_input(0x0D).ok());  // the Enter key itself
  EXPECT_EQ(desk.term.line(), std::optional<std::string>("nano h\xC3\xA9llo w\xC3\xB6rld"));
  EXPECT_EQ(xclip_out(desk.xvfb), std::optional<std::string>("earlier secret"));
}

}  // namespace
}  // namespace dovize::input
