// The small windows of the dictation flow (recording overlay, notification
// card, agent log), the main window's commands, and the desktop start-up
// steps: single instance with its hand-over, sign-in link scheme
// registration and the autostart entry repair.
#pragma once

#include <string>
#include <vector>

#include "core/edition.hpp"
#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

namespace dovize::app {

// kAppIdentifier (the reverse-domain identifier, also the link scheme) comes
// from core/edition.hpp.
inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

// The notice of a start whose sign-in link the running instance did not
// take (the start ends without it).
inline constexpr const char* kLinkNotHandedOverTitle = "Dovize";
inline constexpr const char* kLinkNotHandedOverText =
    "Dovize is already running but did not take the sign-in link. Quit Dovize, open it again and sign in once more.";

// The notice of a start whose data folder another session holds (on another
// machine, or in another login of this one), which it cannot hand over to:
// the start ends. `holder` is what that session wrote down of itself.
inline constexpr const char* kDataFolderInUseTitle = "Dovize";
std::string data_folder_in_use_text(const std::string& data_dir, const std::string& holder);

Status position_overlay(const platform::AppHandle& app);
void park_overlay_offscreen(platform::Window& window);
void raise_window_topmost(platform::Window& window);

Status show_notification(const platform::AppHandle& app, const std::string& kind,
                         const std::optional<std::string>& detail);
Status hide_notification(const platform::AppHandle& app);

Status show_agent_log_window(const platform::AppHandle& app);
Status hide_agent_log(const platform::AppHandle& app);

// The link schemes of the manifest's deep-link plugin settings.
std::vector<std::string> deep_link_schemes();

// Arguments that start with "<identifier>://auth/callback", in order.
std::vector<std::string> collect_auth_callback_links(const std::vector<std::string>& args);
// What the running instance does when another start hands over its
// arguments (program path first). `silent_start` is read from the settings.
void handle_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args, bool silent_start);

// The socket name of the instance that owns a data folder.
std::string instance_socket_name(const std::string& data_dir);

void register_window_commands(commands::CommandTable& table);
void register_desktop_startup_steps(StartupHook& hook);

}  // namespace dovize::app
