/*
 * Builds the script that gives the page one global object for reaching the application. Commands,
 * dialogs and the ready signal go out as POST requests with the token in a header, while events
 * come back over a single server-sent event stream and are handed to the handlers registered under
 * their name. The theme is put in front on each call, since it is only known when the script is
 * asked for.
 */
#include "bridge/bridge_js.h"

namespace qox::bridge {

namespace {

// A reply that has an err key makes answer() throw, so a failed command rejects the caller's
// promise; an HTTP error rejects earlier, in post(). An event name gets one stream listener
// however many handlers it has, and unlistening removes only the handler, by its id. deliver()
// walks a copy of the handlers, so one may unregister during delivery, and catches what each
// throws so that the others still run.
const char* kScript = R"JS((function () {
  'use strict';
  // The token arrives in the address's fragment once; keep it for reloads.
  var m = /(?:^#|[#&])token=([^&]*)/.exec(location.hash || '');
  var token = '';
  if (m) {
    token = decodeURIComponent(m[1]);
    try { sessionStorage.setItem('qoxBridgeToken', token); } catch (e) {}
  } else {
    try { token = sessionStorage.getItem('qoxBridgeToken') || ''; } catch (e) {}
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Qox-Token': token },
      body: JSON.stringify(body === undefined ? {} : body)
    }).then(function (r) {
      if (!r.ok) throw 'a ponte de testes recusou o pedido (' + r.status + ')';
      return r.json();
    });
  }

  function answer(r) {
    if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
    return r ? r.ok : null;
  }

  var handlers = new Map();   // event name -> Map(id -> handler)
  var streamNames = new Set();
  var source = null;
  var nextId = 1;

  function deliver(name, payload) {
    var hs = handlers.get(name);
    if (!hs) return;
    Array.from(hs.values()).forEach(function (h) {
      try { h({ event: name, payload: payload }); } catch (e) { console.error(e); }
    });
  }

  function stream() {
    if (!source) source = new EventSource('/events?token=' + encodeURIComponent(token));
    return source;
  }

  function watch(name) {
    if (streamNames.has(name)) return;
    streamNames.add(name);
    stream().addEventListener(name, function (ev) {
      var payload = null;
      try { payload = JSON.parse(ev.data); } catch (e) { return; }
      deliver(name, payload);
    });
  }

  window.__QOX__ = {
    invoke: function (name, args) {
      return post('/invoke', { cmd: name, args: args == null ? {} : args }).then(answer);
    },
    listen: function (event, handler) {
      var id = nextId++;
      if (!handlers.has(event)) handlers.set(event, new Map());
      handlers.get(event).set(id, handler);
      watch(event);
      return Promise.resolve(function () {
        var hs = handlers.get(event);
        if (hs) hs.delete(id);
      });
    },
    dialog: {
      open: function (options) { return post('/dialog', options || {}).then(answer); }
    },
    ready: function () { return post('/ready', {}).then(answer); },
    // A browser shows no native tooltips over the page: only the last word is kept, for tests.
    tooltips: function (on) {
      document.documentElement.setAttribute('data-test-tooltips', on ? 'on' : 'off');
      return Promise.resolve(null);
    },
    _emit: function (name, payloadText) {
      var payload = null;
      try { payload = JSON.parse(payloadText); } catch (e) { return; }
      deliver(name, payload);
    }
  };
  // Open the stream at once so that events emitted right after load arrive.
  stream();
})();
)JS";

}  // namespace

// The theme line comes first, so bridge_script(true) sets the global to 'light' before the rest of
// the script runs.
std::string bridge_script(bool light) {
  return std::string("window.__QOX_THEME__ = '") + (light ? "light" : "dark") + "';\n" + kScript;
}

}  // namespace qox::bridge
