#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "delivery_fixture.hpp"
#include "input/delivery_way.hpp"
#include "platform/fake/fake_focused_window.hpp"

namespace dovize::input {
namespace {

using platform::KeyEvent;
using testing::DeliveryFixture;
using ::testing::ElementsAre;

const std::vector<KeyEvent> kCtrlV = {KeyEvent::key(0x11, false), KeyEvent::key(0x56, false), KeyEvent::key(0x56, true),
                                      KeyEvent::key(0x11, true)};

TEST(KeyNames, NamedKeysLettersAndFunctionKeys) {
  struct Case {
    const char* name;
    uint16_t code;
  } cases[] = {{"backspace", 0x08}, {"tab", 0x09},   {"enter", 0x0D},  {"return", 0x0D},   {"esc", 0x1B},
               {"escape", 0x1B},    {"space", 0x20}, {"pageup", 0x21}, {"pagedown", 0x22}, {"end", 0x23},
               {"home", 0x24},      {"left", 0x25},  {"up", 0x26},     {"right", 0x27},    {"down", 0x28},
               {"delete", 0x2E},    {"del", 0x2E},   {"f1", 0x70},     {"f12", 0x7B},      {"a", 0x41},
               {"z", 0x5A}};
  for (const auto& c : cases) {
    auto r = parse_key_name(c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.code) << c.name;
  }
  for (const char* bad : {"", "1", "A", "Enter", "f0", "f13", "f01", ";", "ab"}) {
    auto r = parse_key_name(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), std::string("Unsupported key: '") + bad + "'");
  }
}

TEST(KeyNames, ModifierAliasesAreExactWords) {
  EXPECT_EQ(normalize_modifier_alias("opt"), "alt");
  EXPECT_EQ(normalize_modifier_alias("option"), "alt");
  EXPECT_EQ(normalize_modifier_alias("meta"), "cmd");
  EXPECT_EQ(normalize_modifier_alias("command"), "cmd");
  EXPECT_EQ(normalize_modifier_alias("super"), "win");
  EXPECT_EQ(normalize_modifier_alias("control"), "ctrl");
  EXPECT_EQ(normalize_modifier_alias("Control"), "Control");
  EXPECT_EQ(*parse_modifier_name("cmd"), 0x11);
  EXPECT_EQ(*parse_modifier_name("ctrl"), 0x11);
  EXPECT_EQ(*parse_modifier_name("alt"), 0x12);
  EXPECT_EQ(*parse_modifier_name("shift"), 0x10);
  EXPECT_EQ(*parse_modifier_name("win"), 0x5B);
  EXPECT_EQ(parse_modifier_name("Ctrl").error(), "Unknown modifier: 'Ctrl'");
}

TEST(SimulateKeyCombo, TableOfCombinationTexts) {
  struct Case {
    std::string combo;
    std::string error;  // empty: success
    std::vector<KeyEvent> events;
  } cases[] = {
      {"cmd+v", "", kCtrlV},
      {"ctrl+v", "", kCtrlV},
      {"control+v", "", kCtrlV},
      {"Ctrl+V", "Unknown modifier: 'Ctrl'", {}},
      {"ctrl+", "Unsupported key: ''", {}},
      {"ctrl+1", "Unsupported key: '1'", {}},
      {"fn+x9", "Unknown modifier: 'fn'", {}},
      {"", "Unsupported key: ''", {}},
      {"enter", "", {KeyEvent::key(0x0D, false), KeyEvent::key(0x0D, true)}},
      {"shift+shift+tab",
       "",
       {KeyEvent::key(0x10, false), KeyEvent::key(0x10, false), KeyEvent::key(0x09, false), KeyEvent::key(0x09, true),
        KeyEvent::key(0x10, true), KeyEvent::key(0x10, true)}},
      {"super+option+f5",
       "",
       {KeyEvent::key(0x5B, false), KeyEvent::key(0x12, false), KeyEvent::key(0x74, false), KeyEvent::key(0x74, true),
        KeyEvent::key(0x12, true), KeyEvent::key(0x5B, true)}},
  };
  for (const auto& c : cases) {
    DeliveryFixture f;
    Status s = f.delivery.simulate_key_combo(c.combo);
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << c.combo << ": " << s.error();
      ASSERT_EQ(f.keyboard.batches().size(), 1u) << c.combo;
      EXPECT_EQ(f.keyboard.batches()[0], c.events) << c.combo;
    } else {
      ASSERT_FALSE(s.ok()) << c.combo;
      EXPECT_EQ(s.error(), c.error) << c.combo;
      EXPECT_TRUE(f.keyboard.batches().empty()) << c.combo;
    }
  }
}

TEST(KeyInput, PartialAndBlockedBatchesAreReported) {
  DeliveryFixture f;
  f.keyboard.accept_limit = 0;
  EXPECT_EQ(f.delivery.send_key_input(0xE8).error(), "Key input was blocked (vk=0x00E8)");
  EXPECT_EQ(f.delivery.send_key_combo({0x11}, 0x56).error(), "Key combo input was blocked");
  f.keyboard.accept_limit = 1;
  EXPECT_EQ(f.delivery.send_key_input(0x0D).error(), "Key input incomplete: sent 1 of 2 (vk=0x000D)");
  EXPECT_EQ(f.delivery.send_key_combo({0x11, 0x10}, 0x56).error(), "Key combo incomplete: sent 1 of 6");
}

// A text that cannot be typed in full names the character where the typing
// stopped; the keyboard's own report goes to the log.
TEST(KeyInput, AnUntypableCharacterIsNamed) {
  struct Case {
    const char* text;
    size_t accepted;  // events the keyboard takes
    LineBreaks breaks;
    std::string error;
    std::string logged;
  } cases[] = {
      {"\xC3\xA9t\xC3\xA9", 0, LineBreaks::as_spaces,
       "The character \"\xC3\xA9\" (U+00E9) could not be typed, so none of the text was typed",
       "[Inject] SendInput failed: input was blocked"},
      {"ab\xF0\x9F\x91\x8B", 4, LineBreaks::as_spaces,
       "The character \"\xF0\x9F\x91\x8B\" (U+1F44B) could not be typed: the text was typed up to it",
       "[Inject] SendInput incomplete: sent 4 of 6"},
      {"a\nb", 2, LineBreaks::as_return, "A line break could not be typed: the text was typed up to it",
       "[Inject] SendInput incomplete: sent 2 of 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DeliveryFixture f;
    f.keyboard.accept_limit = c.accepted;
    log::ScopedCapture logs;
    EXPECT_EQ(f.delivery.send_text_input(c.text, c.breaks).error(), c.error);
    EXPECT_TRUE(logs.contains(c.logged)) << logs.joined();
  }
}

TEST(SendTextInput, TypesCharactersInOneBatchAndNeverNamedKeys) {
  DeliveryFixture f;
  ASSERT_TRUE(f.delivery
                  .send_text_input("a\xF0\x9F\x98\x80"
                                   "b")
                  .ok());
  ASSERT_TRUE(f.delivery.send_text_input("x\ny\r\tz").ok());
  auto batches = f.keyboard.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_THAT(batches[0], ElementsAre(KeyEvent::text(U'a', false), KeyEvent::text(U'a', true),
                                      KeyEvent::text(U'\U0001F600', false), KeyEvent::text(U'\U0001F600', true),
                                      KeyEvent::text(U'b', false), KeyEvent::text(U'b', true)));
  ASSERT_EQ(batches[1].size(), 12u);
  for (const auto& e : batches[1]) EXPECT_EQ(e.kind, KeyEvent::Kind::character);
  EXPECT_EQ(batches[1][2], KeyEvent::text(U' ', false));
  // Nothing to type is nothing sent.
  EXPECT_TRUE(f.delivery.send_text_input("").ok());
  EXPECT_TRUE(f.delivery.send_text_input("\x1B\x7F").ok());
  EXPECT_EQ(f.keyboard.batches().size(), 2u);
}

// A typed control character would act in the target (a terminal runs the
// line at a line feed): line breaks and tabs become one space, the others go.
TEST(SendTextInput, NeverTypesAControlCharacter) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::u32string typed;
  } cases[] = {
      {"ls\n", U"ls "},
      {"a\r\nb\rc\n\nd", U"a b c  d"},
      {"a\tb\x0B"
       "c\x0C"
       "d\xC2\x85"
       "e",
       U"a b c d e"},
      {"\x1B[1mbold\x07\x7F\xC2\x9B"
       "end\x00!"s,
       U"[1mboldend!"},
      {"h\xC3\xA9 \xE2\x80\xA8 \xE4\xB8\xAD", U"h\u00E9 \u2028 \u4E2D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(typeable_text(c.in), c.typed) << c.in;
    DeliveryFixture f;
    ASSERT_TRUE(f.delivery.send_text_input(c.in).ok());
    std::u32string sent;
    const auto batches = f.keyboard.batches();
    ASSERT_EQ(batches.size(), 1u);
    for (const auto& e : batches[0]) {
      EXPECT_EQ(e.kind, KeyEvent::Kind::character);
      if (!e.up) sent.push_back(e.character);
    }
    EXPECT_EQ(sent, c.typed) << c.in;
  }
  // The paste delivers the text as it is.
  DeliveryFixture f;
  ASSERT_TRUE(f.delivery.paste_via_clipboard("a\tb\r\n", false).ok());
  EXPECT_EQ(f.clipboard.content(), platform::ClipboardSnapshot{platform::FakeClipboard::text_entry("a\tb\r\n")});
}

TEST(PasteViaClipboard, BlankTextTouchesNothing) {
  DeliveryFixture f;
  uint64_t before = paste_generation();
  EXPECT_TRUE(f.delivery.paste_via_clipboard(" \t\n\xE3\x80\x80", true).ok());
  EXPECT_EQ(paste_generation(), before);
  EXPECT_EQ(f.clipboard.writes, 0);
  EXPECT_EQ(f.clipboard.snapshots, 0);
  EXPECT_TRUE(f.keyboard.batches().empty());
}

TEST(PasteViaClipboard, RestoresTheEarlierClipboardAfterTheTargetFetched) {
  DeliveryFixture f;
  f.target_pastes();
  platform::ClipboardSnapshot earlier = {{"image/png", {1, 2, 3}, "image/png", 8},
                                         platform::FakeClipboard::text_entry("earlier")};
  f.clipboard.copy_from_other(earlier);
  uint64_t before = paste_generation();
  ASSERT_TRUE(f.delivery.paste_via_clipboard(" h\xC3\xA9llo \xF0\x9F\x91\x8B ", true).ok());
  EXPECT_EQ(paste_generation(), before + 1);
  EXPECT_THAT(f.pasted, ElementsAre(" h\xC3\xA9llo \xF0\x9F\x91\x8B "));  // untrimmed
  EXPECT_EQ(f.keyboard.batches(), std::vector<std::vector<KeyEvent>>{kCtrlV});
  EXPECT_EQ(f.clipboard.content(), earlier);
  EXPECT_GE(f.slept, std::chrono::milliseconds(1250));
}

TEST(PasteViaClipboard, FetchesBeforeTheKeyPressDoNotCountAsThePaste) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("earlier");
  // A clipboard manager copies the new content at once; the field never pastes.
  bool copied_by_manager = false;
  f.on_sleep = [&] {
    if (!copied_by_manager) copied_by_manager = f.clipboard.fetch().has_value();
  };
  ASSERT_TRUE(f.delivery.paste_via_clipboard("text", true).ok());
  EXPECT_TRUE(copied_by_manager);
  EXPECT_EQ(f.clipboard.last_wait_seen, 1u);   // the manager's fetch is not the paste
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");  // restored after the bounded wait
}

TEST(PasteViaClipboard, WithoutRestoreTheTextStays) {
  DeliveryFixture f;
  f.target_pastes();
  f.clipboard.copy_text_from_other("earlier");
  ASSERT_TRUE(f.delivery.paste_via_clipboard("new", false).ok());
  EXPECT_EQ(f.clipboard.snapshots, 0);
  EXPECT_EQ(*f.clipboard.fetch(), "new");
  EXPECT_EQ(f.slept, std::chrono::milliseconds(50));
  // insert_text without restore waits the restore delay after the paste.
  ASSERT_TRUE(f.delivery.insert_text("more", true, false).ok());
  EXPECT_EQ(f.slept, std::chrono::milliseconds(50 + 50 + 1200));
}

TEST(PasteViaClipboard, EmptyEarlierClipboardLeavesThePastedText) {
  DeliveryFixture f;
  f.target_pastes();
  ASSERT_TRUE(f.delivery.paste_via_clipboard("only", true).ok());
  EXPECT_EQ(f.clipboard.restores, 0);
  EXPECT_EQ(*f.clipboard.fetch(), "only");
}

TEST(PasteViaClipboard, ClipboardChangedDuringTheWaitIsNotRestored) {
  DeliveryFixture f;
  f.target_pastes();
  f.clipboard.copy_text_from_other("earlier");
  bool copied = false;
  f.on_sleep = [&] {
    if (!copied && !f.pasted.empty()) {
      copied = true;
      f.clipboard.copy_text_from_other("user copy");
    }
  };
  log::ScopedCapture logs;
  ASSERT_TRUE(f.delivery.paste_via_clipboard("dictated", true).ok());
  EXPECT_TRUE(logs.contains("Skipped clipboard restore on Windows: clipboard changed"));
  EXPECT_EQ(f.clipboard.restores, 0);
  EXPECT_EQ(*f.clipboard.fetch(), "user copy");
}

TEST(PasteViaClipboard, SupersededPasteLeavesTheRestoreToTheNewerOne) {
  DeliveryFixture f;
  f.target_pastes();
  f.clipboard.copy_text_from_other("earlier");
  bool second_started = false;
  Status second;
  f.on_sleep = [&] {
    // The second paste begins while the first waits to restore.
    if (!second_started && f.pasted.size() == 1) {
      second_started = true;
      second = f.delivery.paste_via_clipboard("second", true);
    }
  };
  log::ScopedCapture logs;
  ASSERT_TRUE(f.delivery.paste_via_clipboard("first", true).ok());
  ASSERT_TRUE(second_started);
  EXPECT_TRUE(second.ok());
  EXPECT_THAT(f.pasted, ElementsAre("first", "second"));
  EXPECT_TRUE(logs.contains("Skipped clipboard restore on Windows: paste session superseded"));
  // The user's own clipboard comes back, not the first paste's text.
  EXPECT_EQ(f.clipboard.restores, 1);
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
}

TEST(PasteViaClipboard, BlockedCtrlVStillRestoresAndReportsTheError) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("earlier");
  f.keyboard.accept_limit = 0;
  log::ScopedCapture logs;
  Status s = f.delivery.paste_via_clipboard("text", true);
  EXPECT_EQ(s.error(), "Key combo input was blocked");
  EXPECT_TRUE(logs.contains("SendInput Ctrl+V failed: Key combo input was blocked"));
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
  EXPECT_GE(f.slept, std::chrono::milliseconds(1250));
}

TEST(PasteViaClipboard, ClipboardFailures) {
  {
    DeliveryFixture f;
    f.clipboard.copy_text_from_other("earlier");
    f.clipboard.fail_write = "Failed to open clipboard";
    EXPECT_EQ(f.delivery.paste_via_clipboard("text", true).error(), "Failed to open clipboard");
    EXPECT_TRUE(f.keyboard.batches().empty());
    EXPECT_EQ(f.clipboard.restores, 0);
  }
  {
    DeliveryFixture f;
    f.target_pastes();
    f.clipboard.copy_text_from_other("earlier");
    f.clipboard.fail_restore = "Failed to empty clipboard";
    log::ScopedCapture logs;
    EXPECT_TRUE(f.delivery.paste_via_clipboard("text", true).ok());
    EXPECT_TRUE(logs.contains("Failed to restore clipboard snapshot: Failed to empty clipboard"));
  }
  {
    DeliveryFixture f;
    f.target_pastes();
    f.clipboard.copy_text_from_other("earlier");
    f.on_sleep = [&] {
      if (!f.pasted.empty()) f.clipboard.fail_read = "Failed to open clipboard";
    };
    log::ScopedCapture logs;
    EXPECT_TRUE(f.delivery.paste_via_clipboard("text", true).ok());
    EXPECT_TRUE(logs.contains("Failed to read clipboard before restore on Windows: Failed to open clipboard"));
    EXPECT_TRUE(logs.contains("Skipped clipboard restore on Windows: clipboard changed"));
    EXPECT_EQ(f.clipboard.restores, 0);
  }
}

TEST(SetClipboardFiles, ChecksTheListFirst) {
  DeliveryFixture f;
  EXPECT_EQ(f.delivery.set_clipboard_files({}).error(), "Windows attachment list is empty");
  EXPECT_EQ(f.delivery.set_clipboard_files({"/a", std::string("/b\0c", 4)}).error(),
            "Windows attachment path contains an embedded null character");
  EXPECT_EQ(f.clipboard.writes, 0);
  ASSERT_TRUE(f.delivery.set_clipboard_files({"/a", "/b"}).ok());
  EXPECT_EQ(f.clipboard.content().at(0).format, "text/uri-list");
}

TEST(InsertTextAsync, TypesOrPastes) {
  DeliveryFixture f;
  f.target_pastes();
  EXPECT_TRUE(f.delivery.insert_text_async("ty", false, true).get().ok());
  ASSERT_EQ(f.keyboard.batches().size(), 1u);
  EXPECT_EQ(f.keyboard.batches()[0].size(), 4u);
  EXPECT_EQ(f.clipboard.writes, 0);
  EXPECT_EQ(f.slept, std::chrono::nanoseconds(0));
  EXPECT_TRUE(f.delivery.insert_text_async("pa", true, true).get().ok());
  EXPECT_THAT(f.pasted, ElementsAre("pa"));
  f.clipboard.fail_write = "Failed to open clipboard";
  EXPECT_EQ(f.delivery.insert_text_async("pa", true, false).get().error(), "Failed to open clipboard");
}

TEST(DeliveryWay, TerminalsByTheirWindowClass) {
  const struct {
    std::optional<std::string> window_class;
    DeliveryWay way;
  } cases[] = {
      {"XTerm", DeliveryWay::typing},
      {"xterm", DeliveryWay::typing},  // classes compare without ASCII case
      {"URxvt", DeliveryWay::typing},
      {"Gnome-terminal", DeliveryWay::terminal_paste},
      {"konsole", DeliveryWay::terminal_paste},
      {"Xfce4-terminal", DeliveryWay::terminal_paste},
      {"kitty", DeliveryWay::terminal_paste},
      {"Alacritty", DeliveryWay::terminal_paste},
      {"Gedit", DeliveryWay::paste},
      {"Emacs", DeliveryWay::editor_typing},  // Ctrl+V scrolls
      {"emacs", DeliveryWay::editor_typing},
      {"Gvim", DeliveryWay::editor_typing},  // Ctrl+V starts a block
      {"XTermX", DeliveryWay::paste},
      {"", DeliveryWay::paste},
      {std::nullopt, DeliveryWay::paste},
  };
  for (const auto& c : cases) EXPECT_EQ(delivery_way_for(c.window_class), c.way) << c.window_class.value_or("(none)");
  for (const auto& t : terminal_window_classes())
    EXPECT_NE(t.way, DeliveryWay::paste) << t.window_class;  // the table holds terminals only
}

// A terminal that pastes on Ctrl+Shift+V gets the text as one line, with
// the restore as for any paste.
TEST(DeliverToWindow, ATerminalPastesOneLineOnCtrlShiftV) {
  DeliveryFixture f;
  f.keyboard.on_batch = [&f](const std::vector<KeyEvent>& b) {
    const std::vector<KeyEvent> ctrl_shift_v = {KeyEvent::key(0x11, false), KeyEvent::key(0x10, false),
                                                KeyEvent::key(0x56, false), KeyEvent::key(0x56, true),
                                                KeyEvent::key(0x10, true),  KeyEvent::key(0x11, true)};
    if (b == ctrl_shift_v)
      if (auto t = f.clipboard.fetch()) f.pasted.push_back(*t);
  };
  f.clipboard.copy_text_from_other("earlier");
  bool key_sent = false;
  Status st = f.delivery.deliver_to_window("rm -rf x\r\nls\t-l\x1B[201~\n", DeliveryWay::terminal_paste, true,
                                           [&](const DeliveryOutcome& o) { key_sent = o.reached.ok(); });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_TRUE(key_sent);
  EXPECT_THAT(f.pasted, ElementsAre("rm -rf x ls -l[201~ "));
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
}

// A window that never reads the paste (a terminal or editor no table
// knows) gets the text typed instead, as one line; the clipboard then comes
// back as after any paste. Ctrl+V into a field that reads it is delivered as
// it is, and nothing is typed.
TEST(DeliverToWindow, APasteTheWindowDidNotReadIsTypedInstead) {
  for (const bool restore : {true, false}) {
    SCOPED_TRACE(restore ? "restore" : "no restore");
    DeliveryFixture f;
    f.clipboard.copy_text_from_other("earlier");
    std::vector<DeliveryOutcome> told;
    Status st = f.delivery.deliver_to_window("hi\nyou", DeliveryWay::paste, restore,
                                             [&](const DeliveryOutcome& o) { told.push_back(o); });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].reached.ok());
    EXPECT_TRUE(told[0].typed_after_paste_key);
    std::vector<KeyEvent> typed;
    for (char32_t c : std::u32string(U"hi you")) {
      typed.push_back(KeyEvent::text(c, false));
      typed.push_back(KeyEvent::text(c, true));
    }
    EXPECT_EQ(f.keyboard.batches(), (std::vector<std::vector<KeyEvent>>{kCtrlV, typed}));
    // The earlier clipboard comes back once a late paste is no longer waited
    // for; without it the paste returns after the restore delay, and the text
    // is there for anyone from then on.
    EXPECT_EQ(f.slept, std::chrono::milliseconds(restore ? 50 + 5000 : 50 + 1200));
    if (!restore) {
      EXPECT_EQ(f.clipboard.fetch_by_other(), std::nullopt);
      f.clock.advance(std::chrono::milliseconds(5000 - 1200));
    }
    EXPECT_EQ(f.clipboard.fetch_by_other(), restore ? "earlier" : "hi\nyou");
  }
  DeliveryFixture f;
  f.target_pastes();
  ASSERT_TRUE(f.delivery.deliver_to_window("hello\nworld", DeliveryWay::paste, false).ok());
  EXPECT_THAT(f.pasted, ElementsAre("hello\nworld"));  // a field that is no terminal gets the text as it is
  EXPECT_EQ(f.keyboard.batches(), std::vector<std::vector<KeyEvent>>{kCtrlV});
}

// When the typing fails as well (or the paste keys could not even be sent),
// the text reached the window in no way: the error says so, and the text
// stays on the clipboard for a paste by hand, with the restore or without.
TEST(DeliverToWindow, AnUnreadPasteThatCannotBeTypedStaysOnTheClipboard) {
  struct Case {
    const char* name;
    bool keys_sent;
    bool restore;
  };
  const Case cases[] = {{"unread, restore", true, true},
                        {"unread, no restore", true, false},
                        {"keys blocked, restore", false, true},
                        {"terminal, keys blocked", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    f.clipboard.copy_text_from_other("earlier");
    if (c.keys_sent)
      f.keyboard.on_batch = [&f](const std::vector<KeyEvent>&) { f.keyboard.accept_limit = 0; };
    else
      f.keyboard.accept_limit = 0;
    const bool terminal = std::string_view(c.name).starts_with("terminal");
    std::vector<DeliveryOutcome> told;
    Status st = f.delivery.deliver_to_window("a\nb", terminal ? DeliveryWay::terminal_paste : DeliveryWay::paste,
                                             c.restore, [&](const DeliveryOutcome& o) { told.push_back(o); });
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(),
              "The focused window did not read the pasted text from the clipboard, and typing it failed: The "
              "character \"a\" (U+0061) could not be typed, so none of the text was typed");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reached.error(), st.error());
    EXPECT_TRUE(told[0].on_clipboard);
    EXPECT_EQ(*f.clipboard.fetch(), terminal ? "a b" : "a\nb");
  }
  // A clipboard that refuses the text: nothing was pasted or typed, and
  // nothing is on the clipboard either.
  DeliveryFixture f;
  f.clipboard.fail_write = "Failed to open clipboard";
  std::vector<DeliveryOutcome> told;
  Status st =
      f.delivery.deliver_to_window("a", DeliveryWay::paste, true, [&](const DeliveryOutcome& o) { told.push_back(o); });
  EXPECT_EQ(st.error(), "Failed to open clipboard");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].reached.error(), "Failed to open clipboard");
  EXPECT_FALSE(told[0].on_clipboard);
  EXPECT_TRUE(f.keyboard.batches().empty());
}

// A terminal without a paste key for the clipboard is typed into, and the
// clipboard is never touched.
TEST(DeliverToWindow, TypingLeavesTheClipboardAlone) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("earlier");
  bool key_sent = false;
  ASSERT_TRUE(f.delivery
                  .deliver_to_window("a\nb", DeliveryWay::typing, true,
                                     [&](const DeliveryOutcome& o) { key_sent = o.reached.ok() && !o.on_clipboard; })
                  .ok());
  EXPECT_TRUE(key_sent);
  ASSERT_EQ(f.keyboard.batches().size(), 1u);
  EXPECT_EQ(f.keyboard.batches()[0].size(), 6u);  // a, space, b
  EXPECT_EQ(f.clipboard.writes, 0);
  EXPECT_EQ(f.slept, std::chrono::nanoseconds(0));
}

// Only the focused window's own read is its paste, and whether it will read
// is judged as soon as it can be: a window that answered the ping (here
// 300 ms after the key) gets 400 ms after its answer for a first request,
// one that cannot answer gets 1 s after the key; a window that asked but
// fetched nothing by the fetch limit gets the text typed too.
TEST(DeliverToWindow, OnlyTheFocusedWindowsReadIsItsPasteJudgedEarly) {
  enum class After { window_fetches, other_reads, window_asks, nothing };
  struct Case {
    const char* name;
    After after_key;
    bool answers_pings;
    bool typed;
    std::chrono::milliseconds first_ask_deadline;  // on the fixture's clock
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"window pastes", After::window_fetches, true, false, milliseconds(0)},
      {"manager reads, pings", After::other_reads, true, true, milliseconds(50 + 300 + 400)},
      {"manager reads, no pings", After::other_reads, false, true, milliseconds(50 + 1000)},
      {"asks only", After::window_asks, true, true, milliseconds(50 + 300 + 400)},
      {"nothing, no pings", After::nothing, false, true, milliseconds(50 + 1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    f.clipboard.copy_text_from_other("earlier");
    f.clipboard.window_answers_pings = c.answers_pings;
    f.clipboard.on_ping = [&f] { f.clock.advance(std::chrono::milliseconds(300)); };
    std::optional<std::string> other_read;
    f.keyboard.on_batch = [&](const std::vector<KeyEvent>& b) {
      if (b != kCtrlV) return;
      if (c.after_key == After::window_fetches) f.clipboard.fetch();
      if (c.after_key == After::other_reads) other_read = f.clipboard.fetch_by_other();
      if (c.after_key == After::window_asks) f.clipboard.ask();
    };
    std::vector<DeliveryOutcome> told;
    Status st = f.delivery.deliver_to_window("hi", DeliveryWay::paste, false,
                                             [&](const DeliveryOutcome& o) { told.push_back(o); });
    ASSERT_TRUE(st.ok()) << st.error();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].typed_after_paste_key, c.typed);
    EXPECT_EQ(f.keyboard.batches().size(), c.typed ? 2u : 1u);
    if (c.after_key == After::other_reads) {
      EXPECT_EQ(other_read, "hi");
    }
    if (c.typed) {
      ASSERT_FALSE(f.clipboard.ask_deadlines.empty());
      EXPECT_EQ(f.clipboard.ask_deadlines.back().time_since_epoch(), c.first_ask_deadline);
    }
  }
}

// A paste the window makes after the text was typed finds nothing until the
// fetch limit (the text must not land twice), and the earlier clipboard comes
// back only then.
TEST(DeliverToWindow, ALatePasteOfATypedTextFindsNothing) {
  DeliveryFixture f;
  f.clipboard.copy_text_from_other("earlier");
  std::vector<std::optional<std::string>> late;
  f.keyboard.on_batch = [&](const std::vector<KeyEvent>& b) {
    if (b != kCtrlV) late.push_back(f.clipboard.fetch());  // while the text is typed
  };
  f.on_sleep = [&] {
    if (f.clipboard.fetch_count() == 0 && f.slept > std::chrono::milliseconds(50)) late.push_back(f.clipboard.fetch());
  };
  ASSERT_TRUE(f.delivery.deliver_to_window("typed", DeliveryWay::paste, true).ok());
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.front(), std::nullopt);
  EXPECT_EQ(late.back(), "typed");  // at the fetch limit, just before the restore
  EXPECT_EQ(*f.clipboard.fetch(), "earlier");
  EXPECT_EQ(f.slept, std::chrono::milliseconds(50 + 5000));
}

// The focused window is looked at before any paste key goes out: a terminal
// emulator that no table knows (its program holds a pseudo-terminal) and a
// window whose Ctrl+V is a command are typed into; a terminal of the table
// gets its own paste key; any other window Ctrl+V.
TEST(DeliverToWindow, TheFocusedWindowIsKnownBeforeAPasteKey) {
  using enum platform::WindowProgram;
  const std::vector<KeyEvent> ctrl_shift_v = {KeyEvent::key(0x11, false), KeyEvent::key(0x10, false),
                                              KeyEvent::key(0x56, false), KeyEvent::key(0x56, true),
                                              KeyEvent::key(0x10, true),  KeyEvent::key(0x11, true)};
  struct Case {
    platform::WindowTraits traits;
    std::vector<KeyEvent> keys;  // empty: typed
  };
  const Case cases[] = {
      {{"mlterm", terminal}, {}},       {{std::nullopt, terminal}, {}},
      {{"Emacs", unknown}, {}},         {{"Xfce4-terminal", terminal}, ctrl_shift_v},
      {{"Gedit", no_terminal}, kCtrlV}, {{std::nullopt, unknown}, kCtrlV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traits.window_class.value_or("(no class)"));
    DeliveryFixture f;
    platform::FakeFocusedWindow windows;
    windows.window = 7;
    windows.traits = c.traits;
    f.delivery.set_window_source(&windows);
    f.keyboard.on_batch = [&f, &ctrl_shift_v](const std::vector<KeyEvent>& b) {
      if (b == kCtrlV || b == ctrl_shift_v) f.pasted.push_back(f.clipboard.fetch().value_or("<none>"));
    };
    std::vector<DeliveryOutcome> told;
    ASSERT_TRUE(
        f.delivery
            .deliver_to_window("a\nb", DeliveryWay::paste, true, [&](const DeliveryOutcome& o) { told.push_back(o); })
            .ok());
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].typed_after_paste_key);
    const auto batches = f.keyboard.batches();
    ASSERT_EQ(batches.size(), 1u);
    if (c.keys.empty()) {
      EXPECT_EQ(batches[0].size(), 6u);  // a, space, b: one line
      EXPECT_EQ(f.clipboard.writes, 0);
    } else {
      EXPECT_EQ(batches[0], c.keys);
    }
  }
}

// A window that did not read its paste shows that its Ctrl+V is no paste: the
// next text into a window of its class is typed without the key; other
// classes still get it.
TEST(DeliverToWindow, AClassWhosePasteWentUnreadIsTypedIntoNextTime) {
  DeliveryFixture f;
  platform::FakeFocusedWindow windows;
  windows.window = 7;
  windows.traits = {"Scroller", platform::WindowProgram::unknown};
  f.delivery.set_window_source(&windows);
  std::vector<bool> after_keys;
  auto deliver = [&](const char* text) {
    ASSERT_TRUE(f.delivery
                    .deliver_to_window(text, DeliveryWay::paste, false,
                                       [&](const DeliveryOutcome& o) { after_keys.push_back(o.typed_after_paste_key); })
                    .ok());
  };
  deliver("one");
  deliver("two");
  EXPECT_EQ(after_keys, (std::vector<bool>{true, false}));
  auto batches = f.keyboard.batches();
  ASSERT_EQ(batches.size(), 3u);  // Ctrl+V, "one", "two"
  EXPECT_EQ(batches[0], kCtrlV);
  EXPECT_EQ(batches[2].size(), 6u);
  windows.traits = {"Gedit", platform::WindowProgram::no_terminal};
  f.target_pastes();
  deliver("three");
  EXPECT_THAT(f.pasted, ElementsAre("three"));
}

// The keys a typed text goes out as: each character pressed and released,
// and `\n` as the Return key.
std::vector<KeyEvent> typed_keys(std::u32string_view text) {
  std::vector<KeyEvent> out;
  for (char32_t c : text) {
    const bool ret = c == U'\n';
    out.push_back(ret ? KeyEvent::key(vk::kReturn, false) : KeyEvent::text(c, false));
    out.push_back(ret ? KeyEvent::key(vk::kReturn, true) : KeyEvent::text(c, true));
  }
  return out;
}

// An editor known by its class gets the Return key for each line break (CR
// LF, CR, LF, VT, FF and NEL alike) once its program is seen to hold no
// pseudo-terminal. Terminals, by their class or their pseudo-terminal,
// windows whose program cannot be looked at, and a class whose paste went
// unread keep one line.
TEST(DeliverToWindow, AnEditorTypedIntoGetsReturnForALineBreak) {
  using enum platform::WindowProgram;
  const std::string text =
      "one\r\ntwo\rthree\n\x0B"
      "four\xC2\x85"
      "five\tsix";
  const std::u32string lines = U"one\ntwo\nthree\n\nfour\nfive six";
  const std::u32string one_line = U"one two three  four five six";
  struct Case {
    const char* name;
    platform::WindowTraits traits;
    DeliveryWay asked;
    std::u32string typed;
  };
  const Case cases[] = {
      {"Emacs", {"Emacs", no_terminal}, DeliveryWay::editor_typing, lines},
      {"Gvim asked to paste", {"Gvim", no_terminal}, DeliveryWay::paste, lines},
      {"Emacs with a shell inside", {"Emacs", terminal}, DeliveryWay::editor_typing, one_line},
      {"Emacs on another machine", {"Emacs", unknown}, DeliveryWay::editor_typing, one_line},
      {"xterm", {"XTerm", no_terminal}, DeliveryWay::typing, one_line},
      {"direct input into an editor", {"Gedit", no_terminal}, DeliveryWay::typing, one_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    platform::FakeFocusedWindow windows;
    windows.window = 7;
    windows.traits = c.traits;
    f.delivery.set_window_source(&windows);
    ASSERT_TRUE(f.delivery.deliver_to_window(text, c.asked, true).ok());
    EXPECT_EQ(f.keyboard.batches(), std::vector<std::vector<KeyEvent>>{typed_keys(c.typed)});
    EXPECT_EQ(f.clipboard.writes, 0);
  }
  // Without a look at the window an editor gets one line.
  {
    DeliveryFixture f;
    ASSERT_TRUE(f.delivery.deliver_to_window(text, DeliveryWay::editor_typing, true).ok());
    EXPECT_EQ(f.keyboard.batches(), std::vector<std::vector<KeyEvent>>{typed_keys(one_line)});
  }
  // A class no table knows whose Ctrl+V is no paste (a one-line field that
  // sends on Return, say): the text typed after the key and the next one
  // typed without it are both one line, whatever its program.
  for (const auto program : {no_terminal, terminal}) {
    SCOPED_TRACE(program == terminal ? "terminal" : "editor");
    DeliveryFixture f;
    platform::FakeFocusedWindow windows;
    windows.window = 7;
    windows.traits = {"Scroller", program};
    f.delivery.set_window_source(&windows);
    for (int take = 0; take < 2; ++take)
      ASSERT_TRUE(f.delivery.deliver_to_window("a\nb", DeliveryWay::paste, false).ok());
    const auto typed = typed_keys(U"a b");
    if (program == terminal) {
      // A terminal no table knows is typed into before any paste key.
      EXPECT_EQ(f.keyboard.batches(), (std::vector<std::vector<KeyEvent>>{typed, typed}));
    } else {
      EXPECT_EQ(f.keyboard.batches(), (std::vector<std::vector<KeyEvent>>{kCtrlV, typed, typed}));
    }
  }
}

// A first take into a window that had no field focused (the application's
// own page, a button) is typed after its paste key and teaches the class;
// a two-line text into that class later, and the typed fallback itself,
// never press Return (in a one-line field it would send the first line
// alone). Into Emacs the same text goes with Return per line break.
TEST(DeliverToWindow, ALearntClassGetsSpacesAndEmacsReturnForTwoLines) {
  using enum platform::WindowProgram;
  DeliveryFixture f;
  platform::FakeFocusedWindow windows;
  windows.window = 7;
  windows.traits = {"Dovize", no_terminal};
  f.delivery.set_window_source(&windows);
  std::vector<bool> after_keys;
  auto deliver = [&](const std::string& text, DeliveryWay way) {
    ASSERT_TRUE(f.delivery
                    .deliver_to_window(text, way, false,
                                       [&](const DeliveryOutcome& o) { after_keys.push_back(o.typed_after_paste_key); })
                    .ok());
  };
  deliver("first\nline", DeliveryWay::paste);
  deliver("Fix the date.\nThen send it.", DeliveryWay::paste);
  windows.traits = {"Emacs", no_terminal};
  deliver("Fix the date.\nThen send it.", delivery_way_for(std::string("Emacs")));
  EXPECT_EQ(after_keys, (std::vector<bool>{true, false, false}));
  EXPECT_EQ(f.keyboard.batches(), (std::vector<std::vector<KeyEvent>>{kCtrlV, typed_keys(U"first line"),
                                                                      typed_keys(U"Fix the date. Then send it."),
                                                                      typed_keys(U"Fix the date.\nThen send it.")}));
}

// With no window focused before the key nothing is pasted or typed, whatever
// the way: the text stays on the clipboard (never replaced by the earlier
// one) and the outcome says why. A clipboard that refuses the text says so
// as well.
TEST(DeliverToWindow, WithNoWindowFocusedTheTextStaysOnTheClipboard) {
  for (const DeliveryWay way :
       {DeliveryWay::paste, DeliveryWay::terminal_paste, DeliveryWay::typing, DeliveryWay::editor_typing}) {
    SCOPED_TRACE(delivery_way_name(way));
    DeliveryFixture f;
    f.clipboard.copy_text_from_other("earlier");
    platform::FakeFocusedWindow windows;
    windows.nothing_focused = true;
    f.delivery.set_window_source(&windows);
    std::vector<DeliveryOutcome> told;
    log::ScopedCapture logs;
    Status st = f.delivery.deliver_to_window("a\nb", way, true, [&](const DeliveryOutcome& o) { told.push_back(o); });
    EXPECT_EQ(st.error(), kNoWindowFocused);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].reached.error(), kNoWindowFocused);
    EXPECT_TRUE(told[0].on_clipboard);
    EXPECT_TRUE(told[0].no_window_focused);
    EXPECT_FALSE(told[0].typed_after_paste_key);
    EXPECT_TRUE(f.keyboard.batches().empty());
    EXPECT_EQ(f.clipboard.fetch_by_other(), "a\nb");
    EXPECT_EQ(f.clipboard.restores, 0);
    EXPECT_EQ(f.slept, std::chrono::nanoseconds(0));
    EXPECT_TRUE(logs.contains("[Inject] No window has the focus: the text stays on the clipboard"));
  }
  DeliveryFixture f;
  f.clipboard.fail_write = "Failed to set clipboard data";
  platform::FakeFocusedWindow windows;
  windows.nothing_focused = true;
  f.delivery.set_window_source(&windows);
  std::vector<DeliveryOutcome> told;
  Status st =
      f.delivery.deliver_to_window("a", DeliveryWay::paste, true, [&](const DeliveryOutcome& o) { told.push_back(o); });
  EXPECT_EQ(st.error(),
            "no window had the focus, and the clipboard could not take the text: Failed to set "
            "clipboard data");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_FALSE(told[0].on_clipboard);
  EXPECT_TRUE(told[0].no_window_focused);
  EXPECT_TRUE(f.keyboard.batches().empty());
}

}  // namespace
}  // namespace dovize::input
