// dovize-headless whose account client talks to a service given on the
// command line: --maker-service=<base URL> (a loopback peer in the tests),
// and looks at a held session's keyring every --keyring-recheck-ms=<ms>
// (so that a test plays minutes of it in seconds). The shipped programs
// have no such arguments.
#include "account/service.hpp"
#include "headless_main.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    // The value of --name=..., taken out of the arguments; none without it.
    auto take = [&o](const std::string& name) -> std::optional<std::string> {
      const std::string prefix = "--" + name + "=";
      auto it = std::find_if(o.args.begin(), o.args.end(), [&](const std::string& a) { return a.starts_with(prefix); });
      if (it == o.args.end()) return std::nullopt;
      std::string value = it->substr(prefix.size());
      o.args.erase(it);
      return value;
    };
    std::string base = take("maker-service").value_or("");
    std::optional<std::chrono::milliseconds> recheck;
    if (auto ms = take("keyring-recheck-ms")) recheck = std::chrono::milliseconds(std::stoi(*ms));
    o.extra_steps = [base, recheck](app::StartupHook& hook) {
      hook.add(app::StartupSlot::app_handle, "test account services", [base, recheck](app::StartupContext& ctx) {
        auto services = std::make_shared<account::AccountServices>();
        services->endpoints = account::built_in_endpoints();
        services->endpoints.api_base = base;
        services->endpoints.web_login_url = "https://login.example/desktop";
        if (recheck) services->keyring_recheck = *recheck;
        ctx.app.manage(services);
        return Status();
      });
    };
  });
}
