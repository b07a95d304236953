// Random (version 4) UUIDs in the usual hyphenated lowercase form.
#pragma once

#include <string>

namespace dovize {

std::string new_uuid_v4();

}  // namespace dovize
