/*
 * Turns an event into a signed JSON POST and tells the pages how it went. track settles the user
 * id in the caller's thread and queues the rest; send_now builds the body, signs it, sends it and
 * emits either "analytics-success" or "analytics-failed". The body is serialized once, and that
 * same string is signed and sent, because a single changed byte would no longer match the
 * signature.
 */
#include "account/analytics_tracker.hpp"

#include "config/install_record.hpp"
#include "core/edition.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>

namespace dovize::account {

std::string sign_analytics_payload(std::string_view key, std::string_view timestamp, std::string_view body) {
  std::string message;
  message.reserve(timestamp.size() + body.size());
  message.append(timestamp).append(body);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC covers the two texts joined without a separator: timestamp "17" and body "{}" are
  // signed as "17{}". SHA-256 fills 32 bytes of the buffer.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xa7 becomes "a7".
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 0xF]);
  }
  return out;
}

std::string system_locale_name() {
  const char* value = nullptr;
  // The first variable that is set and not empty decides, even if its value is turned down below:
  // LC_ALL=C with LANG=de_DE gives "unknown", not "de-DE".
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (!value) return "unknown";
  std::string text(value);
  // Drops the encoding and the modifier: "de_DE@euro" leaves "de_DE". With neither sign the search
  // gives npos and the whole text stays.
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX" || !unicode::is_valid_utf8(text)) return "unknown";
  for (char& c : text)
    if (c == '_') c = '-';
  return text;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. For -1 ms,
  // secs is 0 and millis -1; the correction makes them -1 and 999, which prints as
  // 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  std::tm tm{};
  // Fills a tm of our own; plain gmtime returns a shared buffer that another thread could
  // overwrite.
  gmtime_r(&secs, &tm);
  // Room for every field at its widest int, so no output is ever cut.
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string analytics_event_body(const std::string& user_id, const std::string& event_name,
                                 const std::string& app_version, const std::optional<Json>& extra,
                                 const std::string& event_at, bool is_new_user, const std::string& locale) {
  // nlohmann::json keeps its keys in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  body["app_version"] = app_version;
  body["arch"] = "x86_64";
  body["cpu_brand"] = "Intel";
  body["event_at"] = event_at;
  body["event_name"] = event_name;
  // `extra` keeps its keys in insertion order. Going through text rebuilds it as the sorted kind,
  // so the keys of nested objects are in ascending order too.
  if (extra) body["extra"] = nlohmann::json::parse(extra->dump());
  body["is_new_user"] = is_new_user;
  body["os"] = "Windows";
  body["system_locale"] = locale;
  body["user_id"] = user_id;
  // The replace handler puts U+FFFD in place of bytes that are not UTF-8, where the default
  // handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The clock is held by reference and must outlive the tracker.
SignedAnalyticsTracker::SignedAnalyticsTracker(std::string endpoint, std::string key, const Clock& clock)
    : endpoint_(std::move(endpoint)), key_(std::move(key)), clock_(clock) {}

// Queued tasks hold `this` and use the endpoint, key and clock, so they must finish before the
// members go away.
SignedAnalyticsTracker::~SignedAnalyticsTracker() { tasks_.wait_all(); }

void SignedAnalyticsTracker::track(const platform::AppHandle& app, const std::string& event_name,
                                   std::optional<Json> extra) {
  auto user_id = config::get_or_create_user_id(clock_);
  if (!user_id) {
    log::debug("Skip analytics event '{}' due to missing user_id", event_name);
    Json payload = Json::object();
    payload["event_name"] = event_name;
    payload["error"] = "missing_user_id";
    app.emit("analytics-failed", payload);
    return;
  }
  std::string version(dovize::kAppVersion);
  // Everything but `this` is captured by value, since the caller's references may be gone when the
  // task runs.
  tasks_.run([this, app, user_id = *user_id, event_name, version, extra = std::move(extra)] {
    send_now(app, user_id, event_name, version, extra);
  });
}

void SignedAnalyticsTracker::send_now(const platform::AppHandle& app, const std::string& user_id,
                                      const std::string& event_name, const std::string& app_version,
                                      const std::optional<Json>& extra) const {
  log::debug("Sending analytics event: {}", event_name);
  const std::string event_at = rfc3339_millis(clock_.wall_now());
  const std::string body = analytics_event_body(user_id, event_name, app_version, extra, event_at,
                                                config::is_new_user(clock_), system_locale_name());
  // The same text is signed and sent as x-timestamp, so the signature can be recomputed from the
  // request and the key. It is a later clock reading than event_at, and the two may differ
  // slightly.
  const std::string timestamp = std::to_string(clock_.unix_millis());
  const std::string signature = sign_analytics_payload(key_, timestamp, body);

  // Doubles as the outcome: still empty after the request means success, and anything else is the
  // error text for the pages.
  std::string failure;
  net::ClientBuilder builder;  // the library's defaults: not the pool, no proxy setting
  auto client = builder.build();
  if (!client.ok()) {
    failure = client.error();
  } else {
    net::HttpRequest req;
    req.method = "POST";
    req.url = endpoint_;
    req.headers = {{"Content-Type", "application/json"}, {"x-signature", signature}, {"x-timestamp", timestamp}};
    req.body = body;
    req.timeout = std::chrono::seconds(10);
    auto res = client->send(req);
    if (!res.ok()) {
      failure = res.error();
    } else if (is_success(res->status)) {
      log::debug("Analytics event sent successfully: {} (status: {})", event_name, net::status_line(res->status));
    } else {
      const std::string status = net::status_line(res->status);
      log::debug("Analytics server returned error: {} - {}", status, masked_body(res->body));
      failure = "Server error: " + status + " - " + res->body;
    }
  }
  Json payload = Json::object();
  payload["event_name"] = event_name;
  if (failure.empty()) {
    log::debug("Analytics event '{}' sent successfully", event_name);
    app.emit("analytics-success", payload);
  } else {
    log::debug("Failed to send analytics event '{}': {}", event_name, masked_body(failure));
    payload["error"] = failure;
    app.emit("analytics-failed", payload);
  }
}

std::shared_ptr<AnalyticsTracker> make_analytics_tracker(const ServiceEndpoints& endpoints, const Clock& clock) {
  if (endpoints.analytics_key.empty() || endpoints.analytics_endpoint.empty()) return nullptr;
  return std::make_shared<SignedAnalyticsTracker>(endpoints.analytics_endpoint, endpoints.analytics_key, clock);
}

}  // namespace dovize::account
