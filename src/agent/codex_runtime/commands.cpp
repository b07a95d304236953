/*
 * Registers the settings-page commands and bridges them from a synchronous handler to the
 * asynchronous operations. A handler first builds its session settings, then hands a task to a
 * separate runtime and blocks until it ends, and finally turns the value into JSON. An error at
 * either step becomes the command's error. The shared state is that one runtime, created on first
 * use.
 */
#include "agent/codex_runtime/commands.hpp"

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/operations.hpp"
#include "config/app_state.hpp"
#include "config/provider_lookup.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"

namespace dovize::agent::codex {

namespace {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
namespace arg = commands::arg;

// The runtime is allocated once and never deleted, so no destructor runs at exit while a task may
// still be using it. Initialisation of a local static is thread-safe, so two first commands at
// once still get the same runtime.
Runtime& codex_runtime() {
  static auto* rt = new Runtime(2);
  return *rt;
}

// Runs the operation on the bridge's runtime and waits for it. Quitting
// kills the program's processes, which ends every operation promptly.
template <class T>
Result<T> run_operation(Task<Result<T>> task) {
  // Two layers come back: the outer one is empty if no result arrived within the hour, the inner
  // one is the operation's own success or error. The task is aborted in the first case, so that it
  // does not go on after the caller has been told of the time-out.
  auto handle = codex_runtime().spawn(std::move(task));
  auto outcome = handle.join(std::chrono::hours(1));
  if (!outcome) {
    handle.abort();
    return err(std::string(kTimeoutText));
  }
  if (!*outcome) return err(outcome->error());
  return std::move(**outcome);
}

// The preamble of every command: the auth mode, the data folder and the
// network settings copied under the settings lock.
Result<CodexSessionSettings> session_settings(const CommandContext& c) {
  CodexSessionSettings s;
  auto mode = c.opt_str("authMode");
  s.auth_mode = normalize_codex_auth_mode(mode ? std::optional<std::string_view>(*mode) : std::nullopt);
  auto dir = config_dir();
  if (!dir) return err(dir.error());
  s.data_dir = *dir;
  // Without a registered AppState the network settings are derived from a default AppConfig, so
  // the command still runs.
  auto state = c.state<config::AppState>();
  s.network = config::effective_codex_network(state ? state->config_copy() : config::AppConfig{});
  return s;
}

// The flag is captured by value because the handler outlives this call. It is the one difference
// between the check command (false) and the probe command (true).
commands::Handler probe_command(bool force) {
  return [force](CommandContext& c) -> Result<Json> {
    auto settings = session_settings(c);
    if (!settings) return err(settings.error());
    // The settings and the flag are passed as parameters, which the coroutine keeps in its own
    // frame. Captures would stay in the lambda object and be lost with it.
    auto status = run_operation<LocalCodexRuntimeStatus>(
        [](CodexSessionSettings s, bool f) -> Task<Result<LocalCodexRuntimeStatus>> {
          co_return co_await codex_probe_runtime(std::move(s), f);
        }(std::move(*settings), force));
    if (!status) return err(status.error());
    return to_json(*status);
  };
}

// T must be named at the call, as it cannot be deduced from op. op itself runs on the command's
// thread with the context, and only the task it returns moves to the runtime.
template <class T, class Op>
commands::Handler session_command(Op op) {
  return [op](CommandContext& c) -> Result<Json> {
    auto settings = session_settings(c);
    if (!settings) return err(settings.error());
    auto out = run_operation<T>(op(std::move(*settings), c));
    if (!out) return err(out.error());
    return to_json(*out);
  };
}

}  // namespace

void register_commands(commands::CommandTable& t) {
  using commands::must;
  const std::vector<commands::ArgSpec> mode_only{arg::optional("authMode", ArgType::string)};
  must(t.add("check_local_codex_runtime", RunMode::task, mode_only, probe_command(false)));
  must(t.add("start_local_codex_runtime_probe", RunMode::task, mode_only, probe_command(true)));
  must(t.add("get_local_codex_account", RunMode::task, mode_only,
             session_command<LocalCodexAccountStatus>(
                 [](CodexSessionSettings s, CommandContext&) { return read_codex_account(std::move(s)); })));
  must(t.add("logout_local_codex", RunMode::task, mode_only,
             session_command<LocalCodexAccountStatus>(
                 [](CodexSessionSettings s, CommandContext&) { return logout_codex(std::move(s)); })));
  must(t.add("start_local_codex_login", RunMode::task, mode_only,
             session_command<LocalCodexLoginResult>([](CodexSessionSettings s, CommandContext& c) {
               // The callback keeps its own copy of app and so does not depend on the context. The
               // sign-in details go out as an event, separate from the command's result.
               auto app = c.app();
               return start_codex_login(std::move(s), [app](const LocalCodexLoginStarted& started) {
                 app.emit("local-codex-login-started", to_json(started));
               });
             })));
  must(t.add("get_local_codex_rate_limits", RunMode::task, mode_only,
             session_command<LocalCodexRateLimits>(
                 [](CodexSessionSettings s, CommandContext&) { return read_codex_rate_limits(std::move(s)); })));
  must(t.add(
      "test_local_codex_model", RunMode::task,
      {arg::required("model", ArgType::string), arg::optional("reasoningEffort", ArgType::string),
       arg::optional("serviceTier", ArgType::string), arg::optional("authMode", ArgType::string)},
      [](CommandContext& c) -> Result<Json> {
        auto settings = session_settings(c);
        if (!settings) return err(settings.error());
        // The model test yields a Status without a value, while run_operation needs a value to
        // move out. The wrapper supplies true for success, which is then dropped: the command
        // answers null.
        auto out = run_operation<bool>([](CodexSessionSettings s, std::string model, std::optional<std::string> effort,
                                          std::optional<std::string> tier) -> Task<Result<bool>> {
          auto st = co_await run_codex_model_test(std::move(s), std::move(model), std::move(effort), std::move(tier));
          if (!st) co_return err(st.error());
          co_return true;
        }(std::move(*settings), c.str("model"), c.opt_str("reasoningEffort"), c.opt_str("serviceTier")));
        if (!out) return err(out.error());
        return Json(nullptr);
      }));
}

}  // namespace dovize::agent::codex
