#include "veziz_avovaz/app_catalog.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "core/json/record.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;

const json::Record<VezizAvovazInstalledApp>& describe_json(json::Tag<VezizAvovazInstalledApp>) {
  using A = VezizAvovazInstalledApp;
  static const json::Record<A> record{
      "VezizAvovazInstalledApp",
      json::field("id", &A::id),
      json::field("label", &A::label),
      json::field("app_name", &A::app_name, json::kWriteIfPresent),
      json::field("bundle_id", &A::bundle_id, json::kWriteIfPresent),
      json::field("executable_path", &A::executable_path, json::kWriteIfPresent),
      json::field("executable_basename", &A::executable_basename, json::kWriteIfPresent),
      json::field("platform", &A::platform, json::kWriteIfPresent),
      json::field("bundle_path", &A::bundle_path, json::kWriteIfPresent),
      json::field("icon_data_url", &A::icon_data_url, json::kWriteIfPresent),
      json::field("icon_source", &A::icon_source, json::kWriteIfPresent),
      json::field("icon_sources", &A::icon_sources, json::kWriteIfPresent),
      json::field("source", &A::source, json::kWriteIfPresent),
      json::field("launch_kind", &A::launch_kind, json::kWriteIfPresent),
      json::field("shortcut_path", &A::shortcut_path, json::kWriteIfPresent),
      json::field("app_user_model_id", &A::app_user_model_id, json::kWriteIfPresent),
      json::field("package_family_name", &A::package_family_name, json::kWriteIfPresent),
      json::field("package_full_name", &A::package_full_name, json::kWriteIfPresent),
      json::field("install_location", &A::install_location, json::kWriteIfPresent)};
  return record;
}

namespace {

// Trimmed; blank counts as absent.
std::optional<std::string> clean(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view t = unicode::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

int source_rank(const std::optional<std::string>& source) {
  if (!source) return 3;
  if (*source == "start_menu_shortcut" || *source == kDesktopEntrySource) return 0;
  if (*source == "start_apps") return 1;
  if (*source == "uninstall_registry") return 2;
  return 3;
}

std::optional<std::string> file_name_of(const std::string& path) {
  // The part after the last separator of either kind.
  const size_t cut = path.find_last_of("/\\");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (!unicode::is_valid_utf8(name) || unicode::is_blank(name)) return std::nullopt;
  return name;
}

std::optional<VezizAvovazInstalledApp> clean_candidate(const AppCatalogCandidate& c) {
  std::string_view label = unicode::trim(c.label);
  if (label.empty()) return std::nullopt;
  VezizAvovazInstalledApp row;
  row.label = std::string(label);
  row.app_name = clean(c.app_name);
  row.executable_path = clean(c.executable_path);
  row.executable_basename = clean(c.executable_basename);
  row.icon_source = clean(c.icon_source);
  row.source = clean(c.source);
  row.launch_kind = clean(c.launch_kind);
  row.shortcut_path = clean(c.shortcut_path);
  row.app_user_model_id = clean(c.app_user_model_id);
  row.package_family_name = clean(c.package_family_name);
  row.package_full_name = clean(c.package_full_name);
  row.install_location = clean(c.install_location);
  if (row.source == "uninstall_registry" && row.launch_kind == "metadata_only") return std::nullopt;
  const std::string& id_source = row.executable_path       ? *row.executable_path
                                 : row.app_user_model_id   ? *row.app_user_model_id
                                 : row.package_family_name ? *row.package_family_name
                                 : row.shortcut_path       ? *row.shortcut_path
                                                           : row.label;
  row.id = catalog_app_id(id_source);
  if (row.id.empty()) return std::nullopt;
  if (!row.app_name) row.app_name = row.label;
  if (!row.executable_basename && row.executable_path) row.executable_basename = file_name_of(*row.executable_path);
  row.platform = std::string(kCatalogPlatform);
  return row;
}

// Rules 1 to 5 of the same-label merge: true when the later row wins.
bool later_wins(const VezizAvovazInstalledApp& placed, const VezizAvovazInstalledApp& later) {
  const bool pe = placed.executable_path.has_value(), le = later.executable_path.has_value();
  if (pe != le) return le;
  const int pr = source_rank(placed.source), lr = source_rank(later.source);
  if (pr != lr) return lr < pr;
  const bool pi = placed.icon_source.has_value(), li = later.icon_source.has_value();
  if (pi != li) return li;
  return later.app_user_model_id && !placed.app_user_model_id;
}

}  // namespace

std::string catalog_app_id(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // One "-" per character, whatever its length in bytes.
      i += std::min(unicode::utf8_lead_step(c), text.size() - i);
      out.push_back('-');
      continue;
    }
    if (c >= 'A' && c <= 'Z')
      out.push_back(unicode::ascii_lower_char(static_cast<char>(c)));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out.push_back('-');
    ++i;
  }
  const size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

void merge_missing_fields(VezizAvovazInstalledApp& winner, const VezizAvovazInstalledApp& loser) {
  auto take = [](auto& mine, const auto& theirs) {
    if (!mine && theirs) mine = theirs;
  };
  take(winner.app_name, loser.app_name);
  take(winner.executable_basename, loser.executable_basename);
  take(winner.executable_path, loser.executable_path);
  take(winner.icon_source, loser.icon_source);
  take(winner.icon_sources, loser.icon_sources);
  take(winner.shortcut_path, loser.shortcut_path);
  take(winner.app_user_model_id, loser.app_user_model_id);
  take(winner.package_family_name, loser.package_family_name);
  take(winner.package_full_name, loser.package_full_name);
  take(winner.install_location, loser.install_location);
}

void fill_icon_sources(VezizAvovazInstalledApp& row) {
  if (row.icon_sources) return;
  std::vector<std::string> list;
  auto add = [&list](const std::string& text) {
    std::string t(unicode::trim(text));
    if (t.empty() || std::find(list.begin(), list.end(), t) != list.end()) return;
    list.push_back(std::move(t));
  };
  if (row.app_user_model_id) add("shell:AppsFolder\\" + std::string(unicode::trim(*row.app_user_model_id)));
  if (row.shortcut_path) add(*row.shortcut_path);
  if (row.icon_source) add(*row.icon_source);
  if (row.executable_path) add(*row.executable_path);
  if (!list.empty()) row.icon_sources = std::move(list);
}

std::vector<VezizAvovazInstalledApp> build_app_catalog(const std::vector<AppCatalogCandidate>& candidates) {
  std::vector<VezizAvovazInstalledApp> rows;
  std::unordered_set<std::string> ids;
  std::unordered_map<std::string, size_t> place_of_label;
  for (const auto& candidate : candidates) {
    auto row = clean_candidate(candidate);
    if (!row || !ids.insert(row->id).second) continue;
    std::string key = unicode::to_lower(row->label);
    auto [it, fresh] = place_of_label.try_emplace(std::move(key), rows.size());
    if (fresh) {
      rows.push_back(std::move(*row));
      continue;
    }
    VezizAvovazInstalledApp& placed = rows[it->second];
    if (later_wins(placed, *row)) {
      merge_missing_fields(*row, placed);
      placed = std::move(*row);
    } else {
      merge_missing_fields(placed, *row);
    }
  }
  for (auto& row : rows) fill_icon_sources(row);
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode::to_lower(rows[i].label), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<VezizAvovazInstalledApp> sorted;
  sorted.reserve(rows.size());
  for (const auto& k : keys) sorted.push_back(std::move(rows[k.second]));
  return sorted;
}

std::string installed_app_json(const VezizAvovazInstalledApp& row) { return json::to_text(row); }

std::string installed_apps_json(const std::vector<VezizAvovazInstalledApp>& rows) {
  std::string out = "[";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    out += installed_app_json(rows[i]);
  }
  out.push_back(']');
  return out;
}

namespace {

std::optional<std::string> take_gstring(gchar* text) {
  if (!text) return std::nullopt;
  std::string out(text);
  g_free(text);
  return out;
}

// The Exec program as a canonical path, when it can be found.
std::optional<std::string> canonical_program(const char* executable) {
  if (!executable || !*executable) return std::nullopt;
  auto found = take_gstring(g_find_program_in_path(executable));
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*found, ec);
  if (ec) return std::nullopt;
  return canonical.string();
}

}  // namespace

std::vector<AppCatalogCandidate> desktop_entry_candidates() {
  std::vector<AppCatalogCandidate> out;
  GList* all = g_app_info_get_all();
  for (GList* node = all; node; node = node->next) {
    GAppInfo* info = G_APP_INFO(node->data);
    if (!G_IS_DESKTOP_APP_INFO(info) || !g_app_info_should_show(info)) continue;
    GDesktopAppInfo* desktop = G_DESKTOP_APP_INFO(info);
    const char* name = g_app_info_get_display_name(info);
    if (!name) continue;
    AppCatalogCandidate c;
    c.label = name;
    c.app_name = c.label;
    c.executable_path = canonical_program(g_app_info_get_executable(info));
    if (const char* file = g_desktop_app_info_get_filename(desktop)) c.shortcut_path = std::string(file);
    c.icon_source = take_gstring(g_desktop_app_info_get_string(desktop, G_KEY_FILE_DESKTOP_KEY_ICON));
    c.source = std::string(kDesktopEntrySource);
    c.launch_kind = c.executable_path ? "executable" : "desktop_entry";
    out.push_back(std::move(c));
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

Result<std::vector<VezizAvovazInstalledApp>> list_installed_apps() {
  return build_app_catalog(desktop_entry_candidates());
}

}  // namespace dovize::veziz_avovaz
