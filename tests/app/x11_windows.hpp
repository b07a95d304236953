// Windows of a private X server read from outside, as a user's tools see
// them: xwininfo for place and map state, xprop for properties; and a
// private window manager (openbox) on that server.
#pragma once

#include "background_child.hpp"
#include "child_process.hpp"

#include <chrono>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace dovize::testing::x11 {

using Env = std::map<std::string, std::optional<std::string>>;

inline std::string tool(const std::string& program, const std::vector<std::string>& args, const Env& env) {
  auto r = run_child(program, args, "", env, std::chrono::seconds(20));
  return r.exit_code == 0 ? r.out : std::string();
}

// Polls `probe` until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& probe, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return probe();
}

struct ClientWindow {
  std::string id;  // 0x…
  int abs_x = 0, abs_y = 0, rel_x = 0, rel_y = 0, width = 0, height = 0;
  bool viewable = false;
  // Where the window manager's frame stands.
  int frame_x() const { return abs_x - rel_x; }
  int frame_y() const { return abs_y - rel_y; }
};

inline std::optional<ClientWindow> find_window(const std::string& display, const std::string& name, const Env& env) {
  auto text = tool("/usr/bin/xwininfo", {"-display", display, "-name", name}, env);
  std::smatch m;
  ClientWindow w;
  if (!std::regex_search(text, m, std::regex("Window id: (0x[0-9a-f]+)"))) return std::nullopt;
  w.id = m[1];
  auto number = [&](const char* label, int& out) {
    std::smatch n;
    if (!std::regex_search(text, n, std::regex(std::string(label) + ":\\s+(-?[0-9]+)"))) return false;
    out = std::stoi(n[1]);
    return true;
  };
  if (!number("Absolute upper-left X", w.abs_x) || !number("Absolute upper-left Y", w.abs_y) ||
      !number("Relative upper-left X", w.rel_x) || !number("Relative upper-left Y", w.rel_y) ||
      !number("Width", w.width) || !number("Height", w.height))
    return std::nullopt;
  w.viewable = text.find("Map State: IsViewable") != std::string::npos;
  return w;
}

inline std::string property(const std::string& display, const std::string& id, const std::string& name,
                            const Env& env) {
  return tool("/usr/bin/xprop", {"-display", display, "-id", id, name}, env);
}

// The window that _NET_ACTIVE_WINDOW of the root names, as a number (0 when unset).
inline unsigned long active_window(const std::string& display, const Env& env) {
  auto text = tool("/usr/bin/xprop", {"-display", display, "-root", "_NET_ACTIVE_WINDOW"}, env);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex("window id # (0x[0-9a-f]+)"))) return 0;
  return std::stoul(m[1], nullptr, 16);
}

inline bool has_states(const std::string& net_wm_state, std::initializer_list<const char*> states) {
  for (const char* s : states)
    if (!std::regex_search(net_wm_state, std::regex(std::string("\\b") + s + "\\b"))) return false;
  return true;
}

// openbox on `display`, started and waited for until it has taken the screen.
inline std::unique_ptr<BackgroundChild> start_openbox(const std::string& display, const Env& env) {
  auto wm = std::make_unique<BackgroundChild>("/usr/bin/openbox", std::vector<std::string>{"--sm-disable"}, env);
  if (!wm->started()) return nullptr;
  bool up = eventually([&] {
    auto root = tool("/usr/bin/xprop", {"-display", display, "-root", "_NET_SUPPORTING_WM_CHECK"}, env);
    return root.find("window id #") != std::string::npos;
  });
  if (!up) return nullptr;
  return wm;
}

// While it lives, processes that the test's children leave behind (the web
// processes of a killed application) become children of the test, and are
// reaped when it goes.
struct Subreaper {
  Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Subreaper() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
      if (pid < 0) break;  // no children left
      if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
};

}  // namespace dovize::testing::x11
