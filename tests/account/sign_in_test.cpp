// The sign-in flows against the loopback maker's service: hosted-auth
// (start, polls, code exchange, callback exchange with its one retry) and
// WeChat (authorize, poll, exchange with the profile and its retry).
#include "account_fixture.hpp"

namespace dovize::account {
namespace {

using testing::Route;

// The general failure text, expected where an answer is unusable or has no error code with a text
// of its own.
const char* kLater = "Login failed. Please try again later";

class GoogleSignIn : public AccountTest {};
class WechatSignIn : public AccountTest {};

TEST_F(GoogleSignIn, StartPollsAndCodeExchangeSignIn) {
  auto start = call("google_get_authorize_url");
  ASSERT_TRUE(start.ok()) << start.error();
  // The state sent by the service is both returned on its own, for the polls, and appended to the
  // login URL.
  EXPECT_EQ(start->dump(), R"({"url":"https://login.example/desktop?lang=en&state=st-1","state":"st-1"})");
  EXPECT_TRUE(logs.contains("[Auth] Google browser login URL prepared"));
  // The state ties the browser login to this app, so the log may say that a URL was prepared but
  // must not show it.
  EXPECT_FALSE(logs.contains("st-1"));

  // Queued answers are used up in order, one per poll, and pair by position with the texts in the
  // loop below.
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"completed","code":"one-time"})"});
  // Each answer has all four keys, with null for those the service left out.
  for (const char* want : {R"({"status":"pending","code":null,"user":null,"error":null})",
                           R"({"status":"pending","code":null,"user":null,"error":null})",
                           R"({"status":"completed","code":"one-time","user":null,"error":null})"}) {
    auto poll = call("google_poll_login", {{"state", "st-1"}});
    ASSERT_TRUE(poll.ok()) << poll.error();
    EXPECT_EQ(poll->dump(), want);
  }
  auto polls = peer.requests_to("/v1/auth/supabase/desktop/poll");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_EQ(polls[0].target, "/v1/auth/supabase/desktop/poll?state=st-1");
  EXPECT_EQ(polls[0].header("authorization"), "");

  // The code from the last poll is spent here. One call has to do the exchange, put the token in
  // memory and in the store, and save the user.
  auto login = call("login_with_supabase_auth_code", {{"code", "one-time"}});
  ASSERT_TRUE(login.ok()) << login.error();
  EXPECT_EQ(login->dump(), R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":"https://a.example/1.png"}})");
  auto exchange = peer.requests_to("/v1/auth/supabase/desktop/exchange");
  ASSERT_EQ(exchange.size(), 1u);
  EXPECT_EQ(exchange[0].body, R"({"code":"one-time"})");
  EXPECT_EQ(exchange[0].header("content-type"), "application/json");
  EXPECT_EQ(state->session_token->get(), "tok-google");
  EXPECT_EQ(stored_token(), "tok-google");
  // The space after the colon belongs to the search text: the settings file is written indented,
  // unlike the compact request bodies.
  EXPECT_NE(config_text().find(R"("displayName": "Ada")"), std::string::npos) << config_text();
  EXPECT_TRUE(logs.contains("[Auth] Login successful for user: u-1"));
  EXPECT_FALSE(logs.contains("tok-google"));
  EXPECT_FALSE(logs.contains("one-time"));

  // The login returns before the identity link is sent, so the link has to be waited for.
  services->tasks.wait_all();
  auto link = peer.requests_to("/v1/identity/link");
  ASSERT_EQ(link.size(), 1u);
  EXPECT_EQ(link[0].header("authorization"), "Bearer tok-google");
  // The text starts with the quote that closes the anonymous id, so the id itself need not be
  // known. It ends with the closing brace, which makes source the last field.
  EXPECT_NE(link[0].body.find(
                R"(","app_version":"0.7.6","platform":"windows","source":"desktop_login_google_browser_handoff"})"),
            std::string::npos)
      << link[0].body;
}

TEST_F(GoogleSignIn, StartFailures) {
  // A 503 has a text of its own. The status goes to the log and the body does not.
  peer.set("POST", "/v1/auth/supabase/desktop/start", {503, "secret body"});
  auto unavailable = call("google_get_authorize_url");
  EXPECT_EQ(unavailable.error(), "Google login is temporarily unavailable. Please try again later");
  EXPECT_TRUE(logs.contains("[Auth] Supabase desktop login start failed: status=503 Service Unavailable"));
  EXPECT_FALSE(logs.contains("secret body"));

  // A 200 is not enough: without a state there is nothing to poll for, so the start fails.
  peer.set("POST", "/v1/auth/supabase/desktop/start", {200, R"({"expiresInSeconds":null})"});
  EXPECT_EQ(call("google_get_authorize_url").error(), kLater);
  peer.set("POST", "/v1/auth/supabase/desktop/start", {200, R"({"state":"a b&+"})"});
  auto encoded = call("google_get_authorize_url");
  ASSERT_TRUE(encoded.ok());
  // Form encoding: in "a b&+" the space becomes "+", "&" becomes %26 and "+" becomes %2B. Left as
  // they were, the last two would change the meaning of the query.
  EXPECT_EQ((*encoded)["url"], "https://login.example/desktop?lang=en&state=a+b%26%2B");

  const auto before = peer.requests().size();
  // A blank login URL marks an edition without Google login. That is found before any request,
  // hence the unchanged count.
  services->endpoints.web_login_url = "  ";
  EXPECT_EQ(call("google_get_authorize_url").error(),
            "Google login is only available in the Dovize international edition");
  EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(GoogleSignIn, PollAnswers) {
  struct Case {
    unsigned status;
    const char* body;
    const char* want;  // the answer, or "!" + the failure
  };
  // The status alone does not decide. A 404 or 410 whose body carries a poll status is an ordinary
  // answer, while a 404 with plain text is a failure. A 500 fails even though its body has a
  // status field.
  const Case cases[] = {
      {404, R"({"status":"not_found"})", R"({"status":"not_found","code":null,"user":null,"error":null})"},
      {410, R"({"status":"expired"})", R"({"status":"expired","code":null,"user":null,"error":null})"},
      {404, "Not Found", "!Login failed. Please try again later"},
      {500, R"({"status":"failed","token":"leak"})", "!Login failed. Please try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    peer.set("GET", "/v1/auth/supabase/desktop/poll", {c.status, c.body});
    auto r = call("google_poll_login", {{"state", "s"}});
    if (c.want[0] == '!') {
      EXPECT_EQ(r.error(), c.want + 1);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->dump(), c.want);
    }
  }
  // The body is logged for a failed poll, with the value of "token" replaced by asterisks.
  EXPECT_TRUE(logs.contains(
      R"([Auth] Supabase desktop login poll failed: status=500 Internal Server Error, body={"status":"failed","token":"***"})"))
      << logs.joined();
  EXPECT_FALSE(logs.contains("leak"));
}

TEST_F(GoogleSignIn, CodeExchangeErrorCodes) {
  peer.set("POST", "/v1/auth/supabase/desktop/exchange", {400, R"({"error":"invalid_code"})"});
  EXPECT_EQ(call("login_with_supabase_auth_code", {{"code", "c"}}).error(),
            "Google login expired. Please sign in again");
  peer.set("POST", "/v1/auth/supabase/desktop/exchange", {400, ""});
  // An empty code is not refused locally: it is sent as it is, and the empty 400 answer, having no
  // error code, gives the general text.
  EXPECT_EQ(call("login_with_supabase_auth_code", {{"code", ""}}).error(), kLater);
  EXPECT_TRUE(logs.contains("[Auth] Supabase desktop code exchange failed: status=400 Bad Request, error_code="));
  EXPECT_EQ(peer.requests_to("/v1/auth/supabase/desktop/exchange").back().body, R"({"code":""})");
  // Neither failed exchange may leave a token in memory or in the store.
  EXPECT_FALSE(state->session_token->get());
  EXPECT_FALSE(stored_token());
}

TEST_F(GoogleSignIn, CallbackExchangeRetriesOnceAfterADroppedSend) {
  Route dropped;
  // Loses the first send, which has to lead to one retry and then a normal sign-in.
  dropped.drop_first = 1;
  peer.queue("POST", "/v1/auth/supabase/exchange", dropped);
  // The state stands in the query and must equal expectedState; the access token stands in the
  // fragment, after the "#".
  auto login = call("login_with_supabase_callback",
                    {{"callbackUrl", "app.dovize.desktop://auth/callback?state=st-1#access_token=hosted-token"},
                     {"expectedState", "st-1"}});
  ASSERT_TRUE(login.ok()) << login.error();
  EXPECT_EQ(login->dump(), R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}})");
  auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("[SupabaseAuthExchange] transport_retry") != std::string::npos;
                          }),
            1);
  auto sent = peer.requests_to("/v1/auth/supabase/exchange");
  // The dropped send is recorded too, so index 1 is the retry, and it must carry the token again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"accessToken":"hosted-token"})");
  EXPECT_EQ(state->session_token->get(), "tok-callback");
  services->tasks.wait_all();
  auto link = peer.requests_to("/v1/identity/link");
  ASSERT_EQ(link.size(), 1u);
  // This flow names its own source, different from that of the code exchange, so the service can
  // tell the two apart.
  EXPECT_NE(link[0].body.find(R"("source":"desktop_login_google")"), std::string::npos);
}

TEST_F(GoogleSignIn, CallbackExchangeFailures) {
  struct Case {
    std::string url, expected, want;
  };
  // Each URL differs from a good one in a single part: scheme, host, path, then state. The first
  // three share one text, and a wrong state has its own.
  const Case refused[] = {
      {"other.scheme://auth/callback?state=s#access_token=t", "s", "Invalid login callback"},
      {"app.dovize.desktop://oauth/callback?state=s#access_token=t", "s", "Invalid login callback"},
      {"app.dovize.desktop://auth/done?state=s#access_token=t", "s", "Invalid login callback"},
      {"app.dovize.desktop://auth/callback?state=x#access_token=t", "s",
       "Login state verification failed. Please sign in again"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call("login_with_supabase_callback", {{"callbackUrl", c.url}, {"expectedState", c.expected}}).error(),
              c.want);
  }
  // All four were turned down before anything was sent, so a token from a bad callback does not
  // reach the service.
  EXPECT_TRUE(peer.requests().empty());

  struct Coded {
    const char* code;
    const char* want;
  };
  // Each code is sent with the same 401, so the text must come from the code and not from the
  // status.
  const Coded coded[] = {
      {"invalid_token", "Google login expired. Please sign in again"},
      {"invalid_response", "Google login expired. Please sign in again"},
      {"auth_provider_not_enabled", "Google login is temporarily unavailable. Please try again later"},
      {"supabase_auth_not_configured", "Google login is temporarily unavailable. Please try again later"},
      {"other", kLater},
  };
  for (const auto& c : coded) {
    peer.set("POST", "/v1/auth/supabase/exchange", {401, std::string(R"({"error":")") + c.code + "\"}"});
    EXPECT_EQ(
        call("login_with_supabase_callback",
             {{"callbackUrl", "app.dovize.desktop://auth/callback?state=s#access_token=t"}, {"expectedState", "s"}})
            .error(),
        c.want)
        << c.code;
  }
}

TEST_F(WechatSignIn, CodeExchangeWithProfileSignsIn) {
  auto auth = call("wechat_get_authorize_url");
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_EQ(auth->dump(),
            R"({"url":"https://open.example/qrconnect?appid=wx1#wechat_redirect","state":"wx-state-1234"})");
  // The log shows the first eight characters of the state: "wx-state-1234" is cut to "wx-state".
  EXPECT_TRUE(logs.contains("[Auth] WeChat authorize URL obtained, state prefix: wx-state..."));
  auto authorize = peer.requests_to("/auth/wechat/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  EXPECT_EQ(authorize[0].target, "/auth/wechat/authorize?type=pc&format=json");
  EXPECT_EQ(authorize[0].header("accept"), "application/json");

  // As with the Google poll, a 404 with a status in its body is an answer and not a failure.
  peer.set("GET", "/auth/wechat/poll", {404, R"({"status":"not_found"})"});
  auto poll = call("wechat_poll_login", {{"state", "a b"}});
  ASSERT_TRUE(poll.ok()) << poll.error();
  EXPECT_EQ(poll->dump(), R"({"status":"not_found","code":null,"user":null,"error":null})");
  EXPECT_EQ(peer.requests_to("/auth/wechat/poll")[0].target, "/auth/wechat/poll?state=a+b");

  auto login = call("login_with_wechat_code", {{"code", "wx-code"}});
  ASSERT_TRUE(login.ok()) << login.error();
  EXPECT_EQ(login->dump(), R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}})");
  EXPECT_EQ(peer.requests_to("/auth/wechat/exchange")[0].body, R"({"code":"wx-code"})");
  EXPECT_EQ(peer.requests_to("/auth/me")[0].header("authorization"), "Bearer tok-wechat");
  // The exchange names user u-2 and the profile request u-1. The login above answers with u-1, so
  // the profile wins, and u-2 appears in this line alone.
  EXPECT_TRUE(logs.contains("[Auth] Token obtained for user: u-2"));
  services->tasks.wait_all();
  auto link = peer.requests_to("/v1/identity/link");
  ASSERT_EQ(link.size(), 1u);
  auto body = nlohmann::ordered_json::parse(link[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anonymous_user_id", "app_version", "platform", "source"}));
  // Parsing and writing the body again without spaces must give the same bytes; ordered_json is
  // needed so that the keys are not sorted on the way.
  EXPECT_EQ(link[0].body, body.dump());  // no white space
  EXPECT_EQ(body["source"], "desktop_login");
  EXPECT_EQ(body["platform"], "windows");
}

TEST_F(WechatSignIn, FailuresOfTheThreeRequests) {
  // This state has five characters, fewer than the eight shown in the log, so the prefix is the
  // whole of it.
  peer.set("GET", "/auth/wechat/authorize", {200, R"({"url":"https://q.example","state":"abcde"})"});
  ASSERT_TRUE(call("wechat_get_authorize_url").ok());
  EXPECT_TRUE(logs.contains("state prefix: abcde..."));
  // A URL without a state is refused, because the poll could not be made.
  peer.set("GET", "/auth/wechat/authorize", {200, R"({"url":"https://q.example"})"});
  EXPECT_EQ(call("wechat_get_authorize_url").error(), "Failed to get authorization link. Please try again later");

  // An HTML page from a gateway cannot be read as a poll answer. The log gives its status together
  // with the parse error.
  peer.set("GET", "/auth/wechat/poll", {502, "<html><body>Bad Gateway</body></html>", "text/html"});
  EXPECT_EQ(call("wechat_poll_login", {{"state", "s"}}).error(),
            "Failed to check login status. Please try again later");
  EXPECT_TRUE(logs.contains("[Auth] Failed to parse poll result: HTTP 502 Bad Gateway, error: "));

  // The exchange works and the profile request after it is refused. The token already obtained
  // must then be dropped, with the settings text unchanged byte for byte.
  peer.set("GET", "/auth/me", {401, "{}"});
  const std::string settings_before = config_text();
  EXPECT_EQ(call("login_with_wechat_code", {{"code", "c"}}).error(), "AUTH_EXPIRED");
  EXPECT_FALSE(state->session_token->get());
  EXPECT_FALSE(stored_token());
  EXPECT_EQ(config_text(), settings_before);
  EXPECT_FALSE(state->config_copy().auth);

  // The answer has a token but no user. /auth/me still gives 401, so the general text instead of
  // AUTH_EXPIRED shows that the login stopped at the exchange.
  peer.set("POST", "/auth/wechat/exchange", {200, R"({"token":"t"})"});
  EXPECT_EQ(call("login_with_wechat_code", {{"code", "c"}}).error(), kLater);
  // The service echoes the code in its error body, and the log must mask it.
  peer.set("POST", "/auth/wechat/exchange", {500, R"({"code":"c-echo"})"});
  EXPECT_EQ(call("login_with_wechat_code", {{"code", "c"}}).error(), kLater);
  EXPECT_TRUE(logs.contains(R"([Auth] Token exchange failed: status=500 Internal Server Error, body={"code":"***"})"));
}

TEST_F(WechatSignIn, TwoRefusedExchangesGiveOneRetryThenTheNetworkText) {
  {
    // Borrows a port that was just in use and closes it at the end of the block, so that
    // connecting fails at once instead of waiting for a timeout.
    testing::MakerService closed;
    services->endpoints.api_base = closed.base();
  }  // the port is closed now: connections are refused
  EXPECT_EQ(call("login_with_wechat_code", {{"code", "c"}}).error(), "Login failed. Check your network and try again");
  auto lines = logs.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("[AuthExchange] transport_retry") != std::string::npos; }),
      1);
  // The first failure is logged as transport_retry and the second with the word "retry" in its
  // text, so the plain network error line must not appear.
  EXPECT_TRUE(logs.contains("[Auth] Token exchange retry network error: "));
  EXPECT_FALSE(logs.contains("[Auth] Token exchange network error: "));
}

}  // namespace
}  // namespace dovize::account
