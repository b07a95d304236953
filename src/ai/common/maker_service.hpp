// Where the maker's own services are reached: the service base that the
// account client also uses, and the signing key of the text service with
// the clock of its timestamps. The key comes from the build configuration
// (empty in the source tree: the signed service then refuses every call);
// tests install their own values.
#pragma once

#include <string>

#include "core/clock.hpp"

namespace dovize::ai {

struct MakerServiceSettings {
  std::string base;         // "https://host", no trailing slash
  std::string signing_key;  // the text service's shared secret; empty: not configured
  const Clock* clock = &SystemClock::instance();
};

// The build's values until set_maker_service replaces them.
MakerServiceSettings maker_service();
void set_maker_service(MakerServiceSettings settings);
// Replaces the base only (start-up hands in the account client's base).
void set_maker_service_base(std::string base);

}  // namespace dovize::ai
