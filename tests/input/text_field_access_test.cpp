#include "input/text_field_access.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/log.hpp"
#include "delivery_fixture.hpp"

namespace dovize::input {
namespace {

using platform::KeyEvent;
using testing::DeliveryFixture;
using testing::FieldFixture;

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
  EXPECT_TRUE(logs.contains("[TextFieldAccess/Fallback] replace_selection: 2 chars"));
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

using Timeline = std::vector<std::string>;

TEST(FieldAccess, ReadsFollowTheirKeySequenceAndWaits) {
  struct Case {
    const char* name;
    std::string text;
    size_t start, end;
    bool whole;  // read_all, else read_selection
    Timeline timeline;
    std::optional<std::string> selected, full;
  };
  const Case cases[] = {
      {"selection", "hello world", 6, 11, false, {"30ms", "Ctrl+C"}, "world", std::nullopt},
      {"no selection", "hello world", 11, 11, false, {"30ms", "Ctrl+C", "200ms"}, std::nullopt, std::nullopt},
      {"read_all with a selection: no Ctrl+A", "hello world", 0, 5, true, {"30ms", "Ctrl+C"}, "hello", "hello"},
      {"read_all without one",
       "hello world",
       3,
       3,
       true,
       {"30ms", "Ctrl+C", "200ms", "Ctrl+A", "100ms", "Ctrl+C"},
       std::nullopt,
       "hello world"},
      {"read_all of an empty field",
       "",
       0,
       0,
       true,
       {"30ms", "Ctrl+C", "200ms", "Ctrl+A", "100ms", "Ctrl+C", "300ms"},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldFixture f(c.text, c.start, c.end);
    log::ScopedCapture logs;
    if (c.whole) {
      auto read = read_all(f.delivery);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->selected_text, c.selected);
      EXPECT_EQ(read->full_text, c.full);
      EXPECT_EQ(read->app_name, "Unknown");
      EXPECT_TRUE(read->editable);
      EXPECT_TRUE(
          logs.contains(fmt::format("[TextFieldAccess/Fallback] read_all: app=Unknown, full={} chars, "
                                    "selected={} chars",
                                    c.full ? c.full->size() : 0, c.selected ? c.selected->size() : 0)));
    } else {
      auto read = read_selection(f.delivery);
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->selected_text, c.selected);
      EXPECT_EQ(read->method, FieldAccessMethod::ClipboardFallback);
    }
    EXPECT_EQ(f.timeline, c.timeline);
    EXPECT_EQ(f.clipboard_text(), "earlier");
    EXPECT_EQ(f.text, c.text);
  }
}

TEST(FieldAccess, WritesFollowTheirKeySequenceAndWaits) {
  struct Case {
    const char* name;
    Status (*write)(TextDelivery&, const std::string&);
    std::string text;
    size_t start, end;
    std::string written;
    Timeline timeline;
    std::string after;
  };
  auto all = +[](TextDelivery& d, const std::string& t) { return replace_all(d, t); };
  const Case cases[] = {
      {"insert_at_cursor", insert_at_cursor, "hello world", 5, 5, ",", {"50ms", "Ctrl+V", "1200ms"}, "hello, world"},
      {"replace_selection",
       replace_selection,
       "hello world",
       6,
       11,
       "there",
       {"50ms", "Ctrl+V", "1200ms"},
       "hello there"},
      {"replace_all", all, "hello world", 2, 2, "new", {"Ctrl+A", "100ms", "50ms", "Ctrl+V", "1200ms"}, "new"},
      // A blank text is not pasted; replace_all leaves the field selected.
      {"blank insert", insert_at_cursor, "abc", 1, 1, " \n", {}, "abc"},
      {"blank replace_all", all, "abc", 1, 1, "", {"Ctrl+A", "100ms"}, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldFixture f(c.text, c.start, c.end);
    auto written = c.write(f.delivery, c.written);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(f.timeline, c.timeline);
    EXPECT_EQ(f.text, c.after);
    EXPECT_EQ(f.clipboard_text(), "earlier");
  }
}

TEST(FieldAccess, EveryFailureRestoresTheClipboardFirst) {
  struct Case {
    const char* name;
    std::function<Status(FieldFixture&)> run;
    std::string error;
  };
  auto reads_selection = [](FieldFixture& f) -> Status {
    auto r = read_selection(f.delivery);
    if (!r) return err(r.error());
    return {};
  };
  auto reads_all = [](FieldFixture& f) -> Status {
    auto r = read_all(f.delivery);
    if (!r) return err(r.error());
    return {};
  };
  const Case cases[] = {
      {"marker write",
       [&](FieldFixture& f) {
         f.clipboard.fail_write = "Failed to open clipboard";
         return reads_selection(f);
       },
       "Failed to set clipboard marker: Failed to open clipboard"},
      {"copy key",
       [&](FieldFixture& f) {
         f.keyboard.accept_limit = 0;
         return reads_selection(f);
       },
       "Failed to simulate Ctrl+C: Key combo input was blocked"},
      {"select-all key of read_all",
       [&](FieldFixture& f) {
         auto copy = f.keyboard.on_batch;
         f.keyboard.on_batch = [&f, copy](const std::vector<KeyEvent>& b) {
           copy(b);
           f.keyboard.accept_limit = 0;  // everything after the first copy is refused
         };
         return reads_all(f);
       },
       "Failed to simulate Ctrl+A: Key combo input was blocked"},
      {"second copy of read_all",
       [&](FieldFixture& f) {
         auto copy = f.keyboard.on_batch;
         int batches = 0;
         f.keyboard.on_batch = [&f, copy, batches](const std::vector<KeyEvent>& b) mutable {
           copy(b);
           if (++batches == 2) f.keyboard.accept_limit = 3;
         };
         return reads_all(f);
       },
       "Failed to simulate Ctrl+C: Key combo incomplete: sent 3 of 4"},
      {"paste key",
       [&](FieldFixture& f) {
         f.keyboard.accept_limit = 2;
         return insert_at_cursor(f.delivery, "x");
       },
       "Failed to paste: Key combo incomplete: sent 2 of 4"},
      {"select-all key of replace_all",
       [&](FieldFixture& f) {
         f.keyboard.accept_limit = 0;
         return replace_all(f.delivery, "x");
       },
       "Failed to simulate Ctrl+A: Key combo input was blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldFixture f("hello", 5, 5);
    auto failed = c.run(f);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), c.error);
    f.clipboard.fail_write.reset();
    EXPECT_EQ(f.clipboard_text(), "earlier");
    EXPECT_EQ(f.text, "hello");
  }
}

TEST(FieldAccess, AnEmptyClipboardIsNotRestored) {
  // Nothing copied: the marker stays. A copy: the copied text stays.
  FieldFixture f("hello", 5, 5);
  f.clipboard.copy_from_other({});
  ASSERT_TRUE(read_selection(f.delivery).ok());
  EXPECT_EQ(f.clipboard_text(), std::string(CLIPBOARD_PROBE_MARKER));
  f.sel_start = 1;
  f.clipboard.copy_from_other({});
  EXPECT_EQ(read_selection(f.delivery)->selected_text, "ello");
  EXPECT_EQ(f.clipboard_text(), "ello");
  EXPECT_EQ(f.clipboard.restores, 0);
}

TEST(FieldAccess, FieldInfoIsFixedAndCountsAreCharacters) {
  auto info = get_field_info();
  EXPECT_EQ(info.app_name, "Unknown");
  EXPECT_TRUE(info.editable);
  EXPECT_EQ(field_access_method_name(info.method), "ClipboardFallback");
  EXPECT_EQ(field_access_method_name(FieldAccessMethod::Accessibility), "Accessibility");

  DeliveryFixture f;
  std::string cjk = "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\x90\x97";
  f.keyboard.on_batch = [&](const std::vector<KeyEvent>& b) {
    if (testing::is_combo(b, 'c')) f.clipboard.copy_text_from_other(cjk);
  };
  log::ScopedCapture logs;
  EXPECT_EQ(read_selection(f.delivery)->selected_text, cjk);
  EXPECT_TRUE(logs.contains("[TextFieldAccess/Fallback] read_selection: app=Unknown, selected=3 chars"));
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
  EXPECT_EQ(normalize_for_readback("  a\xE2\x80\x93"
                                   "b \xE2\x80\x98q\xE2\x80\x99\t\xC2\xA0"),
            "a-b 'q'");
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
