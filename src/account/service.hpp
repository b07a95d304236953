// What every conversation with the maker's service shares: the service
// addresses (build configuration, one value), the request forms on the
// shared client with the one retry after a transport failure, the masked
// form of logged answers, and the session: the token in memory, login
// completion, the identity link and the connection warm-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account/records.hpp"
#include "ai/common/warmup.hpp"
#include "config/app_state.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "net/http_client.hpp"
#include "platform/credential_store.hpp"
#include "platform/shell.hpp"
#include "secure_storage/token_store.hpp"

namespace dovize::account {

// The service addresses and the analytics key. The shipped program takes
// them from its build configuration only; test builds pass their own.
struct ServiceEndpoints {
  std::string api_base;            // "https://host", no trailing slash
  std::string web_login_url;       // the web sign-in page
  std::string analytics_endpoint;  // ".../events"
  std::string analytics_key;       // empty: no analytics tracker
  std::string warmup_path = "/auth/me";
};
ServiceEndpoints built_in_endpoints();

// Background work that nobody waits for; joined when the owner goes.
class DetachedTasks {
 public:
  DetachedTasks();
  DetachedTasks(const DetachedTasks&) = delete;
  DetachedTasks& operator=(const DetachedTasks&) = delete;
  ~DetachedTasks() { wait_all(); }
  void run(std::function<void()> work);
  // Waits until no task runs (tests and the end of the run); returns at
  // once when called from one of the tasks.
  void wait_all();

 private:
  struct Count;
  std::shared_ptr<Count> count_;
};

// The answer to a request that needs the session token while the
// credential store keeps it locked.
inline constexpr std::string_view kKeyringLocked =
    "The keyring is locked: unlock it to use your signed-in account, then try again";

// The session of a signed-in user whose token the credential store keeps
// but did not hand over at start-up (a keyring not unlocked yet, or one that
// did not answer in time). The account stays shown; a request that needs
// the token asks the store again.
class HeldSession {
 public:
  // Held from start-up on; `lookup` is the start's own, whose answer (it may
  // still come) is taken before the store is asked again.
  void hold(std::shared_ptr<secure_storage::PendingTokenLookup> lookup);
  // A sign-in or a sign-out settles the session.
  void release();
  bool held() const;
  // The store's answer now, waiting at most `limit` for it: found (the
  // session is no longer held, and `take` was handed the token while no
  // other ask could settle it), absent (no longer held: the keyring is open
  // and keeps no session), or locked (still held; also when there is no
  // answer in time, or no store to ask). Nothing when the session is not
  // held, or was settled elsewhere meanwhile. A lookup still running is
  // waited for, unless it only looks and this ask may prompt.
  std::optional<secure_storage::TokenLookup> ask_again(std::chrono::milliseconds limit, platform::UnlockPrompt prompt,
                                                       const std::function<void(const std::string&)>& take);
  // Waits up to `period`: true when the session is still held then, false
  // as soon as it is settled.
  bool wait_while_held(std::chrono::milliseconds period);

 private:
  mutable std::mutex mutex_;
  std::condition_variable settled_;
  bool held_ = false;
  std::shared_ptr<secure_storage::PendingTokenLookup> lookup_;
  // The state the last answered lookup reported, for the next one's log.
  std::optional<secure_storage::TokenState> reported_;
};

// The account client's managed state.
struct AccountServices {
  ServiceEndpoints endpoints;
  std::shared_ptr<platform::CredentialStore> credentials;
  const Clock* clock = &SystemClock::instance();
  // The warm-up gate; none: the process-wide one.
  ai::WarmupGate* warmup_gate = nullptr;
  // Limits the tests shrink.
  std::chrono::milliseconds warmup_limit{2000};
  std::chrono::milliseconds revoke_limit{5000};
  std::chrono::milliseconds keyring_limit{3000};
  // How often a held session's store is looked at again in the background.
  std::chrono::milliseconds keyring_recheck{30000};
  // The session start-up kept while the store keeps its token locked.
  HeldSession held_session;
  // One login completion at a time.
  std::mutex login_mutex;
  DetachedTasks tasks;
};

// The account services of the application; start-up installs them.
std::shared_ptr<AccountServices> account_services(const platform::AppHandle& app);

// The outcome of a request sent with at most one retry.
struct Sent {
  std::optional<net::HttpResponse> response;
  std::string error;     // when there is no response
  bool retried = false;  // the final failure was the second attempt's
};

// Sends `make()` on the main client; after a transport failure the client
// is refreshed (debounced), the retry line is logged with `tag`, and the
// request is built and sent once more on the client current then. A tag of
// nothing sends once.
Sent send_with_retry(const std::function<net::HttpRequest()>& make, std::optional<std::string_view> tag);

net::HttpRequest post_json(const std::string& url, std::string body);
net::HttpRequest post_json_with_session(const std::string& url, const std::string& token, const Json& value);

bool is_success(long status);

// An answer's body as it may be logged: in JSON the values of `token`,
// `code`, `state` and credential names become "***"; addresses become
// "***"; the text is cut at 1 KiB.
std::string masked_body(std::string_view body);
// An error text as it may be logged: control characters escaped.
std::string escape_controls(std::string_view text);

// Asks the credential store of a held session again, waiting at most
// keyring_limit, and acts on its answer: a token it hands over now goes into
// memory for every later reader; a keyring that is open and keeps no session
// signs the user out (the account snapshot leaves the settings, which are
// saved); a locked one keeps the session held. `prompt` says whether this ask
// may raise the keyring's unlock prompt. The answer, or nothing when no
// session is held (or another ask settled it meanwhile).
std::optional<secure_storage::TokenState> settle_held_session(const config::AppState& state, AccountServices& services,
                                                              platform::UnlockPrompt prompt);
// The session token for a request that needs the signed-in account: the one
// in memory, or while a session is held the one the store hands over now
// (settle_held_session, which may prompt: the user asked for something that
// needs the account). Fails with kKeyringLocked while the store keeps it
// locked, else with "NOT_LOGGED_IN".
Result<std::string> session_token_for_request(const config::AppState& state, AccountServices* services = nullptr);
// Looks at the store of a held session again every keyring_recheck, without
// ever raising its unlock prompt, until the session is settled, so that once
// the keyring is unlocked the session serves every reader of the token in
// memory (the dictation's too), not only the requests that ask; runs on the
// account's background tasks.
void watch_held_session(std::shared_ptr<config::AppState> state, std::shared_ptr<AccountServices> services);

// The same as an optional (none for a blank token too), for the commands
// that go on without a session.
std::optional<std::string> signed_in_token(const config::AppState& state, AccountServices* services);

// Token into memory and the credential store, user into the settings
// ("auth.login_backend"), the identity link started; rolled back when the
// settings cannot be saved.
Result<UserProfile> complete_login(const std::shared_ptr<config::AppState>& state, const platform::AppHandle& app,
                                   const std::string& token, const UserProfile& user, const std::string& source);

// Tells the service that this installation's identifier belongs to the
// signed-in account; runs on the account's background tasks.
void link_anonymous_identity(const platform::AppHandle& app, std::string token, std::string source);
// The same, in the caller's thread.
void link_anonymous_identity_now(const platform::AppHandle& app, const std::string& token, const std::string& source);

// The connection warm-up of a dictation that uses the member service.
void member_auth_warmup(const platform::AppHandle& app, std::optional<std::string> token);
void member_auth_warmup_now(const AccountServices& services, const std::optional<std::string>& token);

}  // namespace dovize::account
