// dovize-headless whose account client talks to a service given on the
// command line: --maker-service=<base URL> (a loopback peer in the tests).
// The shipped programs have no such argument.
#include "account/service.hpp"
#include "headless_main.hpp"

#include <algorithm>
#include <memory>
#include <string>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    std::string base;
    auto it = std::find_if(o.args.begin(), o.args.end(),
                           [](const std::string& a) { return a.rfind("--maker-service=", 0) == 0; });
    if (it != o.args.end()) {
      base = it->substr(std::string("--maker-service=").size());
      o.args.erase(it);
    }
    o.extra_steps = [base](app::StartupHook& hook) {
      hook.add(app::StartupSlot::app_handle, "test account services", [base](app::StartupContext& ctx) {
        auto services = std::make_shared<account::AccountServices>();
        services->endpoints = account::built_in_endpoints();
        services->endpoints.api_base = base;
        services->endpoints.web_login_url = "https://login.example/desktop";
        ctx.app.manage(services);
        return Status();
      });
    };
  });
}
