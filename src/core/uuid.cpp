/*
 * Draws a random UUID through libuuid and returns its text.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace dovize {

std::string new_uuid_v4() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the terminating NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace dovize
