/*
 * Runs short jobs against the agent program's app-server and probes whether it can be started at
 * all. The account, limit and sign-in jobs share one frame that resolves, launches, initialises,
 * runs a body and shuts down, so a body only sends requests and reads replies. The model test
 * follows the same order itself, logging details and returning one fixed text. The probe stops
 * after initialisation and keeps its outcome in a cache keyed by a fingerprint of program,
 * settings and environment. That cache is locked for the whole probe, so simultaneous callers do
 * not probe in parallel.
 */
#include "agent/codex_runtime/operations.hpp"

#include <sys/stat.h>

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/discovery.hpp"
#include "agent/codex_runtime/lookup.hpp"
#include "agent/codex_runtime/turn_params.hpp"
#include "core/log.hpp"

namespace dovize::agent::codex {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<std::unique_ptr<CodexAppServer>> launch(Executor ex, const CodexProgramInfo& program,
                                               const CodexSessionSettings& settings,
                                               const CodexBridgeOptions& options) {
  return CodexAppServer::spawn(
      ex, CodexLaunch{program.program, settings.auth_mode, settings.data_dir, settings.network}, options);
}

// Resolve, start, initialise, run `body`, stop.
template <class T, class Body>
Task<Result<T>> one_shot(CodexSessionSettings settings, const CodexBridgeOptions& options, Body body) {
  // options is held by reference across every suspension, so the caller must keep it alive until
  // the operation ends; settings and body live in this coroutine's own frame.
  auto program = co_await resolve_codex_program(options);
  if (!program) co_return err(program.error());
  auto server = launch(co_await boost::asio::this_coro::executor, *program, settings, options);
  if (!server) co_return err(server.error());
  auto& s = **server;
  // A placeholder, since Result needs a value or an error; one of the two branches below replaces
  // it.
  Result<T> out = err("");
  // The error is stored instead of returned, so that a failed initialisation still reaches the
  // shutdown below.
  if (auto init = co_await s.initialize(); !init)
    out = err(init.error());
  else
    out = co_await body(s);
  co_await s.shutdown();
  co_return out;
}

// The next message as JSON within the wait (and the overall deadline, when
// there is one); requests of the program get their fixed answers.
Task<Result<json>> next_json(CodexAppServer& s, milliseconds wait,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
  for (;;) {
    // Recomputed on each pass: wait starts again after an answered request, while the deadline
    // stays put. With a wait of 30000 ms and 12000 ms left, this pass waits 12000 ms.
    milliseconds w = wait;
    if (deadline) {
      auto left = std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left <= milliseconds::zero()) co_return err(std::string(kTimeoutText));
      w = std::min(w, left);
    }
    auto line = co_await s.next_message(w);
    if (!line) co_return err(line.error());
    auto message = parse_codex_response(*line);
    if (!message) co_return err(message.error());
    // The program expects a reply to each of its requests, carrying the same id. They are answered
    // here and not handed on, so callers see only the other messages.
    if (is_server_request(*message)) {
      const json request_id = message->at(std::string_view("id"));
      json answer = answer_codex_server_request(message->at(std::string_view("method")).get<std::string>());
      auto answered = co_await s.send_result(request_id, std::move(answer), s.options().timeouts.request);
      if (!answered) co_return err(answered.error());
      continue;
    }
    co_return std::move(*message);
  }
}

// Gives null for a missing key or a value that is no object, which lets lookups be chained without
// type checks. The pointer leads into j and is valid only while j lives unchanged.
const json* member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const json& j, const char* object, const char* key) {
  const json* o = member(j, object);
  if (!o) return std::nullopt;
  const json* v = member(*o, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

constexpr std::string_view kAccountRead = "account/read";
constexpr std::string_view kAccountLogout = "account/logout";
constexpr std::string_view kRateLimitsRead = "account/rateLimits/read";
constexpr std::string_view kLoginStart = "account/login/start";
constexpr std::string_view kThreadStart = "thread/start";
constexpr std::string_view kTurnStart = "turn/start";

json refresh_params(bool refresh) { return json{{"refreshToken", refresh}}; }
json login_start_params() { return json{{"type", "chatgptDeviceCode"}}; }
json empty_object() { return json::object(); }
json model_test_thread_params(const fs::path& cwd, const CodexModelSelection& selection) {
  return codex_thread_start_params(false, cwd, selection,
                                   "This is a connectivity test. Do not use tools. Reply with OK only.", json::array());
}
json model_test_turn_params(const std::string& thread_id, const fs::path& cwd, const CodexModelSelection& selection) {
  json input = json::array({json{{"type", "text"}, {"text", "Reply with OK."}}});
  return codex_turn_start_params(false, thread_id, std::move(input), cwd, selection);
}

}  // namespace

Task<Result<LocalCodexAccountStatus>> read_codex_account(CodexSessionSettings settings,
                                                         const CodexBridgeOptions& options) {
  // The lambda is a coroutine and reaches its captures through the closure object. Moving it into
  // one_shot keeps that object alive until the body has finished.
  auto body = [&](CodexAppServer& s) -> Task<Result<LocalCodexAccountStatus>> {
    auto r = co_await s.send_request(kAccountRead, refresh_params(false), options.timeouts.request);
    if (!r) co_return err(r.error());
    co_return parse_codex_account(*r);
  };
  co_return co_await one_shot<LocalCodexAccountStatus>(std::move(settings), options, std::move(body));
}

Task<Result<LocalCodexAccountStatus>> logout_codex(CodexSessionSettings settings, const CodexBridgeOptions& options) {
  auto body = [&](CodexAppServer& s) -> Task<Result<LocalCodexAccountStatus>> {
    auto out = co_await s.send_request(kAccountLogout, empty_object(), options.timeouts.request);
    if (!out) co_return err(out.error());
    // Asks the same process again after the logout, so the result is the state the program now
    // reports. If this read fails, the caller gets an error although the logout request succeeded.
    auto r = co_await s.send_request(kAccountRead, refresh_params(false), options.timeouts.request);
    if (!r) co_return err(r.error());
    co_return parse_codex_account(*r);
  };
  co_return co_await one_shot<LocalCodexAccountStatus>(std::move(settings), options, std::move(body));
}

Task<Result<LocalCodexRateLimits>> read_codex_rate_limits(CodexSessionSettings settings,
                                                          const CodexBridgeOptions& options) {
  auto body = [&](CodexAppServer& s) -> Task<Result<LocalCodexRateLimits>> {
    auto r = co_await s.send_request(kRateLimitsRead, empty_object(), options.timeouts.request);
    if (!r) co_return err(r.error());
    LocalCodexRateLimits limits;
    // The reply is passed on as received, without checking its fields.
    limits.rate_limits = std::move(*r);
    co_return limits;
  };
  co_return co_await one_shot<LocalCodexRateLimits>(std::move(settings), options, std::move(body));
}

Task<Result<LocalCodexLoginResult>> start_codex_login(CodexSessionSettings settings, LoginStartedSink started,
                                                      const CodexBridgeOptions& options) {
  // Copied because settings is moved into one_shot before the body runs and reads the mode.
  const std::string mode = settings.auth_mode;
  auto body = [&](CodexAppServer& s) -> Task<Result<LocalCodexLoginResult>> {
    auto r = co_await s.send_request(kLoginStart, login_start_params(), options.timeouts.request);
    if (!r) co_return err(r.error());
    auto start = parse_codex_login_start(*r, mode);
    if (!start) co_return err(start.error());
    // Called before the wait begins, because the user needs this payload to complete the sign-in.
    // An empty function is skipped.
    if (started) started(*start);
    // Counted from the start of the wait, so resolving and launching the program do not use up the
    // sign-in time.
    const auto deadline = std::chrono::steady_clock::now() + options.timeouts.sign_in_total;
    for (;;) {
      auto message = co_await next_json(s, options.timeouts.message, deadline);
      if (!message) co_return err(message.error());
      const json* method = member(*message, "method");
      if (!method || !method->is_string() || method->get<std::string>() != "account/login/completed") continue;
      const json* params = member(*message, "params");
      const json none;
      // A missing params becomes a JSON null, for which member returns null on every key.
      const json& p = params ? *params : none;
      const json* login_id = member(p, "loginId");
      // When the start reply carried a login id, a completion without it or with another one is
      // ignored. Without such an id, the first completion is accepted.
      if (start->login_id && !(login_id && login_id->is_string() && login_id->get<std::string>() == *start->login_id))
        continue;
      LocalCodexLoginResult result;
      const json* success = member(p, "success");
      // Only a boolean true counts as success. Anything else still returns a normal result with
      // success false, so the caller must check that field as well as the error.
      result.success = success && success->is_boolean() && success->get<bool>();
      if (login_id && login_id->is_string()) result.login_id = login_id->get<std::string>();
      if (const json* e = member(p, "error"); e && e->is_string()) result.error = e->get<std::string>();
      if (result.success) {
        // Unlike the other account reads, this one requests a token refresh. Its failure turns the
        // whole operation into an error, even though the sign-in completed.
        auto account = co_await s.send_request(kAccountRead, refresh_params(true), options.timeouts.request);
        if (!account) co_return err(account.error());
        result.account = parse_codex_account(*account);
      }
      co_return result;
    }
  };
  co_return co_await one_shot<LocalCodexLoginResult>(std::move(settings), options, std::move(body));
}

// Only "completed" is a success; a status such as "interrupted" is quoted in the error text.
Status codex_model_test_status(const json& turn) {
  const json* status = member(turn, "status");
  if (!status || !status->is_string()) return err("Codex app-server model test returned no status");
  if (status->get<std::string>() == "completed") return ok_status();
  return err("Codex app-server model test ended with status: " + status->get<std::string>());
}

Task<Status> run_codex_model_test(CodexSessionSettings settings, std::string model, std::optional<std::string> effort,
                                  std::optional<std::string> /*service_tier: the tier follows the model*/,
                                  const CodexBridgeOptions& options) {
  // Returned at each failing exit; the actual reason is written to the log beforehand.
  const Status failed = err(std::string(kModelTestFailedText));
  auto program = co_await resolve_codex_program(options);
  if (!program) {
    log::warn("[CodexRuntime] Local Codex model test runtime discovery failed: {}", program.error());
    co_return failed;
  }
  auto server = launch(co_await boost::asio::this_coro::executor, *program, settings, options);
  if (!server) {
    log::warn("[CodexRuntime] Failed to start Local Codex model test: {}", server.error());
    co_return failed;
  }
  auto& s = **server;
  const auto selection =
      split_codex_model_effort(model, effort ? std::optional<std::string_view>(*effort) : std::nullopt);
  const fs::path cwd = settings.data_dir.value_or(fs::path());
  // A separate coroutine lets each step leave early while the shutdown after it still runs. It
  // captures locals by reference, which is valid because it is awaited before this frame ends.
  auto steps = [&]() -> Task<Status> {
    if (auto init = co_await s.initialize(); !init) co_return err(init.error());
    auto thread =
        co_await s.send_request(kThreadStart, model_test_thread_params(cwd, selection), options.timeouts.request);
    if (!thread) co_return err(thread.error());
    auto thread_id = string_at(*thread, "thread", "id");
    if (!thread_id) co_return err("Codex app-server 未返回 thread id");
    auto turn = co_await s.send_request(kTurnStart, model_test_turn_params(*thread_id, cwd, selection),
                                        options.timeouts.request);
    if (!turn) co_return err(turn.error());
    auto turn_id = string_at(*turn, "turn", "id");
    if (!turn_id) co_return err("Codex app-server 未返回 turn id");
    for (;;) {
      // No overall deadline is passed: the wait applies to each message, so a long turn may
      // continue as long as messages keep arriving in time.
      auto message = co_await next_json(s, options.timeouts.message);
      if (!message) co_return err(message.error());
      const json* method = member(*message, "method");
      if (!method || !method->is_string() || method->get<std::string>() != "turn/completed") continue;
      const json* params = member(*message, "params");
      if (!params) continue;
      const json* tid = member(*params, "threadId");
      const json* t = member(*params, "turn");
      // Both the thread id and the turn id must match the ones just started; a completion for
      // anything else is passed over.
      if (!tid || !tid->is_string() || tid->get<std::string>() != *thread_id || !t) continue;
      const json* id = member(*t, "id");
      if (!id || !id->is_string() || id->get<std::string>() != *turn_id) continue;
      co_return codex_model_test_status(*t);
    }
  };
  Status outcome = co_await steps();
  // The process is stopped before the outcome is examined, so success and failure both go through
  // here.
  co_await s.shutdown();
  if (!outcome) {
    log::warn("[CodexRuntime] Local Codex model test failed: {}", outcome.error());
    co_return failed;
  }
  co_return ok_status();
}

// ---- readiness -----------------------------------------------------------------

ReadinessCache& readiness_cache() {
  // Created once on first use and deliberately not deleted, so the reference stays valid even
  // while other static objects are destroyed at exit.
  static auto* cache = new ReadinessCache();
  return *cache;
}

namespace {

// The "=" prefix separates an empty value from an absent one: the first gives "=", the second the
// control character alone.
std::string part(const std::optional<std::string>& v) { return v ? "=" + *v : std::string("\x01"); }

LocalCodexRuntimeStatus failure_status(CodexFailureKind kind) {
  LocalCodexRuntimeStatus s;
  s.failure_kind = std::string(codex_failure_id(kind));
  s.message = std::string(codex_failure_message(kind));
  return s;
}

// Names the failures that may pass by themselves: they are tried a second time and not cached. The
// comparison uses the texts from codex_failure_id, so both places must change together.
bool transient(const LocalCodexRuntimeStatus& s) {
  return !s.available && s.failure_kind &&
         (*s.failure_kind == "launch_timeout" || *s.failure_kind == "launch_failed" ||
          *s.failure_kind == "handshake_failed");
}

// Goes no further than initialisation: no account or model request is sent, so a ready status says
// nothing about being signed in.
Task<LocalCodexRuntimeStatus> probe_pass(const CodexSessionSettings& settings, const CodexBridgeOptions& options) {
  auto checked = co_await check_codex_program(options);
  if (auto* f = std::get_if<CodexLaunchFailure>(&checked)) co_return failure_status(f->kind);
  const auto& program = std::get<CodexProgramInfo>(checked);
  auto server = launch(co_await boost::asio::this_coro::executor, program, settings, options);
  if (!server) {
    log::warn("[CodexRuntime] Failed to launch app-server: {}", server.error());
    co_return failure_status(CodexFailureKind::launch_failed);
  }
  auto init = co_await (*server)->initialize();
  // Shut down before init is examined, so that a failed handshake does not leave the process
  // running.
  co_await (*server)->shutdown();
  if (!init) {
    log::warn("[CodexRuntime] app-server initialize failed: {}", init.error());
    co_return failure_status(CodexFailureKind::handshake_failed);
  }
  LocalCodexRuntimeStatus ready;
  ready.available = true;
  ready.can_start_app_server = true;
  ready.command = program.program.string();
  ready.version = program.version;
  ready.message = std::string(kReadyMessage);
  co_return ready;
}

}  // namespace

std::string readiness_fingerprint(const CodexSessionSettings& settings) {
  std::string out;
  auto found = find_codex_in_path();
  if (auto* p = std::get_if<fs::path>(&found)) {
    // stat follows links, so replacing the file behind a link changes the fingerprint through its
    // size or modification time. The time is joined into nanoseconds: 5 s and 7 ns become
    // 5000000007.
    struct stat st {};
    const bool ok = ::stat(p->c_str(), &st) == 0;
    out = "=" + p->string() + "|" + (ok ? "=" + std::to_string(st.st_size) : std::string("\x01")) + "|" +
          (ok ? "=" + std::to_string(static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec)
              : std::string("\x01"));
  } else {
    // A failed lookup gets a fingerprint as well, which allows its status to be cached until the
    // lookup's outcome or a setting changes.
    const auto& f = std::get<CodexLookupFailure>(found);
    out = f.kind == CodexLookupFailureKind::invalid_explicit_path ? "invalid_explicit_path" : "not_found";
  }
  out += "|" + settings.auth_mode;
  out += "|" + part(settings.data_dir ? std::optional<std::string>(settings.data_dir->string()) : std::nullopt);
  const char* path = std::getenv("PATH");
  out += "|[";
  // Lists the same absolute folders that the lookup searches, each closed by a separator character
  // so that neighbouring names cannot run together.
  for (const auto& dir : search_path_dirs(path ? path : "")) out += dir.string() + "\x1f";
  out += "]|[]";
  out += "|" + part(settings.network.proxy_mode);
  out += "|" + part(settings.network.proxy_url);
  out += "|" + part(settings.network.no_proxy);
  return out;
}

Task<LocalCodexRuntimeStatus> codex_probe_runtime(CodexSessionSettings settings, bool force,
                                                  const CodexBridgeOptions& options, ReadinessCache& cache) {
  // Taken before the lock and the probe. If the program or settings change meanwhile, the result
  // is stored under the older text, and the next call sees a mismatch and probes again.
  const std::string fingerprint = readiness_fingerprint(settings);
  // Held until the function returns. A second caller waits here and, with an equal fingerprint and
  // no force, then takes the stored result instead of starting another process.
  auto guard = co_await cache.lock.lock();
  if (!force && cache.fingerprint && *cache.fingerprint == fingerprint) co_return cache.status;
  auto status = co_await probe_pass(settings, options);
  // One more pass is made at once, and its outcome replaces the first whatever it is.
  if (transient(status)) {
    log::debug("[CodexRuntime] Readiness failed before use; rescanning once");
    status = co_await probe_pass(settings, options);
  }
  // A failure that may pass is returned but not stored, and any earlier entry is dropped, so the
  // next call probes again. Lasting failures are cached just like a ready status.
  if (transient(status)) {
    cache.fingerprint.reset();
    cache.status = {};
  } else {
    cache.fingerprint = fingerprint;
    cache.status = status;
  }
  co_return status;
}

}  // namespace dovize::agent::codex
