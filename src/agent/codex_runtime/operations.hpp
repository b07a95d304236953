// The one-shot operations of the coding-agent program: each resolves the
// program, starts its own app-server, initialises it, sends its requests
// and stops the process again. Also the readiness probe with its cache.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/options.hpp"
#include "agent/codex_runtime/records.hpp"
#include "config/ai_feature_sections.hpp"
#include "core/async_mutex.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::agent::codex {

// What every operation is launched with.
struct CodexSessionSettings {
  std::string auth_mode;  // normalised
  std::optional<std::filesystem::path> data_dir;
  config::CodexNetworkSettings network;
};

Task<Result<LocalCodexAccountStatus>> read_codex_account(CodexSessionSettings settings,
                                                         const CodexBridgeOptions& options = default_bridge_options());
Task<Result<LocalCodexAccountStatus>> logout_codex(CodexSessionSettings settings,
                                                   const CodexBridgeOptions& options = default_bridge_options());
Task<Result<LocalCodexRateLimits>> read_codex_rate_limits(CodexSessionSettings settings,
                                                          const CodexBridgeOptions& options = default_bridge_options());

// The device-code sign-in; `started` is called once with the event payload.
using LoginStartedSink = std::function<void(const LocalCodexLoginStarted&)>;
Task<Result<LocalCodexLoginResult>> start_codex_login(CodexSessionSettings settings, LoginStartedSink started,
                                                      const CodexBridgeOptions& options = default_bridge_options());

inline constexpr std::string_view kModelTestFailedText =
    "Local Codex model test failed. Check the model ID, reasoning effort, network connection, and account access, "
    "then try again";
// Success, or the detail of a failed test, from a completed turn object.
Status codex_model_test_status(const nlohmann::json& turn);
// One short turn in bridge mode; the fixed text on every failure (the
// detail goes to the log).
Task<Status> run_codex_model_test(CodexSessionSettings settings, std::string model, std::optional<std::string> effort,
                                  std::optional<std::string> service_tier,
                                  const CodexBridgeOptions& options = default_bridge_options());

// ---- readiness -----------------------------------------------------------------

inline constexpr std::string_view kReadyMessage = "本机 Codex app-server 已成功启动并完成初始化";

struct ReadinessCache {
  AsyncMutex lock;
  std::optional<std::string> fingerprint;
  LocalCodexRuntimeStatus status;
};
// The application's one cache.
ReadinessCache& readiness_cache();

// Equal texts mean an unchanged program, auth mode, data folder, search
// path and network settings.
std::string readiness_fingerprint(const CodexSessionSettings& settings);

// The cached probe; `force` always probes. Never fails.
Task<LocalCodexRuntimeStatus> codex_probe_runtime(CodexSessionSettings settings, bool force,
                                                  const CodexBridgeOptions& options = default_bridge_options(),
                                                  ReadinessCache& cache = readiness_cache());

}  // namespace dovize::agent::codex
