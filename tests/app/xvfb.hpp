// A private X server for tests: Xvfb picks a free display itself
// (-displayfd), so parallel tests never collide (support/xvfb_server.hpp).
#pragma once

#include <string>
#include <sys/types.h>

#include "support/xvfb_server.hpp"

namespace dovize::testing {

// Xvfb on a display number it picks itself.
class Xvfb {
 public:
  Xvfb() {
    if (auto server = start_xvfb("1280x900x24")) {
      pid_ = server->pid;
      display_ = server->display;
    }
  }
  ~Xvfb() { stop_xvfb(pid_); }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Empty when no server could be started.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace dovize::testing
