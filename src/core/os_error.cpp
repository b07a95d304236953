#include "core/os_error.hpp"

#include <string.h>

namespace dovize {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  std::string out = msg ? msg : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ")";
  return out;
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return os_error_text(ec.value());
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace dovize
