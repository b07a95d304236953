// The records that the coding-agent commands return or emit, and their JSON
// forms (members in the order given; absent texts as null).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::agent::codex {

struct LocalCodexRuntimeStatus {
  bool available = false;
  bool can_start_app_server = false;
  std::optional<std::string> command;
  std::optional<std::string> version;
  std::optional<std::string> failure_kind;
  std::string message;
  bool operator==(const LocalCodexRuntimeStatus&) const = default;
};

struct LocalCodexAccountStatus {
  bool available = true;
  bool signed_in = false;
  bool requires_openai_auth = false;
  std::optional<std::string> account_type;
  std::optional<std::string> email;
  std::optional<std::string> plan_type;
  std::string message;
  bool operator==(const LocalCodexAccountStatus&) const = default;
};

struct LocalCodexLoginStarted {
  std::string auth_mode;
  std::string login_type;
  std::optional<std::string> login_id;
  std::optional<std::string> auth_url;
  std::optional<std::string> verification_url;
  std::optional<std::string> user_code;
};

struct LocalCodexLoginResult {
  bool success = false;
  std::optional<std::string> login_id;
  std::optional<std::string> error;
  std::optional<LocalCodexAccountStatus> account;
};

struct LocalCodexRateLimits {
  bool available = true;
  nlohmann::json rate_limits;
  std::string message = "Codex 配额状态已刷新";
};

nlohmann::ordered_json to_json(const LocalCodexRuntimeStatus& s);
nlohmann::ordered_json to_json(const LocalCodexAccountStatus& s);
nlohmann::ordered_json to_json(const LocalCodexLoginStarted& s);
nlohmann::ordered_json to_json(const LocalCodexLoginResult& s);
nlohmann::ordered_json to_json(const LocalCodexRateLimits& s);

// The "account/read" result as an account status.
LocalCodexAccountStatus parse_codex_account(const nlohmann::json& result);
// The "account/login/start" result, or "Codex 登录响应缺少 type".
Result<LocalCodexLoginStarted> parse_codex_login_start(const nlohmann::json& result, std::string auth_mode);

}  // namespace dovize::agent::codex
