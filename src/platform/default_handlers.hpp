// The programs the desktop starts when the application opens an address or
// a folder: the default handlers of https and http addresses and of
// folders, as their desktop entries name them.
#pragma once

#include <filesystem>
#include <vector>

namespace dovize::platform {

// Each handler's program (its desktop entry's Exec, found on PATH when it
// is a bare name), once each; a handler without one is left out.
std::vector<std::filesystem::path> default_handler_programs();

}  // namespace dovize::platform
