// The correction providers' request road against a peer that breaks its
// answer off in every way the stand-in knows: each call ends within the
// request's limit with the provider's time-out text or the dropped
// connection's error, and the next call on the same road succeeds.
#include <gtest/gtest.h>

#include <chrono>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using namespace std::chrono_literals;
using dovize::testing::FaultyHttpPeer;
using dovize::testing::GoodAnswer;
using dovize::testing::HttpFault;
using dovize::testing::ModelPeer;
using namespace testing_support;
using P = CorrectorProvider;

TEST(CorrectionPeerFaults, EachCallEndsWithinItsLimitAndTheNextOneWorks) {
  reset_correction_providers();
  Runtime rt{2};
  struct Road {
    P provider;
    std::string name;  // in the texts
    std::string answer;
  };
  const Road roads[] = {{P::deepseek, "DeepSeek", ModelPeer::chat_plain_answer("fixed")},
                        {P::claude, "Claude", ModelPeer::claude_answer("fixed")},
                        {P::gemini, "Gemini", ModelPeer::gemini_answer("fixed")}};
  for (const Road& road : roads) {
    FaultyHttpPeer peer(GoodAnswer{200, "application/json", road.answer, ""});
    auto request = peer_request(road.provider, peer.url("/v1"), "m", false);
    request.timeout_secs = 1;
    const std::string unread = "Failed to read " + road.name + " response: error reading response body: ";
    const std::size_t missing = road.answer.size() - road.answer.size() / 2;
    for (HttpFault fault : dovize::testing::kHttpFaults) {
      SCOPED_TRACE(road.name + " " + dovize::testing::http_fault_name(fault));
      peer.set_fault(fault);
      const auto start = std::chrono::steady_clock::now();
      auto out = run_task(rt, call_correction_provider(request, "said"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
      ASSERT_FALSE(out);
      if (fault == HttpFault::close_mid_body)
        EXPECT_EQ(out.error(), unread + "transfer closed with " + std::to_string(missing) + " bytes remaining to read");
      else if (fault == HttpFault::reset_mid_body)
        EXPECT_EQ(out.error(), unread + "Recv failure: Connection reset by peer");
      else
        EXPECT_EQ(out.error(), road.name + " API timeout after 1s");
    }
    peer.set_fault(HttpFault::none);
    auto good = run_task(rt, call_correction_provider(request, "said"));
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->text, "fixed");
  }
}

}  // namespace
}  // namespace dovize::ai
