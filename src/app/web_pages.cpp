/*
 * Serves the embedded web pages through the shell's asset interface and hands each page call to
 * the access gate, returning the gate's status unchanged.
 */
#include "app/web_pages.hpp"

#include "webui/embedded_pages.hpp"
#include "webui/permissions.hpp"

namespace dovize::app {

namespace {
class EmbeddedPages final : public platform::AssetSource {
 public:
  std::optional<platform::Asset> find(std::string_view path) const override {
    auto got = webui::embedded_assets().get(path);
    if (!got) return std::nullopt;
    platform::Asset a;
    a.mime_type = got->content_type;
    // The bytes are copied, so the asset does not point into the embedded table.
    a.bytes.assign(got->bytes.begin(), got->bytes.end());
    return a;
  }
};
}  // namespace

std::shared_ptr<platform::AssetSource> embedded_pages() { return std::make_shared<EmbeddedPages>(); }

Status check_page_call(const platform::PageCall& call) {
  return webui::access_gate().check(call.window_label, call.cmd, call.payload);
}

}  // namespace dovize::app
