#include "asr/front/front_commands.hpp"

#include "asr/front/performance_test.hpp"
#include "assets/assets.hpp"
#include "config/app_config.hpp"

#include <cstdint>
#include <vector>

namespace dovize::asr {

using commands::ArgType;
using commands::CommandContext;
using commands::RunMode;
namespace arg = commands::arg;

void register_front_commands(commands::CommandTable& table, SessionTokenReader session_token) {
  commands::must(table.add("test_asr_performance", RunMode::task, {arg::required("config", ArgType::any)},
                           [session_token](CommandContext& c) -> Result<commands::Json> {
                             auto settings = config::app_config_from_str(c.value("config").dump());
                             if (!settings) return err(c.invalid_arg("config", settings.error()));
                             auto services = c.state<FrontServices>();
                             if (!services) return err("Speech recognition is not available");
                             std::optional<std::string> token = session_token ? session_token(c.app()) : std::nullopt;
                             auto task = services->runtime().spawn(
                                 test_asr_performance_run(std::move(*settings), std::move(token), services->context()));
                             auto outcome = task.join(std::chrono::minutes(10));
                             if (!outcome) {
                               task.abort();
                               return err("Test failed: timed out");
                             }
                             if (!*outcome) return err(outcome->error());
                             auto text = std::move(**outcome);
                             if (!text) return err(std::move(text).error());
                             return commands::Json(std::move(*text));
                           }));
  // The clip the speed test runs on, for the page's preview.
  commands::must(table.add("get_test_audio", RunMode::inline_mode, {}, [](CommandContext&) -> Result<commands::Json> {
    auto clip = assets::test_clip_wav();
    return commands::Json(std::vector<uint8_t>(clip.begin(), clip.end()));
  }));
}

Status install_front_services(const platform::AppHandle& app, std::shared_ptr<LocalAsrEngine> engine) {
  app.manage<FrontServices>(std::make_shared<FrontServices>(std::move(engine)));
  return {};
}

}  // namespace dovize::asr
