/*
 * Splits the NUL-separated command line from /proc/self/cmdline into strings, leaving out the
 * first.
 */
#include "core/process_args.hpp"

#include <fstream>
#include <iterator>

namespace dovize {

std::vector<std::string> process_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = all.find('\0');  // past the program as it was named
  // For "p\0a\0\0b\0" this yields a, an empty string and b; the final NUL adds nothing.
  while (start != std::string::npos && start + 1 < all.size()) {
    const auto end = all.find('\0', start + 1);
    out.push_back(all.substr(start + 1, (end == std::string::npos ? all.size() : end) - start - 1));
    start = end;
  }
  return out;
}

}  // namespace dovize
