/*
 * Keeps the links the application was opened with and answers the pages that ask for them. A start
 * stores the links among its arguments in DeepLinkUrls; a later start's lone link replaces them
 * and is also sent out as an event. Both paths go through parse_app_link, so they accept the same
 * links.
 */
#include "app/inline_commands.hpp"

#include "app/desktop_windows.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <cctype>

namespace dovize::app {

namespace {

using commands::CommandContext;
using commands::Json;
using commands::RunMode;

using commands::must;

const char* const kDeepLinkReadFailed = "Failed to read login callback. Please try again";

}  // namespace

// --- deep links -----------------------------------------------------------

std::optional<std::string> parse_app_link(std::string_view text) {
  // Needs a full URI with a scheme, so a plain file path or an option such as --autostart is
  // turned down here.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (!unicode::ascii_iequals(parsed->scheme(), kAppIdentifier)) return std::nullopt;
  boost::urls::url u(*parsed);
  // Only the scheme is put in lower case; path and query stay as they came.
  u.normalize_scheme();
  return std::string(u.buffer());
}

std::vector<std::string> start_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (auto link = parse_app_link(a)) out.push_back(std::move(*link));
  return out;
}

bool accept_handed_over_link(const platform::AppHandle& app, const std::vector<std::string>& args) {
  if (args.size() != 2) return false;
  auto link = parse_app_link(args[1]);
  if (!link) return false;
  // Stored before the event goes out, so a page that asks for the current links on receiving it
  // already gets the new one.
  if (auto urls = app.state<DeepLinkUrls>()) urls->replace({*link});
  app.emit(kDeepLinkEvent, platform::Json::array({*link}));
  return true;
}

// --- commands and start-up ------------------------------------------------

void register_inline_commands(commands::CommandTable& t) {
  must(t.add("get_current_deep_link_urls", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    auto urls = c.state<DeepLinkUrls>();
    if (!urls) {
      log::warn("[Auth] Failed to read current deep link URLs: the deep-link service is not ready");
      return err(std::string(kDeepLinkReadFailed));
    }
    return Json(urls->current());
  }));
}

void register_inline_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::deep_link_schemes, "deep-link links", [](StartupContext& ctx) -> Status {
    // Managed even when no argument is a link, so the command then answers an empty list and not
    // an error.
    ctx.app.manage(std::make_shared<DeepLinkUrls>(start_links(ctx.args)));
    return {};
  });
}

}  // namespace dovize::app
