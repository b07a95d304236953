#include "veziz_avovaz/app_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <type_traits>

#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "platform/output_image.hpp"
#include "veziz_avovaz/app_catalog.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace oi = platform::output_image;

constexpr std::string_view kShellPrefix = "shell:AppsFolder\\";
constexpr std::string_view kDataUrlPrefix = "data:image/png;base64,";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// An Icon key that names another desktop entry is followed this far.
constexpr int kMaxIndirections = 2;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;

std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return unicode::ascii_lower(text.substr(0, prefix.size())) == unicode::ascii_lower(prefix);
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parse_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string extension_of(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return unicode::ascii_lower(std::string_view(path).substr(dot + 1));
}

std::string data_url(std::string_view png) { return std::string(kDataUrlPrefix) + base64_encode(png); }

// The pixbuf's pixels as RGBA (opaque when it has no alpha), encoded as PNG.
Result<std::string> pixbuf_png(GdkPixbuf* pixbuf, std::string_view failure) {
  PixbufPtr rgba(gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                  : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_n_channels(rgba.get()) != 4 || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8)
    return err(std::string(failure) + "unsupported pixel layout");
  oi::Rgba image;
  image.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  image.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  const int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* px = gdk_pixbuf_read_pixels(rgba.get());
  image.pixels.resize(size_t{image.width} * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y)
    std::copy_n(px + size_t(y) * stride, size_t{image.width} * 4, image.pixels.data() + size_t(y) * image.width * 4);
  auto png = oi::encode_png(image);
  if (!png) return err(std::string(failure) + png.error());
  return data_url(*png);
}

Result<std::optional<std::string>> image_file_icon(const std::string& path, const std::string& ext, uint64_t size) {
  const std::string decode_failure = "Failed to decode Windows app icon file: ";
  if (size > kMaxIconFileBytes) return err(decode_failure + "file is larger than 10 MiB");
  if (ext == "png") {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err("Failed to read Windows app icon file: cannot open " + path);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err("Failed to read Windows app icon file: read error");
    if (!std::string_view(bytes).starts_with(kPngSignature)) return err(decode_failure + "not a PNG file");
    return std::optional<std::string>(data_url(bytes));
  }
  GError* error = nullptr;
  PixbufPtr pixbuf;
  if (ext == "svg") {
    pixbuf.reset(gdk_pixbuf_new_from_file_at_size(path.c_str(), kIconSize, kIconSize, &error));
  } else {
    int w = 0, h = 0;
    if (!gdk_pixbuf_get_file_info(path.c_str(), &w, &h)) return err(decode_failure + "unrecognised image file");
    if (w > kMaxIconSide || h > kMaxIconSide) return err(decode_failure + "image is larger than 4096x4096");
    pixbuf.reset(gdk_pixbuf_new_from_file(path.c_str(), &error));
  }
  if (!pixbuf) return err(decode_failure + error_text(error));
  if (error) g_error_free(error);
  DOVIZE_TRY_ASSIGN(auto url, pixbuf_png(pixbuf.get(), "Failed to encode Windows app icon file as PNG: "));
  return std::optional<std::string>(std::move(url));
}

// GTK's icon theme, loaded on the first lookup rather than linked: a program
// that never asks for an icon (the headless back end) maps none of GTK's
// libraries at start. The desktop program has GTK loaded already. Without
// GTK every themed lookup finds nothing.
struct GtkIconFunctions {
  decltype(&gtk_icon_theme_new) theme_new = nullptr;
  decltype(&gtk_icon_theme_lookup_icon) lookup_icon = nullptr;
  decltype(&gtk_icon_theme_lookup_by_gicon) lookup_by_gicon = nullptr;
  decltype(&gtk_icon_theme_get_search_path) get_search_path = nullptr;
  decltype(&gtk_icon_info_load_icon) load_icon = nullptr;
};

const GtkIconFunctions* gtk_icons() {
  static const GtkIconFunctions* functions = []() -> const GtkIconFunctions* {
    void* gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!gtk) return nullptr;
    static GtkIconFunctions f;
    auto bind = [gtk](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(gtk, name));
      return fn != nullptr;
    };
    if (!bind(f.theme_new, "gtk_icon_theme_new") || !bind(f.lookup_icon, "gtk_icon_theme_lookup_icon") ||
        !bind(f.lookup_by_gicon, "gtk_icon_theme_lookup_by_gicon") ||
        !bind(f.get_search_path, "gtk_icon_theme_get_search_path") || !bind(f.load_icon, "gtk_icon_info_load_icon"))
      return nullptr;
    return &f;
  }();
  return functions;
}

GtkIconTheme* icon_theme() {
  // One theme per call: nothing is cached between calls, and the theme
  // reads the XDG data folders of the moment.
  const GtkIconFunctions* gtk = gtk_icons();
  return gtk ? gtk->theme_new() : nullptr;
}

Result<std::optional<std::string>> icon_info_png(GtkIconInfo* info) {
  if (!info) return std::optional<std::string>();
  GError* error = nullptr;
  PixbufPtr pixbuf(gtk_icons()->load_icon(info, &error));
  g_object_unref(info);
  if (!pixbuf) {
    if (error) g_error_free(error);
    return std::optional<std::string>();
  }
  DOVIZE_TRY_ASSIGN(auto url, pixbuf_png(pixbuf.get(), "Failed to encode Windows app icon PNG: "));
  return std::optional<std::string>(std::move(url));
}

Result<std::optional<std::string>> themed_icon(std::string_view name) {
  std::unique_ptr<GtkIconTheme, GObjectUnref> theme(icon_theme());
  if (!theme) return std::optional<std::string>();
  std::string n(name);
  return icon_info_png(gtk_icons()->lookup_icon(theme.get(), n.c_str(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
}

// The icon of the file's content type (the type told by its name when the
// file does not exist).
Result<std::optional<std::string>> content_type_icon(const std::string& path, bool exists) {
  std::unique_ptr<GIcon, GObjectUnref> icon;
  if (exists) {
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(path.c_str()));
    std::unique_ptr<GFileInfo, GObjectUnref> info(
        g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_ICON, G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (info) {
      if (GIcon* i = g_file_info_get_icon(info.get())) icon.reset(G_ICON(g_object_ref(i)));
    }
  }
  if (!icon) {
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    if (type) {
      icon.reset(g_content_type_get_icon(type));
      g_free(type);
    }
  }
  if (!icon) return std::optional<std::string>();
  std::unique_ptr<GtkIconTheme, GObjectUnref> theme(icon_theme());
  if (!theme) return std::optional<std::string>();
  return icon_info_png(gtk_icons()->lookup_by_gicon(theme.get(), icon.get(), kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE));
}

Result<std::optional<std::string>> icon_of(std::string_view source, int depth);

bool lies_under(const std::string& path, const std::filesystem::path& root) {
  std::error_code ec;
  const auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return false;
  const std::string r = canonical_root.string();
  return path.size() > r.size() && path.compare(0, r.size(), r) == 0 && (r.back() == '/' || path[r.size()] == '/');
}

// A path source is read only when it resolves to a file of the icon theme's
// folders, a desktop entry of the XDG application folders, or the icon or
// program that an installed desktop entry names; `from_entry` is set for the
// icon named by an entry already accepted. The resolved path is returned.
std::optional<std::string> approved_icon_path(const std::string& path, bool from_entry) {
  std::error_code ec;
  const std::string canonical = std::filesystem::canonical(path, ec).string();
  if (ec || canonical.empty()) return std::nullopt;
  if (from_entry) return canonical;
  std::unique_ptr<GtkIconTheme, GObjectUnref> theme(icon_theme());
  gchar** folders = nullptr;
  gint count = 0;
  if (theme) gtk_icons()->get_search_path(theme.get(), &folders, &count);
  bool approved = false;
  for (gint i = 0; i < count && !approved; ++i) approved = lies_under(canonical, folders[i]);
  g_strfreev(folders);
  if (approved) return canonical;
  if (extension_of(canonical) == "desktop") {
    if (lies_under(canonical, std::filesystem::path(g_get_user_data_dir()) / "applications")) return canonical;
    for (const gchar* const* dir = g_get_system_data_dirs(); *dir; ++dir)
      if (lies_under(canonical, std::filesystem::path(*dir) / "applications")) return canonical;
  }
  for (const auto& entry : desktop_entry_candidates()) {
    for (const auto* named : {&entry.icon_source, &entry.executable_path, &entry.shortcut_path}) {
      if (!*named || (*named)->find('/') == std::string::npos) continue;
      std::error_code e;
      if (std::filesystem::canonical(**named, e).string() == canonical && !e) return canonical;
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> desktop_entry_icon(const std::string& path, int depth) {
  std::unique_ptr<GDesktopAppInfo, GObjectUnref> info(g_desktop_app_info_new_from_filename(path.c_str()));
  if (!info) return std::optional<std::string>();
  gchar* icon = g_desktop_app_info_get_string(info.get(), G_KEY_FILE_DESKTOP_KEY_ICON);
  if (!icon) return std::optional<std::string>();
  std::string text(icon);
  g_free(icon);
  if (depth >= kMaxIndirections) return std::optional<std::string>();
  return icon_of(text, depth + 1);
}

Result<std::optional<std::string>> icon_of(std::string_view source, int depth) {
  std::string_view trimmed = unicode::trim(source);
  if (trimmed.empty()) return std::optional<std::string>();
  // Application identities of the Windows shell name no icon here.
  if (starts_with_ascii_ci(trimmed, kShellPrefix)) return std::optional<std::string>();
  IconLocation loc = split_icon_location(trimmed);
  std::string path = expand_env_references(strip_quotes(unicode::trim(loc.path)));
  if (path.empty()) return std::optional<std::string>();

  // A bare name is an icon of the theme.
  if (path.find('/') == std::string::npos) return themed_icon(path);
  // Any other file gives nothing, whether or not it exists.
  auto approved = approved_icon_path(path, depth > 0);
  if (!approved) return std::optional<std::string>();
  path = std::move(*approved);

  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  const std::string ext = extension_of(path);
  static constexpr std::string_view kImageExts[] = {"png", "ico", "bmp", "jpg", "jpeg", "webp", "svg"};
  const bool image = std::find(std::begin(kImageExts), std::end(kImageExts), ext) != std::end(kImageExts);
  if (image && exists && S_ISREG(st.st_mode)) return image_file_icon(path, ext, static_cast<uint64_t>(st.st_size));
  if (ext == "desktop" && exists) {
    auto found = desktop_entry_icon(path, depth);
    if (found && *found) return found;
  }
  return content_type_icon(path, exists);
}

}  // namespace

IconLocation split_icon_location(std::string_view text) {
  IconLocation out;
  if (!text.empty() && text.front() == '"') {
    const size_t close = text.find('"', 1);
    if (close == std::string_view::npos) {
      out.path = std::string(strip_quotes(text));
      return out;
    }
    out.path = std::string(text.substr(1, close - 1));
    std::string_view rest = unicode::trim(text.substr(close + 1));
    if (!rest.empty() && rest.front() == ',') out.index = parse_index(unicode::trim(rest.substr(1))).value_or(0);
    return out;
  }
  const size_t comma = text.rfind(',');
  if (comma != std::string_view::npos) {
    std::string_view before = unicode::trim(text.substr(0, comma));
    auto index = parse_index(unicode::trim(text.substr(comma + 1)));
    if (index && !before.empty()) {
      out.path = std::string(before);
      out.index = *index;
      return out;
    }
  }
  out.path = std::string(text);
  return out;
}

std::string expand_env_references(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string name(text.substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (value && unicode::is_valid_utf8(value))
      out.append(value);
    else
      out.append(text.substr(open, close - open + 1));
    i = close + 1;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

Result<std::optional<std::string>> app_icon_data_url(std::string_view source) { return icon_of(source, 0); }

std::optional<std::string> app_icon_data_url_from_sources(const std::vector<std::string>& sources) {
  for (const auto& s : sources) {
    auto found = app_icon_data_url(s);
    if (found && *found) return *found;
  }
  return std::nullopt;
}

}  // namespace dovize::veziz_avovaz
