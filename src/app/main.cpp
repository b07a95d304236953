// Process entry: hands over to the run function with the GTK shell, the
// embedded pages and the access table of the web interface.
#include "app/run.hpp"
#include "app/web_pages.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_tray.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  dovize::platform::GtkShell::Options shell_options;
  shell_options.assets = dovize::app::embedded_pages();
  auto shell = dovize::platform::GtkShell::create(&argc, &argv, shell_options);
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->set_tray(dovize::platform::make_linux_tray(*shell));
  dovize::app::RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.shell = *shell;
  options.call_gate = dovize::app::check_page_call;
  return dovize::app::run(std::move(options));
}
