'use strict';
// Starts qox-page-bridge on a fresh home and drives the page it serves in
// Debian's headless chromium. Every console error, uncaught page error and CSP
// violation is collected so a test can fail on it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '..', '..', '..');
const CHROMIUM = process.env.QOX_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

function findBridgeExe() {
  if (process.env.QOX_BRIDGE_EXE) return path.resolve(process.env.QOX_BRIDGE_EXE);
  for (const build of ['build-test', 'build']) {
    const found = findFile(path.join(ROOT, build), 'qox-page-bridge', 4);
    if (found) return found;
  }
  return null;
}

function findFile(dir, name, depth) {
  let list;
  try {
    list = fs.readdirSync(dir, { withFileTypes: true });
  } catch (e) {
    return null;
  }
  for (const d of list) {
    if (d.isFile() && d.name === name) return path.join(dir, d.name);
  }
  if (depth === 0) return null;
  for (const d of list) {
    if (d.isDirectory() && !d.name.startsWith('.') && d.name !== 'CMakeFiles') {
      const found = findFile(path.join(dir, d.name), name, depth - 1);
      if (found) return found;
    }
  }
  return null;
}

function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qox-page-'));
}

// A fresh home for one bridge: HOME, data and config folders inside one
// temporary folder. `prepare` may lay files there before the bridge starts;
// `env` adds to (or overrides) the bridge's environment, null removing a variable.
async function startBridge(opts) {
  const o = opts || {};
  const root = tempRoot();
  const dirs = {
    root,
    home: path.join(root, 'home'),
    data: path.join(root, 'data'),
    config: path.join(root, 'config'),
  };
  for (const d of [dirs.home, dirs.data, dirs.config]) fs.mkdirSync(d, { recursive: true });
  if (o.prepare) o.prepare(dirs);

  const exe = findBridgeExe();
  if (!exe) throw new Error('qox-page-bridge não encontrado: construa-o (build-test) ou dê o caminho em QOX_BRIDGE_EXE');

  const env = Object.assign({}, process.env, {
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: path.join(root, 'cache'),
    XDG_RUNTIME_DIR: root,
  }, o.env || {});
  // A null value in `env` removes the variable.
  for (const k of Object.keys(env)) if (env[k] === null) delete env[k];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // `args` go to the bridge after the port; `keyring` runs it inside a
  // private D-Bus session whose Secret Service is a fresh, unlocked
  // gnome-keyring kept in the bridge's own temporary home.
  const bridgeArgs = ['--port', '0'].concat(o.args || []);
  const proc = o.keyring
    ? spawn('dbus-run-session', ['--', 'sh', '-c',
      'printf %s qox-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; exec "$@"',
      'sh', exe].concat(bridgeArgs), { env, stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(exe, bridgeArgs, { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));

  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: proc.stdout });
    const timer = setTimeout(() => reject(new Error('qox-page-bridge não respondeu em 20 s: ' + stderr)), 20000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line); });
    proc.once('exit', (code) => { clearTimeout(timer); reject(new Error('qox-page-bridge terminou (' + code + '): ' + stderr)); });
  });
  const m = /^QOX_BRIDGE (http:\/\/127\.0\.0\.1:\d+) (\S+)$/.exec(first);
  if (!m) {
    proc.kill('SIGKILL');
    throw new Error('primeira linha inesperada de qox-page-bridge: ' + first);
  }
  return {
    url: m[1],
    token: m[2],
    dirs,
    pid: proc.pid,
    async stop() {
      if (o.keyring && proc.exitCode === null && proc.signalCode === null) {
        // The bridge ends when its input closes; the session and its keyring
        // go with it.
        proc.stdin.end();
        const t = setTimeout(() => proc.kill('SIGTERM'), 5000);
        await exited;
        clearTimeout(t);
      }
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
      // An agent program ended with the bridge may still be closing its files.
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    },
  };
}

// Opens the page in a fresh browser profile. `clock` installs Playwright's
// fake clock before the page's scripts run; `beforeViews` does not wait for
// the later views' scripts. A start that fails closes its browser: a
// browser left open would keep the test's process alive after it failed.
async function openPage(bridge, opts) {
  const o = opts || {};
  const profile = tempRoot();
  let context = null;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: o.viewport || { width: 1180, height: 760 },
      colorScheme: o.colorScheme || 'dark',
    });
    return await startPage(bridge, o, profile, context);
  } catch (e) {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
    throw e;
  }
}

async function startPage(bridge, o, profile, context) {
  const page = context.pages()[0] || (await context.newPage());
  const problems = [];
  const invokes = [];
  let ready = 0;
  let pending = 0;
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push('console: ' + msg.text());
  });
  page.on('pageerror', (err) => problems.push('page: ' + err.message));
  page.on('response', (res) => {
    if (res.status() >= 400) problems.push('http ' + res.status() + ': ' + res.url());
  });
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/ready') ready += 1;
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/invoke') {
      pending += 1;
      try {
        invokes.push(JSON.parse(req.postData() || '{}'));
      } catch (e) {
        problems.push('invoke ilegível: ' + req.postData());
      }
    }
  });
  const answered = (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/invoke') pending -= 1;
  };
  page.on('requestfinished', answered);
  page.on('requestfailed', answered);
  await context.addInitScript(() => {
    window.__qoxViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__qoxViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  if (o.clock) await page.clock.install({ time: o.clockTime || new Date('2025-03-10T12:00:00') });
  // A test may hold or change calls before the page's first ones go out.
  if (o.prepare) await o.prepare(page);

  // main.js signals ready as the last step of its start.
  const readySeen = page.waitForRequest((r) => new URL(r.url()).pathname === '/ready', { timeout: 15000 }).catch(() => null);
  // The later views' scripts are added before the document's load event,
  // which waits for them: a test that holds them back waits for the document
  // only.
  const response = await page.goto(bridge.url + '/#token=' + encodeURIComponent(bridge.token),
    { waitUntil: o.beforeViews ? 'domcontentloaded' : 'load' });
  await page.waitForFunction(() => typeof state === 'object' && document.querySelector('#modes .mode'));
  await readySeen;
  // The views other than the first are read after the first frame; tests
  // call into every view, so they start once all of them are in (but for a
  // test of the page before they are, which holds them back itself).
  if (!o.beforeViews) await page.waitForFunction(() => viewsReady === true);
  // Let the start's own commands answer, so a test's setup is not overwritten
  // by them; a command sent once another answered (a chain) counts too. A
  // busy machine (or a sanitized core) may take seconds over them.
  for (let i = 0, quiet = 0; i < 600 && quiet < 2; i++) {
    await page.waitForTimeout(50);
    quiet = pending > 0 ? 0 : quiet + 1;
  }

  return {
    page,
    context,
    response,
    invokes,
    problems,
    readyCalls: () => ready,
    // The commands called so far with this name, in order.
    calls(name) {
      return invokes.filter((i) => i.cmd === name);
    },
    async violations() {
      return page.evaluate(() => window.__qoxViolations.slice());
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Fails when the page logged an error, threw, or broke its security policy.
async function assertClean(assert, view) {
  const violations = await view.violations();
  assert.deepStrictEqual(violations, [], 'violações da política de segurança');
  assert.deepStrictEqual(view.problems, [], 'erros no console da página');
}

module.exports = { startBridge, openPage, assertClean, ROOT };
