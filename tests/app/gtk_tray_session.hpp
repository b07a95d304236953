// What the GTK tray tests share: a private Xvfb, a private session bus and
// a home of their own in the environment, and the run of the shell's loop
// while a driver thread works the tray from outside.
#pragma once

#include "platform/sni_watcher.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace dovize::testing {

// The display, the bus and the XDG folders of one tray test; the variables
// are set for as long as it lives.
class TraySession {
 public:
  TraySession() {
    for (const char* d : {"config", "home", "runtime", "data", "cache"}) std::filesystem::create_directories(home / d);
    ::chmod((home / "runtime").c_str(), 0700);
  }

  Xvfb x;
  PrivateBus bus;
  TempDir home;

 private:
  ScopedEnv display_{"DISPLAY", x.display()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (home / "config").string()};
  ScopedEnv data_{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home / "cache").string()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", (home / "runtime").string()};
  ScopedEnv home_{"HOME", (home / "home").string()};
};

// Runs the shell's loop with `driver` on a thread of its own and returns the
// loop's exit code. A deadline, not a synchronisation: a broken tray makes
// the loop end with 3 after 150 s instead of hanging.
template <class ShellPtr, class Driver>
int run_with_driver(const ShellPtr& shell, Driver&& driver) {
  std::thread driving(std::forward<Driver>(driver));
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!done.load()) shell->exit(3);
  });
  int code = shell->run(nullptr);
  driving.join();
  done.store(true);
  watchdog.join();
  return code;
}

}  // namespace dovize::testing
