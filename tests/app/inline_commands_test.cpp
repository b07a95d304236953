// Sign-in links held by the process.
#include "app/inline_commands.hpp"

#include <gtest/gtest.h>

#include "app/desktop_windows.hpp"
#include "platform/fake/headless_shell.hpp"

namespace dovize::app {
namespace {

TEST(DeepLinks, OnlyLinksOfTheApplicationScheme) {
  struct Case {
    const char* text;
    std::optional<std::string> link;
  };
  // The scheme is matched without regard to case and comes back in lower case, while the rest of
  // the link keeps its text. The "//" is not required, as "app.dovize.desktop:other" shows, but a
  // longer scheme such as "app.dovize.desktopx" does not match.
  const Case cases[] = {
      {"app.dovize.desktop://auth/callback?code=x&state=y", "app.dovize.desktop://auth/callback?code=x&state=y"},
      {"APP.Dovize.DESKTOP://auth/callback#t=1", "app.dovize.desktop://auth/callback#t=1"},
      {"app.dovize.desktop:other", "app.dovize.desktop:other"},
      {"https://auth/callback", std::nullopt},
      {"app.dovize.desktopx://auth/callback", std::nullopt},
      {"--autostart", std::nullopt},
      {"/usr/bin/dovize", std::nullopt},
      {"app.dovize.desktop://auth/call back", std::nullopt},  // not a URL
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_app_link(c.text), c.link) << c.text;

  // Every argument is looked at, the first included. Links keep their order and come back
  // normalised; the rest is dropped without an error.
  EXPECT_EQ(start_links({"--autostart", "app.dovize.desktop://auth/callback?a=1", "x", "App.dovize.desktop://b"}),
            (std::vector<std::string>{"app.dovize.desktop://auth/callback?a=1", "app.dovize.desktop://b"}));
  EXPECT_TRUE(start_links({}).empty());
}

// Starts with one link already held, so a test can tell a list that was left alone from one that
// was replaced. The fixture and the application share the same DeepLinkUrls object, which lets the
// test read what the handler changed.
class HandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    platform::WindowSpec spec;
    spec.label = "main";
    ASSERT_TRUE(shell_->create_window(spec).ok());
    app_ = platform::AppHandle(shell_);
    urls_ = std::make_shared<DeepLinkUrls>(std::vector<std::string>{"app.dovize.desktop://start"});
    app_.manage(urls_);
  }
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::shared_ptr<DeepLinkUrls> urls_;
};

TEST_F(HandOver, ALoneLinkBecomesTheCurrentLink) {
  // Two entries or nothing: other argument lists leave the current links alone.
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "--autostart"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "--autostart", "app.dovize.desktop://x"}));
  EXPECT_FALSE(accept_handed_over_link(app_, {"/usr/bin/dovize", "https://example.com/"}));
  // The refused lists must neither touch the held link nor emit an event. The empty event list is
  // also the baseline for the counts below.
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://start"}));
  EXPECT_TRUE(shell_->events().empty());

  EXPECT_TRUE(accept_handed_over_link(app_, {"/usr/bin/dovize", "APP.dovize.desktop://auth/callback?code=1"}));
  // The new link replaces the start link instead of joining it, and it is held in its normalised
  // form.
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://auth/callback?code=1"}));
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "deep-link://new-url");
  EXPECT_EQ(events[0].payload, platform::Json::array({"app.dovize.desktop://auth/callback?code=1"}));

  // Through the second-start handler: the callback is also forwarded as such.
  handle_second_instance(app_, {"/usr/bin/dovize", "app.dovize.desktop://auth/callback?code=2"}, false);
  EXPECT_EQ(urls_->current(), (std::vector<std::string>{"app.dovize.desktop://auth/callback?code=2"}));
  // Events add up over the whole test: one from the direct call above, then two from this one, the
  // new link and the forwarded callback.
  EXPECT_EQ(shell_->events().size(), 3u);
}

}  // namespace
}  // namespace dovize::app
