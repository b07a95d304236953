// Test helper: a shell line run to its end, with its standard output and its
// exit code (-1 when it did not exit normally).
#pragma once

#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace dovize::testing {

struct ShellRun {
  std::string out;
  int status = -1;
};

inline ShellRun run_shell_line(const std::string& line) {
  ShellRun r;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace dovize::testing
