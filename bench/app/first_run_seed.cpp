// Leaves the data folders of its environment (XDG_DATA_HOME and the rest) as
// a user who went through the first-run flow has them, for
// idle_memory_bench.sh: through the application's own GTK shell, and so its
// own web context and storage, a page of the application's scheme marks the
// first-run flow and this version's news as seen in the pages' local
// storage, as the main page does when the user finishes them.
//   first_run_seed            marks them; exits 0 once the page has
//   first_run_seed --check    exits 0 when a fresh page reads them back
// Exits 1 when there is no display or the page did not answer within 60 s.
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include "platform/linux/gtk_shell.hpp"

namespace {

using dovize::platform::Asset;
using dovize::platform::AssetSource;
using dovize::platform::Json;

// The keys the main page keeps once the first-run flow and the news of this
// version are behind the user.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>
(function () {
  var keys = ["hasCompletedOnboarding", "hasSeenWhatsNew_v0.7.0"];
  var check = location.search === "?check";
  if (!check) keys.forEach(function (k) { localStorage.setItem(k, "true"); });
  var all = keys.every(function (k) { return localStorage.getItem(k) === "true"; });
  window.__DOVIZE__.invoke("seed_done", { stored: all });
})();
</script></body></html>)HTML";

class SeedPage final : public AssetSource {
 public:
  std::optional<Asset> find(std::string_view path) const override {
    if (path != "/seed.html") return std::nullopt;
    Asset a;
    a.bytes = kPage;
    a.mime_type = "text/html";
    return a;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc > 1 && std::strcmp(argv[1], "--check") == 0;
  // The application's program name: the web context keeps its data under it.
  g_set_prgname("dovize");
  dovize::platform::GtkShell::Options options;
  options.assets = std::make_shared<SeedPage>();
  auto created = dovize::platform::GtkShell::create(&argc, &argv, options);
  if (!created) {
    std::fprintf(stderr, "first_run_seed: %s\n", created.error().c_str());
    return 1;
  }
  auto shell = *created;
  int result = 1;
  shell->set_command_handler([&](dovize::platform::PageCall& call) {
    if (call.cmd != "seed_done") return false;
    const auto stored = call.payload.find("stored");
    result = stored != call.payload.end() && stored->is_boolean() && stored->get<bool>() ? 0 : 1;
    call.reply(true, Json(nullptr));
    shell->exit(result);
    return true;
  });
  dovize::platform::WindowSpec spec;
  spec.label = "seed";
  spec.title = "seed";
  spec.url = check ? "/seed.html?check" : "/seed.html";
  if (auto w = shell->create_window(spec); !w) {
    std::fprintf(stderr, "first_run_seed: %s\n", w.error().c_str());
    return 1;
  }
  g_timeout_add_seconds(
      60,
      +[](gpointer data) -> gboolean {
        std::fprintf(stderr, "first_run_seed: the page did not answer\n");
        static_cast<dovize::platform::GtkShell*>(data)->exit(1);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  return shell->run(nullptr);
}
