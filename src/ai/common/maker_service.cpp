/*
 * Holds the process-wide settings for reaching the maker's services and builds the POST requests
 * that carry a member's session token. The settings are one object, filled from the build's macros
 * on first use, and the accessors lock one mutex around it.
 */
#include "ai/common/maker_service.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/unicode.hpp"

#ifndef DOVIZE_MAKER_SERVICE_BASE
#define DOVIZE_MAKER_SERVICE_BASE "https://api.dovize.app"
#endif
#ifndef DOVIZE_SERVICE_DOMAIN_SUFFIX
#define DOVIZE_SERVICE_DOMAIN_SUFFIX ".dovize.app"
#endif
#ifndef DOVIZE_TEXT_SERVICE_SIGNING_KEY
#define DOVIZE_TEXT_SERVICE_SIGNING_KEY ""
#endif

namespace dovize::ai {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

// The reference leads to shared state, so callers must hold mu() for as long as they use it.
MakerServiceSettings& current() {
  static MakerServiceSettings s{DOVIZE_MAKER_SERVICE_BASE, DOVIZE_TEXT_SERVICE_SIGNING_KEY, &SystemClock::instance()};
  return s;
}

}  // namespace

// The copy is made under the lock, so later replacements do not change it. Its clock is still a
// shared pointer target that must outlive the copy.
MakerServiceSettings maker_service() {
  std::lock_guard lock(mu());
  return current();
}

void set_maker_service(MakerServiceSettings settings) {
  std::lock_guard lock(mu());
  current() = std::move(settings);
}

void set_maker_service_base(std::string base) {
  std::lock_guard lock(mu());
  current().base = std::move(base);
}

std::string maker_service_domain_suffix() { return DOVIZE_SERVICE_DOMAIN_SUFFIX; }

net::HttpRequest member_request_builder(std::string url, const std::string& session_token,
                                        const std::optional<std::string>& model,
                                        const std::optional<std::string>& trace_id) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + session_token}, {"Content-Type", "application/json"}};
  request.credential_headers = {"Authorization"};
  // " m1 " gives the body {"model":"m1"}.
  if (model && !unicode::is_blank(*model)) request.body = nlohmann::json{{"model", unicode::trim(*model)}}.dump();
  if (trace_id && !unicode::is_blank(*trace_id))
    request.headers.emplace_back("X-Trace-ID", std::string(unicode::trim(*trace_id)));
  return request;
}

}  // namespace dovize::ai
