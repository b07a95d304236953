#include "asr/front/front_commands.hpp"

#include "asr/front/performance_test.hpp"
#include "asr/front/recogniser_catalogue.hpp"
#include "assets/assets.hpp"
#include "config/app_config.hpp"

#include <atomic>
#include <charconv>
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
  // The clip the speed test runs on, for the page's preview: its bytes as a
  // list of numbers, written once (the clip is part of the program) rather
  // than built as a value of a third of a million elements at every call.
  // The first call writes it as a task, off the window's thread.
  commands::must(table.add_text(
      "get_test_audio", RunMode::inline_mode, {},
      [](CommandContext& c) -> Result<std::shared_ptr<const std::string>> {
        static std::atomic<bool> written{false};
        if (!written.load(std::memory_order_acquire) && c.budget()) return err(c.budget()->refuse());
        static const auto text = [] {
          const auto clip = assets::test_clip_wav();
          std::string out;
          out.reserve(clip.size() * 4 + 2);
          out += '[';
          char digits[4];
          for (std::size_t i = 0; i < clip.size(); ++i) {
            if (i > 0) out += ',';
            const auto end = std::to_chars(digits, digits + sizeof digits, clip[i]).ptr;
            out.append(digits, end);
          }
          out += ']';
          return std::make_shared<const std::string>(std::move(out));
        }();
        written.store(true, std::memory_order_release);
        return text;
      },
      commands::InlineReads::stored));
  // The recognisers the Models page offers, from their entries: built once,
  // the same for every call.
  commands::must(
      table.add("get_asr_provider_catalogue", RunMode::inline_mode, {}, [](CommandContext&) -> Result<commands::Json> {
        static const commands::Json catalogue = recogniser_catalogue_json();
        return catalogue;
      }));
}

Status install_front_services(const platform::AppHandle& app, std::shared_ptr<LocalAsrEngine> engine) {
  app.manage<FrontServices>(std::make_shared<FrontServices>(std::move(engine)));
  return {};
}

}  // namespace dovize::asr
