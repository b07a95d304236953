/*
 * Checks the application manifest built into the program, and the parsers for manifests and
 * version numbers. The first three tests read the one manifest returned by manifest() and compare
 * its identity, windows and plugin settings with fixed values, so an intended change there has to
 * be repeated here. The last test feeds the parsers short texts of its own and looks mainly at
 * what they refuse.
 */
#include <gtest/gtest.h>

#include "webui/manifest.hpp"

using namespace dovize::webui;

TEST(Manifest, IdentityAndPages) {
  const Manifest& m = manifest();
  EXPECT_EQ(m.identifier, "app.dovize.desktop");
  EXPECT_EQ(m.product_name, "Dovize");
  EXPECT_EQ(m.main_binary_name, "dovize");
  EXPECT_EQ(m.version_text, "0.7.6");
  EXPECT_EQ(m.version, (SemVer{0, 7, 6}));
  EXPECT_EQ(m.package.authors, std::vector<std::string>{"darovorurevu"});
  EXPECT_EQ(m.package.description, "Vovadede - AI语音输入法");
  EXPECT_FALSE(m.csp.has_value());
  EXPECT_TRUE(m.with_global_api);
  EXPECT_EQ(m.frontend_dist, "../dist");
  EXPECT_EQ(m.dev_url, "http://localhost:1420/");
  EXPECT_EQ(m.icons.size(), 8u);
}

TEST(Manifest, FourWindowsInOrderWithTheirProperties) {
  const Manifest& m = manifest();
  ASSERT_EQ(m.windows.size(), 4u);
  std::vector<std::string> labels;
  // These properties are common to all windows. Each one starts hidden, so something else has to
  // show it.
  for (const auto& w : m.windows) {
    labels.push_back(w.label);
    EXPECT_TRUE(w.create);
    EXPECT_FALSE(w.visible);
    EXPECT_FALSE(w.decorations);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.focus);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
  }
  // The comparison includes the order, so moving a window within the manifest fails here even if
  // its settings stay the same.
  EXPECT_EQ(labels, (std::vector<std::string>{"main", "overlay", "tray-menu", "notification"}));

  const WindowConfig* main = m.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Dovize");
  EXPECT_EQ(main->width, 1200);
  EXPECT_EQ(main->height, 780);
  // The minimum equals the initial size, so the main window can grow but not shrink below what it
  // opens with.
  EXPECT_EQ(main->min_width, 1200);
  EXPECT_EQ(main->min_height, 780);
  EXPECT_TRUE(main->resizable && main->shadow && main->hidden_title && main->focusable);
  EXPECT_FALSE(main->transparent || main->always_on_top || main->skip_taskbar || main->drag_drop_enabled);
  EXPECT_EQ(main->background_color, (std::array<std::uint8_t, 4>{242, 243, 245, 255}));

  struct Small {
    const char* label;
    const char* url;
    const char* title;
    double w, h;
    bool focusable;
  };
  // The small windows differ in size, page and title, and only the tray menu can take the focus.
  // The overlay and the notification must not take it from the program the user is working in.
  for (const Small& s : {Small{"overlay", "overlay.html", "Recording", 160, 70, false},
                         Small{"tray-menu", "tray-menu.html", "Tray Menu", 160, 88, true},
                         Small{"notification", "notification.html", "Notification", 420, 200, false}}) {
    const WindowConfig* w = m.window(s.label);
    ASSERT_TRUE(w) << s.label;
    EXPECT_EQ(w->url, s.url);
    EXPECT_EQ(w->title, s.title);
    EXPECT_EQ(w->width, s.w);
    EXPECT_EQ(w->height, s.h);
    EXPECT_EQ(w->focusable, s.focusable) << s.label;
    EXPECT_TRUE(w->transparent && w->always_on_top && w->skip_taskbar && w->drag_drop_enabled) << s.label;
    EXPECT_FALSE(w->resizable || w->shadow || w->min_width || w->background_color) << s.label;
  }
  // The embedded pages include an agent-log page, but the manifest declares no window for it. An
  // unknown label gives a null pointer, which callers must check for.
  EXPECT_EQ(m.window("agent-log"), nullptr);
}

TEST(Manifest, PluginSettings) {
  const Manifest& m = manifest();
  EXPECT_EQ(m.plugin_config("deep-link")["desktop"]["schemes"], nlohmann::ordered_json::array({"app.dovize.desktop"}));
  const auto updater = m.plugin_config("updater");
  EXPECT_EQ(updater["active"], true);
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_TRUE(endpoint.ends_with("/windows/latest.json"));
  EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  // A plugin without settings gives a null value instead of an error.
  EXPECT_TRUE(m.plugin_config("autostart").is_null());
  EXPECT_EQ(default_window_icon().size(), 4096u);
}

TEST(Manifest, VersionsAndBadDocuments) {
  EXPECT_EQ(*parse_semver("0.7.6"), (SemVer{0, 7, 6}));
  // A pre-release suffix is accepted, but the result equals plain 10.20.30, so two pre-releases of
  // one version cannot be told apart by it.
  EXPECT_EQ(*parse_semver("10.20.30-beta.1"), (SemVer{10, 20, 30}));
  // Exactly three numeric parts are required, with no empty part, leading zero or "v" in front.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "v1.2.3", "1..3"}) {
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  }
  // The documents fail at successive depths: broken JSON, an unusable version, a window with
  // nothing but a label, a width given as text, and a colour component of 300, which does not fit
  // into a byte.
  EXPECT_FALSE(parse_manifest("{").ok());
  EXPECT_FALSE(parse_manifest(R"({"version": "x"})").ok());
  EXPECT_FALSE(parse_manifest(R"({"version": "1.0.0", "windows": [{"label": "a"}]})").ok());
  EXPECT_FALSE(
      parse_manifest(R"({"version": "1.0.0", "windows": [{"label": "a", "url": "a.html", "width": "wide"}]})").ok());
  EXPECT_FALSE(
      parse_manifest(
          R"({"version": "1.0.0", "windows": [{"label": "a", "url": "a.html", "backgroundColor": [1, 2, 300, 4]}]})")
          .ok());
}
