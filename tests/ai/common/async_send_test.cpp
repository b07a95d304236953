// A send from a task against a peer that stalls: the caller's cancel flag
// reaches the transfer itself, wherever it waits, and the task's abort
// still ends the send at once.
#include "net/async_send.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using namespace std::chrono_literals;

struct Stall {
  const char* name;
  testing::ModelReply reply;
};

testing::ModelReply held_head() {
  testing::ModelReply r{.body = R"({"ok":true})"};
  r.delay_before_head = 60s;
  return r;
}

testing::ModelReply held_body() {
  testing::ModelReply r{.body = std::string(4096, 'x')};
  r.hang_after_body_bytes = 100;
  return r;
}

struct AsyncSend : ::testing::TestWithParam<Stall> {
  Runtime rt{2};
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  net::HttpClient client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();

  net::HttpRequest request() const {
    net::HttpRequest r;
    r.method = "POST";
    r.url = peer.url("/v1/chat/completions");
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = R"({"messages":[]})";
    r.timeout = 120s;
    r.report_body_errors = true;
    return r;
  }
};

INSTANTIATE_TEST_SUITE_P(Stalls, AsyncSend,
                         ::testing::Values(Stall{"BeforeTheHead", held_head()}, Stall{"InTheBody", held_body()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(AsyncSend, TheCallersFlagEndsTheTransferPromptly) {
  peer.set_default(GetParam().reply);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.spawn(net::send_async(client, request(), stop));
  ASSERT_TRUE(peer.wait_for_requests(1));
  // Not awaited on its own: a flag raised at any point of the exchange
  // must end it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.is_finished());
  const auto raised = std::chrono::steady_clock::now();
  stop->store(true);
  auto done = task.join(30s);
  ASSERT_TRUE(done.has_value()) << "the send outlived the flag";
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 10s);
  ASSERT_TRUE(done->ok()) << done->error();
  ASSERT_FALSE(done->value().ok());
  EXPECT_EQ(net::classify_transport_error(done->value().error()), net::TransportFailure::cancelled)
      << done->value().error();
  EXPECT_NE(done->value().error().find("error sending request for url (http://127.0.0.1:"), std::string::npos);
}

TEST_P(AsyncSend, AbortingTheTaskStillEndsTheSend) {
  peer.set_default(GetParam().reply);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = rt.spawn(net::send_async(client, request(), stop));
  ASSERT_TRUE(peer.wait_for_requests(1));
  task.abort();
  auto done = task.join(30s);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->error(), "task aborted");
  // The caller's flag may go at once: the transfer winding down keeps it.
  stop.reset();
}

// Started now, answered later: the transfer runs while the task works on.
TEST(AsyncSendInSteps, TheAnswerComesAfterOtherWork) {
  Runtime rt{2};
  testing::ModelPeer peer{testing::ModelDialect::chat_completions};
  peer.set_default(testing::ModelReply{.body = R"({"ok":true})"});
  net::HttpClient client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
  net::HttpRequest r;
  r.url = peer.url("/v1/models");
  r.timeout = 60s;
  auto task = rt.spawn([&]() -> Task<Result<net::HttpResponse>> {
    auto sent = co_await net::start_send(client, r);
    co_await sleep_for(10ms);
    auto answer = co_await sent.answer();
    auto again = co_await sent.answer();
    EXPECT_EQ(again.error(), "send already answered");
    co_return answer;
  });
  auto done = task.join(30s);
  ASSERT_TRUE(done.has_value() && done->ok());
  ASSERT_TRUE(done->value().ok()) << done->value().error();
  EXPECT_EQ(done->value()->status, 200);
  EXPECT_EQ(done->value()->body, R"({"ok":true})");
}

}  // namespace
}  // namespace dovize::ai
