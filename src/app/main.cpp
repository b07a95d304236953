// Process entry: hands over to the run function with the GTK shell, the
// embedded pages and the access table of the web interface.
#include "app/run.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "webui/assets.hpp"
#include "webui/permissions.hpp"

#include <cstdio>

namespace {

class EmbeddedPages final : public dovize::platform::AssetSource {
 public:
  std::optional<dovize::platform::Asset> find(std::string_view path) const override {
    auto got = dovize::webui::embedded_assets().get(path);
    if (!got) return std::nullopt;
    dovize::platform::Asset a;
    a.mime_type = got->content_type;
    a.bytes.assign(got->bytes.begin(), got->bytes.end());
    return a;
  }
};

}  // namespace

int main(int argc, char** argv) {
  dovize::platform::GtkShell::Options shell_options;
  shell_options.assets = std::make_shared<EmbeddedPages>();
  auto shell = dovize::platform::GtkShell::create(&argc, &argv, shell_options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  dovize::app::RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.shell = *shell;
  options.call_gate = [](const dovize::platform::PageCall& call) -> dovize::Status {
    return dovize::webui::access_gate().check(call.window_label, call.cmd, call.payload);
  };
  return dovize::app::run(std::move(options));
}
