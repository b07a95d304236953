// The menu plugin over the headless shell: menus built from entries and
// inline options, read and changed by resource id, popped up over the
// calling window (the shell receives the entries as drawn), the chosen
// entry reaching that window's page as "menu-event", and what does not
// exist on Linux answering why.
#include "plugins/plugin_commands.hpp"
#include "platform/fake/headless_shell.hpp"

#include <gtest/gtest.h>

namespace dovize::plugins {
namespace {

using platform::HeadlessShell;
using platform::Json;
using platform::MenuEntryKind;

// GoogleTest builds a new fixture object for each test, so each starts with its own shell and app
// handle. Tests send commands through call() or make() and then look at shell_ to see what reached
// the platform side.
class PluginMenu : public ::testing::Test {
 protected:
  // The same spec is used twice, so both the label and the visible flag are rewritten before the
  // second window. The hidden "tray-menu" exists so that a popup over a window that is present but
  // not shown can be refused. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.visible = true;
    ASSERT_TRUE(shell_->create_window(spec));
    spec.label = "tray-menu";
    spec.visible = false;
    ASSERT_TRUE(shell_->create_window(spec));
  }

  // Sends one menu command as a page would and returns the pair given to reply: true with the
  // result, or false with the error text. The short name gets its prefix here, so "popup" goes out
  // as "plugin:menu|popup". The reply must come before handle_plugin_call returns, because the
  // lambda writes into a local of this function.
  std::pair<bool, Json> call(const std::string& cmd, Json args, const std::string& window = "main") {
    platform::PageCall c;
    c.window_label = window;
    c.cmd = "plugin:menu|" + cmd;
    c.payload = std::move(args);
    std::optional<std::pair<bool, Json>> got;
    c.reply = [&](bool ok, Json v) { got.emplace(ok, std::move(v)); };
    // True is expected for refused commands too: the refusals in the second test pass through this
    // same line. Whether a command worked is told only by the flag given to reply.
    EXPECT_TRUE(handle_plugin_call(app_, c)) << cmd;
    // A command that never replies yields {false, "no answer"}, so the caller's comparison fails
    // with a readable value instead of reading an empty optional.
    return got.value_or(std::pair{false, Json("no answer")});
  }
  // [rid, id] of a new resource.
  std::pair<std::uint32_t, std::string> make(const std::string& kind, Json options) {
    auto r = call("new", {{"kind", kind}, {"options", std::move(options)}});
    EXPECT_TRUE(r.first) << r.second.dump();
    // A refusal is answered with text, not an array, so this returns before the indexing below.
    // The caller goes on with rid 0 and an empty id, after the failure has been recorded.
    if (!r.first) return {0, ""};
    return {r.second[0].get<std::uint32_t>(), r.second[1].get<std::string>()};
  }

  // Must stay declared above app_: members are initialised in declaration order, and app_ is built
  // from this pointer. Sharing it lets a test inspect the very shell that the commands act on.
  std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
  platform::AppHandle app_{shell_};
};

// The default is JSON null, the answer of commands that have nothing to return. A lookup that
// finds nothing gives the same answer, so ok() alone does not prove that something was found.
std::pair<bool, Json> ok(Json v = nullptr) { return {true, std::move(v)}; }
std::pair<bool, Json> fails(const std::string& text) { return {false, Json(text)}; }

// The steps share one menu and depend on their order. It starts as [copy, more], becomes [copy,
// more, wrap] by append and [copy, sep, more, wrap] by insert, then shrinks to [copy, more, wrap],
// [more, wrap] and finally [more].
TEST_F(PluginMenu, BuildReadChangeAndPopUpAMenu) {
  auto [copy, copy_id] = make("MenuItem", {{"id", "copy"}, {"text", "_Copy"}, {"accelerator", "CmdOrCtrl+C"}});
  EXPECT_EQ(copy_id, "copy");
  auto [wrap, wrap_id] = make("Check", {{"id", "wrap"}, {"text", "Wrap lines"}, {"checked", true}});
  auto [sep, sep_id] = make("Predefined", {{"item", "Separator"}});
  EXPECT_EQ(sep_id, std::to_string(sep));  // no id given: the resource's own
  // A submenu given inline, entries and all.
  auto [menu, menu_id] =
      make("Menu",
           {{"id", "root"},
            {"items",
             Json::array(
                 {Json::array({copy, "MenuItem"}),
                  {{"id", "more"}, {"text", "More"}, {"items", Json::array({{{"id", "deep"}, {"text", "Deep"}}})}}})}});
  // The items above come in two forms: a [rid, kind] pair that points to an existing resource, and
  // an options object that creates the entry on the spot.
  EXPECT_EQ(menu_id, "root");

  // Reading: items as [rid, id, kind], get searches submenus.
  auto items = call("items", {{"rid", menu}, {"kind", "Menu"}});
  ASSERT_TRUE(items.first) << items.second.dump();
  ASSERT_EQ(items.second.size(), 2u);
  EXPECT_EQ(items.second[0], Json::array({copy, "copy", "MenuItem"}));
  EXPECT_EQ(items.second[1][1], "more");
  // The inline entry named no kind; having "items" of its own, it reads back as a submenu.
  EXPECT_EQ(items.second[1][2], "Submenu");
  auto deep = call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "deep"}});
  ASSERT_TRUE(deep.first && deep.second.is_array()) << deep.second.dump();
  EXPECT_EQ(deep.second[1], "deep");
  // An unknown id is a successful answer of null, not an error.
  EXPECT_EQ(call("get", {{"rid", menu}, {"kind", "Menu"}, {"id", "absent"}}), ok());

  // Adding: append, prepend and insert keep the given order.
  EXPECT_EQ(call("append", {{"rid", menu}, {"kind", "Menu"}, {"items", Json::array({Json::array({wrap, "Check"})})}}),
            ok());
  // The position counts in the list as it stands before the insertion: in [copy, more, wrap],
  // position 1 puts the separator between copy and more.
  EXPECT_EQ(call("insert", {{"rid", menu},
                            {"kind", "Menu"},
                            {"position", 1},
                            {"items", Json::array({Json::array({sep, "Predefined"})})}}),
            ok());
  // Read again because the earlier answer is a snapshot that the append and insert did not touch.
  items = call("items", {{"rid", menu}, {"kind", "Menu"}});
  ASSERT_EQ(items.second.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& i : items.second) ids.push_back(i[1].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"copy", sep_id, "more", "wrap"}));

  // Changing an entry.
  EXPECT_EQ(call("text", {{"rid", copy}, {"kind", "MenuItem"}}), ok("_Copy"));
  EXPECT_EQ(call("set_text", {{"rid", copy}, {"kind", "MenuItem"}, {"text", "Copy _all"}}), ok());
  EXPECT_EQ(call("set_enabled", {{"rid", copy}, {"kind", "MenuItem"}, {"enabled", false}}), ok());
  EXPECT_EQ(call("is_enabled", {{"rid", copy}, {"kind", "MenuItem"}}), ok(false));
  EXPECT_EQ(call("is_checked", {{"rid", wrap}, {"kind", "Check"}}), ok(true));
  // Null takes the accelerator away; the popup below then shows it as an empty string.
  EXPECT_EQ(call("set_accelerator", {{"rid", copy}, {"kind", "MenuItem"}, {"accelerator", nullptr}}), ok());

  // Popping up over the calling window at a logical point; the shell gets
  // the entries as they stand now.
  EXPECT_EQ(
      call("popup",
           {{"rid", menu}, {"kind", "Menu"}, {"window", nullptr}, {"at", {{"Logical", {{"x", 40}, {"y", 12.6}}}}}}),
      ok());
  auto up = shell_->open_popup();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->label, "main");
  // The logical point was {40, 12.6}: the fraction is dropped, since rounding would give 13. The
  // null "window" argument stands for the calling window, hence the label "main" above.
  EXPECT_EQ(up->at, (std::optional<platform::MenuPoint>{{40, 12}}));
  ASSERT_EQ(up->entries.size(), 4u);
  EXPECT_EQ(up->entries[0].text, "Copy _all");
  EXPECT_FALSE(up->entries[0].enabled);
  EXPECT_EQ(up->entries[0].accelerator, "");
  EXPECT_EQ(up->entries[1].kind, MenuEntryKind::separator);
  EXPECT_EQ(up->entries[2].kind, MenuEntryKind::submenu);
  ASSERT_EQ(up->entries[2].children.size(), 1u);
  EXPECT_EQ(up->entries[2].children[0].id, "deep");
  EXPECT_EQ(up->entries[3].kind, MenuEntryKind::check);
  EXPECT_TRUE(up->entries[3].checked);

  // Choosing the check entry flips it and tells the window's page.
  ASSERT_TRUE(shell_->choose_from_popup("wrap"));
  // The entry was created checked, so one choice turns it to false. The new state is read through
  // the resource, which shows that the choice changed the entry itself and not just the popup.
  EXPECT_EQ(call("is_checked", {{"rid", wrap}, {"kind", "Check"}}), ok(false));
  auto events = shell_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "menu-event");
  EXPECT_EQ(events.back().to, "main");
  // Comparing the dumped text also proves that the payload holds nothing besides the id.
  EXPECT_EQ(events.back().payload.dump(), R"({"id":"wrap"})");

  // A physical point is divided by the window's scale; no point is the pointer.
  shell_->set_window_scale("main", 2.0);
  EXPECT_EQ(call("popup", {{"rid", menu}, {"kind", "Menu"}, {"at", {{"Physical", {{"x", 100}, {"y", 50}}}}}}), ok());
  // With scale 2.0, the physical point {100, 50} becomes {50, 25}. The earlier logical point
  // needed no division.
  EXPECT_EQ(shell_->open_popup()->at, (std::optional<platform::MenuPoint>{{50, 25}}));
  EXPECT_EQ(call("popup", {{"rid", menu}, {"kind", "Menu"}}), ok());
  EXPECT_EQ(shell_->open_popup()->at, std::nullopt);

  // Removing.
  auto removed = call("remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 1}});
  EXPECT_EQ(removed, ok(Json::array({sep, sep_id, "Predefined"})));
  // Three entries are left, so position 9 is past the end; that is answered with null rather than
  // an error.
  EXPECT_EQ(call("remove_at", {{"rid", menu}, {"kind", "Menu"}, {"position", 9}}), ok());
  EXPECT_EQ(call("remove", {{"rid", menu}, {"kind", "Menu"}, {"item", Json::array({copy, "MenuItem"})}}), ok());
  // Unlike remove_at with a bad position, removing an entry that the menu no longer holds is an
  // error. The text speaks of membership, not of an invalid resource id.
  EXPECT_EQ(call("remove", {{"rid", menu}, {"kind", "Menu"}, {"item", Json::array({copy, "MenuItem"})}}),
            fails("the menu item is not in this menu"));
  // A closed entry leaves the menus that held it.
  platform::PageCall close;
  // Closing belongs to the resources plugin, so call() with its fixed menu prefix cannot send it
  // and the request is built by hand.
  close.window_label = "main";
  close.cmd = "plugin:resources|close";
  close.payload = {{"rid", wrap}};
  bool closed = false;
  close.reply = [&](bool ok, Json) { closed = ok; };
  ASSERT_TRUE(handle_plugin_call(app_, close));
  EXPECT_TRUE(closed);
  // The menu held [more, wrap] before the close, so the one entry left is the submenu.
  EXPECT_EQ(call("items", {{"rid", menu}, {"kind", "Menu"}}).second.size(), 1u);
}

// The refusal texts are compared in full, because they are what the page receives. The three
// resources made first are real, so a refusal that names another reason cannot be confused with an
// unknown id.
TEST_F(PluginMenu, WhatCannotBeBuiltOrDoesNotExistHereSaysWhy) {
  auto [menu, _] = make("Menu", Json::object());
  auto [sub, sub_id] = make("Submenu", {{"text", "Sub"}});
  auto [item, item_id] = make("MenuItem", {{"text", "Item"}});
  const std::string no_bars =
      "Menu bars are not available on Linux: the application's windows show only their pages, and menus pop up over "
      "them";
  // The cases run in order against the same three resources. Resource ids are given out at run
  // time, so the expected texts that contain one are put together from the variable.
  struct Case {
    std::string cmd;
    Json args;
    std::pair<bool, Json> want;
  } cases[] = {
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", "Copy"}}}},
       fails("The predefined menu item `Copy` is not available on Linux; only `Separator` is")},
      {"new",
       {{"kind", "Predefined"}, {"options", {{"item", {{"About", nullptr}}}}}},
       fails("The predefined menu item `About` is not available on Linux; only `Separator` is")},
      {"new", {{"kind", "Toolbar"}}, fails("unknown menu item kind `Toolbar`")},
      {"new",
       {{"kind", "MenuItem"}, {"options", {{"text", 7}}}},
       fails("invalid menu option `text`: expected a string")},
      {"new", Json::object(),
       fails("invalid args `kind` for command `plugin:menu|new`: command plugin:menu|new missing required key kind")},
      {"create_default", Json::object(),
       fails("The default menu is a menu bar of predefined entries, which windows on Linux do not have here")},
      {"set_as_app_menu", {{"rid", menu}}, fails(no_bars)},
      {"set_as_window_menu", {{"rid", menu}, {"window", "main"}}, fails(no_bars)},
      {"set_as_windows_menu_for_nsapp", {{"rid", sub}}, fails("This menu exists only on macOS")},
      {"set_as_help_menu_for_nsapp", {{"rid", sub}}, fails("This menu exists only on macOS")},
      // Resources of another kind, or none.
      {"items", {{"rid", item}, {"kind", "MenuItem"}}, fails("resource id " + std::to_string(item) + " is invalid")},
      {"text", {{"rid", item}, {"kind", "Check"}}, fails("resource id " + std::to_string(item) + " is invalid")},
      {"is_checked",
       {{"rid", item}, {"kind", "MenuItem"}},
       fails("resource id " + std::to_string(item) + " is invalid")},
      {"text", {{"rid", 4242}, {"kind", "MenuItem"}}, fails("resource id 4242 is invalid")},
      // A menu in a menu, and a submenu in itself.
      {"append",
       {{"rid", sub}, {"kind", "Submenu"}, {"items", Json::array({Json::array({menu, "Menu"})})}},
       fails("a menu cannot be an entry of another menu")},
      {"append",
       {{"rid", sub}, {"kind", "Submenu"}, {"items", Json::array({Json::array({sub, "Submenu"})})}},
       fails("a menu cannot hold itself")},
      {"append",
       {{"rid", sub}, {"kind", "Submenu"}, {"items", Json::array({Json::array({item, "Check"})})}},
       fails("resource id " + std::to_string(item) + " is invalid")},
      // Popping up: a window that is hidden or absent, or a bad point.
      {"popup",
       {{"rid", menu}, {"kind", "Menu"}, {"window", "tray-menu"}},
       fails("A menu pops up only over a window that is shown")},
      {"popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "nowhere"}}, fails("window not found")},
      {"popup",
       {{"rid", menu}, {"kind", "Menu"}, {"at", {{"Inches", {{"x", 1}, {"y", 1}}}}}},
       fails("invalid args `at` for command `popup`: expected a logical or physical position")},
      {"popup", {{"rid", item}, {"kind", "MenuItem"}}, fails("resource id " + std::to_string(item) + " is invalid")},
  };
  // EXPECT lets the loop go on after a mismatch, and the command with its arguments tells which
  // case it was.
  for (const auto& c : cases) EXPECT_EQ(call(c.cmd, c.args), c.want) << c.cmd << " " << c.args.dump();
  // A submenu in a submenu nested into itself through another.
  auto [outer, outer_id] = make("Submenu", {{"text", "Outer"}});
  // This first nesting is allowed: outer now holds sub. It sets up the indirect loop tried next.
  ASSERT_EQ(
      call("append", {{"rid", outer}, {"kind", "Submenu"}, {"items", Json::array({Json::array({sub, "Submenu"})})}}),
      ok());
  // Adding outer to sub would make outer hold sub and sub hold outer, and a walk down the entries
  // would never end. The check therefore has to look through nested submenus, not just compare the
  // two ids.
  EXPECT_EQ(
      call("append", {{"rid", sub}, {"kind", "Submenu"}, {"items", Json::array({Json::array({outer, "Submenu"})})}}),
      fails("a menu cannot hold itself"));
  // Placed last so that it covers every refused popup in the table: none of them may have reached
  // the shell.
  EXPECT_FALSE(shell_->open_popup());
}

}  // namespace
}  // namespace dovize::plugins
