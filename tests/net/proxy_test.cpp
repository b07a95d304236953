#include "net/proxy.hpp"

#include <gtest/gtest.h>

namespace dovize::net {
namespace {

TEST(ParseProxyUrl, AcceptedAddresses) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* user;
    std::optional<std::string> password;
    uint16_t port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7890", "http", "127.0.0.1", "", std::nullopt, 7890},
      {"  HTTP://Proxy.Example:8080  ", "http", "proxy.example", "", std::nullopt, 8080},
      {"http://proxy.example", "http", "proxy.example", "", std::nullopt, 80},
      {"https://proxy.example", "https", "proxy.example", "", std::nullopt, 443},
      {"socks5://127.0.0.1:1080", "socks5", "127.0.0.1", "", std::nullopt, 1080},
      {"socks5h://u%40x:p%3Aw@10.0.0.1:1081", "socks5h", "10.0.0.1", "u%40x", "p%3Aw", 1081},
      {"http://user@[::1]:3128", "http", "[::1]", "user", std::nullopt, 3128},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proxy_url(c.text);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->username, c.user) << c.text;
    EXPECT_EQ(parsed->password, c.password) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

TEST(ParseProxyUrl, RefusedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"not a url", "代理地址格式无效"},
      {"127.0.0.1:7890", "代理地址格式无效"},  // a scheme must start with a letter
      {"localhost:7890", "代理地址缺少主机"},  // scheme "localhost", no host
      {"http://", "代理地址格式无效"},
      {"ftp://proxy.example:21", "不支持的代理协议: ftp"},
      {"SOCKS4://proxy.example:1080", "不支持的代理协议: socks4"},
      {"socks5://proxy.example", "代理地址缺少端口"},
      {"socks5h://proxy.example", "代理地址缺少端口"},
      {"mailto:someone", "代理地址缺少主机"},  // the host is checked before the scheme
      {"http://proxy.example:99999", "代理地址格式无效"},
  };
  for (const auto& [text, error] : cases) {
    auto parsed = parse_proxy_url(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }
}

TEST(ProxyFromSettings, ModesAndErrors) {
  using K = ProxyMode::Kind;
  EXPECT_EQ(proxy_from_settings(std::nullopt)->kind, K::Auto);
  EXPECT_EQ(proxy_from_settings(ProxySettings{})->kind, K::Auto);
  EXPECT_EQ(proxy_from_settings(ProxySettings{" ", {}})->kind, K::Auto);
  EXPECT_EQ(proxy_from_settings(ProxySettings{" system ", {}})->kind, K::System);
  EXPECT_EQ(proxy_from_settings(ProxySettings{"none", "http://ignored"})->kind, K::None);

  auto manual = proxy_from_settings(ProxySettings{"manual", "  http://127.0.0.1:7890/  "});
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(*manual, ProxyMode::manual("http://127.0.0.1:7890/")) << "kept as typed, only trimmed";

  EXPECT_EQ(proxy_from_settings(ProxySettings{"manual", {}}).error(), "自定义代理地址不能为空");
  EXPECT_EQ(proxy_from_settings(ProxySettings{"manual", "   "}).error(), "自定义代理地址不能为空");
  EXPECT_EQ(proxy_from_settings(ProxySettings{"manual", "socks5://h"}).error(), "代理地址缺少端口");
  EXPECT_EQ(proxy_from_settings(ProxySettings{" Manual ", {}}).error(), "不支持的代理模式: Manual");
  EXPECT_EQ(proxy_from_settings(ProxySettings{"pac", {}}).error(), "不支持的代理模式: pac");
}

TEST(ProxyMode, TextsAndRouteLabels) {
  EXPECT_STREQ(ProxyMode::auto_mode().text(), "auto");
  EXPECT_STREQ(ProxyMode::auto_mode().route_label(), "auto_system");
  EXPECT_STREQ(ProxyMode::system().route_label(), "system");
  EXPECT_STREQ(ProxyMode::manual("http://x").route_label(), "manual");
  EXPECT_STREQ(ProxyMode::none().text(), "none");
  EXPECT_STREQ(ProxyMode::none().route_label(), "direct");
  EXPECT_NE(ProxyMode::manual("http://a:1"), ProxyMode::manual("http://a:1/"));
}

}  // namespace
}  // namespace dovize::net
