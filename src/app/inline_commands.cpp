#include "app/inline_commands.hpp"

#include "app/audio_wiring.hpp"
#include "app/desktop_windows.hpp"
#include "audio/audio_devices.hpp"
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
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  if (!unicode::ascii_iequals(parsed->scheme(), kAppIdentifier)) return std::nullopt;
  boost::urls::url u(*parsed);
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
  if (auto urls = app.state<DeepLinkUrls>()) urls->replace({*link});
  app.emit(kDeepLinkEvent, platform::Json::array({*link}));
  return true;
}

// --- input-device monitor -------------------------------------------------

DeviceMonitor::DeviceMonitor(DeviceMonitorDeps deps) : deps_(std::move(deps)) {}

DeviceMonitor::~DeviceMonitor() { shutdown(); }

void DeviceMonitor::shutdown() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    workers = std::move(workers_);
  }
  cv_.notify_all();
  for (auto& w : workers)
    if (w.thread.joinable()) w.thread.join();
}

void DeviceMonitor::start() {
  log::debug("[Device Monitor] Starting device monitoring from frontend request");
  bool expected = false;
  if (!flag_.compare_exchange_strong(expected, true)) {
    log::debug("[Device Monitor] Already running, skipping");
    return;
  }
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    // Monitors told to end earlier that have ended are joined here.
    auto it = std::partition(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); });
    std::move(it, workers_.end(), std::back_inserter(finished));
    workers_.erase(it, workers_.end());
    const std::uint64_t generation = ++generation_;
    ++started_;
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, generation, done] {
                                run(generation);
                                done->store(true);
                              }),
                              done});
  }
  for (auto& w : finished) w.thread.join();
}

void DeviceMonitor::stop() {
  log::debug("[Device Monitor] Stopping device monitoring from frontend request");
  flag_.exchange(false);
  {
    std::lock_guard lock(mu_);
    ++generation_;  // a monitor started before this stop ends even if a new start follows at once
  }
  cv_.notify_all();
}

int DeviceMonitor::monitors_started() const {
  std::lock_guard lock(mu_);
  return started_;
}

int DeviceMonitor::monitors_running() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.done->load(); }));
}

bool DeviceMonitor::should_stop(std::uint64_t generation) {
  return closing_ || generation_ != generation || !flag_.load();
}

void DeviceMonitor::run(std::uint64_t generation) {
  log::debug("[Device Monitor] Audio device monitoring started");
  std::optional<std::vector<audio::AudioDeviceInfo>> previous;
  bool first_round = true;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (!first_round) cv_.wait_for(lock, deps_.period, [&] { return should_stop(generation); });
      first_round = false;
      if (should_stop(generation)) break;
    }
    auto devices = deps_.enumerate();
    if (!devices) {
      log::error("[Device Monitor] Failed to enumerate devices: {}", devices.error());
      continue;
    }
    if (previous && *previous == *devices) continue;
    log::debug("[Device Monitor] Device list changed, emitting event");
    if (auto st = deps_.emit(audio::to_json(*devices)); !st)
      log::error("[Device Monitor] Failed to emit device change event: {}", st.error());
    previous = std::move(*devices);
  }
  log::debug("[Device Monitor] Stopping device monitoring");
  log::debug("[Device Monitor] Audio device monitoring stopped");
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
  must(t.add("start_device_monitoring", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    if (auto monitor = c.state<DeviceMonitor>()) monitor->start();
    return Json(nullptr);
  }));
  must(t.add("stop_device_monitoring", RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
    if (auto monitor = c.state<DeviceMonitor>()) monitor->stop();
    return Json(nullptr);
  }));
}

void register_inline_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::deep_link_schemes, "deep-link links", [](StartupContext& ctx) -> Status {
    ctx.app.manage(std::make_shared<DeepLinkUrls>(start_links(ctx.args)));
    return {};
  });
  hook.add(StartupSlot::device_monitor_note, "device monitor", [](StartupContext& ctx) -> Status {
    DeviceMonitorDeps deps;
    deps.enumerate = []() -> Result<std::vector<audio::AudioDeviceInfo>> {
      const auto& rt = audio_runtime();
      if (!rt.catalogue) return err(rt.error);
      return rt.catalogue->list_input_devices();
    };
    std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
    deps.emit = [shell](const nlohmann::ordered_json& list) -> Status {
      auto s = shell.lock();
      if (!s) return err(std::string("the application has ended"));
      s->emit("audio-devices-changed", list);
      return {};
    };
    auto monitor = std::make_shared<DeviceMonitor>(std::move(deps));
    ctx.app.manage(monitor);
    // The monitor ends with the run, before the shell goes away.
    struct Release {
      std::shared_ptr<DeviceMonitor> monitor;
      ~Release() { monitor->shutdown(); }
    };
    // Built in place: a temporary Release would shut the monitor down at once.
    auto release = std::make_shared<Release>();
    release->monitor = monitor;
    ctx.run_scoped.push_back(std::move(release));
    return {};
  });
}

}  // namespace dovize::app
