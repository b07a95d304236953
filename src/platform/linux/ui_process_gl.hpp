#pragma once

#include <optional>
#include <string>

namespace dovize::platform::ui_gl {

// While alive, GTK starting up does not probe the display's GLX visuals
// (GDK_GL=disable), and the EGL vendor library (libglvnd) finds no vendor:
// an EGL call made in that time, the first of the process, leaves EGL
// without a driver for the rest of the process's life. Both are read once,
// at GTK's start and at the first EGL call; the environment is as it was
// again when the scope ends, so processes started later (the web content
// process among them) find their drivers as usual.
class NoGlScope {
 public:
  NoGlScope();
  ~NoGlScope();
  NoGlScope(const NoGlScope&) = delete;
  NoGlScope& operator=(const NoGlScope&) = delete;

 private:
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  Saved saved_[2];
};

}  // namespace dovize::platform::ui_gl
