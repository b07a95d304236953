#include "account/records.hpp"

namespace dovize::account {

namespace {

// A key that may be given under two spellings: whether it was given, and
// its text (null allowed; the reader decides whether null is an error).
struct Spelled {
  bool present = false;
  std::optional<std::string> text;
};

struct SpelledCodec {
  static constexpr bool kNullable = false;
  static Status read(json::TextReader& r, const json::Token& t, Spelled& out) {
    out.present = true;
    if (t.kind == json::TokenKind::kNull) {
      out.text.reset();
      return {};
    }
    if (t.kind != json::TokenKind::kString) return r.invalid_type(t, "a string");
    out.text.emplace(r.text(t));
    return {};
  }
  static Status read(const json::Value& v, Spelled& out) {
    out.present = true;
    if (v.is_null()) {
      out.text.reset();
      return {};
    }
    if (!v.is_string()) return Error{json::invalid_type_text(json::describe_value(v), "a string")};
    out.text = v.get<std::string>();
    return {};
  }
  static void write(json::TextWriter& w, const Spelled& v) {
    if (v.text)
      w.string(*v.text);
    else
      w.null();
  }
  static json::Value to_value(const Spelled& v) { return v.text ? json::Value(*v.text) : json::Value(nullptr); }
};

struct ExchangeUser {
  std::string id;
  Spelled display_name, display_name_snake, avatar_url, avatar_url_snake;
};

struct RawExchangeResult {
  std::string token;
  ExchangeUser user;
};

const json::Record<ExchangeUser>& describe_json(json::Tag<ExchangeUser>) {
  static const json::Record<ExchangeUser> record{
      "UserProfile",
      json::field("id", &ExchangeUser::id),
      json::field_with<SpelledCodec>("displayName", &ExchangeUser::display_name, json::kOrDefault),
      json::field_with<SpelledCodec>("display_name", &ExchangeUser::display_name_snake, json::kOrDefault),
      json::field_with<SpelledCodec>("avatarUrl", &ExchangeUser::avatar_url, json::kOrDefault),
      json::field_with<SpelledCodec>("avatar_url", &ExchangeUser::avatar_url_snake, json::kOrDefault)};
  return record;
}

const json::Record<RawExchangeResult>& describe_json(json::Tag<RawExchangeResult>) {
  static const json::Record<RawExchangeResult> record{"SupabaseExchangeResult",
                                                      json::field("token", &RawExchangeResult::token),
                                                      json::field("user", &RawExchangeResult::user)};
  return record;
}

Result<const Spelled*> one_spelling(const Spelled& camel, const Spelled& snake, std::string_view camel_key) {
  if (camel.present && snake.present) return Error{json::duplicate_field_text(camel_key)};
  return camel.present ? &camel : &snake;
}

}  // namespace

Json user_profile_json(const UserProfile& user) {
  Json j = Json::object();
  j["id"] = user.id;
  j["displayName"] = user.display_name;
  j["avatarUrl"] = user.avatar_url ? Json(*user.avatar_url) : Json(nullptr);
  return j;
}

config::UserProfile to_settings_user(const UserProfile& user) {
  return config::UserProfile{user.id, user.display_name, user.avatar_url};
}

Json login_result_json(const UserProfile& user) {
  Json j = Json::object();
  j["user"] = user_profile_json(user);
  return j;
}

Json authorize_result_json(const WechatAuthorizeResult& r) {
  Json j = Json::object();
  j["url"] = r.url;
  j["state"] = r.state;
  return j;
}

Json poll_result_json(const WechatPollResult& r) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["status"] = r.status;
  j["code"] = opt(r.code);
  if (r.user) {
    Json u = Json::object();
    u["id"] = r.user->id;
    j["user"] = std::move(u);
  } else {
    j["user"] = nullptr;
  }
  j["error"] = opt(r.error);
  return j;
}

UserProfile to_user_profile(const UserMeProfile& me) {
  return UserProfile{me.id, me.display_name.value_or(""), me.avatar_url};
}

Json usage_info_json(const UsageInfo& usage) {
  Json speech = Json::object();
  speech["usedMinutes"] = usage.speech.used_minutes;
  speech["quotaMinutes"] = usage.speech.quota_minutes;
  speech["isUnlimited"] = usage.speech.is_unlimited;
  Json assistant = Json::object();
  assistant["usedCredits"] = usage.assistant.used_credits;
  assistant["creditQuota"] = usage.assistant.credit_quota;
  assistant["isUnlimited"] = usage.assistant.is_unlimited;
  Json j = Json::object();
  j["speech"] = std::move(speech);
  j["assistant"] = std::move(assistant);
  j["resetDate"] = usage.reset_date;
  return j;
}

std::string api_error_code(std::string_view body) {
  auto parsed = json::from_text<ApiErrorBody>(body);
  return parsed.ok() ? parsed.value().error : std::string();
}

Result<SupabaseExchangeResult> read_exchange_result(std::string_view body) {
  auto raw = json::from_text<RawExchangeResult>(body);
  if (!raw.ok()) return std::move(raw).take_error();
  const ExchangeUser& u = raw.value().user;
  auto name = one_spelling(u.display_name, u.display_name_snake, "displayName");
  if (!name.ok()) return std::move(name).take_error();
  auto avatar = one_spelling(u.avatar_url, u.avatar_url_snake, "avatarUrl");
  if (!avatar.ok()) return std::move(avatar).take_error();
  const Spelled& n = *name.value();
  if (n.present && !n.text) return Error{json::invalid_type_text("null", "a string")};
  SupabaseExchangeResult out;
  out.token = raw.value().token;
  out.user = UserProfile{u.id, n.text.value_or(""), avatar.value()->text};
  return out;
}

const json::Record<GoogleDesktopStartResult>& describe_json(json::Tag<GoogleDesktopStartResult>) {
  static const json::Record<GoogleDesktopStartResult> record{
      "GoogleDesktopStartResult", json::field("state", &GoogleDesktopStartResult::state),
      json::field("expiresInSeconds", &GoogleDesktopStartResult::expires_in_seconds)};
  return record;
}

const json::Record<WechatAuthorizeResult>& describe_json(json::Tag<WechatAuthorizeResult>) {
  static const json::Record<WechatAuthorizeResult> record{"WechatAuthorizeResult",
                                                          json::field("url", &WechatAuthorizeResult::url),
                                                          json::field("state", &WechatAuthorizeResult::state)};
  return record;
}

const json::Record<PollUser>& describe_json(json::Tag<PollUser>) {
  static const json::Record<PollUser> record{"PollUser", json::field("id", &PollUser::id)};
  return record;
}

const json::Record<WechatPollResult>& describe_json(json::Tag<WechatPollResult>) {
  static const json::Record<WechatPollResult> record{
      "WechatPollResult", json::field("status", &WechatPollResult::status),
      json::field("code", &WechatPollResult::code), json::field("user", &WechatPollResult::user),
      json::field("error", &WechatPollResult::error)};
  return record;
}

const json::Record<WechatExchangeResult>& describe_json(json::Tag<WechatExchangeResult>) {
  static const json::Record<WechatExchangeResult> record{"WechatExchangeResult",
                                                         json::field("token", &WechatExchangeResult::token),
                                                         json::field("user", &WechatExchangeResult::user)};
  return record;
}

const json::Record<UserMeProfile>& describe_json(json::Tag<UserMeProfile>) {
  static const json::Record<UserMeProfile> record{"UserMeProfile", json::field("id", &UserMeProfile::id),
                                                  json::field("displayName", &UserMeProfile::display_name),
                                                  json::field("avatarUrl", &UserMeProfile::avatar_url)};
  return record;
}

const json::Record<UserMeResponse>& describe_json(json::Tag<UserMeResponse>) {
  static const json::Record<UserMeResponse> record{"UserMeResponse", json::field("user", &UserMeResponse::user)};
  return record;
}

const json::Record<SpeechUsage>& describe_json(json::Tag<SpeechUsage>) {
  static const json::Record<SpeechUsage> record{"SpeechUsage", json::field("usedMinutes", &SpeechUsage::used_minutes),
                                                json::field("quotaMinutes", &SpeechUsage::quota_minutes),
                                                json::field("isUnlimited", &SpeechUsage::is_unlimited)};
  return record;
}

const json::Record<AssistantUsage>& describe_json(json::Tag<AssistantUsage>) {
  static const json::Record<AssistantUsage> record{"AssistantUsage",
                                                   json::field("usedCredits", &AssistantUsage::used_credits),
                                                   json::field("creditQuota", &AssistantUsage::credit_quota),
                                                   json::field("isUnlimited", &AssistantUsage::is_unlimited)};
  return record;
}

const json::Record<UsageInfo>& describe_json(json::Tag<UsageInfo>) {
  static const json::Record<UsageInfo> record{"UsageInfo", json::field("speech", &UsageInfo::speech),
                                              json::field("assistant", &UsageInfo::assistant),
                                              json::field("resetDate", &UsageInfo::reset_date)};
  return record;
}

const json::Record<TokenResponse>& describe_json(json::Tag<TokenResponse>) {
  static const json::Record<TokenResponse> record{"TokenResponse", json::field("token", &TokenResponse::token),
                                                  json::field("wsUrl", &TokenResponse::ws_url),
                                                  json::field("traceId", &TokenResponse::trace_id)};
  return record;
}

const json::Record<ApiErrorBody>& describe_json(json::Tag<ApiErrorBody>) {
  static const json::Record<ApiErrorBody> record{"ApiErrorBody", json::field("error", &ApiErrorBody::error)};
  return record;
}

}  // namespace dovize::account
