'use strict';
// The server window's pure rules, run under node without a browser.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

function load() {
  const ctx = vm.createContext({ console, URL });
  ctx.window = ctx;
  for (const f of ['util.js', 'dialogs.js', 'library.js', 'server.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  run.json = (expr) => JSON.parse(vm.runInContext('JSON.stringify(' + expr + ')', ctx));
  return run;
}

test('meters: "quase cheio" from 90% of memory and 85% of disk; the bar is at least 2% wide', () => {
  const page = load();
  assert.strictEqual(page.json('srvMeter(900, 1000, 90)').full, true, 'exactly 90%');
  const below = page.json('srvMeter(899, 1000, 90)');
  assert.strictEqual(below.full, false, '89.9%');
  assert.strictEqual(below.percent, 90);
  assert.strictEqual(below.free, '101 KB');
  assert.strictEqual(page.json('srvMeter(85, 100, 85)').full, true);
  assert.strictEqual(page.json('srvMeter(84, 100, 85)').full, false);
  const empty = page.json('srvMeter(0, 8388608, 90)');
  assert.deepStrictEqual([empty.width, empty.percent, empty.used, empty.total], [2, 0, '0 bytes', '8.0 GB']);
  assert.strictEqual(page.json('srvMeter(5, 0, 90)').percent, 0, 'no total');
});

test('service rows, the publish row and the load', () => {
  const page = load();
  const line = (s, restarting) => page(`srvServiceLine(${JSON.stringify(s)}, ${!!restarting})`);
  assert.strictEqual(line({ found: false, active: 'inactive' }), 'não existe nesta máquina');
  assert.strictEqual(line({ found: true, active: 'active', since: 7200, mem_bytes: 52428800 }), 'no ar há 2 h · 50 MB');
  assert.strictEqual(line({ found: true, active: 'active', since: null, mem_bytes: 2048 }), 'no ar há 2 KB');
  assert.strictEqual(line({ found: true, active: 'active', since: null, mem_bytes: null }), 'no ar');
  assert.strictEqual(line({ found: true, active: 'failed' }), 'parou com erro');
  assert.strictEqual(line({ found: true, active: 'activating' }), 'iniciando');
  assert.strictEqual(line({ found: true, active: 'inactive' }), 'parado');
  assert.strictEqual(line({ found: true, active: 'active' }, true), 'reiniciando…');

  const now = 1000000;
  const dl = (d) => page(`srvDeployLine(${JSON.stringify(d)}, ${now})`);
  assert.strictEqual(dl(null), 'Ainda não publicou por aqui.');
  assert.strictEqual(dl({ running: false, started: 0, ended: null, ok: null, lines: [] }), 'Ainda não publicou por aqui.');
  assert.strictEqual(dl({ running: true, started: now - 75, ended: null, ok: null }),
    'Publicando há 1 min. Continua mesmo com esta janela fechada.');
  assert.match(dl({ running: false, started: 100, ended: 142, ok: true }), /^Publicado há .*, em 42s\.$/);
  assert.match(dl({ running: false, started: 100, ended: 142, ok: false }), /^Falhou há .*\.$/);

  assert.strictEqual(page('srvLoad(0.5)'), '0,50');
  assert.strictEqual(page('srvLoad(12.345)'), '12,35');
});

test('the settings as typed: services split at commas, addresses at commas and blanks', () => {
  const page = load();
  assert.deepStrictEqual(page.json(`srvTyped({ ssh: ' eu@host ', services: 'caddy, , meu-site ,', deploy_dir: '"/p"',
    deploy_cmd: 'npm run deploy', watch: 'https://a.example, https://b.example\\nhttps://c.example  ' })`), {
    ssh: ' eu@host ',
    services: ['caddy', 'meu-site'],
    deploy_dir: '"/p"',
    deploy_cmd: 'npm run deploy',
    watch: ['https://a.example', 'https://b.example', 'https://c.example'],
  });
});

// A run's output as the page keeps it, whatever the order in which the
// "server" events, the "server-line" events and the answers of server_get
// (each taken at some moment of the core) reach it: no line lost, none twice,
// and no line of the run before.
test('publish output: every order of events and readings keeps each line once', async () => {
  const state = (running, lines) => ({ config: { ssh: '', services: [], deploy_dir: '', deploy_cmd: 'x', watch: [] },
    deploy: { running, lines, started: 1, ended: running ? null : 2, ok: running ? null : true } });
  // Steps: 'start'/'end' (a "server" event), 'line:T', 'answer' (the oldest
  // server_get in flight answers with the state given).
  const cases = [
    { name: 'a line before the reading taken without it', steps: ['start', 'line:começou', ['answer', state(true, [])]], want: ['começou'] },
    { name: 'a reading that has the line before its event', steps: ['start', ['answer', state(true, ['começou'])], 'line:começou'], want: ['começou'] },
    { name: 'a line before a reading that has it', steps: ['start', 'line:começou', ['answer', state(true, ['começou'])]], want: ['começou'] },
    { name: 'a start without lines', steps: ['start', ['answer', state(true, [])]], want: [] },
    { name: 'lines, then the end', steps: ['start', 'line:a', ['answer', state(true, [])], 'line:b', 'end', ['answer', state(false, ['a', 'b'])]], want: ['a', 'b'] },
    { name: 'the end read late, after a new start', steps: ['start', 'line:a', 'end', 'start', 'line:b', ['answer', state(true, [])], ['answer', state(false, ['a'])], ['answer', state(true, ['b'])]], want: ['b'] },
  ];
  for (const c of cases) {
    const page = load();
    page(`__asked = []; srv.deploy = { running: false, lines: ['da vez anterior'], started: 0, ended: 1, ok: true };
      toast = function () {};
      invoke = function (name) { return new Promise(function (resolve) { __asked.push(resolve); }); };`);
    for (const step of c.steps) {
      if (Array.isArray(step)) {
        // The chain asks once the step before it settled: let it ask.
        for (let i = 0; i < 5 && page('__asked.length') === 0; i++) await new Promise((r) => setImmediate(r));
        page(`__asked.shift()(${JSON.stringify(step[1])})`);
        await new Promise((r) => setImmediate(r));
      } else if (step.startsWith('line:')) {
        page(`srvOnLine(${JSON.stringify(step.slice(5))})`);
      } else {
        page('srvOnServer()');
      }
    }
    await page('srv.chain');
    assert.deepStrictEqual(page.json('srv.deploy.lines'), c.want, c.name);
  }
});
