// Which window a screenshot takes, and the screenshots built on it.
#include <chrono>
#include <cstdint>
#include <functional>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "platform/screenshot.hpp"

namespace dovize::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Smallest client width and height a window may have and still be picked: 81 passes, 80 does not.
// Both sides must reach it, so a long thin strip such as 1920x40 is left out.
constexpr uint32_t kMinUsableSide = 81;
// Sides from 81 to 99 are still captured, but the last matching rule logs a warning for them.
constexpr uint32_t kSmallWarning = 100;

// A window whose client size is unknown counts as unusable, while an unknown minimised state
// counts as not minimised. The two presence tests must stay ahead of the dereferences.
bool usable(const WindowInfo& w) {
  return w.client_width && w.client_height && *w.client_width >= kMinUsableSide && *w.client_height >= kMinUsableSide &&
         !w.minimized.value_or(false);
}

// The product is formed in 64 bits, since two 32-bit sides can overflow 32 bits. An unknown side
// gives area 0, which loses to every real size.
uint64_t area(const WindowInfo& w) {
  return static_cast<uint64_t>(w.client_width.value_or(0)) * w.client_height.value_or(0);
}

// Window ids in the target are 32 bits wide, so handles are cut to the same width before
// comparing: 0x10000002A becomes 0x2A, which is 42.
uint32_t low32(uint64_t handle) { return static_cast<uint32_t>(handle & 0xFFFFFFFFu); }

// Returns a reference, either into `w` or to the static fallback, so the result must not outlive
// `w`. Used for log lines only; matching reads the optional title itself.
const std::string& shown_title(const WindowInfo& w) {
  static const std::string unknown = "Unknown";
  return w.title ? *w.title : unknown;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
// An empty string is contained in every string, so callers that must not match on blanks have to
// test for them first.
bool either_contains(std::string_view a, std::string_view b) { return contains(a, b) || contains(b, a); }

// The best of `candidates` by `better`; on a tie the later one wins.
template <class Less>
const WindowInfo* best(const std::vector<const WindowInfo*>& candidates, Less less) {
  const WindowInfo* chosen = nullptr;
  for (const WindowInfo* w : candidates)
    if (!chosen || !less(*w, *chosen)) chosen = w;
  return chosen;
}

// Being in the foreground outranks size: a 300x200 foreground window beats a 1920x1080 one behind
// it. Area decides only between windows with the same foreground state.
bool focus_less(const WindowInfo& a, const WindowInfo& b) {
  if (a.foreground != b.foreground) return !a.foreground;
  return area(a) < area(b);
}
bool area_less(const WindowInfo& a, const WindowInfo& b) { return area(a) < area(b); }

// Hands the whole list back when every entry is minimised, so a non-empty input never turns into
// an empty one and `best` still has something to choose.
std::vector<const WindowInfo*> not_minimised_or_all(const std::vector<const WindowInfo*>& list) {
  std::vector<const WindowInfo*> out;
  for (const WindowInfo* w : list)
    if (!w->minimized.value_or(false)) out.push_back(w);
  return out.empty() ? list : out;
}

std::string optional_text(const std::optional<uint32_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

double millis_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs a blocking capture on the pool; an abandoned worker reads as an error.
Task<Result<RgbaImage>> capture_on_pool(ScreenshotServices services,
                                        std::function<Result<RgbaImage>(platform::ScreenCapture&)> f) {
  // The job owns a reference to the screen and its own copy of `f`, so both stay alive even if the
  // awaiting task has stopped waiting.
  auto job = [screen = services.screen, f = std::move(f)] { return f(*screen); };
  // Two layers come back: the outer one is empty when the worker gave no result, the inner one
  // carries the capture's own success or error.
  auto out = co_await run_blocking(*services.pool, std::move(job));
  if (!out) co_return err("Failed to join screenshot capture task: the worker ended without a result");
  co_return std::move(*out);
}

// `start` is taken before the capture by both callers, so the logged total spans capture, encoding
// and Base64 together.
Task<Result<std::string>> encode_to_base64(ScreenshotServices services, RgbaImage image, ScreenshotConfig config,
                                           Clock::time_point start) {
  auto bytes = co_await encode_screenshot_jpeg_async(services.pool, std::move(image), config);
  if (!bytes) co_return std::move(bytes).take_error();
  std::string text = encode_screenshot_base64(*bytes);
  log::debug("Screenshot processing completed: base64_chars={}, total_ms={}", text.size(), millis_since(start));
  co_return text;
}

}  // namespace

// Only a missing pointer position or a failed monitor lookup leads to the first monitor in the
// list. Once a monitor has been found under the pointer, a failed capture of it is returned as an
// error and no other monitor is tried.
Result<RgbaImage> capture_cursor_monitor(platform::ScreenCapture& screen) {
  if (auto cursor = screen.cursor_position()) {
    log::debug("Cursor position: ({}, {})", cursor->x, cursor->y);
    if (auto monitor = screen.monitor_at(*cursor)) {
      log::debug("Using monitor under cursor (size: {}x{})", monitor->width, monitor->height);
      auto image = screen.capture_monitor(*monitor);
      if (!image) return err("Failed to capture cursor monitor: " + image.error());
      log::debug("Full-screen screenshot size: {}x{}", image->width, image->height);
      return image;
    } else {
      log::warn("Failed to find monitor at cursor position: {}; falling back to primary monitor", monitor.error());
    }
  } else {
    log::debug("Unable to get cursor position; falling back to primary monitor");
  }
  auto monitors = screen.monitors();
  if (!monitors) return err("Failed to enumerate monitors: " + monitors.error());
  if (monitors->empty()) return err("No monitors found");
  // The first entry of the list is taken as the primary monitor; no primary flag is consulted.
  const platform::ScreenMonitor& primary = monitors->front();
  log::debug("Using primary monitor (size: {}x{})", primary.width, primary.height);
  auto image = screen.capture_monitor(primary);
  if (!image) return err("Failed to capture main screen: " + image.error());
  log::debug("Full-screen screenshot size: {}x{}", image->width, image->height);
  return image;
}

// Runs the rules from most to least specific and returns at the first that matches, so their order
// is the behaviour. The order is window id, title within the process, best window of the process,
// then, in lenient mode only, title across all processes, application name, and application name
// inside a title. The result is a copy, because the lists below only point into `windows`.
Result<WindowInfo> select_capture_window(const std::vector<WindowInfo>& windows, const FocusInfo& target, bool strict) {
  const std::string& app = target.app_name;
  const std::string title = target.window_title.value_or("");
  log::debug("Starting window match: target_app={}, target_window={}", app, title.empty() ? "(none)" : title);

  std::vector<const WindowInfo*> u;
  for (const auto& w : windows)
    if (usable(w)) u.push_back(&w);
  // This comes before the strict id check, so with no usable window at all even a strict call with
  // an id gets this error and not the id-specific ones.
  if (u.empty()) return err("No usable capture windows found for app '" + app + "' (window: '" + title + "')");

  // With an id, strict mode ends inside this block, by a match or an error, and never moves on to
  // the process rules. It searches `windows` rather than `u`, so that a window that exists but is
  // minimised or too small gets a different error from one that is gone.
  if (strict && target.window_id) {
    const uint32_t id = *target.window_id;
    for (const auto& w : windows) {
      if (low32(w.handle) != id) continue;
      if (!usable(w))
        return err("Strict matching window is not usable for app '" + app + "' (window: '" + title +
                   "', window_id: " + std::to_string(id) + ")");
      log::debug("Strict window id match succeeded: {}", id);
      return w;
    }
    return err("Strict matching window id not found for app '" + app + "' (window: '" + title +
               "', window_id: " + std::to_string(id) + ")");
  }

  // The lenient form looks only at usable windows, and a miss just moves on to the next rule.
  if (!strict && target.window_id) {
    const uint32_t id = *target.window_id;
    log::debug("Strategy 0: trying exact window ID match: {}", id);
    for (const WindowInfo* w : u)
      if (low32(w->handle) == id) {
        log::debug("Strategy 0 succeeded: exact window ID match: {}", id);
        return *w;
      }
    log::debug("Strategy 0 failed");
  }

  // Stays empty when the target has no process id, which skips strategies 1 and 2; a strict call
  // without a window id then ends in an error.
  std::vector<const WindowInfo*> p;
  if (target.app_pid)
    for (const WindowInfo* w : u)
      if (w->pid == *target.app_pid) p.push_back(w);

  const std::string trimmed_title(unicode::trim(title));
  if (!trimmed_title.empty()) {
    std::vector<const WindowInfo*> c;
    for (const WindowInfo* w : p)
      if (w->title && unicode::trim(*w->title) == trimmed_title) c.push_back(w);
    // The loose comparison runs only when no trimmed title is equal, so an exact title is never
    // outvoted by a larger or foreground window with a similar one. It ignores case and accepts
    // containment both ways: "Report.txt" matches "report.txt - Editor".
    if (c.empty()) {
      const std::string wanted = unicode::to_lower(trimmed_title);
      for (const WindowInfo* w : p) {
        if (!w->title) continue;
        const std::string own = unicode::to_lower(unicode::trim(*w->title));
        // A blank window title would be contained in any wanted title, hence the test before the
        // comparison.
        if (!own.empty() && either_contains(own, wanted)) c.push_back(w);
      }
    }
    if (!c.empty()) {
      const WindowInfo* chosen = best(c, focus_less);
      log::debug("Strategy 1 succeeded: title match within PID: {}", shown_title(*chosen));
      return *chosen;
    }
  }

  // Reached when the title is blank or matched nothing in the process: the foreground window of
  // that process wins, else its largest.
  if (!p.empty()) {
    const WindowInfo* chosen = best(p, focus_less);
    log::debug("Strategy 2 succeeded: main-window match within PID: {}", shown_title(*chosen));
    return *chosen;
  }

  // Strict mode stops here, because the rules below may pick a window belonging to another
  // process.
  if (strict)
    return err("No strict matching window found for app '" + app + "' (window: '" + title +
               "', pid: " + optional_text(target.app_pid) + ", window_id: " + optional_text(target.window_id) + ")");

  // From here on every usable window is a candidate, whatever its process. Strategies 3 and 4
  // compare the untrimmed title with case intact, and the first hit in list order wins, not the
  // largest window.
  if (!title.empty()) {
    log::debug("Strategy 3: trying exact window-title match");
    for (const WindowInfo* w : u)
      if (w->title && *w->title == title) {
        log::debug("Strategy 3 succeeded: exact window-title match: {}", title);
        return *w;
      }
    log::debug("Strategy 3 failed");
    log::debug("Strategy 4: trying fuzzy window-title match");
    for (const WindowInfo* w : u)
      if (w->title && either_contains(*w->title, title)) {
        log::debug("Strategy 4 succeeded: fuzzy window-title match: {}", *w->title);
        return *w;
      }
    log::debug("Strategy 4 failed");
  }

  const std::string wanted_app = unicode::to_lower(unicode::trim(app));
  log::debug("Strategy 5: trying app_name() match");
  std::vector<const WindowInfo*> m;
  for (const WindowInfo* w : u) {
    const std::string own = unicode::to_lower(unicode::trim(w->app_name));
    // Both names must be non-blank, since a blank one would match every window.
    if (!own.empty() && !wanted_app.empty() && either_contains(own, wanted_app)) m.push_back(w);
  }
  if (m.empty()) {
    log::debug("Strategy 5 failed");
  } else {
    // Size alone decides here; unlike in the process rules, the foreground state has no say.
    const WindowInfo* chosen = best(not_minimised_or_all(m), area_less);
    log::debug("Strategy 5 succeeded: app_name match: {}", shown_title(*chosen));
    return *chosen;
  }

  log::debug("Strategy 6: trying app-name match in window title");
  // Looks for the application's name in titles, for windows whose own application name did not
  // match. Containment again works both ways, so a title shorter than the name can match too.
  std::vector<const WindowInfo*> t;
  for (const WindowInfo* w : u) {
    if (!w->title) continue;
    const std::string own(unicode::trim(*w->title));
    if (own.empty() || wanted_app.empty()) continue;
    if (either_contains(unicode::to_lower(own), wanted_app)) t.push_back(w);
  }
  if (t.empty()) {
    log::debug("Strategy 6 failed");
    return err("No matching window found for app '" + app + "' (window: '" + title + "')");
  }
  const WindowInfo* chosen = best(not_minimised_or_all(t), area_less);
  const uint32_t cw = chosen->client_width.value_or(0), ch = chosen->client_height.value_or(0);
  log::debug("Strategy 6 succeeded: window-title match: {} ({}x{})", shown_title(*chosen), cw, ch);
  if (cw < kSmallWarning || ch < kSmallWarning)
    log::warn("Matched window size is unusually small (possibly not the target window)");
  return *chosen;
}

// Lenient mode replaces only a failed match with the monitor under the pointer. Failing to list
// the windows, or to capture the one chosen, is an error in both modes.
Result<RgbaImage> capture_target_window(platform::ScreenCapture& screen, const FocusInfo& target, bool strict) {
  auto windows = screen.windows();
  if (!windows) return err("Failed to enumerate windows: " + windows.error());
  log::debug("Found {} windows; starting match...", windows->size());
  auto chosen = select_capture_window(*windows, target, strict);
  if (!chosen) {
    if (strict) return std::move(chosen).take_error();
    log::warn("Window match failed: {}; trying full-screen fallback", chosen.error());
    return capture_cursor_monitor(screen);
  }
  log::debug("Matched window: {}", shown_title(*chosen));
  auto image = screen.capture_window(*chosen);
  if (!image) return err("Failed to capture window: " + image.error());
  log::debug("Raw screenshot size: {}x{}", image->width, image->height);
  return image;
}

// The configuration is checked before any work reaches the pool, so a bad width or quality costs
// no capture.
Task<Result<std::string>> capture_full_screen(ScreenshotServices services, std::optional<ScreenshotConfig> config) {
  auto checked = validate_screenshot_config(config);
  if (!checked) co_return std::move(checked).take_error();
  const ScreenshotConfig c = *checked;
  log::debug("Capturing full-screen screenshot: config={}x{}, quality={}", c.width, c.height, c.quality);
  const auto start = Clock::now();
  auto capture = [](platform::ScreenCapture& s) { return capture_cursor_monitor(s); };
  auto image = co_await capture_on_pool(services, std::move(capture));
  if (!image) co_return std::move(image).take_error();
  log::debug("Screenshot capture completed in {}ms", millis_since(start));
  auto encode = encode_to_base64(services, std::move(*image), c, start);
  co_return co_await std::move(encode);
}

Task<Result<std::string>> capture_focused_window(ScreenshotServices services, std::optional<ScreenshotConfig> config,
                                                 FocusInfo target) {
  auto checked = validate_screenshot_config(config);
  if (!checked) co_return std::move(checked).take_error();
  const ScreenshotConfig c = *checked;
  log::debug("Capturing focused-window screenshot: target_app={}, config={}x{}, quality={}", target.app_name, c.width,
             c.height, c.quality);
  if (target.window_title) log::debug("Window title: {}", *target.window_title);
  const auto start = Clock::now();
  // The lambda copies `target`, as it runs on a pool thread; `false` selects lenient matching.
  auto capture = [target](platform::ScreenCapture& s) { return capture_target_window(s, target, false); };
  auto image = co_await capture_on_pool(services, std::move(capture));
  if (!image) co_return std::move(image).take_error();
  log::debug("Screenshot capture completed in {}ms", millis_since(start));
  auto encode = encode_to_base64(services, std::move(*image), c, start);
  co_return co_await std::move(encode);
}

Task<Result<AgentScreenshot>> capture_chat_screenshot(ScreenshotServices services, std::filesystem::path data_dir,
                                                      std::optional<FocusInfo> target) {
  AgentScreenshot shot;
  std::optional<std::string> image;
  if (target) {
    // The limit covers capture, encoding and Base64; past it the work
    // already started finishes alone and its result is dropped.
    const auto limit = services.focused_window_limit;
    auto focused_task = capture_focused_window(services, std::nullopt, *target);
    // An empty outer result means the limit passed; a present one still has to be checked for the
    // capture's own error. Both cases lead to the full screen.
    auto focused = co_await with_timeout(std::move(focused_task), limit);
    if (!focused) {
      log::warn("[Agent] Focused window screenshot timed out after {}ms, falling back to screen", limit.count());
    } else if (!*focused) {
      log::warn("[Agent] Focused window screenshot failed, falling back to screen: {}", focused->error());
    } else {
      image = std::move(**focused);
    }
  }
  // Must be read before the fallback below fills `image`. It is true when no target was given or
  // the focused attempt gave no image.
  shot.full_screen = !image;
  if (!image) {
    // No time limit applies to this second attempt, and its failure ends the whole call.
    auto full_task = capture_full_screen(services);
    auto full = co_await std::move(full_task);
    if (!full) co_return err("Screenshot failed: " + full.error());
    image = std::move(*full);
  }
  shot.image_base64 = std::move(*image);
  // The job takes its own copy of the text, because `shot` still has to return it to the caller.
  auto job = [data_dir, text = shot.image_base64] { return save_agent_screenshot(data_dir, text); };
  auto saved = co_await run_blocking(*services.pool, std::move(job));
  // Saving is optional to the result: on failure `saved_path` stays empty, a warning is logged and
  // the image is returned all the same.
  if (saved && *saved) {
    shot.saved_path = std::move(**saved);
  } else {
    log::warn("[Agent] Failed to save screenshot: {}",
              saved ? saved->error() : std::string("the worker ended without a result"));
  }
  co_return shot;
}

}  // namespace dovize::platform
