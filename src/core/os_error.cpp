#include "core/os_error.hpp"

#include <fmt/format.h>
#include <string.h>

namespace dovize {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg ? msg : "Unknown error", code);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace dovize
