// The `auth` section of the settings: a snapshot of the signed-in user.
// The session token itself never lives in the settings.
#pragma once

#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace dovize::config {

// The signed-in user as the account service reported it (keys in camel case).
struct UserProfile {
  std::optional<std::string> id;            // "id"
  std::optional<std::string> display_name;  // "displayName"
  std::optional<std::string> avatar_url;    // "avatarUrl"
  bool operator==(const UserProfile&) const = default;
};

// Present while a user is signed in; `user` absent counts as incomplete.
struct AuthState {
  std::optional<UserProfile> user;
  bool operator==(const AuthState&) const = default;
};

const json::Record<UserProfile>& describe_json(json::Tag<UserProfile>);
const json::Record<AuthState>& describe_json(json::Tag<AuthState>);

}  // namespace dovize::config
