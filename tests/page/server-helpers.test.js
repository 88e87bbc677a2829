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
