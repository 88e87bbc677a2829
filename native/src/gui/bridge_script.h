/*
 * Holds the JavaScript that gives the page one frozen object, window.__QOX__, for talking to the
 * native program. Requests go out through call(), which posts a numbered message to the "qox"
 * handler and turns the JSON text that comes back into a resolved or rejected promise. Events come
 * in when native code calls the underscore methods, which rebuild a payload and hand it to the
 * handlers registered with listen(). Long texts gather in one shared array between calls, so an
 * event's _piece calls must all come before its _emitPieces call, with no other event's pieces
 * among them.
 */
#pragma once
// The page's side of the desktop bridge (docs/bridge.md), injected into the
// page's main frame before any page script runs.

namespace qox::gui {

// A reply with an "err" key rejects, whatever its value. _emitPieces empties the shared array
// before parsing, so a dropped event leaves nothing behind for the next. With where =
// [[["a",0],2],[["b"],1]] it needs exactly three pieces: the first two, joined, go to a[0] and the
// third to b. An empty path replaces the whole payload. defineProperty makes even a key like
// "__proto__" a plain own property. deliver() walks a copy of the set, so a handler may
// unsubscribe during delivery, and one that throws does not stop the rest. The text must not
// contain the raw string's closing mark.
inline constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  if (window.__QOX__) return;
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qox;
  let nextId = 1;
  function call(kind, name, args) {
    let message;
    try {
      message = { id: nextId++, kind: kind, name: name, args: args == null ? {} : args };
    } catch (e) {
      return Promise.reject(String(e));
    }
    if (!port) return Promise.reject('ponte nativa indisponível');
    return Promise.resolve()
      .then(() => port.postMessage(message))
      .then(
        (text) => {
          const answer = JSON.parse(text);
          if (Object.prototype.hasOwnProperty.call(answer, 'err')) throw String(answer.err);
          return answer.ok;
        },
        (e) => { throw typeof e === 'string' ? e : String(e && e.message ? e.message : e); });
  }
  const listeners = new Map();
  let pieces = [];
  const bridge = {
    invoke(name, args) { return call('invoke', String(name), args); },
    listen(event, handler) {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) listeners.set(name, (set = new Set()));
      const entry = { handler: handler };
      set.add(entry);
      return Promise.resolve(() => { set.delete(entry); });
    },
    dialog: Object.freeze({
      open(options) { return call('dialog', 'open', options); },
    }),
    ready() { return call('ready', 'ready', {}); },
    tooltips(on) { return call('tooltips', 'tooltips', { on: !!on }); },
    // Events the native side gathered since its last call, in order.
    _emitAll(items) {
      for (const item of items) bridge._emit(item[0], item[1]);
    },
    // Text a chat's agent typed, given as a string: the "chat" event of a
    // text delta.
    _typed(key, index, text) {
      bridge._emit('chat', {
        key: key,
        line: {
          type: 'stream_event',
          event: { type: 'content_block_delta', index: index, delta: { type: 'text_delta', text: text } },
          parent_tool_use_id: null,
        },
      });
    },
    // A large event's long texts come first, a piece a call; the event then
    // comes with null in their places and says where each goes: [path,
    // pieces] in order, a path being the keys and indices down to it.
    _piece(text) {
      pieces.push(text);
    },
    _emitPieces(event, payloadText, whereText) {
      const taken = pieces;
      pieces = [];
      let payload;
      let where;
      try {
        payload = JSON.parse(payloadText);
        where = JSON.parse(whereText);
      } catch (e) {
        return;
      }
      let k = 0;
      try {
        // Pieces from before a reload of the page are gone: such an event is too.
        if (where.reduce((n, w) => n + w[1], 0) !== taken.length) return;
        for (const [path, count] of where) {
          // Joined as it arrived: the page makes it one text only when it reads it.
          let text = '';
          for (let i = 0; i < count; i++) text += taken[k++];
          if (path.length === 0) {
            payload = text;
            continue;
          }
          let at = payload;
          for (let i = 0; i < path.length - 1; i++) at = at[path[i]];
          Object.defineProperty(at, path[path.length - 1], { value: text, writable: true, enumerable: true, configurable: true });
        }
      } catch (e) {
        return;
      }
      deliver(event, payload);
    },
    // A payload comes as its JSON text, or already as a value.
    _emit(event, payloadText) {
      const set = listeners.get(event);
      if (!set || set.size === 0) return;
      let payload = payloadText;
      if (typeof payloadText === 'string') {
        try { payload = JSON.parse(payloadText); } catch (e) { return; }
      }
      deliver(event, payload);
    },
  };
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const entry of Array.from(set)) {
      try { entry.handler({ event: event, payload: payload }); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, '__QOX__', { value: Object.freeze(bridge), writable: false, configurable: false });
})();
)JS";

}  // namespace qox::gui
