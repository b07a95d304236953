#include "net/transport_errors.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "net/shared_clients.hpp"

namespace dovize::net {
namespace {

TEST(LogTransportRetry, NamesTheModeNeverItsUrl) {
  struct Case {
    ProxySettings settings;
    const char* want;
  };
  const Case cases[] = {
      {{"none", std::nullopt}, "proxy_mode=none http_route=direct"},
      {{"manual", "http://user:pw@proxy.example:3128"}, "proxy_mode=manual http_route=manual"},
      {{"system", std::nullopt}, "proxy_mode=system http_route=system"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(http_clients().apply_proxy_mode(c.settings).ok());
    log::ScopedCapture capture;
    log_transport_retry("Usage", "error sending request for url (https://svc.example/u?t=1): timed out", true);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(std::string("[Usage] transport_retry provider=darovorurevu_api ") + c.want +
                                      " refreshed_client=true error=error sending request: timed out"),
              std::string::npos)
        << capture.lines()[0];
    EXPECT_FALSE(capture.contains("proxy.example"));
    EXPECT_FALSE(capture.contains("svc.example"));
  }
  ASSERT_TRUE(http_clients().apply_proxy_mode(ProxySettings{"none", std::nullopt}).ok());
}

}  // namespace
}  // namespace dovize::net
