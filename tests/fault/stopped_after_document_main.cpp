// dovize-headless with one seam: after the command
// "test_stop_before_record_files_go", a delete or clear of the history ends
// the process by SIGKILL once its document is in place, before the records'
// files go (what a kill at that moment leaves).
#include "headless_main.hpp"
#include "history/record_files.hpp"

#include <signal.h>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    o.extra_commands = [](commands::CommandTable& t) {
      // Inline: installed before any later call is dispatched.
      commands::must(t.add("test_stop_before_record_files_go", commands::RunMode::inline_mode, {},
                           [](commands::CommandContext&) -> Result<commands::Json> {
                             history::set_before_record_files_removed_hook([] { ::raise(SIGKILL); });
                             return commands::Json(nullptr);
                           }));
    };
  });
}
