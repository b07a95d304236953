// The speech token, the socket address and the handshake of the member
// recognition service.
#include "asr/cloud/member_asr.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "account/records.hpp"
#include "ai/common/maker_service.hpp"
#include "asr/cloud/connect_retry.hpp"
#include "core/error_text.hpp"
#include "core/form_encoding.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"
#include "net/async_send.hpp"
#include "net/shared_clients.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud::member {

using Frame = cloud::WsMessage;

namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr std::string_view kTokenPath = "/v1/speech/token";
// Bytes of the serialised JSON, not characters. A message of exactly 245760 bytes still goes out.
constexpr size_t kConfigLimit = 245760;
// Raising this number alone gives no third try, because open_socket goes round again only after
// attempt 1.
constexpr int kAttempts = 2;

// Clamped at zero before the cast, since a negative count would turn into a huge unsigned number.
uint64_t ms_since(steady::time_point since) {
  return static_cast<uint64_t>(
      std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(steady::now() - since).count()));
}

// Never negative, and cut down to whole milliseconds: with 0.9 ms left the result is already zero,
// which callers treat as time used up.
milliseconds remaining(steady::time_point deadline) {
  return std::max(milliseconds::zero(), std::chrono::duration_cast<milliseconds>(deadline - steady::now()));
}

// An empty option means the maker service's own value, here and in suffix_of.
std::string api_base_of(const MemberAsrOptions& o) {
  return o.api_base.empty() ? ai::maker_service().base : o.api_base;
}
std::string suffix_of(const MemberAsrOptions& o) {
  return o.domain_suffix.empty() ? ai::maker_service_domain_suffix() : o.domain_suffix;
}

// Gives the host without port or user part, and nothing when the text does not parse as an
// absolute URI or has an empty host.
std::optional<std::string> host_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host(parsed->encoded_host());
  if (host.empty()) return std::nullopt;
  return host;
}

std::string mode_name() { return net::http_clients().current_proxy_mode().text(); }

Error fail(std::string_view zh, std::string_view en, std::string_view detail) {
  return err(dovize::error_to_string(zh, en, detail));
}

}  // namespace

// Moves a socket address onto the API's host, keeping scheme, port, path and query. Whenever a
// condition is not met the address comes back unchanged, so the caller has no failure to handle.
std::string rewrite_member_ws_host(std::string_view address, std::string_view api_base,
                                   std::string_view domain_suffix) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority()) return std::string(address);
  const std::string old_host(parsed->encoded_host());
  if (old_host.empty()) return std::string(address);
  auto api_host = host_of(api_base);
  if (!api_host) return std::string(address);
  if (old_host == *api_host) return std::string(address);
  // Both hosts have to end in the service's suffix, which keeps the rewrite within one domain.
  // With the suffix ".x", host "a.x" and API host "b.x" give "b.x", while a host "a.y" is left
  // alone. An empty suffix would match every host, so it switches the rewrite off.
  if (domain_suffix.empty() || !old_host.ends_with(domain_suffix) || !api_host->ends_with(domain_suffix))
    return std::string(address);
  // parsed is only a view of the address, so the change is made on an owning copy.
  boost::urls::url rewritten(*parsed);
  try {
    rewritten.set_encoded_host(*api_host);
  } catch (const std::exception&) {
    return std::string(address);
  }
  log::warn("[ASR] DarovorurevuMember: rewriting Dovize WS host from {} to {}", old_host, *api_host);
  return std::string(rewritten.buffer());
}

std::string member_asr_ws_url(std::string_view address, std::string_view api_base, std::string_view domain_suffix) {
  std::string url(address);
  // Only the scheme is replaced, its five characters cut off. This also covers the address
  // member_default_ws_url builds from a plain http base: it starts out as ws and leaves here as
  // wss.
  if (url.starts_with("ws://")) url = "wss://" + url.substr(5);
  return rewrite_member_ws_host(url, api_base, domain_suffix);
}

std::string member_default_ws_url(std::string_view api_base, std::string_view token,
                                  const std::optional<std::string>& trace_id) {
  auto replace_all = [](std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  std::string url = replace_all(replace_all(std::string(api_base), "https://", "wss://"), "http://", "ws://");
  // The token is encoded because characters such as "&" or "+" would change the meaning of the
  // query. The base is joined as it stands, so it should not end in a slash.
  url += "/v1/speech/ws?token=" + form_urlencode(token);
  if (trace_id) url += "&traceId=" + form_urlencode(*trace_id);
  return url;
}

Task<Result<net::HttpResponse>> send_member_request(std::string url, std::string session_token, std::string model_id,
                                                    std::optional<std::string> trace_id, std::string ca_file,
                                                    milliseconds limit) {
  net::HttpRequest request = ai::member_request_builder(std::move(url), session_token, model_id, trace_id);
  request.ca_file = std::move(ca_file);
  // A limit of zero, which remaining gives for a passed deadline, becomes 1 ms, so the request
  // never carries a zero timeout.
  request.timeout = std::max(limit, milliseconds(1));
  // The shared client is asked for on each call and not kept, so a second try made after a refresh
  // does not hold on to the client of the first.
  auto sent = co_await net::send_async(net::http_clients().shared_http_client(), std::move(request));
  co_return sent;
}

// Fetches the token and settles the socket address. At most two requests are made, and the second
// only follows a transport failure; an HTTP error status is final. request and options are
// references used across suspensions, so the caller keeps them alive until the task is done.
Task<Result<SpeechToken>> request_speech_token(const MemberConnectRequest& request, const MemberAsrOptions& options,
                                               std::optional<steady::time_point> deadline) {
  const std::string base = api_base_of(options);
  const std::string url = base + std::string(kTokenPath);
  const auto start = steady::now();
  // open_socket passes the deadline of the whole handshake; a call without one gets the full limit
  // counted from now.
  const auto until = deadline ? *deadline : start + options.limits.deadline;
  log::debug("[ASR] DarovorurevuMember: token_request_start path={} proxy_mode={}", kTokenPath, mode_name());
  // Each call copies the arguments into a new task and measures the time left anew, so the second
  // try gets only what the first did not use.
  auto send = [&]() {
    return send_member_request(url, request.session_token, request.model_id, request.trace_id, options.ca_file,
                               remaining(until));
  };
  auto sent = co_await send();
  bool retried = false;
  if (!sent) {
    const std::string first = sent.error();
    // A failure other than a transport error would not be cured by a fresh client, and without
    // time left a second request would be pointless.
    if (!net::is_transport_error(first) || remaining(until) <= milliseconds::zero())
      co_return fail("获取语音识别令牌失败: {}", "Failed to get speech recognition token: {}",
                     net::network_error_message(first));
    const bool refreshed = net::http_clients().refresh_http_client_debounced();
    net::log_transport_retry("DarovorurevuMemberAsrToken", first, refreshed);
    sent = co_await send();
    retried = true;
    if (!sent)
      co_return fail("获取语音识别令牌失败: {}", "Failed to get speech recognition token: {}",
                     net::network_error_message(sent.error()));
  }
  const net::HttpResponse& response = *sent;
  log::info("[ASR] DarovorurevuMember: token_http_response path={} status={} elapsed_ms={} retry={}", kTokenPath,
            net::status_line(response.status), ms_since(start), retried ? "true" : "false");
  if (response.status < 200 || response.status > 299) {
    if (response.status == 401)
      log::warn("[ASR] DarovorurevuMember: speech token rejected with 401, treating as auth expired");
    // The body is passed along for a 403 only; for other statuses the error is built from the
    // number alone.
    co_return member_asr_status_error(response.status, response.status == 403 ? response.body : std::string());
  }
  auto reply = json::from_text<account::TokenResponse>(response.body);
  if (!reply) co_return fail("解析令牌响应失败: {}", "Failed to parse token response: {}", reply.error());
  SpeechToken out;
  // The service's trace id wins over the request's. It has to be settled before the address below,
  // which carries it in its query.
  out.trace_id = reply->trace_id ? reply->trace_id : request.trace_id;
  out.had_ws_url = reply->ws_url.has_value();
  const std::string suffix = suffix_of(options);
  // Both branches pass through member_asr_ws_url, so a supplied address and a built one follow the
  // same scheme and host rules.
  out.ws_url = reply->ws_url ? member_asr_ws_url(*reply->ws_url, base, suffix)
                             : member_asr_ws_url(member_default_ws_url(base, reply->token, out.trace_id), base, suffix);
  log::info("[ASR] DarovorurevuMember: token_ready path={} elapsed_ms={} has_ws_url={}", kTokenPath, ms_since(start),
            out.had_ws_url ? "true" : "false");
  co_return out;
}

namespace {

// Reads one message within `limit`; the read failure text on failure, and
// nothing for the end of the stream. `timed_out` tells the two failures apart.
Task<Result<std::optional<Frame>>> read_within(WsConnection& socket, milliseconds limit, bool& timed_out) {
  timed_out = false;
  auto got = co_await socket.receive(std::max(limit, milliseconds(1)));
  // The timeout is recognised by its exact text. If the text were wrapped or translated on the
  // way, a timeout would be reported as a read failure.
  if (!got && got.error() == kWsIdleTimeoutText) timed_out = true;
  co_return got;
}

// What a successful open_socket hands over: the only owner of the socket, the trace id of the
// token that opened it, and the status of the upgrade response, which member_asr_connect logs.
struct Opened {
  std::unique_ptr<WsConnection> socket;
  std::optional<std::string> trace_id;
  unsigned status = 0;
};

// Steps 1-3 of the handshake: token, upgrade, one retry.
Task<Result<Opened>> open_socket(const MemberConnectRequest& request, const MemberAsrOptions& options,
                                 steady::time_point start) {
  const auto& limits = options.limits;
  // One deadline covers both attempts, with their token requests and the pause between them.
  const auto deadline = start + limits.deadline;
  std::string last_failure;
  WsConnectOptions ws;
  ws.ca_file = options.ca_file;
  ws.limits = options.tunnel;
  ws.close_handshake = limits.close;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // The pause before a second attempt may have used up the time. The reason is stored because
    // the error after the loop is built from last_failure.
    if (remaining(deadline) <= milliseconds::zero()) {
      last_failure = "Connection timed out. Check your network";
      break;
    }
    const auto token_start = steady::now();
    // Each attempt fetches its own token. A failure here ends the handshake at once with its own
    // text, as request_speech_token has already made its retry.
    auto token = co_await request_speech_token(request, options, deadline);
    if (!token) co_return std::move(token).take_error();
    log::info("[ASR] DarovorurevuMember: token_acquired attempt={}/{} elapsed_ms={} total_ms={}", attempt, kAttempts,
              ms_since(token_start), ms_since(start));
    const auto left = remaining(deadline);
    if (left <= milliseconds::zero()) {
      last_failure = "Connection timed out. Check your network";
      break;
    }
    // The token request took its share of the time, so the limit is cut to what is left: with 3 s
    // left and 5 s allowed per attempt, the try gets 3 s.
    const milliseconds limit = std::min(left, limits.attempt);
    const net::ProxyMode mode = net::http_clients().current_proxy_mode();
    const auto attempt_start = steady::now();
    log::debug("[ASR] DarovorurevuMember: websocket_connect_start attempt={}/{} mode={} timeout_ms={} remaining_ms={}",
               attempt, kAttempts, mode.text(), limit.count(), left.count());
    const std::string url = token->ws_url;
    // Three outcomes follow: an empty result means the limit ran out, a result that is not ok()
    // means the connection failed or was refused, and otherwise the socket is open.
    auto connected = co_await with_timeout(ws_connect(url, ws), limit);
    bool retryable = false;
    if (!connected) {
      last_failure = ws_unreachable_text(url, connected).value_or("Connection timed out. Check your network");
      retryable = true;
      log::warn(
          "[ASR] DarovorurevuMember: websocket_connect_failed attempt={}/{} mode={} elapsed_ms={} "
          "retryable=true error=timeout",
          attempt, kAttempts, mode.text(), ms_since(attempt_start));
    } else if (!connected->ok()) {
      // Unlike a timeout, which is always worth a retry, a failure with an answer is judged by its
      // kind.
      retryable = is_retryable_connect_error(*connected);
      // A refusal may come without an error text, so the status stands in for it. The text of
      // ws_unreachable_text, when there is one, replaces this below, before the line is logged.
      last_failure = net::sanitize_error_text(connected->error.empty() ? "WebSocket upgrade refused with status " +
                                                                             std::to_string(connected->response.status)
                                                                       : connected->error);
      if (auto unreachable = ws_unreachable_text(url, connected)) last_failure = std::move(*unreachable);
      log::warn(
          "[ASR] DarovorurevuMember: websocket_connect_failed attempt={}/{} mode={} elapsed_ms={} "
          "retryable={} error={}",
          attempt, kAttempts, mode.text(), ms_since(attempt_start), retryable ? "true" : "false", last_failure);
    } else {
      if (attempt == 2)
        log::info("[ASR] DarovorurevuMember: websocket_connect_recovered attempt={} mode={}", attempt, mode.text());
      Opened opened;
      opened.status = connected->response.status;
      opened.socket = std::move(connected->connection);
      opened.trace_id = token->trace_id;
      co_return opened;
    }
    const auto after = remaining(deadline);
    // A second attempt needs a retryable failure, the first attempt just finished and more time
    // than the floor. With a floor of 1000 ms, exactly 1000 ms left is too little.
    if (!retryable || attempt != 1 || after <= limits.second_attempt_floor) break;
    // Fresh HTTP clients help only where the proxy mode sends the socket through them; on other
    // routes the retry simply follows the pause.
    if (ws_route_uses_http_client(mode)) {
      const bool refreshed = net::http_clients().refresh_all_http_clients(true, "member_asr_connect_retry");
      log::info(
          "[ASR] DarovorurevuMember: refreshed_http_clients_before_retry attempt={} mode={} force=true "
          "refreshed={} retry_after_ms={}",
          attempt, mode.text(), refreshed ? "true" : "false", limits.retry_pause.count());
    }
    // The pause is capped by the time left, so it cannot sleep past the deadline.
    const milliseconds pause = std::min(limits.retry_pause, remaining(deadline));
    if (pause > milliseconds::zero()) co_await sleep_for(pause);
  }
  // Reached only through a break, and before each of them last_failure has been set.
  co_return fail("WebSocket 连接失败: {}", "WebSocket connection failed: {}", last_failure);
}

// Step 6: the first message.
Task<Status> confirm(WsConnection& socket, const MemberLimits& limits, steady::time_point start) {
  // Takes exactly one message off the socket; await_readiness later begins with the one after it.
  const auto wait_start = steady::now();
  bool timed_out = false;
  auto got = co_await read_within(socket, limits.confirmation, timed_out);
  if (!got) {
    if (timed_out) co_return err("Timed out waiting for connection confirmation");
    co_return fail("读取连接消息失败: {}", "Failed to read connection message: {}", got.error());
  }
  if (!*got) co_return err("WebSocket closed unexpectedly");
  const Frame& frame = **got;
  // A first frame that is not text counts as confirmation without a look at its content.
  if (frame.kind != Frame::Kind::Text) co_return Status{};
  auto message = parse_ws_message(frame.data);
  if (!message) co_return fail("解析消息失败: {}", "Failed to parse message: {}", message.error());
  // Only "error" stops the handshake. Another unexpected type is logged and accepted.
  if (message->type == "error")
    co_return fail("连接被拒绝: {}", "Connection rejected: {}", message->message.value_or(""));
  if (message->type != "connected")
    log::warn("[ASR] DarovorurevuMember: unexpected first message type: {}", message->type);
  log::info("[ASR] DarovorurevuMember: connected, sessionId={}, wait_ms={}, total_ms={}",
            message->session_id.value_or(""), ms_since(wait_start), ms_since(start));
  co_return Status{};
}

// Steps 7-9: the configuration message, within its size limit.
Task<Status> configure(WsConnection& socket, const MemberConnectRequest& request, steady::time_point start) {
  MemberConfigMessage config;
  config.type = "config";
  config.hotwords = request.hotwords;
  // A language of blanks only leaves the field unset instead of sending empty text.
  if (auto language = unicode::trim(request.language); !language.empty()) config.language = std::string(language);
  config.member_correction = request.correction;
  auto text = member_config_to_json(config);
  if (!text) co_return fail("序列化 config 消息失败: {}", "Failed to serialize config message: {}", text.error());
  // Hotwords are the one part given up to fit. A message of 250000 bytes with 10000 bytes of
  // hotwords is rebuilt at about 240000 and goes out; the correction context is never shortened.
  if (text->size() > kConfigLimit && config.hotwords) {
    log::warn("[ASR] DarovorurevuMember: config message too large ({} bytes > {} limit), dropping hotwords only",
              text->size(), kConfigLimit);
    config.hotwords.reset();
    text = member_config_to_json(config);
    if (!text)
      co_return fail("序列化 fallback config 失败: {}", "Failed to serialize fallback config: {}", text.error());
  }
  // Checks the first text or the rebuilt one, whichever is current. Still too large means the rest
  // of the message exceeds the limit, so the user has to shorten it.
  if (text->size() > kConfigLimit)
    co_return err("Member speech correction context is too large. Reduce dictionary, memory, or skills content");
  const auto send_start = steady::now();
  // Taken before the send moves the text away; the log line needs it afterwards.
  const size_t bytes = text->size();
  auto sent = co_await socket.send(Frame::text(std::move(*text)));
  if (!sent) co_return fail("发送 config 消息失败: {}", "Failed to send config message: {}", sent.error());
  auto flag = [](bool b) { return b ? "true" : "false"; };
  log::info(
      "[ASR] DarovorurevuMember: config_sent elapsed_ms={} total_ms={} bytes={} has_hotwords={} "
      "has_language={} has_member_correction={}",
      ms_since(send_start), ms_since(start), bytes, flag(config.hotwords.has_value()),
      flag(config.language.has_value()), flag(config.member_correction.has_value()));
  co_return Status{};
}

// The readiness rule over frames until `limit` has passed.
Task<Result<MemberReadiness>> await_readiness(WsConnection& socket, milliseconds limit, bool accept_buffering) {
  // Fixed once, so messages that decide nothing do not extend the wait: with a limit of 10 s and
  // such a message after 4 s, the next read gets 6 s.
  const auto deadline = steady::now() + limit;
  for (;;) {
    const auto left = remaining(deadline);
    if (left <= milliseconds::zero())
      co_return err("Timed out waiting for the speech recognition service to become ready");
    bool timed_out = false;
    auto got = co_await read_within(socket, left, timed_out);
    if (!got) {
      if (timed_out) co_return err("Timed out waiting for the speech recognition service to become ready");
      co_return fail("读取语音识别服务就绪消息失败: {}", "Failed to read speech recognition service readiness: {}",
                     got.error());
    }
    if (!*got) co_return err("WebSocket closed unexpectedly while waiting for the speech recognition service");
    // A readiness or an error ends the wait. Any other outcome means the message settles nothing,
    // and the loop reads on.
    auto outcome = classify_readiness_message(**got, accept_buffering);
    if (auto* ready = std::get_if<MemberReadiness>(&outcome)) co_return *ready;
    if (auto* failure = std::get_if<Error>(&outcome)) co_return std::move(*failure);
  }
}

}  // namespace

// The same wait as at the end of member_asr_connect, but with buffering not accepted. The kind of
// readiness is dropped, as the caller needs only success or the error.
Task<Status> member_asr_wait_ready(WsConnection& socket, milliseconds limit) {
  auto ready = co_await await_readiness(socket, limit, false);
  if (!ready) co_return std::move(ready).take_error();
  co_return Status{};
}

// Runs the handshake in its fixed order: open the socket, read the confirmation, send the
// configuration, wait for readiness. The parameters are taken by value because the helper
// coroutines hold references to them while suspended. The first failing step returns its error,
// and the socket's only owner goes with it.
Task<Result<MemberConnection>> member_asr_connect(MemberConnectRequest request, MemberAsrOptions options) {
  const auto start = steady::now();
  auto opened = co_await open_socket(request, options, start);
  if (!opened) co_return std::move(opened).take_error();
  log::info("[ASR] DarovorurevuMember: websocket_connect_success total_ms={} status={}", ms_since(start),
            net::status_line(opened->status));
  MemberConnection connection;
  // This is the id settled with the token, which may differ from the one in the request.
  connection.trace_id = opened->trace_id;
  connection.socket = std::shared_ptr<WsConnection>(std::move(opened->socket));
  if (auto st = co_await confirm(*connection.socket, options.limits, start); !st) co_return std::move(st).take_error();
  if (auto st = co_await configure(*connection.socket, request, start); !st) co_return std::move(st).take_error();
  const auto ready_start = steady::now();
  // Buffering is accepted here, so the kind reached is kept in the connection for the caller to
  // tell apart.
  auto ready = co_await await_readiness(*connection.socket, options.limits.readiness, true);
  if (!ready) co_return std::move(ready).take_error();
  connection.readiness = *ready;
  log::info("[ASR] DarovorurevuMember: readiness={} wait_ms={} total_ms={}", readiness_name(*ready),
            ms_since(ready_start), ms_since(start));
  log::info("[ASR] DarovorurevuMember: handshake_ready total_ms={}", ms_since(start));
  co_return connection;
}

Task<Result<MemberConnection>> member_asr_open_session(std::optional<std::string> hotwords, std::string session_token,
                                                       std::string language,
                                                       std::optional<MemberCorrectionContext> correction,
                                                       std::string model_id, MemberAsrOptions options) {
  MemberConnectRequest request;
  request.hotwords = std::move(hotwords);
  request.session_token = std::move(session_token);
  request.language = std::move(language);
  request.correction = std::move(correction);
  request.model_id = std::move(model_id);
  // One new id per session. The token requests of both attempts carry it, and it stays in use when
  // the service's reply names none.
  request.trace_id = new_uuid_v4();
  auto connection = co_await member_asr_connect(std::move(request), std::move(options));
  co_return connection;
}

// Holding the connection by value keeps the socket alive until the closing message is sent. A
// connection without a socket is passed over, and a failed send is ignored because the session is
// ending anyway.
Task<void> member_asr_close_session(MemberConnection connection) {
  if (connection.socket) (void)co_await connection.socket->send(Frame::closing());
}

}  // namespace dovize::asr::cloud::member
