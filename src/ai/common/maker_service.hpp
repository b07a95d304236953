// Where the maker's own services are reached: the service base that the
// account client also uses, the domain its hosts share, and the signing key
// of the text service with the clock of its timestamps. The key comes from
// the build configuration (empty in the source tree: the signed service then
// refuses every call); tests install their own values.
#pragma once

#include <optional>
#include <string>

#include "core/clock.hpp"
#include "net/http_client.hpp"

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

// The registrable domain of the service's hosts with its leading dot
// (".dovize.app"): a build value.
std::string maker_service_domain_suffix();

// A POST to `url` with the session token as Bearer credential and
// "Content-Type: application/json"; the trimmed model as {"model":...} only
// when not blank (no body otherwise) and the trimmed trace id as
// "X-Trace-ID" only when not blank. Sending is the caller's.
net::HttpRequest member_request_builder(std::string url, const std::string& session_token,
                                        const std::optional<std::string>& model,
                                        const std::optional<std::string>& trace_id);

}  // namespace dovize::ai
