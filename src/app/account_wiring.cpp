// The account client's start-up: its services (unless a test build managed
// its own before), the analytics tracker, and the identity link of a
// restored session.
#include "app/account_wiring.hpp"

#include "account/analytics_tracker.hpp"
#include "account/service.hpp"

namespace dovize::app {

using namespace account;

void register_account_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::manage_state, "account services", [](StartupContext& ctx) -> Status {
    auto services = ctx.app.state<AccountServices>();
    if (!services) {
      services = std::make_shared<AccountServices>();
      services->endpoints = built_in_endpoints();
      ctx.app.manage(services);
    }
    if (!services->credentials) services->credentials = platform::make_secret_service_store();
    // A session whose token the store kept locked at start-up: asked again
    // by the requests that need it, and now and then meanwhile.
    if (ctx.held_session_lookup) {
      services->held_session.hold(std::move(ctx.held_session_lookup));
      watch_held_session(ctx.state, services);
    }
    if (!ctx.app.state<AnalyticsTracker>()) {
      if (auto tracker = make_analytics_tracker(services->endpoints, *services->clock))
        ctx.app.manage<AnalyticsTracker>(std::move(tracker));
    }
    // Background work ends before the run's resources go.
    ctx.run_scoped.push_back(std::shared_ptr<void>(nullptr, [services](void*) {
      services->held_session.release();
      services->tasks.wait_all();
    }));
    return {};
  });
  hook.add(StartupSlot::identity_link, "identity link", [](StartupContext& ctx) -> Status {
    if (ctx.restored_session_token) link_anonymous_identity(ctx.app, *ctx.restored_session_token, "desktop_startup");
    return {};
  });
}

}  // namespace dovize::app
