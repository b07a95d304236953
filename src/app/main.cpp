// Process entry: hands over to the run function with the GTK shell.
#include "app/run.hpp"
#include "platform/linux/gtk_shell.hpp"

#include <cstdio>

int main(int argc, char** argv) {
  auto shell = dovize::platform::GtkShell::create(&argc, &argv, dovize::platform::GtkShell::Options{});
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  dovize::app::RunOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  options.shell = *shell;
  return dovize::app::run(std::move(options));
}
