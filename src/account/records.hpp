// The JSON records of the maker's service as the account client reads them
// (strict: a missing required key, a repeated key or a value of the wrong
// type makes the body unreadable; unknown keys are skipped) and the forms in
// which the commands answer the pages (keys in the order given here).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/auth_state.hpp"
#include "core/json/record.hpp"
#include "core/result.hpp"

namespace dovize::account {

using Json = nlohmann::ordered_json;

// The signed-in user as the pages and the sign-in results carry it.
struct UserProfile {
  std::string id;
  std::string display_name;  // "" when the service gave none
  std::optional<std::string> avatar_url;
  bool operator==(const UserProfile&) const = default;
};
// {"id","displayName","avatarUrl"}, avatarUrl null when absent.
Json user_profile_json(const UserProfile& user);
config::UserProfile to_settings_user(const UserProfile& user);
// {"user": {...}}
Json login_result_json(const UserProfile& user);

struct GoogleDesktopStartResult {
  std::string state;
  std::optional<std::int64_t> expires_in_seconds;
};

struct SupabaseExchangeResult {
  std::string token;
  UserProfile user;
};

struct WechatAuthorizeResult {
  std::string url;
  std::string state;
};
Json authorize_result_json(const WechatAuthorizeResult& r);

struct PollUser {
  std::string id;
};

struct WechatPollResult {
  std::string status;
  std::optional<std::string> code;
  std::optional<PollUser> user;
  std::optional<std::string> error;
};
// All four keys, absent values as null; `user` as {"id": ...}.
Json poll_result_json(const WechatPollResult& r);

struct WechatExchangeResult {
  std::string token;
  PollUser user;
};

struct UserMeProfile {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
};
struct UserMeResponse {
  UserMeProfile user;
};
UserProfile to_user_profile(const UserMeProfile& me);

struct SpeechUsage {
  double used_minutes = 0;
  std::int64_t quota_minutes = 0;
  bool is_unlimited = false;
};
struct AssistantUsage {
  double used_credits = 0;
  double credit_quota = 0;
  bool is_unlimited = false;
};
struct UsageInfo {
  SpeechUsage speech;
  AssistantUsage assistant;
  std::string reset_date;
};
Json usage_info_json(const UsageInfo& usage);

// The maker's speech-token answer.
struct TokenResponse {
  std::string token;
  std::optional<std::string> ws_url;
  std::optional<std::string> trace_id;
};

struct ApiErrorBody {
  std::string error;
};
// The error code of an error body; "" when the body is empty or unreadable.
std::string api_error_code(std::string_view body);

const json::Record<GoogleDesktopStartResult>& describe_json(json::Tag<GoogleDesktopStartResult>);
const json::Record<WechatAuthorizeResult>& describe_json(json::Tag<WechatAuthorizeResult>);
const json::Record<PollUser>& describe_json(json::Tag<PollUser>);
const json::Record<WechatPollResult>& describe_json(json::Tag<WechatPollResult>);
const json::Record<WechatExchangeResult>& describe_json(json::Tag<WechatExchangeResult>);
const json::Record<UserMeProfile>& describe_json(json::Tag<UserMeProfile>);
const json::Record<UserMeResponse>& describe_json(json::Tag<UserMeResponse>);
const json::Record<SpeechUsage>& describe_json(json::Tag<SpeechUsage>);
const json::Record<AssistantUsage>& describe_json(json::Tag<AssistantUsage>);
const json::Record<UsageInfo>& describe_json(json::Tag<UsageInfo>);
const json::Record<TokenResponse>& describe_json(json::Tag<TokenResponse>);
const json::Record<ApiErrorBody>& describe_json(json::Tag<ApiErrorBody>);

// The exchange answers' user: `id` required; `displayName` or
// `display_name` (text, "" when missing); `avatarUrl` or `avatar_url` (text
// or null). Both spellings of one field count as a repeated key.
Result<SupabaseExchangeResult> read_exchange_result(std::string_view body);

}  // namespace dovize::account
