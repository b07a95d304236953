/*
 * Describes the signed-in user's snapshot for the JSON codec, with the profile's table nested
 * under the `user` key.
 */
#include "config/auth_state.hpp"

namespace dovize::config {

const json::Record<UserProfile>& describe_json(json::Tag<UserProfile>) {
  // The section default lets a partial profile load: missing keys leave their members unset.
  static const json::Record<UserProfile> record{
      "UserProfile", json::kSectionDefault, json::field("id", &UserProfile::id),
      json::field("displayName", &UserProfile::display_name), json::field("avatarUrl", &UserProfile::avatar_url)};
  return record;
}

const json::Record<AuthState>& describe_json(json::Tag<AuthState>) {
  // An empty object therefore reads as an AuthState without a user.
  static const json::Record<AuthState> record{"AuthState", json::kSectionDefault,
                                              json::field("user", &AuthState::user)};
  return record;
}

}  // namespace dovize::config
