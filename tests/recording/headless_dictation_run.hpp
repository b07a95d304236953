// What the tests that drive dovize-headless-dictation share: the
// environment of a run on a temporary folder, the JSON lines of its output
// and another program that holds its data folder.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/background_child.hpp"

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

// Another program holds the data folder's write lock: a real process that
// takes it with fcntl (F_SETLKW) and keeps it until the test closes its
// input.
inline std::unique_ptr<BackgroundChild> hold_write_lock(const std::filesystem::path& data_dir) {
  static const char* const kHolder =
      "import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX)\n"
      "print('held', flush=True)\n"
      "sys.stdin.read()\n"
      "fcntl.lockf(fd, fcntl.LOCK_UN)\n"
      "print('let go', flush=True)\n";
  auto holder = std::make_unique<BackgroundChild>(
      "/usr/bin/python3", std::vector<std::string>{"-c", kHolder, (data_dir / ".write.lock").string()},
      std::map<std::string, std::optional<std::string>>{});
  EXPECT_TRUE(holder->wait_for_out("held", std::chrono::seconds(60))) << holder->err();
  return holder;
}

}  // namespace dovize::testing
