/*
 * Exposes the recorder to the command table: each handler looks up the shared Dictation object in
 * the command context, forwards the call and turns the outcome into JSON. Actions answer null,
 * queries a string. Coroutine calls are spawned on the recorder's runtime and joined with a limit
 * of one minute, so these handlers block while they wait.
 */
#include "recording/commands.hpp"

#include "recording/dictation.hpp"

namespace dovize::recording {

namespace {

using commands::CommandContext;
using JsonValue = commands::Json;
using commands::must;
using commands::RunMode;

// May be null, so each handler tests it before use.
std::shared_ptr<Dictation> dictation(const CommandContext& c) { return c.state<Dictation>(); }

constexpr const char* kNotReady = "Recording is not available";

}  // namespace

void register_commands(commands::CommandTable& t) {
  // Builds a handler with test_mode fixed inside, so the normal and the test command share one
  // body.
  auto start = [](bool test_mode) {
    return [test_mode](CommandContext& c) -> Result<JsonValue> {
      auto d = dictation(c);
      if (!d) return err(kNotReady);
      DOVIZE_TRY(d->command_start(test_mode));
      return JsonValue(nullptr);
    };
  };
  auto toggle = [](bool test_mode) {
    return [test_mode](CommandContext& c) -> Result<JsonValue> {
      auto d = dictation(c);
      if (!d) return err(kNotReady);
      DOVIZE_TRY(d->command_toggle(test_mode));
      return JsonValue(nullptr);
    };
  };
  must(t.add("start_recording", RunMode::task, {}, start(false)));
  must(t.add("toggle_recording", RunMode::task, {}, toggle(false)));
  must(t.add("start_test_recording", RunMode::task, {}, start(true)));
  must(t.add("toggle_test_recording", RunMode::task, {}, toggle(true)));
  must(t.add("stop_recording", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    // Without a recorder there is nothing to stop, and the command still succeeds; starting
    // reports kNotReady instead.
    if (auto d = dictation(c)) d->stop_recording_via_gateway();
    return JsonValue(nullptr);
  }));
  must(t.add("cancel_recording", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    if (auto d = dictation(c)) {
      // Waits for the cancel to finish, but its result is dropped and the answer is null either
      // way.
      auto handle = d->runtime().spawn(d->cancel_recording());
      (void)handle.join(std::chrono::minutes(1));
    }
    return JsonValue(nullptr);
  }));
  must(t.add("undo_cancel_task", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    auto d = dictation(c);
    if (!d) return err(kNotReady);
    auto handle = d->runtime().spawn(d->undo_cancel_task());
    auto r = handle.join(std::chrono::minutes(1));
    // Three layers: a join that fails or runs out of time is reported as expired, then comes the
    // task's own error, then the error of the undo itself.
    if (!r) return err(std::string("Undo has expired"));
    if (!*r) return err(r->error());
    DOVIZE_TRY(std::move(**r));
    return JsonValue(nullptr);
  }));
  must(t.add("get_recording_status", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    auto d = dictation(c);
    // Queries answer without a recorder too, with the resting value instead of an error.
    return JsonValue(d ? d->recording_status() : std::string("idle"));
  }));
  must(t.add("get_current_recording_mode", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    auto d = dictation(c);
    return JsonValue(d ? d->recording_mode_name() : std::string("None"));
  }));
  must(t.add("finish_recording", RunMode::task, {}, [](CommandContext& c) -> Result<JsonValue> {
    if (auto d = dictation(c)) d->finish_recording();
    return JsonValue(nullptr);
  }));
}

}  // namespace dovize::recording
