// The recording overlay as a tool window: it stays above other windows, out
// of the taskbar and the pager, and never takes the keyboard focus.
//
// The style is kept as the extended-style word of the product's original
// platform, because its log lines and errors speak in those values:
//   0x00000008  keep above            (keep_above)
//   0x00000080  tool window           (skip_taskbar and skip_pager)
//   0x00040000  application window    (a taskbar entry: !skip_taskbar)
//   0x08000000  no activation         (!accept_focus and !focus_on_show)
// The tool-window style is the old word without the application-window bit,
// with the tool-window and no-activation bits; every other bit stays.
#pragma once

#include "core/result.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace dovize::app {

inline constexpr std::uint32_t kStyleKeepAbove = 0x00000008;
inline constexpr std::uint32_t kStyleToolWindow = 0x00000080;
inline constexpr std::uint32_t kStyleAppWindow = 0x00040000;
inline constexpr std::uint32_t kStyleNoActivate = 0x08000000;

// old AND NOT 0x08040080, then OR 0x08000080.
std::uint32_t tool_window_style(std::uint32_t old_style);
// "0x" and eight lower-case hexadecimal digits.
std::string style_text(std::uint32_t style);

// The style word of a window's hints, and hints that carry a style word
// (hints the word says nothing about are kept).
std::uint32_t style_of(const platform::WindowHints& hints);
platform::WindowHints with_style(platform::WindowHints hints, std::uint32_t style);

// Gives the overlay the tool-window style and checks that it took. A window
// that has it already is left alone and nothing is logged. Runs on the UI
// thread.
Status apply_overlay_tool_window_style(platform::Window& overlay);

// Runs the style step on the UI thread; its failure is logged there.
Status schedule_overlay_style_update(const platform::AppHandle& app);

// Switches the overlay's pointer pass-through (on: clicks reach the windows
// below) and then applies the tool-window style again. Failures are logged.
// Runs on the UI thread.
void apply_overlay_passthrough(platform::Window& overlay, bool ignore);

// Start-up: places the overlay under the pointer, keeps it above, styles
// it, shows it, styles it again, has the idle status announced and parks it
// off-screen. Nothing happens when there is no overlay window. Installs the
// overlay's close handling first. Returns the idle announcement (none
// without the overlay), which the run keeps until its end.
[[nodiscard]] std::shared_ptr<void> prepare_overlay_at_startup(const platform::AppHandle& app);

// Emits "recording-status-changed" with "idle" to every page after 500 ms,
// so that the overlay page starts in its idle state, unless `busy` (asked
// then) says a recording or its processing is already under way. Dropping
// what it returns before then sends nothing, and waits for the thread.
[[nodiscard]] std::shared_ptr<void> announce_idle_at_startup(const platform::AppHandle& app,
                                                             std::function<bool()> busy = {});

// Makes a refused close of the overlay park it and schedule its style again.
void install_overlay_close_handling(const platform::AppHandle& app);

}  // namespace dovize::app
