#include "agent/tools/http_request.hpp"

#include <gtest/gtest.h>

#include "agent/tool_api.hpp"
#include "peers/http_server.hpp"
#include "support/run_sync.hpp"

using namespace dovize::agent;
using dovize::testing::HttpServer;
using dovize::testing::ReceivedRequest;
using dovize::testing::Reply;
using nlohmann::json;

namespace {

std::string refusal_of(std::string_view url) {
  auto r = validate_agent_url(url);
  return r.ok() ? "(ok)" : r.error();
}

TEST(AgentUrlCheck, Table) {
  const std::string https_only = "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.com/", https_only},
      {"http://localhost:8080/x", "(ok)"},
      {"http://127.0.0.1/", "(ok)"},
      {"http://[::1]:9/", "(ok)"},
      {"HTTPS://example.com", "(ok)"},
      {"ftp://x/", "URL scheme 'ftp' not allowed. Only https:// is supported."},
      {"example.com", "Invalid URL (missing scheme): example.com"},
      {"https://u:p@example.com/", "URLs with embedded credentials (user:pass@host) are not allowed"},
      {"https:///x", "URL has no host"},
      {"https://10.1.2.3/", "Access to private/reserved IP address '10.1.2.3' is blocked"},
      {"https://172.20.0.1/", "Access to private/reserved IP address '172.20.0.1' is blocked"},
      {"https://192.168.1.1/", "Access to private/reserved IP address '192.168.1.1' is blocked"},
      {"https://169.254.169.254/", "Access to private/reserved IP address '169.254.169.254' is blocked"},
      {"https://100.64.0.1/", "Access to private/reserved IP address '100.64.0.1' is blocked"},
      {"https://0.0.0.0/", "Access to private/reserved IP address '0.0.0.0' is blocked"},
      {"https://255.255.255.255/", "Access to private/reserved IP address '255.255.255.255' is blocked"},
      {"https://[fd00::1]/", "Access to private/reserved IP address 'fd00::1' is blocked"},
      {"https://[::ffff:10.0.0.1]:443/", "Access to private/reserved IP address '::ffff:10.0.0.1' is blocked"},
      {"https://[::]/", "Access to private/reserved IP address '::' is blocked"},
      {"https://172.32.0.1/", "(ok)"},
      {"https://127.0.0.1/", "(ok)"},
      {"https://metadata.google.internal/", "Access to internal hostname 'metadata.google.internal' is blocked"},
      {"https://db.corp.INTERNAL/", "Access to internal hostname 'db.corp.INTERNAL' is blocked"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(refusal_of(url), expected) << url;
  EXPECT_EQ(url_host_of("u@[::1]:8080/x"), "::1");
  EXPECT_EQ(url_host_of("host:1/x"), "host");
}

struct HttpToolTest : ::testing::Test {
  HttpServer peer{[this](const ReceivedRequest& r) { return reply(r); }};
  std::function<Reply(const ReceivedRequest&)> reply = [](const ReceivedRequest&) { return Reply{}; };
  AgentFetchSettings settings;
  HttpToolTest() {
    dovize::net::ClientBuilder builder;
    builder.proxy_rule = dovize::net::ProxyRule::direct;
    auto client = builder.build();
    settings.client = [c = *client] { return c; };
    settings.timeout = std::chrono::milliseconds(5000);
  }
  dovize::Result<ToolResult> call(json args) {
    return dovize::testing::run_sync(make_http_request_tool(settings)->execute(std::move(args), nullptr));
  }
  std::string error_of(json args) {
    auto r = call(std::move(args));
    return r.ok() ? "(ok)" : r.error();
  }
};

TEST_F(HttpToolTest, RefusedBeforeAnyPacket) {
  settings.resolve = {"evil.test:443:10.0.0.5", "mapped.test:443:::ffff:192.168.0.9"};
  peer.url();
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), "Missing required parameter: url"},
      {{{"url", 3}}, "Missing required parameter: url"},
      {{{"url", "http://example.com/"}}, "Only HTTPS URLs are allowed (HTTP is only permitted for localhost)"},
      {{{"url", "https://evil.test/"}}, "Access to private/reserved IP address '10.0.0.5' is blocked"},
      {{{"url", "https://mapped.test/"}}, "Access to private/reserved IP address '::ffff:192.168.0.9' is blocked"},
      {{{"url", peer.url()}, {"body", std::string(102401, 'b')}},
       "Request body too large: 102401 bytes (max 102400 bytes)"},
      {{{"url", peer.url()}, {"method", "patch"}}, "Unsupported HTTP method: PATCH"},
      {{{"url", peer.url()}, {"headers", {{"X-A", "v\r\nInjected: 1"}}}},
       "HTTP request failed: invalid header value for X-A"},
      {{{"url", peer.url()}, {"headers", {{"Bad Name", "v"}}}},
       "HTTP request failed: invalid header name: \"Bad Name\""},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(args), expected) << args.dump().substr(0, 120);
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(HttpToolTest, RequestShapeAndAnswer) {
  reply = [](const ReceivedRequest&) {
    return Reply{201, "{\"b\":1,\"a\":[true]}", "application/json; charset=utf-8", {}};
  };
  auto r = call({{"url", peer.url("/api")},
                 {"method", "post"},
                 {"headers", {{"X-Count", 3}, {"X-B", "2"}, {"Authorization", "Bearer t"}}},
                 {"body", "{}"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto got = peer.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("user-agent"), "Dovize-Agent/1.0");
  EXPECT_EQ(got.header("content-type"), "application/json");
  EXPECT_EQ(got.header("x-b"), "2");
  EXPECT_EQ(got.headers.count("x-count"), 0u);
  EXPECT_EQ(got.body, "{}");
  EXPECT_EQ(r->output,
            "HTTP POST " + peer.url("/api") + "\nStatus: 201 Created\n\n{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");
  EXPECT_EQ(r->extra->dump(), "{\"status\":201}");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->title, "POST " + peer.url("/api") + " → 201");
  EXPECT_EQ(r->preview,
            "HTTP POST " + peer.url("/api") + "\nStatus: 201 Created\n\n{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}");

  // JSON is re-printed only for JSON types; the model's content-type is kept alone.
  reply = [](const ReceivedRequest&) { return Reply{200, "{\"b\":1}", "text/plain", {}}; };
  auto plain =
      call({{"url", peer.url()}, {"method", "PUT"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "x"}});
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->output.ends_with("\n\n{\"b\":1}"));
  EXPECT_EQ(peer.requests().at(1).header("content-type"), "text/plain");
  // GET sends no body.
  ASSERT_TRUE(call({{"url", peer.url()}, {"body", "ignored"}}).ok());
  EXPECT_EQ(peer.requests().at(2).body, "");
  // An error status is an answer.
  reply = [](const ReceivedRequest&) { return Reply{404, "nope", "text/plain", {}}; };
  auto missing = call({{"url", peer.url()}});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->output.starts_with("HTTP GET " + peer.url() + "\nStatus: 404 Not Found\n\nnope"));
}

TEST_F(HttpToolTest, LongAnswersStopAtTheCap) {
  std::string body(kHttpResponseTextLimit, 'a');
  reply = [&](const ReceivedRequest& r) {
    return Reply{200, r.target == "/exact" ? body : std::string(600000, 'b'), "application/json", {}};
  };
  auto exact = call({{"url", peer.url("/exact")}});
  ASSERT_TRUE(exact.ok());
  EXPECT_FALSE(exact->truncated);
  EXPECT_TRUE(exact->output.ends_with("\n\n" + body));
  auto big = call({{"url", peer.url("/big")}});
  ASSERT_TRUE(big.ok());
  EXPECT_TRUE(big->truncated);
  EXPECT_TRUE(big->output.ends_with(std::string(10, 'b') + "\n\n(Response truncated at 512000 bytes)"));
  EXPECT_EQ(big->output.size(), std::string("HTTP GET " + peer.url("/big") + "\nStatus: 200 OK\n\n").size() + 512000 +
                                    std::string("\n\n(Response truncated at 512000 bytes)").size());
}

// A JSON reply nested past the reader's limit comes back as it came, never
// walked; one whose indented form would pass the cap comes back compact; the
// output stays within the cap and its notes either way.
TEST_F(HttpToolTest, DeepOrWideJsonIsNotBlownUp) {
  const std::string deep = std::string(20000, '[') + std::string(20000, ']');
  std::string wide = "[";
  for (int i = 0; i < 120; ++i) wide += std::string(120, '[') + std::string(120, ']') + (i + 1 < 120 ? "," : "");
  wide += "]";
  reply = [&](const ReceivedRequest& r) {
    return Reply{200, r.target == "/deep" ? deep : wide, "application/json", {}};
  };
  const std::string head = "HTTP GET ";
  auto d = call({{"url", peer.url("/deep")}});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->output, head + peer.url("/deep") + "\nStatus: 200 OK\n\n" + deep);
  auto w = call({{"url", peer.url("/wide")}});
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->output, head + peer.url("/wide") + "\nStatus: 200 OK\n\n" + wide);
  // A small one is still indented for reading.
  reply = [](const ReceivedRequest&) { return Reply{200, "[[1]]", "application/json", {}}; };
  auto small = call({{"url", peer.url()}});
  ASSERT_TRUE(small.ok());
  EXPECT_TRUE(small->output.ends_with("\n\n[\n  [\n    1\n  ]\n]"));
}

TEST_F(HttpToolTest, RedirectsAreCheckedHopByHop) {
  HttpServer other([](const ReceivedRequest&) { return Reply{200, "landed", "text/plain", {}}; });
  reply = [&](const ReceivedRequest& r) {
    if (r.target == "/private") return Reply{302, "", "text/plain", {{"Location", "https://192.168.1.1/"}}};
    if (r.target == "/away") return Reply{302, "", "text/plain", {{"Location", other.url("/there")}}};
    return Reply{302, "", "text/plain", {{"Location", "/loop"}}};
  };
  EXPECT_EQ(error_of({{"url", peer.url("/private")}}),
            "Access to private/reserved IP address '192.168.1.1' is blocked");
  auto away = call({{"url", peer.url("/away")},
                    {"headers", {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}, {"X-Keep", "k"}}}});
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_TRUE(away->output.ends_with("landed"));
  auto hop = other.requests().at(0);
  EXPECT_EQ(hop.headers.count("authorization"), 0u);
  EXPECT_EQ(hop.headers.count("cookie"), 0u);
  EXPECT_EQ(hop.header("x-keep"), "k");
  auto loop = error_of({{"url", peer.url("/loop")}});
  EXPECT_NE(loop.find("Maximum (10) redirects followed"), std::string::npos) << loop;
  EXPECT_TRUE(loop.starts_with("HTTP request failed: ")) << loop;
}

}  // namespace
