#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "webui/permissions.hpp"

using namespace dovize::webui;
using nlohmann::json;

namespace {

std::vector<std::string> words(const std::string& plugin, const std::string& list) {
  std::istringstream in(list);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back("plugin:" + plugin + "|" + w);
  return out;
}

// The commands every window may call, written out from the access rules.
std::set<std::string> all_windows() {
  std::set<std::string> s;
  for (const auto& [plugin, list] : std::vector<std::pair<std::string, std::string>>{
           {"app", "bundle_type identifier name register_listener remove_listener version shell_version"},
           {"event", "emit emit_to listen unlisten"},
           {"image", "from_bytes from_path new rgba size"},
           {"menu",
            "append create_default get insert is_checked is_enabled items new popup prepend remove remove_at "
            "set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
            "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
           {"path", "basename dirname extname is_absolute join normalize resolve resolve_directory"},
           {"resources", "close"},
           {"tray",
            "get_by_id new remove_by_id set_icon set_icon_as_template set_menu set_show_menu_on_left_click "
            "set_temp_dir_path set_title set_tooltip set_visible"},
           {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
           {"window",
            "available_monitors current_monitor cursor_position get_all_windows inner_position inner_size "
            "internal_toggle_maximize is_always_on_top is_closable is_decorated is_enabled is_focused "
            "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible "
            "monitor_from_point outer_position outer_size primary_monitor scale_factor theme title"},
       }) {
    for (auto& k : words(plugin, list)) s.insert(k);
  }
  return s;
}

std::set<std::string> expected_for(const std::string& label) {
  auto s = all_windows();
  auto add = [&](const std::string& plugin, const std::string& list) {
    for (auto& k : words(plugin, list)) s.insert(k);
  };
  if (label == "agent-log" || label == "notification") add("window", "hide set_position show");
  if (label == "tray-menu") add("window", "hide set_focus set_position show");
  if (label == "main") {
    add("autostart", "disable enable is_enabled");
    add("opener", "open_url reveal_item_in_dir");
    add("process", "exit restart");
    add("shell", "open");
    add("updater", "check download download_and_install install");
    add("webview", "create_webview_window");
    add("window", "center close hide maximize minimize show start_dragging unmaximize");
  }
  return s;
}

const char* const kWindows[] = {"agent-log", "main", "notification", "overlay", "tray-menu"};

}  // namespace

TEST(PermissionCatalog, HoldsNineteenEntriesAndThePermissionRule) {
  const auto& data = permission_data();
  EXPECT_EQ(data.catalog.size(), 19u);
  std::size_t permissions = 0;
  for (const auto& [key, entry] : data.catalog) {
    permissions += entry.permissions.size();
    EXPECT_EQ(entry.default_set.identifier, "default");
    EXPECT_TRUE(entry.sets.empty()) << key;
    for (const auto& [id, p] : entry.permissions) {
      EXPECT_EQ(id, p.identifier);
      if (id == "allow-default-urls") {
        EXPECT_EQ(key, "opener");
        continue;
      }
      EXPECT_FALSE(p.scope_allow || p.scope_deny) << key << ":" << id;
      const bool allow = id.rfind("allow-", 0) == 0;
      ASSERT_TRUE(allow || id.rfind("deny-", 0) == 0) << id;
      std::string command = id.substr(allow ? 6 : 5);
      std::replace(command.begin(), command.end(), '-', '_');
      EXPECT_EQ(allow ? p.commands_allowed : p.commands_denied, std::vector<std::string>{command}) << key << ":" << id;
      EXPECT_TRUE((allow ? p.commands_denied : p.commands_allowed).empty());
    }
    // Default sets name only what the entry (or a full reference) holds.
    for (const auto& m : entry.default_set.members) {
      if (m.find(':') == std::string::npos) {
        EXPECT_TRUE(entry.permissions.count(m)) << key << ":" << m;
      }
    }
  }
  EXPECT_EQ(permissions, 395u);
  EXPECT_EQ(data.catalog.at("core:window").commands.size(), 76u);
  EXPECT_EQ(data.catalog.at("core:webview").commands.size(), 18u);
  EXPECT_EQ(data.catalog.at("core:app").commands.size(), 14u);
}

TEST(AccessTable, ResolvesToTheExactPerWindowCommands) {
  const auto& gate = access_gate();
  const auto& table = gate.table();
  EXPECT_EQ(table.allowed.size(), 111u);
  EXPECT_TRUE(table.denied.empty());
  const std::map<std::string, std::size_t> counts = {
      {"overlay", 88}, {"agent-log", 91}, {"notification", 91}, {"tray-menu", 92}, {"main", 109}};
  for (const auto& [label, count] : counts) {
    auto got = gate.commands_for(label);
    EXPECT_EQ(got.size(), count) << label;
    auto want = expected_for(label);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << label;
  }
  EXPECT_TRUE(gate.commands_for("settings").empty());

  std::size_t main_grants = 0;
  std::vector<std::string> doubled;
  for (const auto& [key, grants] : table.allowed) {
    std::vector<std::string> labels;
    for (const auto& g : grants) {
      ASSERT_EQ(g.window_patterns.size(), 1u);
      EXPECT_EQ(g.origin, PageOrigin::local);
      labels.push_back(g.window_patterns[0]);
      if (g.window_patterns[0] == "main") ++main_grants;
    }
    EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end())) << key;
    if (std::count(labels.begin(), labels.end(), "main") == 2) doubled.push_back(key);
  }
  EXPECT_EQ(main_grants, 111u);
  EXPECT_EQ(doubled, (std::vector<std::string>{"plugin:process|restart", "plugin:window|is_maximized"}));

  ASSERT_EQ(table.plugin_scopes.size(), 1u);
  const Scope& opener = table.plugin_scopes.at("opener");
  EXPECT_EQ(json(opener.allow).dump(),
            R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
  EXPECT_TRUE(opener.deny.empty());
}

TEST(AccessGate, CallsByWindow) {
  const auto& gate = access_gate();
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  const Case cases[] = {
      {"overlay", "plugin:window|hide", false},
      {"notification", "plugin:window|hide", true},
      {"tray-menu", "plugin:window|hide", true},
      {"agent-log", "plugin:window|hide", true},
      {"main", "plugin:window|hide", true},
      {"tray-menu", "plugin:window|set_focus", true},
      {"main", "plugin:window|set_focus", false},
      {"notification", "plugin:window|set_focus", false},
      {"agent-log", "plugin:window|set_position", true},
      {"notification", "plugin:window|set_position", true},
      {"tray-menu", "plugin:window|set_position", true},
      {"main", "plugin:window|set_position", false},
      {"overlay", "plugin:window|set_position", false},
      {"main", "plugin:process|restart", true},
      {"overlay", "plugin:process|restart", false},
      {"overlay", "plugin:app|version", true},
      {"overlay", "plugin:event|listen", true},
      {"main", "plugin:webview|create_webview_window", true},
      {"notification", "plugin:webview|create_webview_window", false},
      {"main", "plugin:window|set_always_on_top", false},
      {"main", "plugin:window|destroy", false},
      {"main", "plugin:app|set_app_theme", false},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:shell|spawn", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:deep-link|get_current", false},
      {"main", "plugin:window-state|save_window_state", false},
      {"unknown", "plugin:app|version", false},
      {"mai*", "plugin:app|version", false},
      {"", "plugin:app|version", false},
      {"main", "plugin:app|version ", false},
      {"main", "plugin:", false},
      // The system's own commands are not looked up in the table.
      {"overlay", "get_recording_status", true},
      {"overlay", "finish_recording", true},
      {"notification", "show_notification_window", true},
      {"anything", "get_config", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate.allowed(c.window, c.command), c.allowed) << c.window << " " << c.command;
  }
  for (const char* w : kWindows) {
    for (const char* cmd : {"plugin:clipboard-manager|read_text", "plugin:clipboard-manager|write_text",
                            "plugin:os|hostname", "plugin:os|platform", "plugin:shell|execute"}) {
      EXPECT_FALSE(gate.allowed(w, cmd)) << w << " " << cmd;
      auto status = gate.check(w, cmd, json::object());
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), std::string("command ") + cmd + " not allowed on window " + w);
    }
    // A remote page is refused everything, the system's commands included.
    EXPECT_FALSE(gate.allowed(w, "plugin:app|version", PageOrigin::remote));
    EXPECT_FALSE(gate.check(w, "get_config", json::object(), PageOrigin::remote).ok());
  }
}

TEST(AccessGate, OpenerAndShellOpenAcceptOnlyScopedAddresses) {
  const auto& gate = access_gate();
  struct Case {
    const char* window;
    const char* command;
    const char* field;
    const char* address;
    bool ok;
  };
  const Case cases[] = {
      {"main", "plugin:opener|open_url", "url", "https://x", true},
      {"main", "plugin:opener|open_url", "url", "http://example.org/a?b", true},
      {"main", "plugin:opener|open_url", "url", "mailto:a@b", true},
      {"main", "plugin:opener|open_url", "url", "tel:+123", true},
      {"main", "plugin:opener|open_url", "url", "file:///etc/passwd", false},
      {"main", "plugin:opener|open_url", "url", "javascript:alert(1)", false},
      {"main", "plugin:opener|open_url", "url", "ftp://x", false},
      {"main", "plugin:opener|open_url", "url", "", false},
      {"main", "plugin:opener|open_url", "url", " https://x", false},
      {"main", "plugin:opener|open_url", "url", "/etc/passwd", false},
      {"notification", "plugin:opener|open_url", "url", "https://x", false},
      {"overlay", "plugin:opener|open_url", "url", "https://x", false},
      {"main", "plugin:shell|open", "path", "https://x", true},
      {"main", "plugin:shell|open", "path", "mailto:a@b", true},
      {"main", "plugin:shell|open", "path", "/usr/bin/xterm", false},
      {"main", "plugin:shell|open", "path", "file:///etc/passwd", false},
      {"tray-menu", "plugin:shell|open", "path", "https://x", false},
  };
  for (const auto& c : cases) {
    auto status = gate.check(c.window, c.command, json{{c.field, c.address}});
    EXPECT_EQ(status.ok(), c.ok) << c.window << " " << c.command << " " << c.address << ": " << status.error();
  }
  EXPECT_EQ(gate.check("main", "plugin:opener|open_url", json{{"url", "file:///etc/passwd"}}).error(),
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(gate.check("main", "plugin:shell|open", json{{"path", "ftp://x/y"}}).error(),
            "Not allowed to open path ftp://x/y");
  EXPECT_EQ(gate.check("main", "plugin:opener|open_url", json::object()).error(), "missing argument url");
  EXPECT_EQ(gate.check("main", "plugin:opener|open_url", json{{"url", 5}}).error(), "missing argument url");
  EXPECT_TRUE(gate.check("main", "plugin:opener|reveal_item_in_dir", json{{"path", "/tmp"}}).ok());
}

TEST(AccessTable, ResolutionRules) {
  auto parse = [](const std::string& grants) {
    auto data = parse_permissions(R"({"catalog": {
      "clipboard-manager": {"commands": ["read_text", "write_text"], "default": []},
      "core": {"commands": [], "default": ["core:window:default"]},
      "core:window": {"commands": ["hide", "show", "is_visible"], "default": ["allow-is-visible"],
                      "sets": {"toggle": ["allow-hide", "allow-show"]}},
      "loop": {"commands": ["x"], "default": ["loop:default"]},
      "opener": {"commands": ["open_url"], "default": ["allow-open-url", "allow-default-urls"],
                 "scoped": {"allow-default-urls": {"allow": [{"url": "https://*"}]}}},
      "shell": {"commands": ["execute", "open"], "default": ["allow-open"]}
    }, "grants": )" + grants + "}");
    EXPECT_TRUE(data.ok()) << data.error();
    return data;
  };
  {
    auto table = resolve_access_table(*parse(R"([{"window": "w", "permissions": ["clipboard-manager:default"]}])"));
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(table->allowed.empty());
  }
  {
    // A scope-only permission admits no command but fills the plugin scope.
    auto table = resolve_access_table(*parse(R"([{"window": "w", "permissions": ["opener:allow-default-urls"]}])"));
    ASSERT_TRUE(table.ok());
    EXPECT_TRUE(table->allowed.empty());
    EXPECT_EQ(json(table->plugin_scopes.at("opener").allow).dump(), R"([{"url":"https://*"}])");
  }
  {
    auto table = resolve_access_table(*parse(
        R"([{"window": "b", "permissions": ["core:default", "core:window:toggle", "shell:default", "core:window:deny-hide"]},
            {"window": "a", "permissions": ["core:window:allow-hide"]}])"));
    ASSERT_TRUE(table.ok());
    std::vector<std::string> keys;
    for (const auto& [k, g] : table->allowed) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:shell|open", "plugin:window|hide", "plugin:window|is_visible",
                                              "plugin:window|show"}));
    // Lists run in label order: "a" before "b".
    EXPECT_EQ(table->allowed.at("plugin:window|hide")[0].window_patterns[0], "a");
    AccessGate gate(std::move(*table));
    EXPECT_TRUE(gate.allowed("a", "plugin:window|hide"));
    EXPECT_FALSE(gate.allowed("b", "plugin:window|hide")) << "a deny wins over an allow";
    EXPECT_TRUE(gate.allowed("b", "plugin:window|show"));
    EXPECT_FALSE(gate.allowed("b", "plugin:shell|execute"));
  }
  for (const char* bad :
       {R"([{"window": "w", "permissions": ["core:window:allow-fly"]}])",
        R"([{"window": "w", "permissions": ["nothing:default"]}])",
        R"([{"window": "w", "permissions": ["loop:default"]}])", R"([{"window": "w", "permissions": ["nocolon"]}])"}) {
    EXPECT_FALSE(resolve_access_table(*parse(bad)).ok()) << bad;
  }
  EXPECT_FALSE(parse_permissions("[]").ok());
  EXPECT_FALSE(parse_permissions(R"({"catalog": {"a": {"commands": ["x", "x"]}}, "grants": []})").ok());
}

TEST(AccessGate, GlobMatch) {
  EXPECT_TRUE(glob_match("https://*", "https://"));
  EXPECT_TRUE(glob_match("a*b*c", "aXXbYYc"));
  EXPECT_FALSE(glob_match("a*b*c", "aXXbYY"));
  EXPECT_TRUE(glob_match("ma?n", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("", "x"));
}
