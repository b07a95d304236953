#include "platform/linux/x11_clipboard.hpp"

#include <gtest/gtest.h>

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

TEST(X11Clipboard, OthersReadWhatWeWriteAndWeSeeTheirFetch) {
  Xvfb xvfb;
  auto ours = open_clipboard(xvfb);
  auto other = open_clipboard(xvfb);
  EXPECT_EQ(*ours->read_text(), std::nullopt);  // nobody owns it yet
  ASSERT_TRUE(ours->write_text(kText).ok());
  EXPECT_EQ(*ours->read_text(), kText);
  EXPECT_EQ(ours->fetch_count(), 0u);
  EXPECT_FALSE(ours->wait_until_fetched(0, SteadyClock::now()));
  EXPECT_EQ(xclip_out(xvfb), kText);
  EXPECT_TRUE(ours->wait_until_fetched(0, SteadyClock::now() + kDeadline));
  EXPECT_FALSE(ours->wait_until_fetched(1, SteadyClock::now()));
  auto read = other->read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, kText);
  EXPECT_EQ(ours->served_count(), 2u);
  EXPECT_EQ(ours->fetch_count(), 2u);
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
