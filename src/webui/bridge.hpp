// The wire form between the pages and the GTK shell.
//
// Each web view registers one script message handler with reply, named
// "dovize" (kMessageHandlerName). The page runtime posts a JSON text
//   {"cmd": "<command>", "args": {<camelCase arguments>}}
// and expects the reply to be a JSON text made by reply_ok()
// ({"ok": true, "value": v}) or reply_error() ({"ok": false, "error": "text"});
// a rejection carries the error text unchanged. Events go the other way: the shell runs
// event_script(name, payload) in every web view (or in the one target of an
// emit-to); the page runtime filters by name. When the shell injects its own
// window.__DOVIZE__ {invoke, listen, dispatch} at document start, the page
// runtime keeps it, calls through it and subscribes with its listen().
//
// The shell looks up the caller's window label from the web view that
// received the message, never from the message, and passes it with the
// command to AccessGate::check before dispatching. "plugin:event|emit" and
// "plugin:event|emit_to" {target, event, payload} arrive as commands like
// any other; the shell forwards them with event_script(). Commands of
// "plugin:window|..." act on the calling window.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::webui {

inline constexpr std::string_view kMessageHandlerName = "dovize";

struct PageMessage {
  std::string cmd;
  nlohmann::ordered_json args;  // always an object
};

// Fails on anything but an object with a text "cmd" and an optional object "args".
Result<PageMessage> parse_page_message(std::string_view text);

std::string reply_ok(const nlohmann::ordered_json& value);
std::string reply_error(std::string_view error_text);

// JavaScript that delivers one event to the page's listeners.
std::string event_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace dovize::webui
