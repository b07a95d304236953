// dovize-headless with the seams of the model-download tests:
//   --model-hub=<scheme://host/organisation>  the hub the downloads use
//   --free-space=<bytes>                      the free-space answer
//   --no-companions                           a build without the SenseVoice
//                                             companion files
//   --model-warmup                            keep the start-up warm-up
//                                             (stopped otherwise, so that it
//                                             cannot touch the models folder
//                                             under a running test)
// Retry pauses do not sleep; each is announced as the event
// "test-retry-pause" with its length in milliseconds. The SenseVoice
// companion files are small stand-ins.
#include "headless_main.hpp"

#include "asr/local/model_catalog.hpp"
#include "asr/local/model_commands.hpp"

#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    std::string hub;
    std::optional<uint64_t> free_space;
    bool warmup = false;
    bool companions = true;
    std::vector<std::string> rest;
    for (const auto& a : o.args) {
      if (a.rfind("--model-hub=", 0) == 0)
        hub = a.substr(12);
      else if (a == "--model-warmup")
        warmup = true;
      else if (a == "--no-companions")
        companions = false;
      else if (a.rfind("--free-space=", 0) == 0)
        free_space = std::stoull(a.substr(13));
      else
        rest.push_back(a);
    }
    o.args = rest;
    o.extra_steps = [hub, free_space, warmup, companions](app::StartupHook& hook) {
      hook.add(app::StartupSlot::model_warmup, "test model seams",
               [hub, free_space, warmup, companions](app::StartupContext& ctx) {
                 auto services = ctx.app.state<model_commands::ModelServices>();
                 if (!services) return Status(err("model services are not managed"));
                 if (!warmup) services->warmup_cancel.cancel();
                 auto& opts = services->manager->download_options;
                 opts.hub_base = hub;
                 if (free_space)
                   opts.free_space = [n = *free_space](const std::filesystem::path&) -> std::optional<uint64_t> {
                     return n;
                   };
                 std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
                 opts.sleep = [shell](std::chrono::milliseconds d) {
                   if (auto s = shell.lock()) s->emit("test-retry-pause", static_cast<int64_t>(d.count()));
                 };
                 if (companions) {
                   asr::set_bundled_model_file("tokens.json", "[\"<unk>\"]\r\n");
                   asr::set_bundled_model_file("config.yaml", "model: SenseVoiceSmall\r\n");
                 }
                 return Status();
               });
    };
  });
}
