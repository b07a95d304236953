// Recognising a saved recording again with the settings of now, and
// writing the result into the same history record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "asr/front/front_context.hpp"
#include "commands/command_table.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace dovize::history {

// What one retry runs with.
struct RetryEnvironment {
  platform::AppHandle app;                  // events
  std::shared_ptr<config::AppState> state;  // the settings, dictionary, skills and session token
  asr::FrontContext front;                  // local sessions, blocking pool, cloud registry, timings
  // Shows a notification of `type` with its JSON payload text.
  std::function<Status(const std::string& type, const std::string& payload)> notify;
};

// The time limit of the local engine's final result, in seconds:
// 2 x whole seconds of audio at 48 kHz, at least 60.
std::uint32_t local_retry_limit_seconds(std::size_t samples_at_48k);

// The body of `retry_transcription`: nothing when the record was updated
// (also with a failure), else the error text.
Task<Status> retry_transcription_run(RetryEnvironment env, std::string record_id);

// How the command reaches what the shell provides.
struct RetryShell {
  std::function<Status(const platform::AppHandle&, const std::string& type, const std::string& payload)> notify;
};
void register_retry_command(commands::CommandTable& table, RetryShell shell);

}  // namespace dovize::history
