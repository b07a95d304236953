// The script every page gets before its own code: the command, event and
// start-up bridge between the page and the shell.
#include "platform/linux/gtk_shell.hpp"

#include <string>

namespace dovize::platform {

std::string page_bridge_script(std::string_view token) {
  // The page runtime of the web interface calls through this bridge when it
  // finds it; pages without the runtime still get invoke and listen.
  return "(function () {\n  'use strict';\n  var token = '" + std::string(token) + "';\n" + R"JS(
  if (window.__DOVIZE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.dovize;
  var listeners = new Map();
  function invoke(cmd, args) {
    if (!channel) return Promise.reject('IPC bridge not available');
    var message;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: token });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(message).then(function (text) {
      var answer = JSON.parse(text);
      if (answer.ok === true) return answer.value === undefined ? null : answer.value;
      throw String(answer.error);
    });
  }
  // Events can arrive as soon as the page has loaded, before its scripts
  // have subscribed: until the page says it has started, an event nobody
  // listens to is held for the first listener of its name.
  var starting = true;
  var early = [];
  function listen(event, fn) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    var active = true;
    var entry = function (m) { if (active) fn(m); };
    set.add(entry);
    var held = early.filter(function (m) { return m.event === event; });
    if (held.length) {
      early = early.filter(function (m) { return m.event !== event; });
      Promise.resolve().then(function () {
        held.forEach(function (m) {
          try { entry(m); } catch (e) { console.error(e); }
        });
      });
    }
    return Promise.resolve(function () { active = false; set.delete(entry); });
  }
  function started() { starting = false; early = []; }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set || set.size === 0) {
      if (starting && early.length < 64) early.push({ event: event, payload: payload === undefined ? null : payload });
      return;
    }
    Array.from(set).forEach(function (fn) {
      try { fn({ event: event, payload: payload === undefined ? null : payload }); } catch (e) { console.error(e); }
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }
  function emitTo(target, event, payload) {
    return invoke('plugin:event|emit_to', { target: target, event: event, payload: payload === undefined ? null : payload })
      .then(function () {});
  }
  Object.defineProperty(window, '__DOVIZE__', {
    value: { version: 1, platform: 'linux', invoke: invoke, listen: listen, emit: emit, emitTo: emitTo, dispatch: dispatch, started: started },
    writable: false, configurable: true, enumerable: false });
})();)JS";
}

}  // namespace dovize::platform
