// The arguments this process was started with, as the kernel holds them.
#pragma once

#include <string>
#include <vector>

namespace dovize {

// The arguments after the program's own name (none when they cannot be read).
std::vector<std::string> process_arguments();

}  // namespace dovize
