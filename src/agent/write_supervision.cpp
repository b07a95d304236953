#include "agent/write_supervision.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <seccomp.h>

#ifndef DOVIZE_SHELL_LAUNCHER_PATH
#define DOVIZE_SHELL_LAUNCHER_PATH "/usr/libexec/dovize/dovize-shell-launch"
#endif

namespace dovize::agent {
namespace {

// Handing a descriptor back as the answer to the call (SECCOMP_ADDFD_FLAG_SEND)
// came with Linux 5.14.
bool kernel_hands_descriptors_back() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major > 5 || (major == 5 && minor >= 14);
}

bool probe() {
  if (!kernel_hands_descriptors_back()) return false;
  // libseccomp's level 5 and up: the kernel has user notification.
  if (seccomp_api_get() < 5) return false;
  struct stat st {};
  const std::filesystem::path launcher = shell_launcher_path();
  return ::stat(launcher.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(launcher.c_str(), X_OK) == 0;
}

}  // namespace

std::filesystem::path shell_launcher_path() { return DOVIZE_SHELL_LAUNCHER_PATH; }

bool in_place_writes_supervised() {
  if (const char* value = std::getenv(std::string(kSupervisorVariable).c_str());
      value && std::string_view(value) == "off")
    return false;
  static const bool available = probe();
  return available;
}

}  // namespace dovize::agent
