/*
 * Binds three commands to the output history functions: each handler resolves the data folder,
 * passes its string arguments on and returns the outcome as JSON. Previews additionally go through
 * a process-wide limiter, where a ticket fixes the place in line and a permit is held for the
 * whole file and image work. An optional observer hears about that work while the permit is held.
 */
#include "history/transcription_output_commands.hpp"

#include "core/paths.hpp"
#include "history/transcription_output_preview.hpp"

namespace dovize::history {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
namespace arg = commands::arg;

namespace {

std::function<void(std::string_view)>& observer_slot() {
  static std::function<void(std::string_view)> slot;
  return slot;
}
std::mutex& observer_mutex() {
  static std::mutex m;
  return m;
}
// The observer is copied under the lock and called after it, so a slow observer holds up nobody
// and one that calls set_preview_observer does not deadlock.
void observe(std::string_view phase) {
  std::function<void(std::string_view)> current;
  {
    std::lock_guard lock(observer_mutex());
    current = observer_slot();
  }
  if (current) current(phase);
}

Result<Json> output_detail(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(const auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(const auto detail, get_output_detail(data_dir, c.str("recordId")));
  if (!detail) return Json(nullptr);
  return Json::parse(detail_text(*detail));
}

Result<Json> output_asset(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(const auto data_dir, config_dir());
  auto& limiter = preview_limiter();
  if (!limiter.acquire()) return err("Output preview queue is unavailable");
  observe("start");
  // The result is kept and tested only after the permit has gone back; returning early on an error
  // would lose the permit for good.
  auto preview = get_output_asset_preview(data_dir, c.str("recordId"), c.str("assetId"), c.str("variant"));
  observe("end");
  limiter.release();
  DOVIZE_TRY(preview);
  return Json::parse(preview_text(*preview));
}

Result<Json> reveal_asset(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(const auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(const auto path, locate_output_attachment(data_dir, c.str("recordId"), c.str("assetId")));
  if (!c.app().shell().reveal_path(path.string())) return err("Unable to show this output attachment in its folder");
  return Json(nullptr);
}

}  // namespace

bool PreviewLimiter::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // With two permits, tickets 0 and 1 pass at once; ticket 2 waits with free_ at 0 until a
  // release, and ticket 3 cannot overtake it.
  cv_.wait(lock, [&] { return closed_ || (ticket == serving_ && free_ > 0); });
  if (closed_) return false;
  --free_;
  ++serving_;
  cv_.notify_all();  // the next in line may take a second permit
  return true;
}

void PreviewLimiter::release() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  // Wakes all waiters, because only the one holding the serving_ ticket can go on and notify_one
  // might pick another.
  cv_.notify_all();
}

void PreviewLimiter::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

PreviewLimiter& preview_limiter() {
  static PreviewLimiter limiter(2);
  return limiter;
}

void set_preview_observer(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(observer_mutex());
  observer_slot() = std::move(observer);
}

void register_transcription_output_commands(commands::CommandTable& t) {
  using commands::must;
  must(t.add("get_transcription_output_detail", RunMode::task, {arg::required("recordId", ArgType::string)},
             output_detail));
  must(t.add("get_transcription_output_asset", RunMode::task,
             {arg::required("recordId", ArgType::string), arg::required("assetId", ArgType::string),
              arg::required("variant", ArgType::string)},
             output_asset));
  must(t.add("reveal_transcription_output_asset", RunMode::task,
             {arg::required("recordId", ArgType::string), arg::required("assetId", ArgType::string)}, reveal_asset));
}

}  // namespace dovize::history
