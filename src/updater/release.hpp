// A release as the download host's manifest describes it.
#pragma once

#include <optional>
#include <string>

namespace dovize::updater {

struct UpdateManifest {
  std::string version;
  std::optional<std::string> pub_date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // the text of the package's minisign signature file
};

}  // namespace dovize::updater
