// The recognition front in the application: the start-up step that makes
// its services managed, the speed test's commands `test_asr_performance`
// and `get_test_audio`, and the Models page's `get_asr_provider_catalogue`.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "asr/front/front_services.hpp"
#include "commands/command_table.hpp"

namespace dovize::asr {

// The signed-in session token of the application state (none when signed out).
using SessionTokenReader = std::function<std::optional<std::string>(const platform::AppHandle&)>;

// `test_asr_performance` (argument `config`, a whole settings record): the
// speed test's JSON text as a JSON string, or its failure text.
// `get_test_audio`: the bytes of the built-in clip the test runs on.
// `get_asr_provider_catalogue`: the built-in recognisers as the Models page
// shows them (`recogniser_catalogue_json`).
void register_front_commands(commands::CommandTable& table, SessionTokenReader session_token);

// Makes the front's services (runtime, blocking pool, the engine's sessions)
// managed; the dictation session's wiring installs its hooks there later.
Status install_front_services(const platform::AppHandle& app, std::shared_ptr<LocalAsrEngine> engine);

}  // namespace dovize::asr
