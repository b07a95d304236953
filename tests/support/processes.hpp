// Test helper: waits until no process on the machine runs one of the given
// command lines (its words exactly, as /proc/PID/cmdline holds them).
#pragma once

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace dovize::testing {

using CommandWords = std::vector<std::string>;

// The command lines of the running processes (zombies have none).
inline std::vector<CommandWords> running_command_lines() {
  std::vector<CommandWords> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* d = ::readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + d->d_name + "/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (raw.empty()) continue;
    CommandWords words;
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t end = raw.find('\0', start);
      if (end == std::string::npos) end = raw.size();
      words.push_back(raw.substr(start, end - start));
      start = end + 1;
    }
    out.push_back(std::move(words));
  }
  ::closedir(proc);
  return out;
}

// True once none of the command lines runs; false when one still runs after
// `patience` (the processes end asynchronously after their namespace does).
inline bool no_process_left(const std::vector<CommandWords>& lines,
                            std::chrono::milliseconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    bool found = false;
    for (const auto& running : running_command_lines())
      for (const auto& line : lines)
        if (running == line) found = true;
    if (!found) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace dovize::testing
