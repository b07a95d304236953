/*
 * Checks that an early HEAD request opens a connection which the later correction can reuse, and
 * that it is not repeated too soon. WarmupGate decides by key whether an attempt may begin: a
 * begin that returns true must be followed by a finish, which records the outcome and so the
 * length of the pause. The first test drives the gate alone. The others run the whole warm-up
 * against a loopback peer, with a fake clock for the pauses and real time for the transfer.
 */
#include "ai/common/warmup.hpp"

#include <gtest/gtest.h>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "core/log.hpp"
#include "net/shared_clients.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using namespace std::chrono_literals;
using testing::ModelPeer;
using namespace testing_support;

// The pause is 60 s after a success and 15 s after a failure. For a failure it runs from the
// beginning of the attempt: the first one began at 0 s and is finished at 20 s, and the next may
// begin at once.
TEST(WarmupGate, Windows) {
  FakeClock clock;
  WarmupGate gate(clock);
  EXPECT_TRUE(gate.try_begin_warmup("k"));
  clock.advance(20s);
  EXPECT_FALSE(gate.try_begin_warmup("k"));  // in flight, even after 15 s
  EXPECT_TRUE(gate.try_begin_warmup("other"));
  gate.finish_warmup("k", false);
  EXPECT_FALSE(gate.state("k")->in_flight);
  EXPECT_TRUE(gate.try_begin_warmup("k"));  // 20 s since the failed attempt
  gate.finish_warmup("k", true);
  clock.advance(59s);
  EXPECT_FALSE(gate.try_begin_warmup("k"));  // 59 whole seconds after a success
  clock.advance(1s);
  EXPECT_TRUE(gate.try_begin_warmup("k"));
  gate.finish_warmup("k", false);
  clock.advance(14900ms);
  EXPECT_FALSE(gate.try_begin_warmup("k"));  // 14 whole seconds after the attempt
  clock.advance(100ms);
  EXPECT_TRUE(gate.try_begin_warmup("k"));
  // Finishing a key that was never begun must not create an entry for it.
  gate.finish_warmup("unknown", true);
  EXPECT_FALSE(gate.state("unknown"));
}

// The clock has to be declared before the gate: members are initialised in the order they are
// declared, and the gate is built on the clock.
class WarmupAtThePeer : public ::testing::Test {
 protected:
  // Returns when the warm-up has ended, so gate and peer can be checked right after it. It must go
  // through clients that the correction uses too, or the POST could not arrive on the connection
  // the HEAD opened.
  void warm(const std::string& endpoint) {
    run_task(rt, warmup_ai_connection("openai", endpoint, gate, net::http_clients()));
  }
  Runtime rt{2};
  FakeClock clock;
  WarmupGate gate{clock};
  ModelPeer peer;
};

TEST_F(WarmupAtThePeer, HeadWithoutCredentialThenThePostOnTheSameConnection) {
  log::ScopedCapture capture;
  warm(peer.url("/v1"));
  auto request = peer_request(CorrectorProvider::openai, peer.url("/v1"));
  // Follows the warm-up directly, so that the connection it left open is still there to be taken.
  ASSERT_TRUE(run_task(rt, run_correction(request, "t")));
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "HEAD");
  EXPECT_EQ(got[0].target, "/v1");
  EXPECT_FALSE(got[0].header("Authorization"));
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].connection, got[0].connection);
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(capture.contains("[AI] Connection warmup provider=openai http_route=auto_system success=true"));

  // 5 s is well inside the pause after a success, so this call is logged as skipped and the peer
  // still counts one HEAD.
  clock.advance(5s);
  warm(peer.url("/v1"));
  EXPECT_TRUE(capture.contains("[AI] Connection warmup skipped provider=openai http_route=auto_system"));
  EXPECT_EQ(peer.heads(), 1);
  warm(peer.url("/v2"));  // another endpoint is another target
  EXPECT_EQ(peer.heads(), 2);
}

// The warm-up is there for the connection, so a reply with an error status such as 405 serves as
// well as a 200. Only a peer that does not answer in time makes it fail.
TEST_F(WarmupAtThePeer, ErrorStatusCountsAsSuccessSilenceAsFailure) {
  peer.set_head_reply(405);
  warm(peer.url("/a"));
  EXPECT_TRUE(gate.state("ai:openai:" + peer.url("/a"))->last_success);
  // 30 s would be enough after a failure but not after a success, so the unchanged count shows
  // which pause was applied.
  clock.advance(30s);
  warm(peer.url("/a"));
  EXPECT_EQ(peer.heads(), 1);  // within 60 s of a success

  peer.set_head_reply(200, 2500ms);
  log::ScopedCapture capture;
  const auto start = std::chrono::steady_clock::now();
  warm(peer.url("/b"));
  // Measured in real time, as the fake clock does not drive the transfer. The peer answers after
  // 2500 ms, so ending before 2400 ms shows that the warm-up gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2400ms);
  EXPECT_TRUE(capture.contains("success=false"));
  EXPECT_FALSE(gate.state("ai:openai:" + peer.url("/b"))->last_success);
  // The mark must be cleared after a failure too, or the key would stay blocked however much time
  // passed.
  EXPECT_FALSE(gate.state("ai:openai:" + peer.url("/b"))->in_flight);
  clock.advance(15s);
  peer.set_head_reply(200);
  warm(peer.url("/b"));
  EXPECT_TRUE(gate.state("ai:openai:" + peer.url("/b"))->last_success);
}

}  // namespace
}  // namespace dovize::ai
