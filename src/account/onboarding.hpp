// The onboarding role: checked here and sent with the installation's
// anonymous identifier; no sign-in needed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "account/service.hpp"

namespace dovize::account {

struct OnboardingRole {
  std::string role_key;
  std::optional<std::string> role_detail;
  std::uint32_t onboarding_flow_version = 0;
  std::optional<std::string> system_locale;
};

// Null on success, or the failure text.
Result<Json> submit_onboarding_role(const AccountServices& services, const OnboardingRole& role);

}  // namespace dovize::account
