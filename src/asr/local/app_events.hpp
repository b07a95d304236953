// Events to the application's windows. The shell installs the process-wide
// emitter once at start-up; code without an emitter of its own emits through
// it, and emits nothing while it is not installed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::asr {

// Emits one event with its JSON payload to every window.
using EventEmitter = std::function<Status(const std::string& event, const nlohmann::ordered_json& payload)>;

// Installs the process-wide emitter; only the first call takes effect (later
// calls return false and change nothing).
bool set_global_event_emitter(EventEmitter emitter);
// Emits through the process-wide emitter when it is installed; failures are
// ignored. Returns whether an emitter was installed.
bool emit_global_event(const std::string& event, const nlohmann::ordered_json& payload);

}  // namespace dovize::asr
