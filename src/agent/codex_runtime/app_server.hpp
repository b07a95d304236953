// One app-server process of the coding-agent program, spoken to with
// newline-delimited JSON-RPC over its standard input and output.
//
//   auto server = CodexAppServer::spawn(executor, launch, options);
//   co_await (*server)->initialize();
//   auto result = co_await (*server)->send_request("account/read", params, 60s);
//   co_await (*server)->shutdown();
//
// Each operation owns its process; nothing is shared between operations.
// Dropping the record without a shutdown kills the child's group.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/codex_runtime/options.hpp"
#include "config/ai_feature_sections.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/child_process.hpp"

namespace dovize::agent::codex {

inline constexpr std::size_t kMaxLineBytes = 33'554'432;     // 32 MiB
inline constexpr std::size_t kMaxPendingBytes = 67'108'864;  // 64 MiB
inline constexpr std::size_t kReadChunk = 8192;

inline constexpr std::string_view kExitedText = "Codex app-server 已退出";
inline constexpr std::string_view kTimeoutText = "等待 Codex app-server 响应超时";
inline constexpr std::string_view kWriteFailedPrefix = "写入 Codex app-server 失败: ";
inline constexpr std::string_view kReadFailedPrefix = "读取 Codex app-server 响应失败: ";
inline constexpr std::string_view kParseFailedPrefix = "解析 Codex app-server 响应失败: ";
inline constexpr std::string_view kSpawnFailedPrefix = "启动 Codex app-server 失败: ";

// "managed" when the text, trimmed and ASCII lower-cased, is "managed";
// "system" otherwise.
std::string normalize_codex_auth_mode(std::optional<std::string_view> mode);

// The child's environment: `base` with the proxy variables of the network
// settings and, in managed mode, CODEX_HOME and HOME (both folders created,
// 0700). Fails with the folder texts.
Result<platform::ChildEnvironment> build_codex_launch_env(std::string_view auth_mode,
                                                          const std::optional<std::filesystem::path>& data_dir,
                                                          const config::CodexNetworkSettings& network,
                                                          platform::ChildEnvironment base,
                                                          const CodexBridgeOptions& options);

// The five arguments of the app-server launch.
const std::vector<std::string>& app_server_arguments();

struct CodexLaunch {
  std::filesystem::path program;
  std::string auth_mode;  // normalised
  std::optional<std::filesystem::path> data_dir;
  config::CodexNetworkSettings network;
};

// A read of one line: the line, a time-out, or an error text.
struct LineRead {
  enum class Kind { line, timed_out, error } kind = Kind::line;
  std::string text;
};

// The fixed answer to a request of the program that the application does
// not serve, by method.
nlohmann::json answer_codex_server_request(std::string_view method);
// {"contentItems": items, "success": flag}
nlohmann::json codex_tool_call_answer(nlohmann::json content_items, bool success);
inline constexpr std::string_view kBridgePolicyRefusal = "Request is not allowed by Darovorurevu bridge policy.";

// The trimmed line as JSON, or "解析 Codex app-server 响应失败: ...".
Result<nlohmann::json> parse_codex_response(std::string_view line);

// A message with a non-null id and a text method.
bool is_server_request(const nlohmann::json& message);
// A message with a text method and no (or a null) id.
bool is_notification(const nlohmann::json& message);

class CodexAppServer {
 public:
  struct Impl;
  ~CodexAppServer();
  CodexAppServer(const CodexAppServer&) = delete;
  CodexAppServer& operator=(const CodexAppServer&) = delete;

  // Starts the program with the launch plan; the error text on failure.
  static Result<std::unique_ptr<CodexAppServer>> spawn(Executor executor, const CodexLaunch& launch,
                                                       const CodexBridgeOptions& options = default_bridge_options());

  // Writes one message (compact JSON and a line feed) within `wait`.
  Task<Status> write_message(const nlohmann::json& message, milliseconds wait);
  // The next line of standard output within `wait` (none: no limit).
  Task<LineRead> read_line(std::optional<milliseconds> wait);
  // The next incoming message: the oldest queued one, else a new line.
  Task<Result<std::string>> next_message(milliseconds wait);
  // Sends a request and waits for its response (see the file comment).
  Task<Result<nlohmann::json>> send_request(std::string_view method, nlohmann::json params, milliseconds wait);
  // Answers a request of the program.
  Task<Status> send_result(const nlohmann::json& id, nlohmann::json result, milliseconds wait);
  // "initialize" and then "initialized".
  Task<Result<nlohmann::json>> initialize();
  // Kills the group, closes standard input and awaits the exit. Never fails.
  Task<void> shutdown();

  pid_t pid() const;
  std::size_t pending_count() const;
  const CodexBridgeOptions& options() const;

 private:
  explicit CodexAppServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovize::agent::codex
