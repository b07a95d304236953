#include "webui/data.hpp"

#ifndef DOVIZE_WEBUI_DATA_DIR
#error "DOVIZE_WEBUI_DATA_DIR must name src/webui/data"
#endif

#define DOVIZE_WEBUI_STR2(x) #x
#define DOVIZE_WEBUI_STR(x) DOVIZE_WEBUI_STR2(x)
#define DOVIZE_WEBUI_EMBED(name, file)                                                                            \
  asm(".pushsection .rodata,\"a\"\n"                                                                              \
      ".global " #name "\n.hidden " #name "\n" #name                                                              \
      ":\n"                                                                                                       \
      ".incbin \"" DOVIZE_WEBUI_STR(DOVIZE_WEBUI_DATA_DIR) "/" file                                               \
                                                           "\"\n"                                                 \
                                                           ".global " #name "_end\n.hidden " #name "_end\n" #name \
                                                           "_end:\n"                                              \
                                                           ".byte 0\n.popsection\n")

DOVIZE_WEBUI_EMBED(dovize_webui_manifest_json, "manifest.json");
DOVIZE_WEBUI_EMBED(dovize_webui_permissions_json, "permissions.json");

extern "C" const char dovize_webui_manifest_json[];
extern "C" const char dovize_webui_manifest_json_end[];
extern "C" const char dovize_webui_permissions_json[];
extern "C" const char dovize_webui_permissions_json_end[];

namespace dovize::webui::data {

std::string_view manifest_json() {
  return {dovize_webui_manifest_json,
          static_cast<std::size_t>(dovize_webui_manifest_json_end - dovize_webui_manifest_json)};
}

std::string_view permissions_json() {
  return {dovize_webui_permissions_json,
          static_cast<std::size_t>(dovize_webui_permissions_json_end - dovize_webui_permissions_json)};
}

}  // namespace dovize::webui::data
