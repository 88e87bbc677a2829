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

// What a sanitized build writes when it finds a fault: a report of ASan,
// LSan, TSan or MSan, or UBSan's "file:line:col: runtime error: …" line.
const SANITIZER_REPORT = /(?:ERROR|WARNING): (?:AddressSanitizer|LeakSanitizer|ThreadSanitizer|MemorySanitizer|UndefinedBehaviorSanitizer)|^[^\n]*:\d+(?::\d+)?: runtime error: /m;

// The bound of every wait of the page tests: what a sanitized build on two
// busy cores needs, with room to spare. A wait that is met ends early; only a
// fault waits it out.
const BOUND = 120000;

// How long a program is given to end once asked: a sanitized build on two
// busy cores writes its stores and ends its agents well within it.
const END_GRACE_MS = 60000;

// Throws when a program a test drove wrote a sanitizer report or ended in a
// way nobody asked of it (`expected`: its exit codes, 0 by default).
function checkEnd(name, end, stderr, expected) {
  const report = SANITIZER_REPORT.exec(stderr);
  if (report) {
    throw new Error(name + ' escreveu um relatório de sanitizer:\n' +
      stderr.slice(Math.max(0, report.index - 500), report.index + 6000));
  }
  const codes = expected || [0];
  if (end.signal || !codes.includes(end.code)) {
    throw new Error(name + ' terminou com ' + (end.signal ? 'o sinal ' + end.signal : 'o código ' + end.code) +
      (end.killed ? ' (não terminou em ' + END_GRACE_MS / 1000 + ' s)' : '') + ':\n' + stderr.slice(-4000));
  }
}

// Asks a child to end (SIGTERM, or `first` when given), gives it the grace,
// then kills it; answers how it ended ({ code, signal, killed }).
async function endChild(proc, exited, first) {
  let killed = false;
  if (proc.exitCode === null && proc.signalCode === null) {
    if (first) first();
    else proc.kill('SIGTERM');
    const t = setTimeout(() => { killed = true; proc.kill('SIGKILL'); }, END_GRACE_MS);
    await exited;
    clearTimeout(t);
  }
  const end = await exited;
  return { code: end.code, signal: end.signal, killed };
}

function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'qox-page-'));
}

// A fresh home for one bridge: HOME, data and config folders inside one
// temporary folder, or those of an earlier bridge given as `dirs` (a restart).
// `prepare` may lay files there before the bridge starts; `env` adds to (or
// overrides) the bridge's environment, null removing a variable.
async function startBridge(opts) {
  const o = opts || {};
  const root = o.dirs ? o.dirs.root : tempRoot();
  const dirs = o.dirs || {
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
    const timer = setTimeout(() => reject(new Error('qox-page-bridge não respondeu em ' + BOUND / 1000 + ' s: ' + stderr)), BOUND);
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
    // Ends the bridge at once, as a power cut would; its folders stay for a
    // bridge started on them again.
    async kill() {
      proc.kill('SIGKILL');
      await exited;
    },
    // Ends the bridge and fails when it wrote a sanitizer report or did not
    // end with 0 (it ends so on SIGTERM and when its input closes).
    async stop() {
      // With a keyring the bridge ends when its input closes; the session and
      // its keyring go with it.
      const end = await endChild(proc, exited, o.keyring ? () => proc.stdin.end() : null);
      // An agent program ended with the bridge may still be closing its files.
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      checkEnd('qox-page-bridge', end, stderr);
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
  // Actions and waits without a bound of their own get the common one.
  context.setDefaultTimeout(BOUND);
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
  const readySeen = page.waitForRequest((r) => new URL(r.url()).pathname === '/ready', { timeout: BOUND }).catch(() => null);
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

module.exports = { startBridge, openPage, assertClean, checkEnd, endChild, BOUND, ROOT };
