// Paste, restore and field access against the field client on Xvfb, with the
// real clipboard and keyboard.
#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "input/text_delivery.hpp"
#include "input/text_field_access.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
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

}  // namespace
}  // namespace dovize::input
