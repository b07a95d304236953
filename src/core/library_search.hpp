// Where the dynamic loader looks for a library this program loads by name.
#pragma once

#include <filesystem>
#include <vector>

namespace dovize {

// The folders the loader searches, in its order: LD_LIBRARY_PATH, the
// program's run paths and the system's folders, each as the loader holds it.
// An empty element of LD_LIBRARY_PATH is ".", and a relative one stays
// relative: both are taken in the working folder of the moment of the load.
std::vector<std::filesystem::path> library_search_folders();

}  // namespace dovize
