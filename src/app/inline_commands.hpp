// Small inline commands of the shell: the sign-in links the process holds
// (`get_current_deep_link_urls`).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace dovize::app {

// --- deep links -----------------------------------------------------------

// The text of `text` as a link of the application's own scheme (the scheme
// compared without regard to case and written in lower case), or none when
// it is not such a URL.
std::optional<std::string> parse_app_link(std::string_view text);

// The links the process holds: those it was started with, or the one a
// second start handed over last.
class DeepLinkUrls {
 public:
  explicit DeepLinkUrls(std::vector<std::string> initial = {}) : urls_(std::move(initial)) {}
  std::vector<std::string> current() const {
    std::lock_guard lock(mu_);
    return urls_;
  }
  void replace(std::vector<std::string> urls) {
    std::lock_guard lock(mu_);
    urls_ = std::move(urls);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// The application-scheme links among the start arguments, in order.
std::vector<std::string> start_links(const std::vector<std::string>& args);
// The hand-over of a second start (program path first): exactly one further
// argument that is an application-scheme link becomes the current link and
// is announced as "deep-link://new-url". Returns whether it was.
bool accept_handed_over_link(const platform::AppHandle& app, const std::vector<std::string>& args);

void register_inline_commands(commands::CommandTable& table);
void register_inline_startup_steps(StartupHook& hook);

}  // namespace dovize::app
