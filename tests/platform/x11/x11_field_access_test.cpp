// The field operations against a real GTK entry and text view on Xvfb, with
// the real clipboard and keyboard: what the field holds afterwards, and that
// the user's earlier clipboard is back.
#include <gtest/gtest.h>

#include "input/text_field_access.hpp"
#include "platform/x11/gtk_field.hpp"

namespace dovize::input {
namespace {

using namespace dovize::testing::x11;
using namespace std::chrono_literals;

// The copy waits end as soon as the field took the copy; the longer bounds
// only keep a loaded machine from reading too early.
const FieldAccessTiming kTiming{.copy_wait = 1s, .full_copy_wait = 1s};
const std::string kMarker(CLIPBOARD_PROBE_MARKER);

struct ReadCase {
  const char* name;
  GtkFieldOptions field;
  std::optional<std::string> selection;  // what read_selection gives
  std::optional<std::string> full;       // read_all's full text
};

TEST(X11FieldAccess, ReadsTheSelectionAndTheWholeTextOfRealFields) {
  const ReadCase cases[] = {
      {"entry with a selection", {false, "hello w\xC3\xB6rld", 6, 11}, "w\xC3\xB6rld", "w\xC3\xB6rld"},
      {"entry without one", {false, "hello w\xC3\xB6rld"}, std::nullopt, "hello w\xC3\xB6rld"},
      {"text view without one", {true, "line one\nline two"}, std::nullopt, "line one\nline two"},
      {"empty entry", {false, ""}, std::nullopt, std::nullopt},
      {"a selection that is the marker", {false, kMarker, 0, 5}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkField f(c.field);
    f.xclip_owns("UTF8_STRING", "earlier copy");
    auto selection = read_selection(*f.delivery, kTiming);
    ASSERT_TRUE(selection.ok()) << selection.error();
    EXPECT_EQ(selection->selected_text, c.selection);
    EXPECT_EQ(selection->app_name, "Unknown");
    auto all = read_all(*f.delivery, kTiming);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(all->full_text, c.full);
    EXPECT_EQ(all->selected_text, c.selection);
    EXPECT_EQ(f.xclip_target("UTF8_STRING"), "earlier copy");
    // With a selection read_all sent no Ctrl+A: the selection is as it was.
    if (c.selection) {
      EXPECT_EQ(read_selection(*f.delivery, kTiming)->selected_text, c.selection);
    }
    EXPECT_EQ(f.read_file(), c.field.text);  // reading never changes the field
  }
}

struct WriteCase {
  const char* name;
  GtkFieldOptions field;
  Status (*write)(TextDelivery&, const std::string&);
  std::string text;
  std::string after;
};

Status do_replace_all(TextDelivery& d, const std::string& t) { return replace_all(d, t); }

TEST(X11FieldAccess, WritesGiveTheExpectedFieldText) {
  const WriteCase cases[] = {
      {"replace_selection in an entry",
       {false, "hello world", 6, 11},
       replace_selection,
       "th\xC3\xA9re",
       "hello th\xC3\xA9re"},
      {"replace_all in a text view", {true, "line one\nline two", 3, 3}, do_replace_all, "new\ntext", "new\ntext"},
      {"replace_all in an entry", {false, "old words"}, do_replace_all, "fresh", "fresh"},
      {"insert_at_cursor in a text view", {true, "hello world", 5, 5}, insert_at_cursor, ",", "hello, world"},
      {"insert_at_cursor in an entry",
       {false, "abc", 1, 1},
       insert_at_cursor,
       "\xE4\xBD\xA0\xE5\xA5\xBD",
       "a\xE4\xBD\xA0\xE5\xA5\xBD"
       "bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkField f(c.field);
    f.xclip_owns("UTF8_STRING", "earlier copy");
    auto written = c.write(*f.delivery, c.text);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(f.text_when(c.after), c.after);
    EXPECT_EQ(f.xclip_target("UTF8_STRING"), "earlier copy");
  }
}

TEST(X11FieldAccess, AnEarlierPictureOnTheClipboardComesBackWithItsTargets) {
  // A 1x1 PNG as another program offers it.
  const char raw[] =
      "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
      "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
      "B`\x82";
  const std::string png(raw, sizeof raw - 1);
  GtkField f({false, "hello world", 0, 5});
  f.xclip_owns("image/png", png);
  auto all = read_all(*f.delivery, kTiming);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->full_text, "hello");
  ASSERT_TRUE(insert_at_cursor(*f.delivery, "HEY").ok());
  EXPECT_EQ(f.text_when("HEY world"), "HEY world");
  EXPECT_NE(f.xclip_targets().find("image/png\n"), std::string::npos) << f.xclip_targets();
  EXPECT_EQ(f.xclip_target("image/png"), png);
}

TEST(X11FieldAccess, AnEmptyClipboardKeepsTheMarkerAfterAnEmptyRead) {
  GtkField f({false, "abc"});  // nothing selected, nothing on the clipboard
  auto selection = read_selection(*f.delivery, kTiming);
  ASSERT_TRUE(selection.ok()) << selection.error();
  EXPECT_FALSE(selection->selected_text);
  EXPECT_EQ(f.xclip_target("UTF8_STRING"), kMarker);
}

}  // namespace
}  // namespace dovize::input
