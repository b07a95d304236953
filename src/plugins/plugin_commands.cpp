#include "plugins/plugin_commands.hpp"
#include "plugins/plugin_resources.hpp"

#include "core/edition.hpp"
#include "core/log.hpp"
#include "core/process_args.hpp"
#include "platform/desktop_files.hpp"
#include "platform/png_rgba.hpp"
#include "platform/tray_icon_look.hpp"
#include "plugins/app_tray_icon.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace dovize::plugins {

namespace fs = std::filesystem;
using platform::Json;
using platform::PageCall;

std::string plugin_arg_error(const PageCall& call, const std::string& key, const char* expected) {
  const bool present = call.payload.is_object() && call.payload.contains(key);
  if (!present)
    return "invalid args `" + key + "` for command `" + call.cmd + "`: command " + call.cmd + " missing required key " +
           key;
  return "invalid args `" + key + "` for command `" + call.cmd + "`: invalid type, expected " + expected;
}

std::vector<std::string> restart_command_line() {
  std::vector<std::string> out;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  out.push_back(ec ? std::string("dovize") : exe.string());
  for (auto& arg : process_arguments())
    if (arg != "--autostart") out.push_back(std::move(arg));
  return out;
}

std::optional<std::string> plugin_system_command(std::string_view cmd) {
  // The Linux updater downloads a release, checks its signature and keeps it
  // in the updates folder: both download commands do that.
  if (cmd == "plugin:updater|check") return std::string("check_for_update");
  if (cmd == "plugin:updater|download" || cmd == "plugin:updater|download_and_install")
    return std::string("download_and_install_update");
  return std::nullopt;
}

std::shared_ptr<PluginResources> plugin_resources(const platform::AppHandle& app) {
  if (auto r = app.state<PluginResources>()) return r;
  app.manage(std::make_shared<PluginResources>());
  return app.state<PluginResources>();
}

namespace {

constexpr std::string_view kNoUpdateInstall =
    "Updates are not installed on Linux: a downloaded release is verified and kept in the updates folder";

const Json* find_arg(const PageCall& call, const std::string& key) {
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find(key);
  return it == call.payload.end() ? nullptr : &*it;
}

// The text of a missing or mistyped text argument.
std::optional<std::string> text_arg(const PageCall& call, const std::string& key, std::string& out) {
  const Json* v = find_arg(call, key);
  if (!v || !v->is_string()) return plugin_arg_error(call, key, "a string");
  out = v->get<std::string>();
  return std::nullopt;
}

std::optional<std::string> u32_arg(const PageCall& call, const std::string& key, std::uint32_t& out) {
  const Json* v = find_arg(call, key);
  if (!v || !v->is_number_unsigned() || v->get<std::uint64_t>() > 0xFFFFFFFFull)
    return plugin_arg_error(call, key, "u32");
  out = v->get<std::uint32_t>();
  return std::nullopt;
}

// A byte list ([0..255, …]) argument.
std::optional<std::string> bytes_arg(const PageCall& call, const std::string& key, std::vector<std::uint8_t>& out) {
  const Json* v = find_arg(call, key);
  if (!v || !v->is_array()) return plugin_arg_error(call, key, "a sequence of bytes");
  out.clear();
  out.reserve(v->size());
  for (const auto& b : *v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return plugin_arg_error(call, key, "a sequence of bytes");
    out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  }
  return std::nullopt;
}

std::optional<std::string> text_list_arg(const PageCall& call, const std::string& key, std::vector<std::string>& out) {
  const Json* v = find_arg(call, key);
  if (!v || !v->is_array()) return plugin_arg_error(call, key, "a sequence of strings");
  out.clear();
  for (const auto& s : *v) {
    if (!s.is_string()) return plugin_arg_error(call, key, "a sequence of strings");
    out.push_back(s.get<std::string>());
  }
  return std::nullopt;
}

Json payload_of(const PageCall& call) {
  const Json* v = find_arg(call, "payload");
  return v ? *v : Json(nullptr);
}

std::string program_path() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("dovize") : exe.string();
}

std::shared_ptr<PluginResources> resources(const platform::AppHandle& app) { return plugin_resources(app); }

// ---- path ----

Result<fs::path> named_folder(const std::string& name) {
  auto env_dir = [](const char* var, const fs::path& fallback) -> Result<fs::path> {
    const char* v = std::getenv(var);
    if (v && *v == '/') return fs::path(v);
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return err("unknown path");
    return fs::path(home) / fallback;
  };
  if (name == "home") {
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') return err("unknown path");
    return fs::path(home);
  }
  if (name == "config") return env_dir("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return env_dir("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return env_dir("XDG_CACHE_HOME", ".cache");
  if (name == "temp") return fs::temp_directory_path();
  if (name == "appConfig" || name == "appData" || name == "appLocalData") {
    DOVIZE_TRY_ASSIGN(auto config, env_dir("XDG_CONFIG_HOME", ".config"));
    return config / std::string(kAppName);
  }
  if (name == "appLog") {
    DOVIZE_TRY_ASSIGN(auto config, env_dir("XDG_CONFIG_HOME", ".config"));
    return config / std::string(kAppName) / "logs";
  }
  if (name == "appCache") {
    DOVIZE_TRY_ASSIGN(auto cache, env_dir("XDG_CACHE_HOME", ".cache"));
    return cache / std::string(kAppIdentifier);
  }
  return err("unknown path");
}

std::string normal_text(const fs::path& p) {
  auto text = p.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text.empty() ? std::string(".") : text;
}

bool handle_path(const PageCall& call, const std::function<bool(bool, Json)>& answer) {
  const std::string& c = call.cmd;
  std::string path;
  if (c == "plugin:path|basename") {
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    auto name = fs::path(path).filename().string();
    if (name.empty() || name == "." || name == "..") return answer(false, "Could not get file name");
    if (const Json* ext = find_arg(call, "ext"); ext && ext->is_string()) {
      auto suffix = ext->get<std::string>();
      if (!suffix.empty() && suffix.front() != '.') suffix.insert(suffix.begin(), '.');
      if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
        name.resize(name.size() - suffix.size());
    }
    return answer(true, name);
  }
  if (c == "plugin:path|dirname") {
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    auto parent = fs::path(path).parent_path();
    if (parent.empty() || parent == fs::path(path)) return answer(false, "Could not get parent");
    return answer(true, parent.string());
  }
  if (c == "plugin:path|extname") {
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    auto ext = fs::path(path).extension().string();
    if (ext.size() < 2) return answer(false, "Could not get extension");
    return answer(true, ext.substr(1));
  }
  if (c == "plugin:path|is_absolute") {
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    return answer(true, fs::path(path).is_absolute());
  }
  if (c == "plugin:path|normalize") {
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    return answer(true, normal_text(path));
  }
  if (c == "plugin:path|join" || c == "plugin:path|resolve") {
    std::vector<std::string> parts;
    if (auto e = text_list_arg(call, "paths", parts)) return answer(false, *e);
    fs::path joined = c == "plugin:path|resolve" ? fs::current_path() : fs::path();
    for (const auto& p : parts) joined /= p;
    return answer(true, normal_text(joined));
  }
  if (c == "plugin:path|resolve_directory") {
    std::string directory;
    if (auto e = text_arg(call, "directory", directory)) return answer(false, *e);
    auto base = named_folder(directory);
    if (!base) return answer(false, base.error());
    fs::path out = *base;
    if (const Json* rel = find_arg(call, "path"); rel && rel->is_string() && !rel->get<std::string>().empty()) {
      fs::path r(rel->get<std::string>());
      // Stays inside the named folder.
      auto normal = r.lexically_normal();
      if (r.is_absolute() || normal.empty() || *normal.begin() == "..") return answer(false, "path leaves the folder");
      out /= normal;
    }
    return answer(true, normal_text(out));
  }
  return false;
}

// ---- image ----

Result<platform::RgbaImage> read_png_file(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return err("not a regular file: " + path);
  constexpr std::uintmax_t kMaxBytes = 32u << 20;
  if (fs::file_size(path, ec) > kMaxBytes) return err("image file too large: " + path);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return platform::decode_png(bytes);
}

// An image argument as pages give one: the id of an image resource, the
// path of a PNG file, or the bytes of one; null is no image.
std::optional<std::string> image_arg(const platform::AppHandle& app, const PageCall& call, const std::string& key,
                                     platform::RgbaImage& out) {
  const Json* v = find_arg(call, key);
  out = {};
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_unsigned()) {
    auto res = resources(app);
    std::lock_guard lock(res->mutex);
    auto it = v->get<std::uint64_t>() > 0xFFFFFFFFull ? res->images.end() : res->images.find(v->get<std::uint32_t>());
    if (it == res->images.end()) return "resource id " + v->dump() + " is invalid";
    out = it->second;
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  if (!v->is_string() && bytes_arg(call, key, bytes)) return plugin_arg_error(call, key, "an image");
  auto image = v->is_string() ? read_png_file(v->get<std::string>()) : platform::decode_png(bytes);
  if (!image) return image.error();
  out = std::move(*image);
  return std::nullopt;
}

Json image_size_json(const platform::RgbaImage& image) {
  Json j = Json::object();
  j["width"] = image.width;
  j["height"] = image.height;
  return j;
}

bool handle_image(const platform::AppHandle& app, const PageCall& call, const std::function<bool(bool, Json)>& answer) {
  const std::string& c = call.cmd;
  auto keep = [&](platform::RgbaImage image) {
    auto res = resources(app);
    std::lock_guard lock(res->mutex);
    if (res->images.size() >= PluginResources::kMaxImages) return answer(false, "too many open images");
    auto id = res->next_id++;
    res->images[id] = std::move(image);
    return answer(true, id);
  };
  if (c == "plugin:image|new") {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0, height = 0;
    if (auto e = bytes_arg(call, "rgba", rgba)) return answer(false, *e);
    if (auto e = u32_arg(call, "width", width)) return answer(false, *e);
    if (auto e = u32_arg(call, "height", height)) return answer(false, *e);
    if (static_cast<std::uint64_t>(width) * height * 4 != rgba.size())
      return answer(false, "the RGBA data does not match " + std::to_string(width) + "x" + std::to_string(height));
    return keep(platform::RgbaImage{width, height, std::move(rgba)});
  }
  if (c == "plugin:image|from_bytes") {
    std::vector<std::uint8_t> bytes;
    if (auto e = bytes_arg(call, "bytes", bytes)) return answer(false, *e);
    auto image = platform::decode_png(bytes);
    if (!image) return answer(false, image.error());
    return keep(std::move(*image));
  }
  if (c == "plugin:image|from_path") {
    std::string path;
    if (auto e = text_arg(call, "path", path)) return answer(false, *e);
    auto image = read_png_file(path);
    if (!image) return answer(false, image.error());
    return keep(std::move(*image));
  }
  if (c == "plugin:image|rgba" || c == "plugin:image|size") {
    std::uint32_t rid = 0;
    if (auto e = u32_arg(call, "rid", rid)) return answer(false, *e);
    auto res = resources(app);
    std::lock_guard lock(res->mutex);
    auto it = res->images.find(rid);
    if (it == res->images.end()) return answer(false, "resource id " + std::to_string(rid) + " is invalid");
    if (c == "plugin:image|size") return answer(true, image_size_json(it->second));
    return answer(true, Json(it->second.pixels));
  }
  if (c == "plugin:resources|close") {
    std::uint32_t rid = 0;
    if (auto e = u32_arg(call, "rid", rid)) return answer(false, *e);
    auto res = resources(app);
    std::lock_guard lock(res->mutex);
    if (res->images.erase(rid) == 0 && res->menus.erase(rid) == 0)
      return answer(false, "resource id " + std::to_string(rid) + " is invalid");
    // A closed menu entry leaves the menus that held it.
    for (auto& [_, menu] : res->menus) std::erase(menu.items, rid);
    return answer(true, nullptr);
  }
  return false;
}

// ---- opener, shell, autostart, process ----

bool handle_desktop(const platform::AppHandle& app, const PageCall& call,
                    const std::function<bool(bool, Json)>& answer) {
  const std::string& c = call.cmd;
  if (c == "plugin:opener|open_url" || c == "plugin:shell|open") {
    // The access check has already held the address against the opener's
    // scope.
    std::string target;
    if (auto e = text_arg(call, c == "plugin:shell|open" ? "path" : "url", target)) return answer(false, *e);
    if (const Json* with = find_arg(call, "with"); with && !with->is_null())
      return answer(false, "Not allowed to open url " + target + " with " +
                               (with->is_string() ? with->get<std::string>() : with->dump()));
    if (auto st = app.shell().open_external(target); !st) return answer(false, st.error());
    return answer(true, nullptr);
  }
  if (c == "plugin:opener|reveal_item_in_dir") {
    std::vector<std::string> paths;
    if (const Json* one = find_arg(call, "path"); one && one->is_string()) {
      paths.push_back(one->get<std::string>());
    } else if (auto e = text_list_arg(call, "paths", paths)) {
      return answer(false, plugin_arg_error(call, "path", "a string"));
    }
    for (const auto& p : paths) {
      std::error_code ec;
      fs::path path(p);
      if (!path.is_absolute() || !fs::exists(path, ec))
        return answer(false, "Failed to reveal " + p + ": no such file");
      if (auto st = app.shell().reveal_path(path.string()); !st) return answer(false, st.error());
    }
    return answer(true, nullptr);
  }
  if (c.starts_with("plugin:autostart|")) {
    auto entry = platform::AutostartEntry::for_user();
    if (!entry) return answer(false, entry.error());
    if (c == "plugin:autostart|is_enabled") return answer(true, entry->is_enabled());
    if (c == "plugin:autostart|enable") {
      if (auto st = entry->enable(program_path()); !st) return answer(false, st.error());
      log::info("[Autostart] Enabled: {}", entry->path().string());
      return answer(true, nullptr);
    }
    if (c == "plugin:autostart|disable") {
      if (auto st = entry->disable(); !st) return answer(false, st.error());
      log::info("[Autostart] Disabled");
      return answer(true, nullptr);
    }
    return false;
  }
  if (c == "plugin:process|exit") {
    int code = 0;
    if (const Json* v = find_arg(call, "code"); v && v->is_number_integer()) code = v->get<int>();
    log::info("[App] Exit asked by the page (code {})", code);
    app.exit(code);
    return answer(true, nullptr);
  }
  if (c == "plugin:process|restart") {
    auto request = app.state<RestartRequest>();
    if (!request) {
      app.manage(std::make_shared<RestartRequest>());
      request = app.state<RestartRequest>();
    }
    request->requested.store(true);
    log::info("[App] Restart asked by the page");
    app.exit(0);
    return answer(true, nullptr);
  }
  return false;
}

// ---- tray ----

// The application's one tray icon, by its id "main": pages may find it and
// change its image, title, tooltip and visibility. Icons of their own, native
// menus and template images have no counterpart here.
bool handle_tray(const platform::AppHandle& app, const PageCall& call, const std::function<bool(bool, Json)>& answer) {
  const std::string& c = call.cmd;
  auto icon = app.state<AppTrayIcon>();
  auto res = resources(app);
  if (c == "plugin:tray|get_by_id") {
    std::string id;
    if (auto e = text_arg(call, "id", id)) return answer(false, *e);
    if (!icon || !icon->icon || id != icon->icon->id()) return answer(true, nullptr);
    std::lock_guard lock(res->mutex);
    if (res->tray_rid == 0) res->tray_rid = res->next_id++;
    return answer(true, res->tray_rid);
  }
  if (c == "plugin:tray|new" || c == "plugin:tray|remove_by_id")
    return answer(false, "The tray icon belongs to the application; pages cannot add or remove tray icons");
  if (c == "plugin:tray|set_menu" || c == "plugin:tray|set_show_menu_on_left_click")
    return answer(false, "Tray icons on Linux have no native menu: the application shows its own menu window");
  if (c == "plugin:tray|set_icon_as_template") return answer(false, "Template tray icons exist only on macOS");

  // The commands on the icon, named by its resource id.
  std::uint32_t rid = 0;
  if (auto e = u32_arg(call, "rid", rid)) return answer(false, *e);
  {
    std::lock_guard lock(res->mutex);
    if (rid == 0 || rid != res->tray_rid || !icon || !icon->icon)
      return answer(false, "resource id " + std::to_string(rid) + " is invalid");
  }
  // Null or absent text: the default (the application's tooltip; no title).
  auto optional_text = [&](const std::string& key, std::optional<std::string>& out) -> std::optional<std::string> {
    const Json* v = find_arg(call, key);
    if (v && !v->is_null() && !v->is_string()) return plugin_arg_error(call, key, "a string");
    if (v && v->is_string()) out = v->get<std::string>();
    return std::nullopt;
  };
  auto done = [&](const Status& st) { return st ? answer(true, nullptr) : answer(false, st.error()); };
  auto* look = dynamic_cast<platform::TrayIconLook*>(icon->icon.get());
  if (!look && (c == "plugin:tray|set_title" || c == "plugin:tray|set_icon" || c == "plugin:tray|set_visible"))
    return answer(false, "This tray icon shows only its tooltip");
  if (c == "plugin:tray|set_tooltip") {
    std::optional<std::string> tooltip;
    if (auto e = optional_text("tooltip", tooltip)) return answer(false, *e);
    return done(icon->icon->set_tooltip(tooltip.value_or(std::string(kTrayTooltip))));
  }
  if (c == "plugin:tray|set_title") {
    std::optional<std::string> title;
    if (auto e = optional_text("title", title)) return answer(false, *e);
    return done(look->set_title(title));
  }
  if (c == "plugin:tray|set_icon") {
    platform::RgbaImage image;
    if (auto e = image_arg(app, call, "icon", image)) return answer(false, *e);
    return done(look->set_image(image));
  }
  if (c == "plugin:tray|set_visible") {
    const Json* v = find_arg(call, "visible");
    if (!v || !v->is_boolean()) return answer(false, plugin_arg_error(call, "visible", "a boolean"));
    return done(look->set_visible(v->get<bool>()));
  }
  if (c == "plugin:tray|set_temp_dir_path") {
    // The image goes to the tray host over D-Bus (or X) as pixels: no icon
    // file is ever written, so the folder for them changes nothing.
    std::optional<std::string> path;
    if (auto e = optional_text("path", path)) return answer(false, *e);
    return answer(true, nullptr);
  }
  return false;
}

// ---- web views ----

bool handle_webview(const platform::AppHandle& app, const PageCall& call,
                    const std::function<bool(bool, Json)>& answer) {
  const std::string& c = call.cmd;
  if (c == "plugin:webview|get_all_webviews") {
    Json list = Json::array();
    for (const auto& label : app.shell().window_labels()) {
      Json w = Json::object();
      w["label"] = label;
      w["windowLabel"] = label;
      list.push_back(std::move(w));
    }
    return answer(true, list);
  }
  if (c == "plugin:webview|webview_position" || c == "plugin:webview|webview_size") {
    std::string label = call.window_label;
    if (const Json* v = find_arg(call, "label"); v && v->is_string()) label = v->get<std::string>();
    auto window = app.window(label);
    if (!window) return answer(false, "webview not found");
    if (c == "plugin:webview|webview_position") return answer(true, Json{{"x", 0}, {"y", 0}});
    auto inner = window->inner_size();
    if (!inner) return answer(false, inner.error());
    return answer(true, Json{{"width", inner->width}, {"height", inner->height}});
  }
  if (c == "plugin:webview|internal_toggle_devtools") return answer(true, nullptr);  // no developer tools here
  if (c == "plugin:webview|create_webview_window") {
    const Json* options = find_arg(call, "options");
    if (!options || !options->is_object()) return answer(false, plugin_arg_error(call, "options", "a map"));
    platform::WindowSpec spec;
    if (!options->contains("label") || !(*options)["label"].is_string())
      return answer(false, "invalid args `options` for command `" + c + "`: missing field `label`");
    spec.label = (*options)["label"].get<std::string>();
    for (char ch : spec.label)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_' || ch == '/' || ch == ':'))
        return answer(false, "Window labels can only include alphanumeric characters, `-`, `/`, `:` and `_`.");
    // Only pages of the application itself; an outside address never loads
    // in a window of the application.
    std::string url = options->value("url", std::string("index.html"));
    if (url.find("://") != std::string::npos || url.starts_with("//") || url.find(':') != std::string::npos)
      return answer(false, "only pages of the application can be opened in a window");
    spec.url = url.starts_with("/") ? url : "/" + url;
    spec.title = options->value("title", std::string(kAppName));
    spec.size = {options->value("width", 800), options->value("height", 600)};
    spec.visible = options->value("visible", true);
    spec.resizable = options->value("resizable", true);
    spec.decorations = options->value("decorations", true);
    auto created = app.shell().create_window(spec);
    if (!created) return answer(false, created.error());
    return answer(true, nullptr);
  }
  return false;
}

}  // namespace

bool handle_plugin_call(const platform::AppHandle& app, platform::PageCall& call) {
  std::function<bool(bool, Json)> answer = [&](bool ok, Json v) {
    if (call.reply) call.reply(ok, std::move(v));
    return true;
  };
  const std::string& c = call.cmd;
  if (c == "plugin:event|emit") {
    std::string event;
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    app.emit(event, payload_of(call));
    return answer(true, nullptr);
  }
  if (c == "plugin:event|emit_to") {
    std::string target, event;
    if (auto e = text_arg(call, "target", target)) return answer(false, *e);
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    app.emit_to(target, event, payload_of(call));
    return answer(true, nullptr);
  }
  // Pages keep their listeners themselves (every event reaches every page
  // of its target); the shell hands out the ids.
  if (c == "plugin:event|listen") {
    std::string event;
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    auto res = resources(app);
    std::lock_guard lock(res->mutex);
    return answer(true, res->next_listener++);
  }
  if (c == "plugin:event|unlisten") {
    std::string event;
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    return answer(true, nullptr);
  }
  if (c == "plugin:app|name") return answer(true, std::string(kAppName));
  if (c == "plugin:app|version") return answer(true, std::string(kAppVersion));
  if (c == "plugin:app|identifier") return answer(true, std::string(kAppIdentifier));
  // The shell is part of the application and carries its version.
  if (c == "plugin:app|shell_version") return answer(true, std::string(kAppVersion));
  // Not installed from a package bundle of its own.
  if (c == "plugin:app|bundle_type") return answer(true, nullptr);
  if (c == "plugin:app|register_listener" || c == "plugin:app|remove_listener") {
    std::string event;
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    return answer(true, nullptr);
  }
  if (c.starts_with("plugin:window|")) return handle_window_plugin_call(app, call);
  if (c.starts_with("plugin:path|")) return handle_path(call, answer);
  if (c.starts_with("plugin:image|") || c == "plugin:resources|close") return handle_image(app, call, answer);
  if (c.starts_with("plugin:webview|")) return handle_webview(app, call, answer);
  if (c.starts_with("plugin:menu|")) return handle_menu_plugin_call(app, call, answer);
  if (c.starts_with("plugin:tray|")) return handle_tray(app, call, answer);
  if (c == "plugin:updater|install") return answer(false, std::string(kNoUpdateInstall));
  return handle_desktop(app, call, answer);
}

}  // namespace dovize::plugins
