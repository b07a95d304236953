// System error texts: "<message> (os error N)", the form every error text
// that carries an operating-system error ends with.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace dovize {

// "<strerror text> (os error N)" for an errno value, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The same for the calling thread's current errno (read at the call).
inline std::string last_os_error_text() { return os_error_text(errno); }

// The same for a std::error_code of the system/generic category; other
// categories give their own message and value in the same form.
std::string os_error_text(const std::error_code& ec);

}  // namespace dovize
