#include "platform/linux/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"

namespace dovize::platform {
namespace {

using namespace dovize::testing::x11;
using namespace std::chrono_literals;

std::unique_ptr<X11Clipboard> open_clipboard(const Xvfb& xvfb, X11ClipboardOptions options = {}) {
  auto c = X11Clipboard::open(xvfb.display(), options);
  if (!c.ok()) throw std::runtime_error(c.error());
  return std::move(*c);
}

const std::string kText = "h\xC3\xA9llo \xF0\x9F\x91\x8B";

// Ctrl+V into the focused window.
void press_ctrl_v(X11Keyboard& keyboard) {
  using platform::KeyEvent;
  const KeyEvent ctrl_v[] = {KeyEvent::key(0x11, false), KeyEvent::key(0x56, false), KeyEvent::key(0x56, true),
                             KeyEvent::key(0x11, true)};
  ASSERT_EQ(keyboard.inject(ctrl_v), 4u);
}

std::unique_ptr<X11Keyboard> open_keyboard(const Xvfb& xvfb) {
  auto k = X11Keyboard::open(xvfb.display());
  if (!k.ok()) throw std::runtime_error(k.error());
  return std::move(*k);
}

// Every program may read what we write, but only the focused window's reads
// count as its fetches: xclip and another connection are served and not
// counted; the field client's paste (on Ctrl+V) is.
TEST(X11Clipboard, OthersReadWhatWeWriteAndOnlyTheFocusedWindowsReadsCount) {
  Xvfb xvfb;
  FieldClient field(xvfb);
  auto ours = open_clipboard(xvfb);
  auto other = open_clipboard(xvfb);
  auto keyboard = open_keyboard(xvfb);
  EXPECT_EQ(*ours->read_text(), std::nullopt);  // nobody owns it yet
  ASSERT_TRUE(ours->write_text(kText).ok());
  EXPECT_EQ(*ours->read_text(), kText);
  EXPECT_EQ(ours->fetch_count(), 0u);
  EXPECT_FALSE(ours->wait_until_fetched(0, SteadyClock::now()));
  EXPECT_EQ(xclip_out(xvfb), kText);
  auto read = other->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, kText);
  EXPECT_EQ(ours->served_count(), 2u);
  EXPECT_EQ(ours->fetch_count(), 0u);
  EXPECT_EQ(ours->ask_count(), 0u);
  press_ctrl_v(*keyboard);
  EXPECT_TRUE(ours->wait_until_fetched(0, SteadyClock::now() + kDeadline));
  EXPECT_TRUE(ours->wait_until_asked(0, SteadyClock::now()));
  EXPECT_FALSE(ours->wait_until_fetched(1, SteadyClock::now()));
  auto pasted = field.child->wait_prefix("paste ");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(unhex(pasted->substr(6)), kText);
  EXPECT_EQ(ours->served_count(), 3u);
  EXPECT_EQ(ours->fetch_count(), 1u);
}

// A window that answers pings says when it has handled what was sent to it;
// one that does not is not waited for.
TEST(X11Clipboard, TheFocusedWindowSaysWhenItCaughtUp) {
  for (bool pings : {true, false}) {
    SCOPED_TRACE(pings ? "pings" : "no pings");
    Xvfb xvfb;
    FieldClient field(xvfb, pings ? std::vector<std::string>{} : std::vector<std::string>{"--no-ping"});
    auto ours = open_clipboard(xvfb);
    const auto asked_at = SteadyClock::now();
    EXPECT_EQ(ours->focused_window_caught_up(asked_at + kDeadline), pings);
    if (!pings) {
      EXPECT_LT(SteadyClock::now() - asked_at, kDeadline / 2);
    }
  }
}

// While reads are refused the focused window's paste finds nothing, and so
// does any other program's read; once the refusal ends both get the content.
TEST(X11Clipboard, RefusedReadsFindNothingWhoeverAsks) {
  Xvfb xvfb;
  FieldClient field(xvfb);
  auto ours = open_clipboard(xvfb);
  auto keyboard = open_keyboard(xvfb);
  ASSERT_TRUE(ours->write_text("typed instead").ok());
  ours->refuse_reads(SteadyClock::now() + 10 * kDeadline);
  press_ctrl_v(*keyboard);
  EXPECT_TRUE(field.child->wait_line([](const std::string& l) { return l == "paste-none"; }));
  EXPECT_TRUE(ours->wait_until_asked(0, SteadyClock::now()));
  EXPECT_EQ(ours->fetch_count(), 0u);
  EXPECT_EQ(xclip_out(xvfb), std::nullopt);
  ours->refuse_reads({});
  EXPECT_EQ(xclip_out(xvfb), "typed instead");
  press_ctrl_v(*keyboard);
  auto pasted = field.child->wait_prefix("paste ");
  ASSERT_TRUE(pasted);
  EXPECT_EQ(unhex(pasted->substr(6)), "typed instead");
  EXPECT_EQ(ours->fetch_count(), 1u);
}

TEST(X11Clipboard, LargeTextsGoInIncrementsBothWays) {
  Xvfb xvfb;
  auto ours = open_clipboard(xvfb, {.incr_chunk = 4096});
  auto other = open_clipboard(xvfb, {.incr_chunk = 4096});
  std::string big;
  for (int i = 0; big.size() < 300'000; ++i) big += std::to_string(i) + (i % 7 ? " " : "\xC3\xA9\n");
  ASSERT_TRUE(ours->write_text(big).ok());
  EXPECT_EQ(xclip_out(xvfb), big);
  auto read = other->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->value_or(""), big);
  EXPECT_EQ(ours->served_count(), 2u);
  // And a snapshot of the other's large content, written back.
  ASSERT_TRUE(other->write_text(big + "!").ok());
  auto snapshot = ours->capture_snapshot();
  ASSERT_FALSE(snapshot.empty());
  ASSERT_TRUE(ours->write_text("x").ok());
  ASSERT_TRUE(ours->restore_snapshot(snapshot).ok());
  EXPECT_EQ(xclip_out(xvfb), big + "!");
}

TEST(X11Clipboard, SnapshotOfAnotherOwnerComesBackFormatByFormat) {
  Xvfb xvfb;
  auto ours = open_clipboard(xvfb);
  auto other = open_clipboard(xvfb);
  EXPECT_TRUE(ours->capture_snapshot().empty());
  // The other program holds an image and a text.
  ClipboardSnapshot held = {{"image/png", {0x89, 'P', 'N', 'G', 0, 1}, "image/png", 8},
                            {"UTF8_STRING", {'e', 'a', 'r', 'l', 'i', 'e', 'r'}, "UTF8_STRING", 8}};
  ASSERT_TRUE(other->restore_snapshot(held).ok());
  auto snapshot = ours->capture_snapshot();
  EXPECT_EQ(snapshot, held);
  ASSERT_TRUE(ours->write_text("pasted").ok());
  EXPECT_EQ(*other->read_text(), "pasted");
  ASSERT_TRUE(ours->restore_snapshot(snapshot).ok());
  EXPECT_EQ(xclip_out(xvfb), "earlier");
  EXPECT_EQ(other->capture_snapshot(), held);
  // Image only: no text.
  ASSERT_TRUE(other->restore_snapshot({held[0]}).ok());
  EXPECT_EQ(*ours->read_text(), std::nullopt);
  // An empty snapshot leaves the clipboard alone.
  uint64_t changes = ours->change_count();
  ASSERT_TRUE(ours->restore_snapshot({}).ok());
  EXPECT_EQ(ours->change_count(), changes);
}

TEST(X11Clipboard, FilesGoAsUriListAndCopiedFiles) {
  Xvfb xvfb;
  auto ours = open_clipboard(xvfb);
  auto other = open_clipboard(xvfb);
  ASSERT_TRUE(ours->write_files({"/tmp/a b.txt", "/tmp/caf\xC3\xA9.png"}).ok());
  auto snapshot = other->capture_snapshot();
  auto find = [&](const std::string& format) -> std::string {
    for (const auto& e : snapshot)
      if (e.format == format) return std::string(e.data.begin(), e.data.end());
    return "<missing>";
  };
  EXPECT_EQ(find("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/caf%C3%A9.png\r\n");
  EXPECT_EQ(find("x-special/gnome-copied-files"), "copy\nfile:///tmp/a%20b.txt\nfile:///tmp/caf%C3%A9.png");
  EXPECT_EQ(find("UTF8_STRING"), "/tmp/a b.txt\n/tmp/caf\xC3\xA9.png");
}

TEST(X11Clipboard, NoticesOwnerChangesAndLostContent) {
  Xvfb xvfb;
  auto ours = open_clipboard(xvfb);
  auto other = open_clipboard(xvfb);
  ASSERT_TRUE(ours->write_text("mine").ok());
  uint64_t seen = ours->change_count();
  EXPECT_FALSE(ours->wait_for_change(seen, SteadyClock::now()));
  ASSERT_TRUE(other->write_text("theirs").ok());
  EXPECT_TRUE(ours->wait_for_change(seen, SteadyClock::now() + kDeadline));
  // Our content is gone, so nobody can fetch it any more.
  EXPECT_FALSE(ours->wait_until_fetched(0, SteadyClock::now() + kDeadline));
  EXPECT_EQ(ours->fetch_count(), 0u);
  EXPECT_EQ(*ours->read_text(), "theirs");
}

}  // namespace
}  // namespace dovize::platform
