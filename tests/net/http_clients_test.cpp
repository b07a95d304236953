// The shared clients against a loopback server, directly and through a
// real tinyproxy (manual mode and the environment's proxy in system mode).
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "net/shared_clients.hpp"
#include "peers/chunked_http_peer.hpp"
#include "peers/http_server.hpp"
#include "peers/tinyproxy.hpp"
#include "support/temp_dir.hpp"

namespace dovize::net {
namespace {

using dovize::testing::HttpServer;
using dovize::testing::ScopedEnv;
using dovize::testing::Tinyproxy;

// The environment of this test decides what "system proxy" means.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::optional<std::string>& http_proxy)
      : lower_("http_proxy", http_proxy),
        upper_("HTTP_PROXY", std::nullopt),
        all_("all_proxy", std::nullopt),
        all_upper_("ALL_PROXY", std::nullopt),
        no_("no_proxy", std::nullopt),
        no_upper_("NO_PROXY", std::nullopt) {}

 private:
  ScopedEnv lower_, upper_, all_, all_upper_, no_, no_upper_;
};

bool via_proxy(const HttpServer& server, std::size_t index) {
  auto reqs = server.requests();
  return index < reqs.size() && reqs[index].header("via").find("tinyproxy") != std::string::npos;
}

Result<HttpResponse> get(const HttpClient& client, const std::string& url) {
  HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(20);
  return client.send(req);
}

TEST(HttpClients, RoutesPerModeThroughARealProxy) {
  HttpServer server;
  Tinyproxy proxy;
  ProxyEnv env(proxy.url());
  FakeClock clock;
  HttpClientPool pool(clock);

  // Automatic: the system client follows the environment, the no-proxy client goes direct.
  ASSERT_TRUE(get(pool.shared_http_client(), server.url("/auto-system")).ok());
  ASSERT_TRUE(get(pool.no_proxy_http_client(), server.url("/auto-direct")).ok());
  // System: both follow the environment.
  ASSERT_TRUE(pool.apply_proxy_mode(ProxySettings{"system", {}}).ok());
  ASSERT_TRUE(get(pool.no_proxy_http_client(), server.url("/system")).ok());
  // None: direct although the environment names a proxy.
  ASSERT_TRUE(pool.apply_proxy_mode(ProxySettings{"none", {}}).ok());
  ASSERT_TRUE(get(pool.shared_http_client(), server.url("/none")).ok());
  // Manual: through the given proxy with the environment cleared.
  {
    ProxyEnv cleared(std::nullopt);
    ASSERT_TRUE(pool.apply_proxy_mode(ProxySettings{"manual", proxy.url()}).ok());
    ASSERT_TRUE(get(pool.shared_http_client(), server.url("/manual")).ok());
    ASSERT_TRUE(get(pool.no_proxy_http_client(), server.url("/manual-no-proxy")).ok());
  }

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 6u);
  const std::pair<const char*, bool> expected[] = {{"/auto-system", true}, {"/auto-direct", false},
                                                   {"/system", true},      {"/none", false},
                                                   {"/manual", true},      {"/manual-no-proxy", true}};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].target, expected[i].first);
    EXPECT_EQ(via_proxy(server, i), expected[i].second) << reqs[i].target;
    EXPECT_EQ(reqs[i].header("x-app-version"), "0.7.6");
    EXPECT_EQ(reqs[i].header("x-app-platform"), "windows");
  }
}

TEST(HttpClients, RequestsBodiesStatusAndTransportErrors) {
  HttpServer server([](const dovize::testing::ReceivedRequest& r) {
    dovize::testing::Reply reply;
    reply.status = r.target == "/missing" ? 404 : 200;
    reply.body = r.method + ":" + r.body;
    reply.headers = {{"X-Trace", "abc"}};
    return reply;
  });
  ProxyEnv env(std::nullopt);
  auto client = base_client_builder().build();
  ASSERT_TRUE(client.ok());

  HttpRequest post;
  post.method = "POST";
  post.url = server.url("/echo");
  post.body = "{\"a\":1}";
  post.headers = {{"Content-Type", "application/json"}, {"X-App-Version", "override"}};
  auto res = client->send(post);
  ASSERT_TRUE(res.ok()) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "POST:{\"a\":1}");
  EXPECT_EQ(res->header("x-trace"), "abc");
  EXPECT_EQ(server.requests().back().header("x-app-version"), "override") << "a request header wins";

  auto missing = get(*client, server.url("/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);

  std::string streamed;
  HttpRequest chunked;
  chunked.url = server.url("/stream");
  chunked.on_body_chunk = [&](std::string_view c) {
    streamed.append(c);
    return true;
  };
  ASSERT_TRUE(client->send(chunked).ok());
  EXPECT_EQ(streamed, "GET:");

  // A port nobody listens on; the key in the query never reaches the text.
  unsigned short closed_port;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  auto refused = get(*client, "http://127.0.0.1:" + std::to_string(closed_port) + "/v1?key=SECRET123");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().find("SECRET123"), std::string::npos) << refused.error();
  EXPECT_EQ(classify_transport_error(refused.error()), TransportFailure::connect) << refused.error();
  EXPECT_EQ(url_for_messages("https://user:pw@host.example/p?key=1#f"), "https://host.example/p");
}

// A header name or value with CR, LF or NUL (a key pasted with its line
// break) fails the send before anything goes out, and the text says which
// setting to look at without showing the value.
TEST(HttpClients, HeaderInjectionIsRefusedBeforeAnythingGoesOut) {
  HttpServer server;
  ProxyEnv env(std::nullopt);
  auto client = base_client_builder().build();
  ASSERT_TRUE(client.ok());
  const std::string prefix = "error sending request for url (" + server.url("/v1") + "): invalid header: ";
  struct Case {
    HeaderList headers;
    std::vector<std::string> credential_headers;
    std::string error;
  };
  const std::string key_text = " header contains a line break or NUL character; check the API key setting";
  const Case cases[] = {
      {{{"Authorization", "Bearer sk-1\r\nX-Injected: 1"}}, {}, "the API key sent in the Authorization" + key_text},
      {{{"x-api-key", "sk-1\n"}}, {}, "the API key sent in the x-api-key" + key_text},
      {{{"X-Key", std::string("sk\0x", 4)}}, {"X-Key"}, "the API key sent in the X-Key" + key_text},
      {{{"Content-Type", "application/json"}, {"X-Trace-ID", "t\r1"}},
       {},
       "the value of the X-Trace-ID header contains a line break or NUL character; check the setting it comes from"},
      {{{"X-A\r\nX-B", "v"}}, {}, "a header name is empty or contains a line break or NUL character"},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.method = "POST";
    req.url = server.url("/v1?key=1");
    req.headers = c.headers;
    req.credential_headers = c.credential_headers;
    req.timeout = std::chrono::seconds(20);
    auto sent = client->send(req);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), prefix + c.error);
    EXPECT_EQ(sent.error().find("sk-1"), std::string::npos);
    EXPECT_EQ(classify_transport_error(sent.error()), TransportFailure::other);
  }
  // A default header of the client is checked the same way.
  ClientBuilder bad = base_client_builder();
  bad.default_headers.emplace_back("X-App-Version", "1\r\nX-Injected: 1");
  auto with_default = bad.build();
  ASSERT_TRUE(with_default.ok());
  auto refused = get(*with_default, server.url("/v1"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), prefix +
                                 "the value of the X-App-Version header contains a line break or NUL character; "
                                 "check the setting it comes from");
  EXPECT_TRUE(server.requests().empty());
}

// The time limits of the body: the whole-transfer limit and the limit
// counted from the head both end a reply that hangs inside its body, and a
// caller that reads body errors learns that a limit ended it.
TEST(HttpClients, BodyLimitsEndAReplyThatHangsInsideItsBody) {
  using namespace std::chrono_literals;
  dovize::testing::ChunkedHttpPeer peer([](const dovize::testing::ReceivedRequest&) {
    dovize::testing::PieceReply r;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", "500"}};
    r.pieces = {R"({"choices":)"};
    r.hold_open = 60s;
    return r;
  });
  ProxyEnv env(std::nullopt);
  auto client = base_client_builder().build();
  ASSERT_TRUE(client.ok());
  for (const bool from_head : {false, true}) {
    SCOPED_TRACE(from_head ? "body_timeout" : "timeout");
    HttpRequest req;
    req.url = peer.url("/v1");
    req.head_timeout = 10s;
    if (from_head)
      req.body_timeout = 500ms;
    else
      req.timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    auto failed = client->send(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(classify_transport_error(failed.error()), TransportFailure::timeout) << failed.error();

    req.report_body_errors = true;
    auto reported = client->send(req);
    ASSERT_TRUE(reported.ok()) << reported.error();
    EXPECT_EQ(reported->status, 200);
    ASSERT_TRUE(reported->body_error);
    EXPECT_TRUE(reported->body_timed_out) << *reported->body_error;
    if (from_head) {
      EXPECT_EQ(*reported->body_error, "error reading response body: body not read within 500 ms");
    }
  }
}

// Credential headers stay with their origin when a redirect is followed;
// the rest of the request follows as libcurl would follow it.
TEST(HttpClients, RedirectsKeepCredentialsAtTheirOrigin) {
  ProxyEnv env(std::nullopt);
  auto client = base_client_builder().build();
  ASSERT_TRUE(client.ok());
  HttpServer other;
  HttpServer first([&](const dovize::testing::ReceivedRequest& r) {
    dovize::testing::Reply reply;
    if (r.target == "/same") {
      reply.status = 307;
      reply.headers = {{"Location", "/landed"}};
    } else if (r.target == "/away") {
      reply.status = 303;
      reply.headers = {{"Location", other.url("/elsewhere")}};
      reply.body = "redirect body";
    } else if (r.target.starts_with("/loop")) {
      reply.status = 302;
      reply.headers = {{"Location", "/loop" + std::to_string(r.target.size())}};
    } else {
      reply.body = r.method + ":" + r.body;
    }
    return reply;
  });
  auto request = [&](const std::string& path) {
    HttpRequest post;
    post.method = "POST";
    post.url = first.url(path);
    post.body = "{}";
    post.headers = {{"api-key", "k1"}, {"X-Plain", "p"}};
    post.credential_headers = {"API-Key"};
    return post;
  };
  auto same = client->send(request("/same"));
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->body, "POST:{}");
  EXPECT_EQ(first.requests().back().target, "/landed");
  EXPECT_EQ(first.requests().back().header("api-key"), "k1");

  std::string streamed;
  auto away_request = request("/away");
  away_request.on_body_chunk = [&](std::string_view c) {
    streamed.append(c);
    return true;
  };
  auto away = client->send(away_request);
  ASSERT_TRUE(away.ok()) << away.error();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].method, "GET");
  EXPECT_EQ(other.requests()[0].body, "");
  EXPECT_EQ(other.requests()[0].header("api-key"), "");
  EXPECT_EQ(other.requests()[0].header("x-plain"), "p");
  EXPECT_EQ(streamed, "ok") << "the redirect's own body is not handed over";

  auto loop = client->send(request("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().find("redirects"), std::string::npos) << loop.error();
}

TEST(HttpClientPool, ApplyValidateAndRefreshRules) {
  FakeClock clock;
  HttpClientPool pool(clock);
  log::ScopedCapture capture;

  EXPECT_EQ(pool.current_proxy_mode(), ProxyMode::auto_mode());
  EXPECT_EQ(pool.http_route_label(), "auto_system");

  // The same mode again changes nothing.
  auto before = pool.current();
  ASSERT_TRUE(pool.apply_proxy_mode(std::nullopt).ok());
  EXPECT_EQ(pool.current(), before);
  EXPECT_TRUE(capture.contains("[HTTP] Proxy mode unchanged; skipping apply: auto"));

  // Errors leave the record as it was.
  EXPECT_EQ(pool.apply_proxy_mode(ProxySettings{"bogus", {}}).error(), "不支持的代理模式: bogus");
  EXPECT_EQ(pool.validate_proxy_settings(ProxySettings{"manual", ""}).error(), "自定义代理地址不能为空");
  EXPECT_TRUE(pool.validate_proxy_settings(ProxySettings{"manual", "socks5h://127.0.0.1:1080"}).ok());
  EXPECT_EQ(pool.current(), before);

  ASSERT_TRUE(pool.apply_proxy_mode(ProxySettings{"manual", "http://user:hunter2@127.0.0.1:3128"}).ok());
  EXPECT_TRUE(capture.contains("[HTTP] Proxy mode applied previous_mode=auto mode=manual clients_refreshed=true"));
  EXPECT_EQ(pool.http_route_label(), "manual");
  EXPECT_FALSE(before->system_client.same_client(pool.shared_http_client()));
  EXPECT_TRUE(before->system_client.valid()) << "a reader keeps its record alive";

  // Within the debounce window (elapsed under 2 whole seconds) a refresh is skipped.
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_FALSE(pool.refresh_all_http_clients(false, "requested"));
  EXPECT_TRUE(capture.contains(
      "[HTTP] All clients refresh skipped role=system reason=requested mode=manual elapsed_ms=1999 debounce_ms=2000"));
  EXPECT_TRUE(pool.refresh_all_http_clients(true, "volcengine"));
  EXPECT_TRUE(capture.contains("[HTTP] All clients refreshed mode=manual force=true reason=volcengine"));
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(pool.refresh_http_client_debounced()) << "not automatic: a full refresh";

  // Automatic mode refreshes one client at a time, each with its own stamp.
  ASSERT_TRUE(pool.apply_proxy_mode(ProxySettings{"auto", {}}).ok());
  EXPECT_FALSE(pool.refresh_http_client_debounced());
  EXPECT_TRUE(capture.contains("[HTTP] Client refresh skipped (debounce)"));
  clock.advance(std::chrono::seconds(2));
  auto record = pool.current();
  EXPECT_TRUE(pool.refresh_http_client_debounced());
  EXPECT_TRUE(record->no_proxy_client.same_client(pool.no_proxy_http_client()));
  EXPECT_FALSE(record->system_client.same_client(pool.shared_http_client()));
  EXPECT_TRUE(pool.refresh_no_proxy_client());
  EXPECT_FALSE(pool.refresh_no_proxy_client());
  EXPECT_TRUE(capture.contains("[HTTP] No-proxy client refresh skipped (debounce)"));

  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

}  // namespace
}  // namespace dovize::net
