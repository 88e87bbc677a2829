'use strict';
// A stand-in for qox-page-bridge while developing the page without a native
// build: the same HTTP protocol, a handful of commands kept in memory, and every
// other command answering as an unbuilt one does.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const { SRC, POLICY, scriptFiles, scriptHash } = require('./csp');

const NOT_YET = 'ainda não disponível nesta versão';

function clientScript(theme) {
  return `(function () {
  var m = /token=([^&]+)/.exec(location.hash);
  var token = m ? decodeURIComponent(m[1]) : '';
  function post(path, body) {
    return fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Qox-Token': token },
      body: JSON.stringify(body || {}) }).then(function (r) { return r.json(); });
  }
  var handlers = {};
  var source = null;
  function ensureSource() {
    if (source) return;
    source = new EventSource('/events?token=' + encodeURIComponent(token));
  }
  window.__QOX_THEME__ = ${JSON.stringify(theme)};
  window.__QOX__ = {
    invoke: function (name, args) {
      return post('/invoke', { cmd: name, args: args || {} }).then(function (a) {
        if ('err' in a) throw a.err;
        return a.ok;
      });
    },
    listen: function (event, handler) {
      ensureSource();
      var fn = function (e) { handler({ event: event, payload: JSON.parse(e.data) }); };
      source.addEventListener(event, fn);
      return Promise.resolve(function () { source.removeEventListener(event, fn); });
    },
    dialog: { open: function (options) { return post('/dialog', options || {}).then(function (a) { return a.ok; }); } },
    ready: function () { return post('/ready', {}); },
    _emit: function (name, text) {
      var ev = new MessageEvent(name, { data: text });
      ensureSource();
      source.dispatchEvent(ev);
    },
  };
})();
`;
}

function startFakeBridge() {
  const token = crypto.randomBytes(16).toString('hex');
  const store = { theme: '', free_reads: false, autostart: false };
  const streams = new Set();
  const commands = {
    autostart_get: () => store.autostart,
    autostart_set: (a) => { store.autostart = !!a.enabled; return store.autostart; },
    reads_get: () => store.free_reads,
    reads_set: (a) => { store.free_reads = !!a.free; return store.free_reads; },
    theme_set: (a) => { store.theme = a.light ? 'light' : 'dark'; return null; },
    browser_info: () => ({ name: 'navegador', found: false }),
    open_url: (a) => {
      if (!/^https?:\/\/[^\s"<>]+$/.test(a.url || '')) throw 'só links http:// ou https:// podem ser abertos';
      return 'navegador padrão';
    },
  };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (code, type, body, extra) => {
      res.writeHead(code, Object.assign({ 'Content-Type': type, 'Cache-Control': 'no-store' }, extra || {}));
      res.end(body);
    };
    const authed = req.headers['x-qox-token'] === token;
    if (req.method === 'POST') {
      let body = '';
      req.on('data', (c) => { body += c; });
      req.on('end', () => {
        if (!authed) return send(403, 'text/plain', 'forbidden');
        if (url.pathname === '/ready' || url.pathname === '/dialog') return send(200, 'application/json', '{"ok":null}');
        if (url.pathname !== '/invoke') return send(404, 'text/plain', 'not found');
        const { cmd, args } = JSON.parse(body || '{}');
        let answer;
        try {
          answer = commands[cmd] ? { ok: commands[cmd](args || {}) } : { err: NOT_YET };
        } catch (e) {
          answer = { err: String(e) };
        }
        send(200, 'application/json', JSON.stringify(answer));
      });
      return;
    }
    if (url.pathname === '/events') {
      if (url.searchParams.get('token') !== token) return send(403, 'text/plain', 'forbidden');
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': ok\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (url.pathname === '/bridge.js') {
      return send(200, 'text/javascript', clientScript(store.theme === 'light' ? 'light' : 'dark'));
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = path.join(SRC, name);
    if (name.includes('..') || name.includes('/') || !fs.existsSync(file)) return send(404, 'text/plain', 'not found');
    const ext = path.extname(name);
    if (ext === '.html') {
      const csp = POLICY.replace("script-src 'self'", "script-src 'self' " + scriptFiles().map(scriptHash).join(' '));
      const html = fs.readFileSync(file, 'utf8').replace('<head>', '<head>\n<script src="/bridge.js"></script>');
      return send(200, 'text/html', html, { 'Content-Security-Policy': csp });
    }
    const types = { '.js': 'text/javascript', '.css': 'text/css' };
    return send(200, types[ext] || 'application/octet-stream', fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const port = server.address().port;
      resolve({
        url: `http://127.0.0.1:${port}`,
        token,
        emit(event, payload) {
          for (const s of streams) s.write(`event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`);
        },
        stop() {
          for (const s of streams) s.destroy();
          return new Promise((r) => server.close(() => r()));
        },
      });
    });
  });
}

module.exports = { startFakeBridge };
