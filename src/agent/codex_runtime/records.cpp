/*
 * Turns the runtime, account, sign-in and rate-limit records into JSON, and reads two app-server
 * results back into records. Both directions treat a missing text alike: the parsers leave it
 * empty and the writers put null, so the key is present whether or not the value was known. The
 * functions share no state and need no order of calls.
 */
#include "agent/codex_runtime/records.hpp"

namespace dovize::agent::codex {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ordered_json text_or_null(const std::optional<std::string>& s) { return s ? ordered_json(*s) : ordered_json(nullptr); }

// A value of another type counts as absent, so {"email": 5} gives no text instead of an exception
// from get.
std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

ordered_json to_json(const LocalCodexRuntimeStatus& s) {
  ordered_json j = ordered_json::object();
  j["available"] = s.available;
  j["can_start_app_server"] = s.can_start_app_server;
  j["command"] = text_or_null(s.command);
  j["version"] = text_or_null(s.version);
  j["failure_kind"] = text_or_null(s.failure_kind);
  j["message"] = s.message;
  return j;
}

ordered_json to_json(const LocalCodexAccountStatus& s) {
  ordered_json j = ordered_json::object();
  j["available"] = s.available;
  j["signed_in"] = s.signed_in;
  j["requires_openai_auth"] = s.requires_openai_auth;
  j["account_type"] = text_or_null(s.account_type);
  j["email"] = text_or_null(s.email);
  j["plan_type"] = text_or_null(s.plan_type);
  j["message"] = s.message;
  return j;
}

ordered_json to_json(const LocalCodexLoginStarted& s) {
  ordered_json j = ordered_json::object();
  j["auth_mode"] = s.auth_mode;
  j["login_type"] = s.login_type;
  j["login_id"] = text_or_null(s.login_id);
  j["auth_url"] = text_or_null(s.auth_url);
  j["verification_url"] = text_or_null(s.verification_url);
  j["user_code"] = text_or_null(s.user_code);
  return j;
}

ordered_json to_json(const LocalCodexLoginResult& s) {
  ordered_json j = ordered_json::object();
  j["success"] = s.success;
  j["login_id"] = text_or_null(s.login_id);
  j["error"] = text_or_null(s.error);
  j["account"] = s.account ? to_json(*s.account) : ordered_json(nullptr);
  return j;
}

ordered_json to_json(const LocalCodexRateLimits& s) {
  ordered_json j = ordered_json::object();
  j["available"] = s.available;
  // A plain json object keeps its keys sorted, so the members inside the limits come out in
  // alphabetical order; a default record gives null.
  j["rate_limits"] = ordered_json(s.rate_limits);
  j["message"] = s.message;
  return j;
}

LocalCodexAccountStatus parse_codex_account(const json& result) {
  LocalCodexAccountStatus s;
  if (result.is_object()) {
    auto r = result.find("requiresOpenaiAuth");
    // Only a JSON true sets the flag; an absent member, null or the text "true" leaves it false.
    s.requires_openai_auth = r != result.end() && r->is_boolean() && r->get<bool>();
  }
  const json* account = nullptr;
  if (result.is_object()) {
    auto a = result.find("account");
    // Null means signed out, while any other value, even an empty object, counts as signed in.
    if (a != result.end() && !a->is_null()) account = &*a;
  }
  if (account) {
    s.signed_in = true;
    s.account_type = string_member(*account, "type");
    s.email = string_member(*account, "email");
    s.plan_type = string_member(*account, "planType");
    // Without an e-mail the plan is left out of the message too; with an e-mail but no plan the
    // message ends in "unknown".
    s.message = s.email ? "已登录 Codex：" + *s.email + " · " + s.plan_type.value_or("unknown") : "Codex 已登录";
  } else {
    s.message = s.requires_openai_auth ? "Codex 需要授权登录" : "Codex 未登录";
  }
  return s;
}

// Only the type is required. The other texts stay empty when absent, and the auth mode is the
// caller's, not read from the result.
Result<LocalCodexLoginStarted> parse_codex_login_start(const json& result, std::string auth_mode) {
  auto type = string_member(result, "type");
  if (!type) return err("Codex 登录响应缺少 type");
  LocalCodexLoginStarted s;
  s.auth_mode = std::move(auth_mode);
  s.login_type = *type;
  s.login_id = string_member(result, "loginId");
  s.auth_url = string_member(result, "authUrl");
  s.verification_url = string_member(result, "verificationUrl");
  s.user_code = string_member(result, "userCode");
  return s;
}

}  // namespace dovize::agent::codex
