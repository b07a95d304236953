/*
 * Binds the command names used by the pages to the account functions. Each entry declares its
 * arguments, and its handler reads the string and number ones from the CommandContext under the
 * same names, so a rename has to be made in both places. Handlers that cannot work without the
 * account services are wrapped in with_services or leave the lookup to the function they call.
 * Every command here is registered with RunMode::task.
 */
#include "account/commands.hpp"

#include "account/onboarding.hpp"
#include "account/profile.hpp"
#include "account/sign_in.hpp"
#include "config/app_state.hpp"

namespace dovize::account {

namespace {

using commands::ArgType;
using commands::CommandContext;
using commands::must;
using commands::RunMode;
namespace arg = commands::arg;

// The same words that the Google sign-in functions return when they find no services, so the user
// sees one message whichever side notices.
constexpr const char* kNotReady = "Login failed. Please try again later";

// The body of a command that needs the account services.
template <class F>
commands::Handler with_services(F body) {
  // The services are looked up at each call, not at registration, so the table can be filled
  // before they exist. The local shared_ptr keeps them alive until the body returns.
  return [body](CommandContext& c) -> Result<Json> {
    auto services = account_services(c.app());
    if (!services) return err(kNotReady);
    return body(c, services);
  };
}

}  // namespace

void register_commands(commands::CommandTable& t) {
  using Services = std::shared_ptr<AccountServices>;
  must(t.add("google_get_authorize_url", RunMode::task, {},
             with_services([](CommandContext&, const Services& s) { return google_get_authorize_url(*s); })));
  // Here "state" is a string from the page, the id of the sign-in attempt; in the login, profile,
  // usage and logout entries the same name stands for the managed AppState.
  must(
      t.add("google_poll_login", RunMode::task, {arg::required("state", ArgType::string)},
            with_services([](CommandContext& c, const Services& s) { return google_poll_login(*s, c.str("state")); })));
  // Not wrapped in with_services: login_with_supabase_auth_code takes the app handle, looks the
  // services up itself and needs the handle again to complete the login.
  must(t.add("login_with_supabase_auth_code", RunMode::task,
             {arg::managed<config::AppState>("state"), arg::required("code", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               return login_with_supabase_auth_code(c.state<config::AppState>(), c.app(), c.str("code"));
             }));
  must(t.add("login_with_supabase_callback", RunMode::task,
             {arg::managed<config::AppState>("state"), arg::required("callbackUrl", ArgType::string),
              arg::required("expectedState", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               return login_with_supabase_callback(c.state<config::AppState>(), c.app(), c.str("callbackUrl"),
                                                   c.str("expectedState"));
             }));
  must(t.add("wechat_get_authorize_url", RunMode::task, {},
             with_services([](CommandContext&, const Services& s) { return wechat_get_authorize_url(*s); })));
  must(
      t.add("wechat_poll_login", RunMode::task, {arg::required("state", ArgType::string)},
            with_services([](CommandContext& c, const Services& s) { return wechat_poll_login(*s, c.str("state")); })));
  must(t.add("login_with_wechat_code", RunMode::task,
             {arg::managed<config::AppState>("state"), arg::required("code", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               return login_with_wechat_code(c.state<config::AppState>(), c.app(), c.str("code"));
             }));
  must(t.add("fetch_user_profile", RunMode::task, {arg::managed<config::AppState>("state")},
             with_services([](CommandContext& c, const Services& s) {
               return fetch_user_profile(*c.state<config::AppState>(), *s);
             })));
  must(t.add("fetch_usage", RunMode::task, {arg::managed<config::AppState>("state")},
             with_services(
                 [](CommandContext& c, const Services& s) { return fetch_usage(*c.state<config::AppState>(), *s); })));
  // The services are passed on as they are, even when null, so this handler does not turn a logout
  // away with kNotReady as with_services would.
  must(t.add("logout", RunMode::task, {arg::managed<config::AppState>("state")}, [](CommandContext& c) -> Result<Json> {
    return logout(c.state<config::AppState>(), account_services(c.app()));
  }));
  must(t.add("submit_onboarding_role", RunMode::task,
             {arg::required("roleKey", ArgType::string), arg::optional("roleDetail", ArgType::string),
              arg::required("onboardingFlowVersion", ArgType::u32), arg::optional("systemLocale", ArgType::string)},
             with_services([](CommandContext& c, const Services& s) {
               // The role is only gathered here; submit_onboarding_role checks it, and it alone
               // decides whether roleDetail matters.
               OnboardingRole role;
               role.role_key = c.str("roleKey");
               role.role_detail = c.opt_str("roleDetail");
               // The context hands the number out as 64 bits; the cast matches the u32 declared
               // for this argument, so the two have to change together.
               role.onboarding_flow_version = static_cast<std::uint32_t>(c.u64("onboardingFlowVersion"));
               role.system_locale = c.opt_str("systemLocale");
               return submit_onboarding_role(*s, role);
             })));
}

}  // namespace dovize::account
