// The menu plugin: pages build menus out of entries (each a resource named by
// its id), read and change them, and pop a menu up over their own window as
// a native popup menu. The entry the user chooses reaches the page of that
// window as the event "menu-event" with the entry's id; choosing a check
// entry flips it first. Menu bars of windows and the application, and the
// predefined entries other than the separator, do not exist here.
#include "plugins/plugin_commands.hpp"
#include "plugins/plugin_resources.hpp"
#include "core/log.hpp"
#include "platform/menu.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace dovize::plugins {

namespace {

using platform::Json;
using platform::PageCall;

// Refusals for commands that have no counterpart here. run() answers them as errors before it
// takes the lock or reads an argument, so the page gets a reason instead of an unanswered call.
constexpr std::string_view kNoMenuBars =
    "Menu bars are not available on Linux: the application's windows show only their pages, and menus pop up over them";
constexpr std::string_view kMacOnly = "This menu exists only on macOS";
constexpr std::string_view kNoDefaultMenu =
    "The default menu is a menu bar of predefined entries, which windows on Linux do not have here";

// Only these two kinds may own entries. Commands that list or add check this first, because for
// the other kinds `items` stays empty.
bool is_container(const std::string& kind) { return kind == "Menu" || kind == "Submenu"; }
// The comparison is exact and case-sensitive: "Check" passes and "check" does not. A new kind has
// to be added here as well, or build() refuses it.
bool is_known_kind(const std::string& kind) {
  return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" || kind == "Icon" ||
         kind == "Predefined";
}

// The result points into the call's payload and is valid only as long as the call is. A key that
// is present with the value null gives a pointer to a null value, not nullptr, so callers that
// treat null like a missing key have to test for both.
const Json* arg(const PageCall& call, const char* key) {
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find(key);
  return it == call.payload.end() ? nullptr : &*it;
}

// A non-negative whole number, as pages send ids and positions.
std::optional<std::uint64_t> whole(const Json& v) {
  // Numbers may be stored as signed or unsigned, so both forms are tried. A fraction is refused
  // even when its value is whole: 3 is accepted, 3.0 is not.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
// Resource ids have 32 bits. The range is checked before narrowing because the cast would wrap:
// 4294967297 would become 1 and could name an unrelated entry.
std::optional<std::uint32_t> whole32(const Json& v) {
  auto n = whole(v);
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Also used when the id exists but the entry is of the wrong kind, so a page sees one error text
// for both cases.
std::string invalid_rid(std::uint64_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

// [rid, id, kind] of an entry, as items, get and remove_at answer.
Json entry_triple(std::uint32_t rid, const MenuNode& node) { return Json::array({rid, node.id, node.kind}); }

// One object serves one call. run() picks the command, target() turns the `rid` argument into a
// node of the shared table, and the command's method changes or reads that node and ends with
// answer_ or fail. Menus refer to their entries by id, so one entry can be listed in several
// menus, and the code that walks them has to cope with shared entries and with depth. The table is
// guarded by res_->mutex, which has to be held from the lookup of a node to its last use.
class MenuCommands {
 public:
  MenuCommands(const platform::AppHandle& app, const PageCall& call, const std::function<bool(bool, Json)>& answer)
      : app_(app), call_(call), answer_(answer), res_(plugin_resources(app)) {}

  // Returns what the answer callback returns, or false without having answered when the command is
  // not known here.
  bool run() {
    const std::string& c = call_.cmd;
    // Takes the part after the bar: "plugin:menu|append" gives "append". Without a bar, find gives
    // npos, npos + 1 wraps to 0 and the whole text is used.
    const std::string name = c.substr(c.find('|') + 1);
    if (name == "set_as_app_menu" || name == "set_as_window_menu") return fail(std::string(kNoMenuBars));
    if (name == "set_as_windows_menu_for_nsapp" || name == "set_as_help_menu_for_nsapp")
      return fail(std::string(kMacOnly));
    if (name == "create_default") return fail(std::string(kNoDefaultMenu));
    // make() and popup() take the mutex themselves, so they must be dispatched before the lock
    // below. The mutex is not recursive, and a second lock on the same thread would be undefined
    // behaviour, typically a deadlock.
    if (name == "new") return make();
    if (name == "popup") return popup();

    // Commands that work on an existing entry. A new one has to be listed here and handled below;
    // a name missing from this set is turned down before the table is looked at.
    static const std::set<std::string> kOnResources{
        "append",   "prepend",    "insert",      "remove",          "remove_at",  "items",       "get",     "text",
        "set_text", "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"};
    if (!kOnResources.count(name)) return false;
    // Held until run() returns, because `node` points into the table. The answer callback
    // therefore runs under this lock and must not take it again.
    std::lock_guard lock(res_->mutex);
    std::uint32_t rid = 0;
    MenuNode* node = nullptr;
    if (auto e = target(rid, node)) return fail(*e);
    if (name == "append" || name == "prepend" || name == "insert") return add(rid, *node, name);
    if (name == "remove") return remove(*node);
    if (name == "remove_at") return remove_at(*node);
    if (name == "items") {
      if (!is_container(node->kind)) return fail(invalid_rid(rid));
      Json list = Json::array();
      // at() throws for an id that is not in the table, so this relies on the listed entries still
      // being there.
      for (auto item : node->items) list.push_back(entry_triple(item, res_->menus.at(item)));
      return answer_(true, list);
    }
    if (name == "get") return get(*node);
    if (name == "text") return answer_(true, node->text);
    if (name == "set_text") {
      const Json* t = arg(call_, "text");
      if (!t || !t->is_string()) return fail(plugin_arg_error(call_, "text", "a string"));
      node->text = t->get<std::string>();
      return answer_(true, nullptr);
    }
    if (name == "is_enabled") return answer_(true, node->enabled);
    if (name == "set_enabled") {
      const Json* v = arg(call_, "enabled");
      if (!v || !v->is_boolean()) return fail(plugin_arg_error(call_, "enabled", "a boolean"));
      node->enabled = v->get<bool>();
      return answer_(true, nullptr);
    }
    if (name == "set_accelerator") {
      const Json* v = arg(call_, "accelerator");
      if (v && !v->is_null() && !v->is_string()) return fail(plugin_arg_error(call_, "accelerator", "a string"));
      // A missing or null accelerator clears the one that was set; only a value of another type is
      // an error.
      node->accelerator = v && v->is_string() ? v->get<std::string>() : std::string();
      return answer_(true, nullptr);
    }
    if (name == "is_checked" || name == "set_checked") {
      // target() compares the kind only when the page sent one, so the entry's own kind is tested
      // again here.
      if (node->kind != "Check") return fail(invalid_rid(rid));
      if (name == "is_checked") return answer_(true, node->checked);
      const Json* v = arg(call_, "checked");
      if (!v || !v->is_boolean()) return fail(plugin_arg_error(call_, "checked", "a boolean"));
      node->checked = v->get<bool>();
      return answer_(true, nullptr);
    }
    if (name == "set_icon") {
      if (node->kind != "Icon") return fail(invalid_rid(rid));
      const Json* v = arg(call_, "icon");
      if (v && !v->is_null()) {
        auto image = whole32(*v);
        if (!image) return fail(plugin_arg_error(call_, "icon", "an image resource id"));
        // The image has to exist when it is set, since the node keeps only its id and not the
        // pixels.
        if (!res_->images.count(*image)) return fail(invalid_rid(*image));
        node->icon = *image;
      } else {
        // Missing or null takes the icon away; 0 is the value for none.
        node->icon = 0;
      }
      return answer_(true, nullptr);
    }
    return false;
  }

 private:
  bool fail(std::string text) { return answer_(false, Json(std::move(text))); }

  // The menu resource named by `rid` whose kind is `kind` (both arguments);
  // under the lock.
  std::optional<std::string> target(std::uint32_t& rid, MenuNode*& node) {
    const Json* r = arg(call_, "rid");
    auto n = r ? whole32(*r) : std::nullopt;
    if (!n) return plugin_arg_error(call_, "rid", "u32");
    rid = *n;
    auto it = res_->menus.find(rid);
    if (it == res_->menus.end()) return invalid_rid(rid);
    const Json* k = arg(call_, "kind");
    if (k && k->is_string() && k->get<std::string>() != it->second.kind) return invalid_rid(rid);
    // Nodes of a std::map stay in place when others are added, so the pointer holds until this
    // entry itself is erased or the lock is released.
    node = &it->second;
    return std::nullopt;
  }

  // A [rid, kind] pair naming an existing entry.
  std::optional<std::string> existing(const Json& pair, std::uint32_t& rid) {
    auto n = pair.is_array() && pair.size() == 2 && pair[1].is_string() ? whole32(pair[0]) : std::nullopt;
    if (!n) return std::string("invalid menu item: expected [rid, kind]");
    rid = *n;
    auto it = res_->menus.find(rid);
    if (it == res_->menus.end() || it->second.kind != pair[1].get<std::string>()) return invalid_rid(rid);
    // A "Menu" is only ever the outermost level, so nesting is done with "Submenu" entries alone.
    if (it->second.kind == "Menu") return std::string("a menu cannot be an entry of another menu");
    return std::nullopt;
  }

  // True when `inner` is `outer` or lies somewhere inside it.
  bool contains(std::uint32_t outer, std::uint32_t inner, int depth = 0) {
    if (outer == inner) return true;
    if (depth > 64) return true;  // deeper than any menu is drawn: treat as a loop
    for (auto child : res_->menus.at(outer).items)
      if (contains(child, inner, depth + 1)) return true;
    return false;
  }

  // Builds an entry from its options (the kind's fields); under the lock.
  Result<std::uint32_t> build(const std::string& kind, const Json& options, int depth) {
    if (!is_known_kind(kind)) return err("unknown menu item kind `" + kind + "`");
    // The outermost entry has depth 0, so 17 levels are accepted and the 18th is refused. This
    // bounds the recursion on options that a page sends.
    if (depth > 16) return err("menus nest too deep");
    if (res_->menus.size() >= PluginResources::kMaxMenuNodes) return err("too many open menus");
    if (!options.is_null() && !options.is_object())
      return err("invalid args `options` for command `new`: expected a map");
    // Filled in locally and put into the table only at the end, so an entry whose own options are
    // refused is not registered.
    MenuNode node;
    node.kind = kind;
    // A missing or null option keeps the default of MenuNode; a value of the wrong type is an
    // error that names the option.
    auto text_field = [&](const char* key, std::string& out) -> Status {
      if (!options.is_object() || !options.contains(key) || options[key].is_null()) return {};
      if (!options[key].is_string()) return err(std::string("invalid menu option `") + key + "`: expected a string");
      out = options[key].get<std::string>();
      return {};
    };
    auto bool_field = [&](const char* key, bool& out) -> Status {
      if (!options.is_object() || !options.contains(key) || options[key].is_null()) return {};
      if (!options[key].is_boolean()) return err(std::string("invalid menu option `") + key + "`: expected a boolean");
      out = options[key].get<bool>();
      return {};
    };
    DOVIZE_TRY(text_field("id", node.id));
    DOVIZE_TRY(text_field("text", node.text));
    DOVIZE_TRY(text_field("accelerator", node.accelerator));
    DOVIZE_TRY(bool_field("enabled", node.enabled));
    DOVIZE_TRY(bool_field("checked", node.checked));
    if (kind == "Predefined") {
      const Json* item = options.is_object() && options.contains("item") ? &options["item"] : nullptr;
      if (!item || !(item->is_string() || item->is_object()))
        return err("invalid menu option `item`: expected a predefined menu item");
      // The page sends either a plain name or an object whose key is the name, so "Separator" and
      // {"Separator": null} mean the same. An empty object gives an empty name, which the next
      // check refuses.
      std::string which =
          item->is_string() ? item->get<std::string>() : (item->empty() ? std::string() : item->begin().key());
      if (which != "Separator")
        return err("The predefined menu item `" + which + "` is not available on Linux; only `Separator` is");
      node.text.clear();
    }
    std::vector<std::uint32_t> children;
    // `items` is read for containers only; on other kinds it is ignored without an error.
    if (is_container(kind) && options.is_object() && options.contains("items") && !options["items"].is_null()) {
      if (!options["items"].is_array()) return err("invalid menu option `items`: expected a list");
      for (const auto& item : options["items"]) {
        std::uint32_t child = 0;
        // The JSON type tells the two forms apart: an array [rid, kind] reuses an entry, an object
        // describes a new one.
        if (item.is_array()) {
          if (auto e = existing(item, child)) return err(*e);
        } else if (item.is_object()) {
          DOVIZE_TRY_ASSIGN(child, build(inline_kind(item), item, depth + 1));
        } else {
          return err("invalid menu item: expected [rid, kind] or the options of a new item");
        }
        children.push_back(child);
      }
    }
    node.items = std::move(children);
    auto rid = res_->next_id++;
    // An entry without an id gets its resource id as text, for example "7" for resource 7, so that
    // a choice from the menu can still be reported. This has to come after the number was drawn.
    if (node.id.empty()) node.id = std::to_string(rid);
    res_->menus.emplace(rid, std::move(node));
    return rid;
  }

  // The kind of an entry given inline by its options.
  static std::string inline_kind(const Json& item) {
    if (item.contains("item")) return "Predefined";
    if (item.contains("items")) return "Submenu";
    if (item.contains("checked")) return "Check";
    if (item.contains("icon")) return "Icon";
    return "MenuItem";
  }

  bool make() {
    const Json* k = arg(call_, "kind");
    if (!k || !k->is_string()) return fail(plugin_arg_error(call_, "kind", "a string"));
    const Json* o = arg(call_, "options");
    std::lock_guard lock(res_->mutex);
    auto rid = build(k->get<std::string>(), o ? *o : Json(nullptr), 0);
    if (!rid) return fail(rid.error());
    // The id is answered along with the resource id because the page may have left it out and
    // needs the one that build() chose.
    return answer_(true, Json::array({*rid, res_->menus.at(*rid).id}));
  }

  bool add(std::uint32_t rid, MenuNode& node, const std::string& how) {
    if (!is_container(node.kind)) return fail(invalid_rid(rid));
    const Json* items = arg(call_, "items");
    if (!items || !items->is_array()) return fail(plugin_arg_error(call_, "items", "a sequence"));
    // Prepending several entries keeps their order: [1, 2] put before [3] gives [1, 2, 3].
    std::size_t position = how == "append" ? node.items.size() : 0;
    if (how == "insert") {
      const Json* p = arg(call_, "position");
      auto n = p ? whole(*p) : std::nullopt;
      if (!n) return fail(plugin_arg_error(call_, "position", "usize"));
      // A position past the end means the end: 10 in a list of three becomes 3. The clamp also
      // keeps the iterator below inside the list.
      position = std::min<std::size_t>(*n, node.items.size());
    }
    // All pairs are checked before the list is touched, so a call with one bad pair adds nothing.
    // An entry that is already in the list is not refused and then appears twice.
    std::vector<std::uint32_t> adding;
    for (const auto& pair : *items) {
      std::uint32_t child = 0;
      if (auto e = existing(pair, child)) return fail(*e);
      if (contains(child, rid)) return fail("a menu cannot hold itself");
      adding.push_back(child);
    }
    auto& list = res_->menus.at(rid).items;
    list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), adding.begin(), adding.end());
    return answer_(true, nullptr);
  }

  // Takes out the first occurrence only. The entry stays in the table under its id and can be
  // added to a menu again.
  bool remove(MenuNode& node) {
    const Json* item = arg(call_, "item");
    std::uint32_t child = 0;
    if (!item) return fail(plugin_arg_error(call_, "item", "[rid, kind]"));
    if (auto e = existing(*item, child)) return fail(*e);
    auto it = std::find(node.items.begin(), node.items.end(), child);
    if (it == node.items.end()) return fail("the menu item is not in this menu");
    node.items.erase(it);
    return answer_(true, nullptr);
  }

  bool remove_at(MenuNode& node) {
    const Json* p = arg(call_, "position");
    auto n = p ? whole(*p) : std::nullopt;
    if (!n) return fail(plugin_arg_error(call_, "position", "usize"));
    auto position = *n;
    // A position past the end is not an error; the page gets null, as for an empty menu.
    if (position >= node.items.size()) return answer_(true, nullptr);
    auto child = node.items[position];
    node.items.erase(node.items.begin() + static_cast<std::ptrdiff_t>(position));
    // The entry can still be described after the erase, because only the reference in the list is
    // gone, not the node.
    return answer_(true, entry_triple(child, res_->menus.at(child)));
  }

  // The first entry with the id, depth first.
  bool get(const MenuNode& node) {
    const Json* id = arg(call_, "id");
    if (!id || !id->is_string()) return fail(plugin_arg_error(call_, "id", "a string"));
    std::function<std::optional<std::uint32_t>(const MenuNode&, int)> find =
        [&](const MenuNode& n, int depth) -> std::optional<std::uint32_t> {
      if (depth > 64) return std::nullopt;
      for (auto child : n.items) {
        const auto& c = res_->menus.at(child);
        if (c.id == id->get<std::string>()) return child;
        if (auto inner = find(c, depth + 1)) return inner;
      }
      return std::nullopt;
    };
    auto found = find(node, 0);
    if (!found) return answer_(true, nullptr);
    return answer_(true, entry_triple(*found, res_->menus.at(*found)));
  }

  // The entries as the shell draws them; under the lock.
  std::vector<platform::MenuEntry> entries_of(const MenuNode& node, int depth) {
    std::vector<platform::MenuEntry> out;
    if (depth > 64) return out;
    for (auto child : node.items) {
      const auto& c = res_->menus.at(child);
      platform::MenuEntry e;
      e.id = c.id;
      e.text = c.text;
      e.enabled = c.enabled;
      e.checked = c.checked;
      e.accelerator = c.accelerator;
      // Only the separator is accepted as "Predefined" by build(), so the mapping is exact.
      // "MenuItem" and "Icon" keep the default kind of MenuEntry.
      if (c.kind == "Predefined")
        e.kind = platform::MenuEntryKind::separator;
      else if (c.kind == "Check")
        e.kind = platform::MenuEntryKind::check;
      else if (c.kind == "Submenu")
        e.kind = platform::MenuEntryKind::submenu;
      if (c.kind == "Submenu") e.children = entries_of(c, depth + 1);
      out.push_back(std::move(e));
    }
    return out;
  }

  // The lock covers only the lookup and the copy. It has to be free before the host is called,
  // because the choice callback locks the same mutex in flip_check().
  bool popup() {
    std::vector<platform::MenuEntry> entries;
    std::uint32_t rid = 0;
    {
      std::lock_guard lock(res_->mutex);
      MenuNode* node = nullptr;
      if (auto e = target(rid, node)) return fail(*e);
      if (!is_container(node->kind)) return fail(invalid_rid(rid));
      entries = entries_of(*node, 0);
    }
    // Over the calling window unless the page names another one.
    std::string label = call_.window_label;
    if (const Json* w = arg(call_, "window"); w && w->is_string()) label = w->get<std::string>();
    auto window = app_.window(label);
    if (!window) return fail("window not found");
    std::optional<platform::MenuPoint> at;
    if (const Json* p = arg(call_, "at"); p && !p->is_null()) {
      auto point = position_of(*p, *window);
      if (!point) return fail(point.error());
      at = *point;
    }
    // The menu may stay up past the call (and a shell may keep it): it holds
    // neither the shell nor the resources.
    std::weak_ptr<PluginResources> weak = res_;
    std::weak_ptr<platform::Shell> weak_shell = app_.shell_ptr();
    auto host = app_.state<platform::PopupMenuHost>();
    if (!host) return fail("Menus cannot pop up in this shell");
    // The callback captures the menu's id and not its node, since the node may be gone by the time
    // of the choice. The check entry flips before the event is sent, so a page that asks
    // is_checked on "menu-event" gets the new state.
    auto st = host->popup_menu(label, std::move(entries), at, [weak, weak_shell, label, rid](const std::string& id) {
      if (auto res = weak.lock()) flip_check(*res, rid, id);
      log::debug("[Menu] Chosen: {}", id);
      if (auto shell = weak_shell.lock()) platform::AppHandle(shell).emit_to(label, "menu-event", Json{{"id", id}});
    });
    if (!st) return fail(st.error());
    return answer_(true, nullptr);
  }

  // {"Logical": {x, y}} or {"Physical": {x, y}} inside the window, as
  // logical pixels.
  static Result<platform::MenuPoint> position_of(const Json& p, platform::Window& window) {
    auto bad = [] { return err("invalid args `at` for command `popup`: expected a logical or physical position"); };
    if (!p.is_object() || p.size() != 1) return bad();
    const std::string unit = p.begin().key();
    const Json& xy = p.begin().value();
    if ((unit != "Logical" && unit != "Physical") || !xy.is_object() || !xy.contains("x") || !xy.contains("y") ||
        !xy["x"].is_number() || !xy["y"].is_number())
      return bad();
    double x = xy["x"].get<double>(), y = xy["y"].get<double>();
    if (!std::isfinite(x) || !std::isfinite(y)) return bad();
    if (unit == "Physical") {
      auto scale = window.scale_factor();
      double s = scale && *scale > 0 ? *scale : 1.0;
      x /= s;
      y /= s;
    }
    // Converting a double outside the range of int is undefined, so the value is limited first.
    // The cast then drops the fraction: 10.9 becomes 10.
    auto clamp = [](double v) { return static_cast<int>(std::clamp(v, -1e6, 1e6)); };
    return platform::MenuPoint{clamp(x), clamp(y)};
  }

  // Runs at the time of the choice, when the table may have changed since the popup was built. It
  // therefore uses find() and skips ids that are gone, where the other walks use at().
  static void flip_check(PluginResources& res, std::uint32_t menu, const std::string& id) {
    std::lock_guard lock(res.mutex);
    // Each menu is walked once, even when it is listed in several places.
    std::set<std::uint32_t> seen;
    std::function<bool(std::uint32_t)> walk = [&](std::uint32_t rid) {
      auto it = res.menus.find(rid);
      if (it == res.menus.end() || !seen.insert(rid).second) return false;
      for (auto child : it->second.items) {
        auto c = res.menus.find(child);
        if (c == res.menus.end()) continue;
        // An entry of another kind with the same id does not end the search; the first "Check"
        // entry with the id is flipped.
        if (c->second.id == id && c->second.kind == "Check") {
          c->second.checked = !c->second.checked;
          return true;
        }
        if (walk(child)) return true;
      }
      return false;
    };
    walk(menu);
  }

  // The references are valid only during the call, so nothing that outlives it, such as the popup
  // callback, may capture `this`.
  const platform::AppHandle& app_;
  const PageCall& call_;
  const std::function<bool(bool, Json)>& answer_;
  std::shared_ptr<PluginResources> res_;
};

}  // namespace

bool handle_menu_plugin_call(const platform::AppHandle& app, const PageCall& call,
                             const std::function<bool(bool, Json)>& answer) {
  return MenuCommands(app, call, answer).run();
}

}  // namespace dovize::plugins
