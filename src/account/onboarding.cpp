/*
 * Checks an onboarding answer and posts it to the account server. The answer is checked in full
 * before the anonymous user id is obtained and before anything is sent, so a refused answer causes
 * neither. Success gives a JSON null.
 */
#include "account/onboarding.hpp"

#include "config/install_record.hpp"
#include "core/edition.hpp"
#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace dovize::account {

namespace {

// Compared byte for byte, so "Developer" is refused. The size must equal the number of names: a
// larger one would leave empty entries, and an empty role key would pass.
constexpr std::array<std::string_view, 9> kRoleKeys = {
    "developer", "recruiting", "marketing_creator", "consultant_freelancer", "founder", "support", "product",
    "sales",     "other"};
constexpr std::size_t kMaxDetailChars = 160;

}  // namespace

Result<Json> submit_onboarding_role(const AccountServices& services, const OnboardingRole& role) {
  if (std::find(kRoleKeys.begin(), kRoleKeys.end(), role.role_key) == kRoleKeys.end()) return err("invalid role key");
  std::optional<std::string> detail;
  // For the other roles a given detail is not checked and goes out as null.
  if (role.role_key == "other") {
    std::string trimmed(unicode::trim(role.role_detail.value_or("")));
    if (trimmed.empty()) return err("role detail is required");
    // Counts code points after trimming, not bytes: 160 times "é" is 320 bytes and still passes.
    if (unicode::code_point_count(trimmed) > kMaxDetailChars) return err("role detail is too long");
    detail = std::move(trimmed);
  }
  auto user_id = config::get_or_create_user_id(*services.clock);
  if (!user_id) return err("missing anonymous user id");
  Json body = Json::object();
  body["anonymous_user_id"] = *user_id;
  body["role_key"] = role.role_key;
  body["role_detail"] = detail ? Json(*detail) : Json(nullptr);
  body["onboarding_flow_version"] = role.onboarding_flow_version;
  body["app_version"] = std::string(dovize::kAppVersion);
  body["platform"] = "windows";
  body["system_locale"] = role.system_locale ? Json(*role.system_locale) : Json(nullptr);
  const std::string url = services.endpoints.api_base + "/v1/onboarding/role";
  const std::string text = body.dump();
  Sent sent = send_with_retry(
      [&] {
        auto req = post_json(url, text);
        req.timeout = std::chrono::seconds(10);
        return req;
      },
      "OnboardingRole");
  if (!sent.response) return err(net::network_error_message(sent.error));
  if (!is_success(sent.response->status)) return err("HTTP " + net::status_line(sent.response->status));
  return Json(nullptr);
}

}  // namespace dovize::account
