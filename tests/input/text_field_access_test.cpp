#include "input/text_field_access.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "delivery_fixture.hpp"

namespace dovize::input {
namespace {

using testing::DeliveryFixture;

TEST(ReadClipboardUnlessSentinel, MarkerEmptyImageAndFailureReadAsNothing) {
  DeliveryFixture f;
  const std::string marker(CLIPBOARD_PROBE_MARKER);
  ASSERT_EQ(marker.size(), 15u);
  f.clipboard.copy_text_from_other(marker);
  EXPECT_FALSE(read_clipboard_unless_sentinel(f.delivery));
  f.clipboard.copy_text_from_other(marker + "x");
  EXPECT_EQ(read_clipboard_unless_sentinel(f.delivery), marker + "x");
  f.clipboard.copy_text_from_other("");
  EXPECT_FALSE(read_clipboard_unless_sentinel(f.delivery));
  f.clipboard.copy_from_other({{"image/png", {1, 2}, "image/png", 8}});
  EXPECT_FALSE(read_clipboard_unless_sentinel(f.delivery));
  f.clipboard.copy_text_from_other("fine");
  f.clipboard.fail_read = "Failed to open clipboard";
  EXPECT_FALSE(read_clipboard_unless_sentinel(f.delivery));
}

TEST(ReplaceSelection, PastesThenPutsTheFileListBack) {
  DeliveryFixture f;
  f.target_pastes();
  platform::ClipboardSnapshot files = {{"text/uri-list", {'f', 'i', 'l', 'e'}, "text/uri-list", 8}};
  f.clipboard.copy_from_other(files);
  log::ScopedCapture logs;
  ASSERT_TRUE(replace_selection_via_clipboard(f.delivery, "h\xC3\xA9").ok());
  EXPECT_EQ(f.pasted, std::vector<std::string>{"h\xC3\xA9"});
  EXPECT_EQ(f.clipboard.content(), files);
  EXPECT_GE(f.slept, std::chrono::milliseconds(1200));
  EXPECT_TRUE(logs.contains("[TextFieldAccess/Fallback] replace_selection: 3 chars"));
}

TEST(ReplaceSelection, FailedPasteKeepsTheSnapshotUnwritten) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("earlier");
  f.clipboard.fail_write = "Failed to open clipboard";
  EXPECT_EQ(replace_selection_via_clipboard(f.delivery, "x").error(), "Failed to paste: Failed to open clipboard");
  EXPECT_EQ(f.clipboard.restores, 0);
  // A failed restore is only logged.
  DeliveryFixture g;
  g.target_pastes();
  g.clipboard.copy_text_from_other("earlier");
  g.clipboard.fail_restore = "Failed to empty clipboard";
  log::ScopedCapture logs;
  EXPECT_TRUE(replace_selection_via_clipboard(g.delivery, "x").ok());
  EXPECT_TRUE(logs.contains("[TextFieldAccess/Fallback] Failed to restore clipboard: Failed to empty clipboard"));
}

// The earlier clipboard (a password, say) must not come back before the
// target fetched the replacement: a target that never fetches gets the
// bounded wait, and the call reports that the replacement may not have
// happened.
TEST(ReplaceSelection, RestoresOnlyAfterTheTargetFetchedOrReportsIt) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("password");
  auto failed = replace_selection_via_clipboard(f.delivery, "new text");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "Failed to paste: the focused program did not take the text within 5000 ms; the replacement may not "
            "have happened");
  EXPECT_TRUE(f.clipboard.last_wait_seen.has_value());
  EXPECT_EQ(*f.clipboard.fetch(), "password");

  // Fetched, then the user copies something else during the wait: that copy
  // stays.
  DeliveryFixture g;
  g.clipboard.copy_text_from_other("password");
  g.target_pastes();
  g.on_sleep = [&] {
    if (!g.pasted.empty()) g.clipboard.copy_text_from_other("copied meanwhile");
  };
  EXPECT_TRUE(replace_selection_via_clipboard(g.delivery, "new text").ok());
  EXPECT_EQ(g.pasted, std::vector<std::string>{"new text"});
  EXPECT_EQ(g.clipboard.restores, 0);
  EXPECT_EQ(*g.clipboard.fetch(), "copied meanwhile");
}

TEST(ReadFieldViaClipboard, CopiesTheSelectionAndRestores) {
  DeliveryFixture f;
  std::vector<char> keys;
  std::string selection = "selected words";
  f.keyboard.on_batch = [&](const std::vector<platform::KeyEvent>& b) {
    for (char k : {'a', 'c'})
      if (testing::is_combo(b, k)) keys.push_back(k);
    if (testing::is_combo(b, 'c') && !selection.empty()) f.clipboard.copy_text_from_other(selection);
  };
  f.clipboard.copy_text_from_other("earlier");
  EXPECT_EQ(read_field_via_clipboard(f.delivery, false), "selected words");
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
  EXPECT_EQ(keys, std::vector<char>({'c'}));
  EXPECT_EQ(read_field_via_clipboard(f.delivery, true), "selected words");
  EXPECT_EQ(keys, std::vector<char>({'c', 'a', 'c'}));
  selection.clear();  // nothing selected: the marker stays
  EXPECT_FALSE(read_field_via_clipboard(f.delivery, false));
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
}

TEST(CheckFieldReadback, IsUnavailable) {
  DeliveryFixture f;
  auto blank = check_field_readback(f.delivery, " \t\n ");
  EXPECT_FALSE(blank.verified);
  EXPECT_EQ(blank.reason, "whitespace-only text");
  EXPECT_EQ(f.slept, std::chrono::nanoseconds(0));
  auto other = check_field_readback(f.delivery, "hello");
  EXPECT_FALSE(other.verified);
  EXPECT_EQ(other.reason, "passive read-back unavailable: Passive text field read is only supported on macOS");
  EXPECT_EQ(f.slept, std::chrono::milliseconds(80));
}

TEST(TextForms, NormalizeAndTruncate) {
  EXPECT_EQ(normalize_for_readback("\xE2\x80\x9Chello\xE2\x80\x9D big\xE2\x80\x94world  it\xE2\x80\x99s\n"),
            "\"hello\" big-world it's");
  EXPECT_EQ(normalize_for_readback("  a\xE2\x80\x93" "b \xE2\x80\x98q\xE2\x80\x99\t\xC2\xA0"), "a-b 'q'");
  EXPECT_EQ(normalize_for_readback(" \n\t"), "");
  std::string s30(30, 'x');
  EXPECT_EQ(truncate_for_display(s30, 30), s30);
  EXPECT_EQ(truncate_for_display(s30 + "y", 30), s30 + "...");
  // Characters, not bytes.
  EXPECT_EQ(truncate_for_display("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9...");
  EXPECT_EQ(truncate_for_display("\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
}

}  // namespace
}  // namespace dovize::input
