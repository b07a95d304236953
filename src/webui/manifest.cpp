/*
 * Turns the embedded JSON manifest into typed settings and draws the default window icon. Parsing
 * reads field by field into structs that already hold their defaults, so an absent or null field
 * usually keeps its default, while a value of the wrong type fails the whole parse with a message
 * naming it. Window records go through their own parser and are kept in document order. The shared
 * manifest is parsed once on first use, and the program aborts if that fails, so its callers need
 * no error path.
 */
#include "webui/manifest.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/log.hpp"
#include "webui/data.hpp"

namespace dovize::webui {

using nlohmann::ordered_json;

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  int* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    // Each number must start with a digit, which also keeps from_chars from accepting a minus
    // sign. A lone "0" passes, but "01" does not.
    if (begin == end || *begin < '0' || *begin > '9' ||
        (*begin == '0' && begin + 1 < end && begin[1] >= '0' && begin[1] <= '9')) {
      return err("invalid version: " + std::string(text));
    }
    auto [ptr, ec] = std::from_chars(begin, end, *parts[i]);
    // Reached when the digits do not fit an int, such as 99999999999.
    if (ec != std::errc()) return err("invalid version: " + std::string(text));
    pos = static_cast<std::size_t>(ptr - text.data());
    if (i < 2) {
      if (pos >= text.size() || text[pos] != '.') return err("invalid version: " + std::string(text));
      ++pos;
    }
  }
  // Pre-release and build suffixes are allowed after the patch number.
  if (pos != text.size() && text[pos] != '-' && text[pos] != '+') return err("invalid version: " + std::string(text));
  return v;
}

namespace {

// Leaves the target untouched when the field is absent or null, so its default survives. The JSON
// library reports a type mismatch by throwing, which is turned into an error here.
template <class T>
Status read_field(const ordered_json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return ok_status();
  try {
    out = it->get<T>();
  } catch (const std::exception&) {
    return err(std::string("manifest: bad field ") + name);
  }
  return ok_status();
}

// Reads into a temporary so that an absent field stays empty instead of becoming zero: "x": 0 is a
// position, no "x" is none.
template <class T>
Status read_optional(const ordered_json& obj, const char* name, std::optional<T>& out) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return ok_status();
  T value{};
  DOVIZE_TRY(read_field(obj, name, value));
  out = value;
  return ok_status();
}

Result<WindowConfig> parse_window(const ordered_json& w) {
  if (!w.is_object()) return err("manifest: window record is not an object");
  WindowConfig c;
  DOVIZE_TRY(read_field(w, "label", c.label));
  DOVIZE_TRY(read_field(w, "url", c.url));
  DOVIZE_TRY(read_field(w, "title", c.title));
  DOVIZE_TRY(read_field(w, "width", c.width));
  DOVIZE_TRY(read_field(w, "height", c.height));
  DOVIZE_TRY(read_optional(w, "minWidth", c.min_width));
  DOVIZE_TRY(read_optional(w, "minHeight", c.min_height));
  DOVIZE_TRY(read_optional(w, "maxWidth", c.max_width));
  DOVIZE_TRY(read_optional(w, "maxHeight", c.max_height));
  DOVIZE_TRY(read_optional(w, "x", c.x));
  DOVIZE_TRY(read_optional(w, "y", c.y));
  // Pairs each JSON name with the field it sets, so a new flag needs a line here as well as a
  // member with its default.
  const std::pair<const char*, bool*> flags[] = {
      {"center", &c.center},
      {"create", &c.create},
      {"visible", &c.visible},
      {"decorations", &c.decorations},
      {"resizable", &c.resizable},
      {"maximizable", &c.maximizable},
      {"minimizable", &c.minimizable},
      {"closable", &c.closable},
      {"transparent", &c.transparent},
      {"alwaysOnTop", &c.always_on_top},
      {"skipTaskbar", &c.skip_taskbar},
      {"focus", &c.focus},
      {"focusable", &c.focusable},
      {"shadow", &c.shadow},
      {"dragDropEnabled", &c.drag_drop_enabled},
      {"hiddenTitle", &c.hidden_title},
      {"fullscreen", &c.fullscreen},
      {"maximized", &c.maximized},
  };
  for (const auto& [name, target] : flags) DOVIZE_TRY(read_field(w, name, *target));
  if (auto it = w.find("backgroundColor"); it != w.end() && !it->is_null()) {
    // Exactly four whole numbers are required: [17, 24, 39, 255] passes, while 256, -1 or 0.5 as
    // an item fails.
    if (!it->is_array() || it->size() != 4) return err("manifest: bad field backgroundColor");
    std::array<std::uint8_t, 4> rgba{};
    for (std::size_t i = 0; i < 4; ++i) {
      if (!(*it)[i].is_number_unsigned() || (*it)[i].get<unsigned>() > 255)
        return err("manifest: bad field backgroundColor");
      rgba[i] = static_cast<std::uint8_t>((*it)[i].get<unsigned>());
    }
    c.background_color = rgba;
  }
  if (c.label.empty() || c.url.empty()) return err("manifest: window without label or url");
  return c;
}

}  // namespace

Result<Manifest> parse_manifest(std::string_view json_text) {
  // With exceptions turned off, bad JSON yields a discarded value, which the next line tests.
  ordered_json doc = ordered_json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err("manifest: not a JSON object");
  Manifest m;
  DOVIZE_TRY(read_field(doc, "identifier", m.identifier));
  DOVIZE_TRY(read_field(doc, "productName", m.product_name));
  DOVIZE_TRY(read_field(doc, "mainBinaryName", m.main_binary_name));
  DOVIZE_TRY(read_field(doc, "version", m.version_text));
  // This makes the version mandatory: when it is missing, the text stays empty and does not parse.
  DOVIZE_TRY_ASSIGN(m.version, parse_semver(m.version_text));
  if (auto it = doc.find("package"); it != doc.end() && it->is_object()) {
    DOVIZE_TRY(read_field(*it, "name", m.package.name));
    DOVIZE_TRY(read_field(*it, "version", m.package.version));
    DOVIZE_TRY(read_field(*it, "description", m.package.description));
    DOVIZE_TRY(read_field(*it, "packageName", m.package.package_name));
    DOVIZE_TRY(read_field(*it, "authors", m.package.authors));
  }
  // Unlike the sections that are skipped when they are not objects, "windows" must be a list if
  // present, and even null is refused. One bad record fails the whole manifest.
  if (auto it = doc.find("windows"); it != doc.end()) {
    if (!it->is_array()) return err("manifest: windows is not a list");
    for (const auto& w : *it) {
      DOVIZE_TRY_ASSIGN(auto window, parse_window(w));
      m.windows.push_back(std::move(window));
    }
  }
  if (auto it = doc.find("security"); it != doc.end() && it->is_object()) {
    DOVIZE_TRY(read_optional(*it, "csp", m.csp));
    DOVIZE_TRY(read_field(*it, "freezePrototype", m.freeze_prototype));
  }
  DOVIZE_TRY(read_field(doc, "withGlobalApi", m.with_global_api));
  if (auto it = doc.find("build"); it != doc.end() && it->is_object()) {
    DOVIZE_TRY(read_field(*it, "devUrl", m.dev_url));
    DOVIZE_TRY(read_field(*it, "frontendDist", m.frontend_dist));
  }
  DOVIZE_TRY(read_field(doc, "icons", m.icons));
  if (auto it = doc.find("plugins"); it != doc.end() && it->is_object()) m.plugins = *it;
  return m;
}

// Returns the first window with the label, or null. The pointer leads into the windows vector, so
// changing that vector can invalidate it.
const WindowConfig* Manifest::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

ordered_json Manifest::plugin_config(std::string_view plugin) const {
  // The settings stay null when the manifest has no "plugins" object, so the type is tested before
  // the search.
  if (!plugins.is_object()) return nullptr;
  auto it = plugins.find(std::string(plugin));
  return it == plugins.end() ? ordered_json(nullptr) : *it;
}

std::string_view manifest_json() { return data::manifest_json(); }

const Manifest& manifest() {
  static const Manifest m = [] {
    auto parsed = parse_manifest(manifest_json());
    if (!parsed.ok()) {
      log::error("[Manifest] {}", parsed.error());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return m;
}

const std::vector<std::uint8_t>& default_window_icon() {
  // A dark disc with a white bar, drawn once.
  static const std::vector<std::uint8_t> icon = [] {
    // Filled with zeros, so pixels skipped below stay fully transparent.
    std::vector<std::uint8_t> px(kWindowIconSize * kWindowIconSize * 4, 0);
    // The centre lies between pixels, at 15.5. The corner pixel is about 21.9 away, beyond the
    // radius of 16, and is skipped.
    const double c = (kWindowIconSize - 1) / 2.0;
    for (int y = 0; y < kWindowIconSize; ++y) {
      for (int x = 0; x < kWindowIconSize; ++x) {
        const double dx = x - c, dy = y - c;
        if (std::sqrt(dx * dx + dy * dy) > kWindowIconSize / 2.0) continue;
        // For 32 pixels the limits are 2.56 and 8.96, so the bar covers columns 13 to 18 and rows
        // 7 to 24.
        const bool bar = std::fabs(dx) < kWindowIconSize * 0.08 && std::fabs(dy) < kWindowIconSize * 0.28;
        std::uint8_t* p = &px[static_cast<std::size_t>((y * kWindowIconSize + x) * 4)];
        p[0] = bar ? 255 : 17;
        p[1] = bar ? 255 : 24;
        p[2] = bar ? 255 : 39;
        p[3] = 255;
      }
    }
    return px;
  }();
  return icon;
}

}  // namespace dovize::webui
