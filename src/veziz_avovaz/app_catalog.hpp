// The catalogue of installed applications from which the user picks capture
// targets. Candidates come from the desktop entries under the XDG data
// folders; they are cleaned, identified, de-duplicated by identity, merged by
// label, given their icon sources and sorted by label.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::veziz_avovaz {

// One candidate as a source reports it; every text is still untrimmed.
struct AppCatalogCandidate {
  std::string label;
  std::optional<std::string> app_name;
  std::optional<std::string> executable_path;
  std::optional<std::string> executable_basename;
  std::optional<std::string> icon_source;
  std::optional<std::string> source;
  std::optional<std::string> launch_kind;
  std::optional<std::string> shortcut_path;
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> package_family_name;
  std::optional<std::string> package_full_name;
  std::optional<std::string> install_location;
};

// One catalogue row; its first ten shared fields are those of a custom app.
struct VezizAvovazInstalledApp {
  std::string id;
  std::string label;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> executable_basename;
  std::optional<std::string> platform;
  std::optional<std::string> bundle_path;
  std::optional<std::string> icon_data_url;
  std::optional<std::string> icon_source;
  std::optional<std::vector<std::string>> icon_sources;
  std::optional<std::string> source;
  std::optional<std::string> launch_kind;
  std::optional<std::string> shortcut_path;
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> package_family_name;
  std::optional<std::string> package_full_name;
  std::optional<std::string> install_location;
  bool operator==(const VezizAvovazInstalledApp&) const = default;
};

inline constexpr std::string_view kDesktopEntrySource = "desktop_entry";
inline constexpr std::string_view kCatalogPlatform = "linux";

// ASCII letters lower-cased, digits and "-._" kept, every other character
// one "-", then "-" trimmed from both ends.
std::string catalog_app_id(std::string_view text);
// Fills the winner's absent fields from the loser.
void merge_missing_fields(VezizAvovazInstalledApp& winner, const VezizAvovazInstalledApp& loser);
// Sets icon_sources from the identity, shortcut, icon and program when absent.
void fill_icon_sources(VezizAvovazInstalledApp& row);
// Cleaning, identity, merging, icon sources and order, for the candidates in
// the order the sources found them.
std::vector<VezizAvovazInstalledApp> build_app_catalog(const std::vector<AppCatalogCandidate>& candidates);

// The row as a JSON object, absent fields left out; compact text.
std::string installed_app_json(const VezizAvovazInstalledApp& row);
std::string installed_apps_json(const std::vector<VezizAvovazInstalledApp>& rows);

// The shown desktop entries of the XDG data folders as candidates.
std::vector<AppCatalogCandidate> desktop_entry_candidates();
// The whole catalogue, built anew.
Result<std::vector<VezizAvovazInstalledApp>> list_installed_apps();

}  // namespace dovize::veziz_avovaz
