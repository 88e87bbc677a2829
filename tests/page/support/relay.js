'use strict';
// The real qox-relay on 127.0.0.1 and the phone's side of a page test: a
// bridge's remote access pointed at that relay, a pairing link, and a
// phone-sized headless Chromium that opens it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');
const { ROOT, checkEnd, endChild, BOUND } = require('./harness');

const CHROMIUM = process.env.QOX_CHROMIUM || '/usr/bin/chromium';

function findRelay() {
  if (process.env.QOX_RELAY_EXE) return path.resolve(process.env.QOX_RELAY_EXE);
  if (process.env.QOX_BRIDGE_EXE) {
    const p = path.resolve(path.dirname(process.env.QOX_BRIDGE_EXE), '..', 'relay', 'qox-relay');
    if (fs.existsSync(p)) return p;
  }
  for (const build of ['build-test', 'build']) {
    const p = path.join(ROOT, build, 'native', 'src', 'relay', 'qox-relay');
    if (fs.existsSync(p)) return p;
  }
  return null;
}

// Starts qox-relay on a free port (with `extra` options) and answers its
// ws:// address.
async function startRelay(extra) {
  const exe = findRelay();
  if (!exe) throw new Error('qox-relay não encontrado: construa-o ou dê o caminho em QOX_RELAY_EXE');
  const proc = spawn(exe, ['--port', '0'].concat(extra || []), { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('qox-relay não respondeu: ' + stderr)), BOUND);
    readline.createInterface({ input: proc.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const m = /ouvindo em (ws:\/\/127\.0\.0\.1:\d+)/.exec(line);
      if (m) resolve(m[1]);
      else reject(new Error('primeira linha inesperada de qox-relay: ' + line));
    });
  });
  return {
    address,
    web: address.replace(/^ws:/, 'http:'),
    pid: proc.pid,
    // Fails when the relay wrote a sanitizer report or did not end with 0;
    // `killedByTest`: the test ended it itself, so only the report counts.
    async stop(killedByTest) {
      const end = await endChild(proc, exited);
      checkEnd('qox-relay', killedByTest ? { code: 0, signal: null } : end, stderr);
    },
  };
}

// One command of the bridge's dispatcher, as the desktop page would call it.
async function call(bridge, cmd, args) {
  const res = await fetch(bridge.url + '/invoke', {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'X-Qox-Token': bridge.token },
    body: JSON.stringify({ cmd, args: args || {} }),
  });
  const body = await res.json();
  if (Object.prototype.hasOwnProperty.call(body, 'err')) throw new Error(body.err);
  return body.ok;
}

// Polls a condition of the bridge (bounded: about `ms` milliseconds).
async function waitFor(what, fn, ms) {
  const until = Date.now() + (ms || BOUND);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > until) throw new Error('não aconteceu a tempo: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Remote access on, pointed at the relay, and linked.
async function linkBridge(bridge, relay) {
  await call(bridge, 'remote_set', { enabled: true, relay: relay.address });
  await waitFor('o PC ligado ao relay', async () => (await call(bridge, 'remote_status')).online === true);
}

// A phone: 390×844, touch, with its own profile kept across reloads.
async function openPhone() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-phone-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    colorScheme: 'dark',
    locale: 'pt-BR',
    userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36',
  });
  context.setDefaultTimeout(BOUND);
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
  page.on('pageerror', (err) => problems.push('page: ' + err.message));
  await context.addInitScript(() => {
    window.__qoxViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__qoxViolations.push(e.violatedDirective + ' ' + e.blockedURI));
  });
  return {
    page,
    context,
    problems,
    async violations() { return page.evaluate(() => window.__qoxViolations.slice()); },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { startRelay, call, waitFor, linkBridge, openPhone };
