/*
 * Answers page calls that emit events or ask for the application's name, version or identifier.
 * handle_plugin_call compares the full command text, checks the text arguments with text_arg and
 * replies through the call's own callback. A bad argument is answered with an error text before
 * anything is emitted.
 */
#include "app/plugin_commands.hpp"

#include "app/edition.hpp"

namespace dovize::app {

namespace {

using platform::Json;

// The text of a missing or mistyped text argument.
std::optional<std::string> text_arg(const platform::PageCall& call, const std::string& key, std::string& out) {
  const Json* v = nullptr;
  if (call.payload.is_object()) {
    auto it = call.payload.find(key);
    if (it != call.payload.end()) v = &*it;
  }
  // The result is the error text, and none means success with out filled. A payload that isn't an
  // object counts as a missing key, while a key holding null counts as mistyped.
  if (!v) return "invalid args `" + key + "` for command `" + call.cmd + "`: command " + call.cmd +
                 " missing required key " + key;
  if (!v->is_string())
    return "invalid args `" + key + "` for command `" + call.cmd + "`: invalid type, expected a string";
  out = v->get<std::string>();
  return std::nullopt;
}

// The event's data sits under its own key: {"event":"x","payload":5} emits 5, and without that key
// null is emitted.
Json payload_of(const platform::PageCall& call) {
  if (!call.payload.is_object()) return nullptr;
  auto it = call.payload.find("payload");
  return it == call.payload.end() ? Json(nullptr) : *it;
}

}  // namespace

bool handle_plugin_call(const platform::AppHandle& app, platform::PageCall& call) {
  // Returns true even without a reply callback, because the call counts as taken.
  auto answer = [&](bool ok, Json v) {
    if (call.reply) call.reply(ok, std::move(v));
    return true;
  };
  if (call.cmd == "plugin:event|emit") {
    std::string event;
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    app.emit(event, payload_of(call));
    return answer(true, nullptr);
  }
  if (call.cmd == "plugin:event|emit_to") {
    std::string target, event;
    if (auto e = text_arg(call, "target", target)) return answer(false, *e);
    if (auto e = text_arg(call, "event", event)) return answer(false, *e);
    app.emit_to(target, event, payload_of(call));
    return answer(true, nullptr);
  }
  if (call.cmd == "plugin:app|name") return answer(true, std::string(kAppName));
  if (call.cmd == "plugin:app|version") return answer(true, std::string(kAppVersion));
  if (call.cmd == "plugin:app|identifier") return answer(true, std::string(kAppIdentifier));
  // No reply has been sent here, so the caller can still answer.
  return false;
}

}  // namespace dovize::app
