// What the tests that drive dovize-headless-dictation share: the
// environment of a run on a temporary folder and the JSON lines of its
// output.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dovize::testing {

// The data folder, home and runtime folder under `dir`, no display and no
// sound server (the scripted microphone plays), no colours in the log.
inline std::map<std::string, std::optional<std::string>> headless_dictation_env(const std::filesystem::path& dir) {
  return {{"XDG_CONFIG_HOME", (dir / "config").string()},
          {"HOME", (dir / "home").string()},
          {"XDG_RUNTIME_DIR", (dir / "run").string()},
          {"DISPLAY", std::nullopt},
          {"PULSE_SERVER", "unix:/nonexistent/dovize-test-no-pulse"},
          {"DOVIZE_LOG", std::nullopt},
          {"NO_COLOR", "1"},
          // The application's shell is kept alive by a reference cycle at exit.
          {"ASAN_OPTIONS", "detect_leaks=0"}};
}

// The lines of `out` that are JSON, in order (the others passed over).
inline std::vector<nlohmann::json> json_lines(const std::string& out) {
  std::vector<nlohmann::json> v;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (!j.is_discarded()) v.push_back(std::move(j));
  }
  return v;
}

}  // namespace dovize::testing
