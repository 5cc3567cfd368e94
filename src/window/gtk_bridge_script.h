// The script the GTK shell injects into the top frame of each window's own pages: the page side of
// the IPC bridge. Constant data; safe from any thread.
#pragma once

namespace velkor::window {

// A function expression taking (secret, handler); the shell calls it with the page's secret and
// the script-message handler. Messages to the host are JSON texts
// {"secret", "type":"invoke", "id", "cmd", "args"}; the host answers by calling
// window.__VELKOR_IPC__.deliver(text) with a JSON text {"type":"reply",...} or {"type":"event",...}.
inline constexpr const char* kGtkBridgeScript = R"JS((function (secret, handler) {
  'use strict';
  if (window.__VELKOR_IPC__ || !handler) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify.bind(JSON);
  const parse = JSON.parse.bind(JSON);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  function invoke(cmd, args) {
    const id = nextId++;
    return new Promise(function (resolve, reject) {
      pending.set(id, {resolve: resolve, reject: reject});
      try {
        post(stringify({secret: secret, type: 'invoke', id: id, cmd: String(cmd),
                        args: args === undefined ? {} : args}));
      } catch (e) {
        pending.delete(id);
        reject(String(e));
      }
    });
  }
  function listen(event, fn) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(fn);
    return function () { listeners.get(name).delete(fn); };
  }
  function deliver(text) {
    const message = parse(text);
    if (message.type === 'reply') {
      const waiting = pending.get(message.id);
      if (!waiting) return;
      pending.delete(message.id);
      if (Object.prototype.hasOwnProperty.call(message, 'error')) waiting.reject(message.error);
      else waiting.resolve(message.ok);
    } else if (message.type === 'event') {
      const set = listeners.get(message.event);
      if (!set) return;
      for (const fn of Array.from(set)) {
        try { fn({event: message.event, payload: message.payload}); } catch (e) { setTimeout(function () { throw e; }); }
      }
    }
  }
  Object.defineProperty(window, '__VELKOR_IPC__', {
    value: Object.freeze({invoke: invoke, listen: listen, deliver: deliver}),
    writable: false, configurable: false, enumerable: false
  });
}))JS";

}  // namespace velkor::window
