// The GTK 3 + WebKitGTK shell. Every window holds one web view that shows a
// page of the application's own scheme ("dovize://localhost/<path>"), served
// from an AssetSource. Pages reach the back end through a script-message
// handler with reply; events reach them through a JavaScript function call
// with the event name and the JSON text as arguments. Calls are accepted
// only from pages of the own scheme; navigation elsewhere is refused and
// links the user follows open in the system browser.
//
// All pages share one web context and one web process: every view after the
// first window's is created related to it. The first window's page and the
// page of a window created visible load at once; a hidden window's page is
// created when the window is first shown, and events sent before that do not
// reach it (it reads what it needs when it loads).
//
// Page side (installed at document start in every top frame of the scheme;
// the web interface's page runtime replaces it with its own):
//   window.__DOVIZE__.invoke(cmd, args)  -> Promise (rejects with the plain error text)
//   window.__DOVIZE__.listen(event, fn)  -> Promise of a function that removes the listener
//   window.__DOVIZE__.dispatch(event, payload)  called by the shell for every event
//   window.__DOVIZE__.started()          the page has subscribed; until then an event
//                                        without listeners is held for its first one
//   window.__DOVIZE__.platform           the operating system, "linux"; pages word
//                                        keys and system places by it
// Wire form: the page posts the JSON text {"cmd":…, "args":…} to the handler
// "dovize"; the reply is the JSON text {"ok":true,"value":…} or
// {"ok":false,"error":"…"}. Events run __DOVIZE__.dispatch with the event name
// and the parsed payload passed as arguments, never pasted into script.
#pragma once

#include "platform/shell.hpp"

#include <memory>

namespace dovize::platform {

inline constexpr const char* kPageScheme = "dovize";
inline constexpr const char* kPageOrigin = "dovize://localhost";

class GtkShell : public Shell {
 public:
  struct Options {
    // The pages; a small built-in page when empty.
    std::shared_ptr<AssetSource> assets;
  };
  // Initialises GTK on the calling thread, which becomes the UI thread.
  static Result<std::shared_ptr<GtkShell>> create(int* argc, char*** argv, Options options);

  // Writes a PNG of the window's page to `path` and calls `done` on the UI
  // thread with the outcome.
  virtual void save_snapshot(const std::string& label, const std::string& path, std::function<void(Status)> done) = 0;
  // True once the window's page has finished loading.
  virtual bool page_loaded(const std::string& label) const = 0;
};

// The script the main frame of every page of the scheme receives at document
// start. Its calls carry `token` (hexadecimal), which only that script knows:
// the shell answers no message without it, so no other frame (an embedded
// page of another origin among them) can call a command.
std::string page_bridge_script(std::string_view token);

}  // namespace dovize::platform
