/*
 * Asks the dynamic loader for its own search list through dlinfo and copies it out as paths; a
 * failing call gives an empty list.
 */
#include "core/library_search.hpp"

#include <dlfcn.h>

#include <cstddef>

namespace dovize {

std::vector<std::filesystem::path> library_search_folders() {
  std::vector<std::filesystem::path> folders;
  void* self = ::dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return folders;
  Dl_serinfo size{};
  if (::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> buf(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buf.data());
    // RTLD_DI_SERINFO reads dls_size and dls_cnt from the buffer it fills, so the size request is
    // repeated on that buffer first.
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) == 0 && ::dlinfo(self, RTLD_DI_SERINFO, info) == 0)
      for (unsigned i = 0; i < info->dls_cnt; ++i) {
        const char* name = info->dls_serpath[i].dls_name;
        if (name == nullptr) continue;
        // The loader writes the folder it puts for an empty element as "".
        folders.emplace_back(name[0] == '\0' ? "." : name);
      }
  }
  ::dlclose(self);
  return folders;
}

}  // namespace dovize
