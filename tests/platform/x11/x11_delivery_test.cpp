// Paste, restore and field access against the field client on Xvfb, with the
// real clipboard and keyboard.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "input/text_delivery.hpp"
#include "input/text_field_access.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/linux/xlib.hpp"
#include "platform/x11/key_watch.hpp"
#include "platform/x11/x11_desk.hpp"
#include "platform/x11/x11_harness.hpp"

namespace dovize::input {
namespace {

using namespace dovize::testing::x11;
using namespace std::chrono_literals;

const std::string kText = "h\xC3\xA9llo \xF0\x9F\x91\x8B";

struct Desk {
  explicit Desk(std::vector<std::string> client_args = {}) : client(xvfb, std::move(client_args)) {
    auto c = platform::X11Clipboard::open(xvfb.display());
    auto u = platform::X11Clipboard::open(xvfb.display());
    auto k = platform::X11Keyboard::open(xvfb.display());
    if (!c.ok() || !u.ok() || !k.ok()) throw std::runtime_error("cannot open the X11 clipboard or keyboard");
    clipboard = std::move(*c);
    user_app = std::move(*u);
    keyboard = std::move(*k);
    delivery.emplace(*clipboard, *keyboard, DeliveryTiming{}, SystemClock::instance(),
                     [this](std::chrono::nanoseconds d) {
                       if (during_wait && d >= 500ms) std::exchange(during_wait, nullptr)();
                       std::this_thread::sleep_for(d);
                     });
  }
  std::string next_paste() {
    auto line =
        client.child->wait_line([](const std::string& l) { return l.rfind("paste ", 0) == 0 || l == "paste-none"; });
    if (!line) return "<no paste>";
    return *line == "paste-none" ? "<none>" : unhex(line->substr(6));
  }
  Xvfb xvfb;
  FieldClient client;
  std::unique_ptr<platform::X11Clipboard> clipboard, user_app;  // user_app: where the user copied from
  std::unique_ptr<platform::X11Keyboard> keyboard;
  std::optional<TextDelivery> delivery;
  std::function<void()> during_wait;  // runs once, when the paste starts its restore wait
};

TEST(X11Delivery, PasteRestoresTheUsersClipboardAfterTheFieldReadIt) {
  Desk desk;
  ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
  log::ScopedCapture logs;
  ASSERT_TRUE(desk.delivery->paste_via_clipboard(kText, true).ok());
  EXPECT_EQ(desk.next_paste(), kText);
  EXPECT_EQ(xclip_out(desk.xvfb), "earlier secret");
  EXPECT_FALSE(logs.contains("Skipped clipboard restore"));
}

TEST(X11Delivery, SecondPasteDuringTheWaitRestoresTheOriginal) {
  Desk desk;
  ASSERT_TRUE(desk.user_app->write_text("original").ok());
  Status second;
  std::thread second_paste;
  desk.during_wait = [&] {
    second_paste = std::thread([&] { second = desk.delivery->paste_via_clipboard("second", true); });
    EXPECT_EQ(desk.next_paste(), "first");
    EXPECT_EQ(desk.next_paste(), "second");
  };
  log::ScopedCapture logs;
  ASSERT_TRUE(desk.delivery->paste_via_clipboard("first", true).ok());
  second_paste.join();
  EXPECT_TRUE(second.ok());
  EXPECT_TRUE(logs.contains("Skipped clipboard restore on Windows: paste session superseded"));
  EXPECT_EQ(xclip_out(desk.xvfb), "original");
}

TEST(X11Delivery, ClipboardChangedDuringTheWaitIsLeftAlone) {
  Desk desk;
  ASSERT_TRUE(desk.user_app->write_text("original").ok());
  desk.during_wait = [&] {
    EXPECT_EQ(desk.next_paste(), "dictated");
    EXPECT_TRUE(desk.user_app->write_text("copied meanwhile").ok());
  };
  log::ScopedCapture logs;
  ASSERT_TRUE(desk.delivery->paste_via_clipboard("dictated", true).ok());
  EXPECT_TRUE(logs.contains("Skipped clipboard restore on Windows: clipboard changed"));
  EXPECT_EQ(xclip_out(desk.xvfb), "copied meanwhile");
}

TEST(X11Delivery, FieldAccessReadsTheSelectionAndRestores) {
  {
    Desk desk({"--selected", "selected w\xC3\xB6rds"});
    ASSERT_TRUE(desk.user_app->write_text("original").ok());
    auto read = read_selection(*desk.delivery, {.copy_wait = 20s});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->selected_text, "selected w\xC3\xB6rds");
    EXPECT_EQ(xclip_out(desk.xvfb), "original");
  }
  {
    Desk desk;  // nothing selected
    ASSERT_TRUE(desk.user_app->write_text("original").ok());
    auto read = read_all(*desk.delivery, {.copy_wait = 300ms, .full_copy_wait = 300ms});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->full_text, std::nullopt);
    EXPECT_TRUE(desk.client.child->wait_prefix("copy-nothing"));
    EXPECT_EQ(xclip_out(desk.xvfb), "original");
  }
}

TEST(X11Delivery, ReplaceSelectionPastesAndPutsTheClipboardBack) {
  Desk desk;
  ASSERT_TRUE(desk.user_app->write_text("original").ok());
  ASSERT_TRUE(replace_selection_via_clipboard(*desk.delivery, "replacement").ok());
  EXPECT_EQ(desk.next_paste(), "replacement");
  EXPECT_EQ(xclip_out(desk.xvfb), "original");
}

// A field slower than the restore delay: its paste must still get the
// replacement, never the user's earlier clipboard.
TEST(X11Delivery, ReplaceSelectionWaitsForASlowField) {
  Desk desk({"--delay-ms", "800"});  // Ctrl and V each take 0.8 s: the fetch comes after 1.6 s
  ASSERT_TRUE(desk.user_app->write_text("password").ok());
  ASSERT_TRUE(replace_selection_via_clipboard(*desk.delivery, "replacement").ok());
  EXPECT_EQ(desk.next_paste(), "replacement");
  EXPECT_EQ(xclip_out(desk.xvfb), "password");
}

// The field client with the delivery as the dictation has it: it looks at
// the focused window before a paste key goes out. `keys` stands in front of
// the real keyboard.
struct WindowDesk : X11Desk {
  explicit WindowDesk(std::vector<std::string> client_args, DeliveryTiming timing = {},
                      const std::vector<std::string>& server_options = {})
      : X11Desk(server_options), client(xvfb, std::move(client_args)) {
    keys.emplace(*keyboard);
    delivery.emplace(*clipboard, *keys, timing);
    delivery->set_window_source(focus.get());
  }
  ~WindowDesk() {
    if (reader.joinable()) reader.join();
  }
  // The characters the client was typed, once `count` came (or by the
  // deadline), and whether it read a paste meanwhile.
  std::u32string typed(size_t count, bool* pasted) {
    std::u32string out;
    *pasted = false;
    while (out.size() < count) {
      auto line = client.child->wait_line(
          [](const std::string& l) { return l.rfind("char ", 0) == 0 || l.rfind("paste", 0) == 0; });
      if (!line) break;
      if (line->rfind("paste", 0) == 0)
        *pasted = true;
      else
        out.push_back(static_cast<char32_t>(std::stoul(line->substr(5), nullptr, 16)));
    }
    return out;
  }
  // Whether the client's text became `expected` (by the deadline).
  bool buffer_becomes(const std::string& expected) {
    return client.child
        ->wait_line([&](const std::string& l) { return l.rfind("buffer ", 0) == 0 && unhex(l.substr(7)) == expected; })
        .has_value();
  }
  bool saw_line_starting(const std::string& prefix) const {
    for (const auto& l : client.child->lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  FieldClient client;
  std::optional<KeyWatch> keys;
  std::optional<TextDelivery> delivery;
  std::thread reader;
};

// A focused window that never reads the paste, while another program (a
// clipboard manager, say) reads the clipboard 200 ms after the paste key:
// that read is not the window's, so the text is typed into the window. A
// window that says when it has handled the key (it answers pings) and one
// that cannot say so are both judged long before the fetch limit, which is a
// minute here; with the restore (and the usual limit) the user's clipboard
// comes back.
TEST(X11Delivery, AReadByAnotherProgramIsNotTheWindowsPaste) {
  struct Case {
    const char* name;
    std::vector<std::string> client_args;
    bool restore;
  };
  const Case cases[] = {{"answers pings", {"--no-paste"}, false},
                        {"no pings", {"--no-paste", "--no-ping"}, false},
                        {"restore", {"--no-paste"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryTiming timing;
    if (!c.restore) timing.fetch_wait_limit = 60s;
    WindowDesk desk(c.client_args, timing);
    ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
    std::optional<std::string> other_read;
    std::optional<SteadyClock::time_point> key_at;
    desk.keys->after_batch = [&](const std::vector<platform::KeyEvent>& batch) {
      if (!KeyWatch::is_paste_key(batch) || key_at) return;
      key_at = SteadyClock::now();
      desk.reader = std::thread([&] {
        std::this_thread::sleep_for(200ms);
        if (auto read = desk.user_app->read_text(); read.ok() && *read) other_read = **read;
      });
    };
    std::vector<DeliveryOutcome> told;
    std::optional<SteadyClock::time_point> known_at;
    Status st = desk.delivery->deliver_to_window("dictated words", DeliveryWay::paste, c.restore,
                                                 [&](const DeliveryOutcome& o) {
                                                   known_at = SteadyClock::now();
                                                   told.push_back(o);
                                                 });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].reached.ok());
    EXPECT_TRUE(told[0].typed_after_paste_key);
    ASSERT_TRUE(key_at && known_at);
    if (!c.restore) {
      EXPECT_LT(*known_at - *key_at, 30s);
    }
    bool pasted = false;
    EXPECT_EQ(desk.typed(14, &pasted), U"dictated words");
    EXPECT_FALSE(pasted);
    desk.reader.join();
    EXPECT_EQ(other_read, "dictated words");  // it did read the text, during the wait
    if (c.restore) {
      EXPECT_EQ(xclip_out(desk.xvfb), "earlier secret");
    }
  }
}

// A window that reads the paste counts as having read it, also when another
// program read the clipboard first; nothing is typed.
TEST(X11Delivery, TheFocusedWindowsOwnReadIsItsPaste) {
  WindowDesk desk({});
  ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
  desk.keys->after_batch = [&](const std::vector<platform::KeyEvent>& batch) {
    if (KeyWatch::is_paste_key(batch)) (void)desk.user_app->read_text();  // before the window's own read
  };
  std::vector<DeliveryOutcome> told;
  Status st = desk.delivery->deliver_to_window(kText, DeliveryWay::paste, true,
                                               [&](const DeliveryOutcome& o) { told.push_back(o); });
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].reached.ok());
  EXPECT_FALSE(told[0].typed_after_paste_key);
  auto line = desk.client.child->wait_line([](const std::string& l) { return l.rfind("paste", 0) == 0; });
  ASSERT_TRUE(line);
  EXPECT_EQ(unhex(line->substr(6)), kText);
  EXPECT_FALSE(desk.saw_line_starting("char "));
  EXPECT_EQ(xclip_out(desk.xvfb), "earlier secret");
}

// An editor whose Ctrl+V moves its cursor (as Emacs's scrolls a screen): a
// window known by its class is typed into without the key, so the text lands
// where the cursor was. One of a class no table knows gets the key once; the
// text is typed where the key moved the cursor, and the outcome says so
// (the notice); the next text into that class goes without the key, at the
// cursor. Neither program is a terminal: Emacs gets the Return key for a
// line break, while the learnt class, which may be a one-line field that
// sends on Return, gets a space.
TEST(X11Delivery, AWindowWhoseCtrlVIsACommandGetsTheTextAtItsCursor) {
  struct Take {
    const char* text;
    const char* buffer;  // the editor's text after it
    bool typed_after_paste_key;
  };
  struct Case {
    const char* window_class;
    std::vector<Take> takes;
  };
  const Case cases[] = {
      {"Emacs", {{"a\nb", "01a\nb23456789", false}, {"cd", "01a\nbcd23456789", false}}},
      {"Scroller", {{"a\nb", "0123456a b789", true}, {"c\r\nd", "0123456a bc d789", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_class);
    WindowDesk desk({"--class", c.window_class, "--buffer", "0123456789", "--cursor", "2", "--ctrl-v-moves", "5"});
    for (const Take& t : c.takes) {
      SCOPED_TRACE(t.text);
      std::vector<DeliveryOutcome> told;
      Status st = desk.delivery->deliver_to_window(t.text, delivery_way_for(std::string(c.window_class)), false,
                                                   [&](const DeliveryOutcome& o) { told.push_back(o); });
      ASSERT_TRUE(st.ok()) << st.error();
      ASSERT_EQ(told.size(), 1u);
      EXPECT_TRUE(told[0].reached.ok());
      EXPECT_EQ(told[0].typed_after_paste_key, t.typed_after_paste_key);
      EXPECT_TRUE(desk.buffer_becomes(t.buffer));
    }
    EXPECT_EQ(desk.saw_line_starting("cursor "), std::string_view(c.window_class) == "Scroller");
  }
}

// A window whose program reads the paste through a second connection of its
// own: the read is the window's when the server names the same process for
// both connections (the X resource extension) or the reading window states
// it (_NET_WM_PID), so the text lands once, pasted, and the user's clipboard
// comes back. When neither tells, the window is judged not to paste and gets
// the text typed, and its late read finds nothing: the text still lands once.
TEST(X11Delivery, AReadThroughAnotherConnectionOfTheWindowsProgramIsItsPaste) {
  const std::vector<std::string> no_resource_extension = {"-extension", "X-Resource"};
  struct Case {
    const char* name;
    std::vector<std::string> server_options;
    std::vector<std::string> client_args;
    bool pasted;
  };
  const Case cases[] = {
      {"the server names the process", {}, {"--paste-connection"}, true},
      {"the reading window states it", no_resource_extension, {"--paste-connection-pid"}, true},
      {"neither, a late read",
       no_resource_extension,
       {"--paste-connection", "--no-ping", "--paste-after-ms", "3000"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryTiming timing;
    if (!c.pasted) timing.fetch_wait_limit = 60s;  // the late read comes within the refusal
    WindowDesk desk(c.client_args, timing, c.server_options);
    ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
    std::vector<DeliveryOutcome> told;
    Status st = desk.delivery->deliver_to_window("dictated", DeliveryWay::paste, c.pasted,
                                                 [&](const DeliveryOutcome& o) { told.push_back(o); });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].reached.ok());
    EXPECT_EQ(told[0].typed_after_paste_key, !c.pasted);
    auto line = desk.client.child->wait_line([](const std::string& l) { return l.rfind("paste", 0) == 0; });
    ASSERT_TRUE(line);
    if (c.pasted) {
      EXPECT_EQ(*line, "paste " + std::string("6469637461746564"));  // "dictated"
      EXPECT_EQ(xclip_out(desk.xvfb), "earlier secret");
      EXPECT_FALSE(desk.saw_line_starting("char "));
    } else {
      EXPECT_EQ(*line, "paste-none");
      bool pasted = false;
      EXPECT_EQ(desk.typed(8, &pasted), U"dictated");
    }
  }
}

// With no window holding the focus before the key (none at all, or only the
// window manager's own, as openbox gives it when nothing is active) nothing
// is sent, and the text is left on the clipboard: the user's earlier
// clipboard does not come back over it.
TEST(X11Delivery, WithNoWindowFocusedTheTextStaysOnTheClipboard) {
  for (const bool window_manager : {false, true}) {
    SCOPED_TRACE(window_manager ? "openbox's own window" : "no focus");
    X11Desk desk;
    Display* d = XOpenDisplay(desk.xvfb.display().c_str());
    ASSERT_TRUE(d);
    std::optional<Child> openbox;
    if (window_manager) {
      // Once it manages the screen openbox gives the focus to a window of
      // its own.
      openbox.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, std::vector<std::string>{desk.xvfb.env()},
                      false);
      const auto focused_window = [d] {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        return focus != None && focus != PointerRoot && focus != DefaultRootWindow(d);
      };
      const auto give_up = SteadyClock::now() + 30s;
      while (!focused_window() && SteadyClock::now() < give_up) std::this_thread::sleep_for(20ms);
      ASSERT_TRUE(focused_window()) << "openbox did not take the focus";
    } else {
      XSetInputFocus(d, None, RevertToNone, CurrentTime);
      XSync(d, False);
    }
    XCloseDisplay(d);
    EXPECT_FALSE(desk.focus->foreground_window());
    ASSERT_TRUE(desk.user_app->write_text("earlier secret").ok());
    KeyWatch keys(*desk.keyboard);
    TextDelivery delivery(*desk.clipboard, keys);
    delivery.set_window_source(desk.focus.get());
    std::vector<DeliveryOutcome> told;
    Status st = delivery.deliver_to_window("dictated", DeliveryWay::paste, true,
                                           [&](const DeliveryOutcome& o) { told.push_back(o); });
    EXPECT_EQ(st.error(), kNoWindowFocused);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].no_window_focused);
    EXPECT_TRUE(told[0].on_clipboard);
    EXPECT_EQ(keys.batch_count(), 0u);
    EXPECT_EQ(xclip_out(desk.xvfb), "dictated");
  }
}

}  // namespace
}  // namespace dovize::input
