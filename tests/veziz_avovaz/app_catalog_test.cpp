// The installed-application catalogue (identities, same-label merges, icon
// sources, order, the desktop entries of a fixture XDG tree) and the
// application icons (icon locations, image files, desktop entries, a fixture
// icon theme, content types, the size bounds).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/app_catalog.hpp"
#include "veziz_avovaz/app_icons.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// The fixture XDG tree lives for the whole process: GIO reads the data
// folders once, at its first use.
class XdgTree : public ::testing::Environment {
 public:
  void SetUp() override {
    root_ = std::make_unique<testing::TempDir>();
    const fs::path r = root_->path();
    data_ = r / "data";
    ::setenv("XDG_DATA_DIRS", data_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "home-data").c_str(), 1);
    ::setenv("HOME", (r / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
    fs::create_directories(r / "home");
    // The content types (which the picture loaders sniff with) come from
    // the system's MIME database.
    fs::create_directories(data_);
    if (fs::exists("/usr/share/mime")) fs::create_directory_symlink("/usr/share/mime", data_ / "mime");
  }
  void TearDown() override { root_.reset(); }
  static fs::path data() { return data_; }
  static fs::path root() { return data_.parent_path(); }

 private:
  std::unique_ptr<testing::TempDir> root_;
  static inline fs::path data_;
};

AppCatalogCandidate candidate(std::string label, std::optional<std::string> exe = std::nullopt,
                              std::optional<std::string> source = std::string("start_menu_shortcut")) {
  AppCatalogCandidate c;
  c.label = std::move(label);
  c.executable_path = std::move(exe);
  c.source = std::move(source);
  c.launch_kind = c.executable_path ? "win32_exe" : "app_user_model_id";
  return c;
}

std::vector<std::string> labels(const std::vector<VezizAvovazInstalledApp>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.label);
  return out;
}

TEST(AppCatalog, IdentityMapsEachCharacterAndTrimsDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Program Files\\Foo App\\foo.exe", "c--program-files-foo-app-foo.exe"},
      {"Example.App_1a2b!Main", "example.app_1a2b-main"},
      {"/usr/bin/gedit", "usr-bin-gedit"},
      {"微信", ""},
      {"  Notes 2 ", "notes-2"},
      {"a\xC3\xA9"
       "b",
       "a-b"},  // one "-" for a two-byte character
      {"--x--", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(catalog_app_id(in), want) << in;
}

TEST(AppCatalog, CleaningDropsBlankAndMetadataOnlyAndRepeatedIdentities) {
  std::vector<AppCatalogCandidate> in;
  in.push_back(candidate("   "));
  in.push_back(candidate("  Padded  ", "/opt/padded"));
  auto meta = candidate("Meta", std::nullopt, std::string("uninstall_registry"));
  meta.launch_kind = "metadata_only";
  in.push_back(meta);
  in.push_back(candidate("微信"));  // empty identity
  in.push_back(candidate("First", "/opt/same"));
  in.push_back(candidate("Second", "/opt/same"));  // same identity: dropped, nothing merged
  auto rows = build_app_catalog(in);
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"First", "Padded"}));
  EXPECT_EQ(rows[1].id, "opt-padded");
  EXPECT_EQ(rows[1].app_name, "Padded");
  EXPECT_EQ(rows[1].executable_basename, "padded");
  EXPECT_EQ(rows[1].platform, "linux");
}

TEST(AppCatalog, SameLabelMergeRules) {
  // A shortcut beats an uninstall entry with a program file and takes only what it lacks.
  {
    auto shortcut = candidate("Tool", "/opt/tool/tool");
    shortcut.shortcut_path = "/menu/tool.lnk";
    auto uninstall = candidate("tool", "/opt/tool/other", std::string("uninstall_registry"));
    uninstall.install_location = "/opt/tool";
    uninstall.icon_source = "/opt/tool/icon.ico";
    auto rows = build_app_catalog({uninstall, shortcut});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "opt-tool-tool");
    EXPECT_EQ(rows[0].executable_path, "/opt/tool/tool");
    EXPECT_EQ(rows[0].install_location, "/opt/tool");
    EXPECT_EQ(rows[0].icon_source, "/opt/tool/icon.ico");
    EXPECT_EQ(rows[0].source, "start_menu_shortcut");
  }
  // Neither has a program file, same source: the later one with an icon takes the place.
  {
    auto a = candidate("Same", std::nullopt, std::string("start_apps"));
    a.app_user_model_id = "A!x";
    auto b = candidate("Same", std::nullopt, std::string("start_apps"));
    b.app_user_model_id = "B!x";
    b.icon_source = "/icons/b.png";
    auto rows = build_app_catalog({a, b});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "b-x");
    EXPECT_EQ(rows[0].icon_source, "/icons/b.png");
  }
  // Only the later one has a program file: it wins whatever the ranks.
  {
    auto a = candidate("Prog", std::nullopt, std::string("start_menu_shortcut"));
    a.shortcut_path = "/menu/prog.desktop";
    auto b = candidate("Prog", "/usr/bin/prog", std::string("uninstall_registry"));
    auto rows = build_app_catalog({a, b});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, "usr-bin-prog");
    EXPECT_EQ(rows[0].shortcut_path, "/menu/prog.desktop");
    EXPECT_EQ(rows[0].source, "uninstall_registry");
  }
  // All ties: the first stays; the later one with an identity wins over one without.
  {
    auto a = candidate("Tie", std::nullopt, std::string("start_apps"));
    a.shortcut_path = "/menu/tie-a";
    auto b = candidate("Tie", std::nullopt, std::string("start_apps"));
    b.shortcut_path = "/menu/tie-b";
    EXPECT_EQ(build_app_catalog({a, b})[0].id, "menu-tie-a");
    b.app_user_model_id = "Tie!B";
    EXPECT_EQ(build_app_catalog({a, b})[0].id, "tie-b");
  }
}

TEST(AppCatalog, IconSourcesInOrderWithoutRepeats) {
  auto c = candidate("Full", "/opt/full/full");
  c.app_user_model_id = "Full.App!Main";
  c.shortcut_path = "/menu/full.lnk";
  c.icon_source = "/opt/full/full";  // same as the program: listed once
  auto rows = build_app_catalog({c});
  ASSERT_TRUE(rows[0].icon_sources);
  EXPECT_EQ(*rows[0].icon_sources,
            (std::vector<std::string>{"shell:AppsFolder\\Full.App!Main", "/menu/full.lnk", "/opt/full/full"}));
  VezizAvovazInstalledApp bare;
  bare.id = "x";
  bare.label = "x";
  fill_icon_sources(bare);
  EXPECT_FALSE(bare.icon_sources);
}

TEST(AppCatalog, OrderByLowerCaseLabelAndOneRowPerLabel) {
  auto rows = build_app_catalog({candidate("beta", "/b"), candidate("Alpha", "/a"), candidate("alpha tool", "/at"),
                                 candidate("Notes", "/n1"), candidate("notes", "/n2")});
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"Alpha", "alpha tool", "beta", "Notes"}));
}

TEST(AppCatalog, RowJsonKeepsOrderAndLeavesAbsentOut) {
  auto c = candidate("Gedit", "/usr/bin/gedit", std::string("desktop_entry"));
  c.launch_kind = "executable";
  c.shortcut_path = "/usr/share/applications/org.gnome.gedit.desktop";
  c.icon_source = "org.gnome.gedit";
  auto rows = build_app_catalog({c});
  EXPECT_EQ(installed_apps_json(rows),
            R"([{"id":"usr-bin-gedit","label":"Gedit","app_name":"Gedit","executable_path":"/usr/bin/gedit",)"
            R"("executable_basename":"gedit","platform":"linux","icon_source":"org.gnome.gedit",)"
            R"("icon_sources":["/usr/share/applications/org.gnome.gedit.desktop","org.gnome.gedit","/usr/bin/gedit"],)"
            R"("source":"desktop_entry","launch_kind":"executable",)"
            R"("shortcut_path":"/usr/share/applications/org.gnome.gedit.desktop"}])");
  EXPECT_EQ(installed_apps_json({}), "[]");
}

// ---- the fixture XDG tree ---------------------------------------------------------------

void write_png(const fs::path& path, int w, int h, guint32 rgba) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(p, rgba);
  ASSERT_TRUE(gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(p);
}

void write_theme(const fs::path& data) {
  const fs::path theme = data / "icons" / "hicolor";
  write_file_text(theme / "index.theme",
                  "[Icon Theme]\nName=Hicolor\nDirectories=32x32/apps,32x32/mimetypes\n\n"
                  "[32x32/apps]\nSize=32\nContext=Applications\nType=Fixed\n\n"
                  "[32x32/mimetypes]\nSize=32\nContext=MimeTypes\nType=Fixed\n");
  write_png(theme / "32x32" / "apps" / "alpha-icon.png", 32, 32, 0xff0000ff);
  write_png(theme / "32x32" / "mimetypes" / "text-x-generic.png", 32, 32, 0x00ff00ff);
}

TEST(AppCatalog, DesktopEntriesOfTheXdgTree) {
  const fs::path apps = XdgTree::data() / "applications";
  const fs::path bin = XdgTree::root() / "bin";
  write_file_text(bin / "run-gamma.sh", "#!/bin/sh\nexit 0\n");
  fs::permissions(bin / "run-gamma.sh", fs::perms::owner_all);
  fs::create_symlink(bin / "run-gamma.sh", bin / "gamma");
  const fs::path gamma_png = XdgTree::root() / "pictures" / "gamma.png";
  write_png(gamma_png, 8, 8, 0x0000ffff);
  write_file_text(apps / "alpha.desktop",
                  "[Desktop Entry]\nType=Application\nName=Alpha Editor\nExec=true %U\nIcon=alpha-icon\n");
  write_file_text(apps / "hidden.desktop", "[Desktop Entry]\nType=Application\nName=Hidden\nExec=true\nHidden=true\n");
  write_file_text(apps / "nodisplay.desktop",
                  "[Desktop Entry]\nType=Application\nName=No Display\nExec=true\nNoDisplay=true\n");
  write_file_text(apps / "gamma.desktop", "[Desktop Entry]\nType=Application\nName=Gamma\nExec=" +
                                              (bin / "gamma").string() + " --flag\nIcon=" + gamma_png.string() + "\n");
  // The same label as Gamma, without a program that can be found: merged.
  write_file_text(apps / "gamma-lost.desktop",
                  "[Desktop Entry]\nType=Application\nName=gamma\nExec=/nonexistent/gamma-lost\nComment=x\n");

  auto rows = list_installed_apps();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(labels(*rows), (std::vector<std::string>{"Alpha Editor", "Gamma"}));
  const auto& alpha = (*rows)[0];
  std::error_code ec;
  EXPECT_EQ(alpha.executable_path, fs::canonical("/usr/bin/true", ec).string());
  EXPECT_EQ(alpha.shortcut_path, (apps / "alpha.desktop").string());
  EXPECT_EQ(alpha.icon_source, "alpha-icon");
  EXPECT_EQ(alpha.source, "desktop_entry");
  EXPECT_EQ(alpha.launch_kind, "executable");
  const auto& gamma = (*rows)[1];
  EXPECT_EQ(gamma.executable_path, fs::canonical(bin / "run-gamma.sh").string());
  EXPECT_EQ(gamma.executable_basename, "run-gamma.sh");
  EXPECT_EQ(gamma.id, catalog_app_id(fs::canonical(bin / "run-gamma.sh").string()));
  ASSERT_TRUE(gamma.icon_sources);
  EXPECT_EQ(gamma.icon_sources->front(), (apps / "gamma.desktop").string());
  EXPECT_EQ(gamma.icon_sources->at(1), gamma_png.string());
}

// ---- icons ------------------------------------------------------------------------------

TEST(AppIcons, SplitIconLocation) {
  const std::vector<std::pair<std::string, IconLocation>> cases = {
      {"\"C:\\Apps\\x.exe\",-101", {"C:\\Apps\\x.exe", -101}},
      {"\"C:\\Apps\\x.exe\"  , 7 ", {"C:\\Apps\\x.exe", 7}},
      {"\"C:\\Apps\\x.exe\" tail", {"C:\\Apps\\x.exe", 0}},
      {"\"C:\\Apps\\x.exe\",+", {"C:\\Apps\\x.exe", 0}},
      {"\"unclosed\\x.exe", {"unclosed\\x.exe", 0}},
      {"C:\\Tools\\a,b\\x.exe", {"C:\\Tools\\a,b\\x.exe", 0}},
      {",0", {",0", 0}},
      {"%SystemRoot%\\system32\\shell32.dll,3", {"%SystemRoot%\\system32\\shell32.dll", 3}},
      {"/usr/share/icons/a.png, 2", {"/usr/share/icons/a.png", 2}},
      {"/x.ico,2147483648", {"/x.ico,2147483648", 0}},
      {"/x.ico,-2147483648", {"/x.ico", INT32_MIN}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_icon_location(in), want) << in;
}

TEST(AppIcons, EnvironmentReferences) {
  testing::ScopedEnv root("DOVIZE_ICON_ROOT", std::string("/opt/root"));
  testing::ScopedEnv gone("DOVIZE_ICON_UNSET", std::nullopt);
  EXPECT_EQ(expand_env_references("%DOVIZE_ICON_ROOT%/a.png"), "/opt/root/a.png");
  EXPECT_EQ(expand_env_references("%DOVIZE_ICON_UNSET%/a.png"), "%DOVIZE_ICON_UNSET%/a.png");
  EXPECT_EQ(expand_env_references("50%/%DOVIZE_ICON_ROOT%"), "50%/%DOVIZE_ICON_ROOT%");
  EXPECT_EQ(expand_env_references("a%DOVIZE_ICON_ROOT%b%c"), "a/opt/rootb%c");
}

// The data URL's PNG, decoded.
GdkPixbuf* decode_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  EXPECT_TRUE(url.starts_with(prefix)) << url.substr(0, 40);
  auto bytes = base64_decode(std::string_view(url).substr(prefix.size()));
  EXPECT_TRUE(bytes);
  if (!bytes) return nullptr;
  EXPECT_TRUE(bytes->starts_with("\x89PNG\r\n\x1a\n"));
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
  if (p) g_object_ref(p);
  g_object_unref(loader);
  return p;
}

struct Size {
  int w, h;
};
Size url_size(const Result<std::optional<std::string>>& r) {
  if (!r || !*r) return {-1, -1};
  GdkPixbuf* p = decode_url(**r);
  if (!p) return {-2, -2};
  Size s{gdk_pixbuf_get_width(p), gdk_pixbuf_get_height(p)};
  g_object_unref(p);
  return s;
}

Size url_size(const std::optional<std::string>& r) { return url_size(Result<std::optional<std::string>>(r)); }

TEST(AppIcons, ImageFilesBecomePngDataUrls) {
  const fs::path dir = XdgTree::data() / "icons" / "icons-files";
  fs::create_directories(dir);
  GdkPixbuf* src = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 12);
  gdk_pixbuf_fill(src, 0x336699ff);
  for (const char* type : {"ico", "bmp", "jpeg", "webp"}) {
    const fs::path p = dir / (std::string("icon.") + type);
    GdkPixbuf* save = src;
    if (std::string_view(type) == "ico") save = gdk_pixbuf_scale_simple(src, 16, 16, GDK_INTERP_NEAREST);
    ASSERT_TRUE(gdk_pixbuf_save(save, p.c_str(), type, nullptr, nullptr)) << type;
    if (save != src) g_object_unref(save);
  }
  fs::rename(dir / "icon.jpeg", dir / "icon.jpg");
  g_object_unref(src);
  write_file_text(dir / "icon.svg",
                  "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='100'>"
                  "<rect width='100' height='100' fill='#336699'/></svg>");

  EXPECT_EQ(url_size(app_icon_data_url((dir / "icon.ico").string())).w, 16);
  for (const char* name : {"icon.bmp", "icon.jpg", "icon.webp"}) {
    auto s = url_size(app_icon_data_url((dir / name).string()));
    EXPECT_EQ(s.w, 16) << name;
    EXPECT_EQ(s.h, 12) << name;
  }
  auto svg = url_size(app_icon_data_url((dir / "icon.svg").string()));
  EXPECT_EQ(svg.w, 32);
  EXPECT_EQ(svg.h, 32);

  // The colour survives: a decoded BMP pixel is the one drawn.
  auto bmp = app_icon_data_url(("  \"" + (dir / "icon.bmp").string() + "\",0  "));
  ASSERT_TRUE(bmp && *bmp);
  GdkPixbuf* p = decode_url(**bmp);
  ASSERT_TRUE(p);
  const guchar* px = gdk_pixbuf_read_pixels(p);
  EXPECT_EQ(px[0], 0x33);
  EXPECT_EQ(px[1], 0x66);
  EXPECT_EQ(px[2], 0x99);
  EXPECT_EQ(px[3], 0xff);
  g_object_unref(p);
}

TEST(AppIcons, PngPassesUnchangedOnlyWithItsSignatureAndBound) {
  const fs::path dir = XdgTree::data() / "icons" / "icons-png";
  write_png(dir / "ok.png", 4, 4, 0x11223344);
  const std::string bytes = read_file_text(dir / "ok.png");
  auto ok = app_icon_data_url((dir / "ok.png").string());
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "data:image/png;base64," + base64_encode(bytes));

  write_file_text(dir / "fake.png", "not a png at all");
  auto fake = app_icon_data_url((dir / "fake.png").string());
  ASSERT_FALSE(fake);
  EXPECT_EQ(fake.error(), "Failed to decode Windows app icon file: not a PNG file");

  std::string big = "\x89PNG\r\n\x1a\n";
  big.resize(kMaxIconFileBytes + 1, '\0');
  write_file_text(dir / "big.png", big);
  auto too_big = app_icon_data_url((dir / "big.png").string());
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().starts_with("Failed to decode Windows app icon file: ")) << too_big.error();

  // A picture wider than 4096 px is refused before it is decoded.
  GdkPixbuf* wide = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kMaxIconSide + 1, 1);
  gdk_pixbuf_fill(wide, 0);
  ASSERT_TRUE(gdk_pixbuf_save(wide, (dir / "wide.bmp").c_str(), "bmp", nullptr, nullptr));
  g_object_unref(wide);
  auto refused = app_icon_data_url((dir / "wide.bmp").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to decode Windows app icon file: image is larger than 4096x4096");
}

TEST(AppIcons, ThemeNamesDesktopEntriesAndContentTypes) {
  write_theme(XdgTree::data());
  auto named = url_size(app_icon_data_url("alpha-icon"));
  EXPECT_EQ(named.w, 32);
  EXPECT_EQ(named.h, 32);
  EXPECT_EQ(url_size(app_icon_data_url("no-such-icon-anywhere")).w, -1);  // nothing, not an error

  const fs::path entry = XdgTree::root() / "home-data" / "applications" / "alpha-icon-test.desktop";
  write_file_text(entry, "[Desktop Entry]\nType=Application\nName=Alpha\nExec=true\nIcon=alpha-icon\nNoDisplay=true\n");
  EXPECT_EQ(url_size(app_icon_data_url(entry.string())).w, 32);

  // A text file of the theme's folders gets the icon of its content type.
  const fs::path text = XdgTree::data() / "icons" / "notes.txt";
  write_file_text(text, "hello\n");
  EXPECT_EQ(url_size(app_icon_data_url(text.string())).w, 32);
}

TEST(AppIcons, PathsOutsideTheThemeAndTheEntriesGiveNothing) {
  write_theme(XdgTree::data());
  const fs::path outside = XdgTree::root() / "private";
  write_png(outside / "secret.png", 4, 4, 0x11223344);
  write_file_text(outside / "notes.txt", "hello\n");
  write_file_text(outside / "elsewhere.desktop",
                  "[Desktop Entry]\nType=Application\nName=Else\nExec=true\nIcon=alpha-icon\n");
  // A link in the theme's folder to a file outside, and a path that climbs out.
  const fs::path theme = XdgTree::data() / "icons";
  fs::create_symlink(outside / "secret.png", theme / "linked-out.png");
  const std::string climbing = (theme / ".." / ".." / "private" / "secret.png").string();
  for (const std::string& source : {(outside / "secret.png").string(), (outside / "notes.txt").string(),
                                    (outside / "elsewhere.desktop").string(), (outside / "missing.png").string(),
                                    (theme / "linked-out.png").string(), climbing, std::string("/etc/passwd")}) {
    auto r = app_icon_data_url(source);
    ASSERT_TRUE(r) << source << ": " << r.error();
    EXPECT_FALSE(*r) << source;
  }
  EXPECT_FALSE(app_icon_data_url_from_sources({(outside / "secret.png").string()}));

  // The icon file an installed entry names is read, wherever it lies.
  const fs::path entry = XdgTree::root() / "home-data" / "applications" / "private-icon-test.desktop";
  write_file_text(entry, "[Desktop Entry]\nType=Application\nName=Private\nExec=true\nNoDisplay=true\nIcon=" +
                             (outside / "secret.png").string() + "\n");
  const auto through_entry = url_size(app_icon_data_url(entry.string()));
  EXPECT_EQ(through_entry.w, 4);
  EXPECT_EQ(through_entry.h, 4);
}

TEST(AppIcons, NothingCasesAndTheSourceList) {
  for (const char* s : {"", "   ", "shell:AppsFolder\\Microsoft.App!Main", "SHELL:APPSFOLDER\\X!Y"}) {
    auto r = app_icon_data_url(s);
    ASSERT_TRUE(r) << s;
    EXPECT_FALSE(*r) << s;
  }
  EXPECT_FALSE(app_icon_data_url_from_sources({}));
  write_theme(XdgTree::data());
  const fs::path fake = XdgTree::data() / "icons" / "icons-list" / "fake.png";
  write_file_text(fake, "garbage");
  auto first_fails = app_icon_data_url_from_sources({fake.string(), "alpha-icon"});
  ASSERT_TRUE(first_fails);
  EXPECT_EQ(url_size(first_fails).w, 32);
  EXPECT_FALSE(app_icon_data_url_from_sources({fake.string(), "no-such-icon-anywhere"}));
}

}  // namespace
}  // namespace dovize::veziz_avovaz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::veziz_avovaz::XdgTree);
  return RUN_ALL_TESTS();
}
