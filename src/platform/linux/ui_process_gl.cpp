#include "platform/linux/ui_process_gl.hpp"

#include <cstddef>
#include <cstdlib>
#include <iterator>

namespace dovize::platform::ui_gl {

namespace {
struct Setting {
  const char* name;
  const char* value;
};
// The list of vendor files that libglvnd loads in place of its folders: a
// file that exists everywhere and describes no vendor. GDK's GL switch.
constexpr Setting kSettings[] = {{"__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null"}, {"GDK_GL", "disable"}};
}  // namespace

NoGlScope::NoGlScope() {
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    saved_[i].name = kSettings[i].name;
    if (const char* value = std::getenv(kSettings[i].name)) saved_[i].value = value;
    ::setenv(kSettings[i].name, kSettings[i].value, 1);
  }
}

NoGlScope::~NoGlScope() {
  for (const auto& s : saved_) {
    if (s.value)
      ::setenv(s.name, s.value->c_str(), 1);
    else
      ::unsetenv(s.name);
  }
}

}  // namespace dovize::platform::ui_gl
