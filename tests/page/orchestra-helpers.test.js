'use strict';
// The orchestra view's pure helpers under node: the participant keys (on the
// table of cases the native side's key function is tested with too) and the
// stored choice.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

function load() {
  const ctx = vm.createContext({ console, URL });
  ctx.window = ctx;
  for (const f of ['util.js', 'orchestra.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  return (expr) => vm.runInContext(expr, ctx);
}

const page = load();
const KEYS = JSON.parse(fs.readFileSync(path.join(__dirname, 'fixtures', 'prefixed-chat-keys.json'), 'utf8'));

test('participant keys match the shared table', () => {
  assert.ok(KEYS.length >= 8);
  for (const c of KEYS) {
    assert.strictEqual(page('orqKey')(c.prefix, c.provider, c.folder), c.key, JSON.stringify(c));
  }
});

test('a folder written with a trailing slash gives the same keys', () => {
  const orqKey = page('orqKey');
  assert.strictEqual(orqKey('orq:', 'codex', '/home/ana/loja/'), orqKey('orq:', 'codex', '/home/ana/loja'));
  assert.strictEqual(orqKey('orq:', 'codex', '//'), 'orq:codex:dir:/');
});

test('forgetting a folder names every participant and maestro conversation', () => {
  const keys = Array.from(page('orqForgetKeys')('/home/ana/loja'));
  assert.deepStrictEqual(keys, [
    'orq:dir:/home/ana/loja', 'orq-plan:dir:/home/ana/loja',
    'orq:codex:dir:/home/ana/loja', 'orq-plan:codex:dir:/home/ana/loja',
    'orq:antigravity:dir:/home/ana/loja', 'orq-plan:antigravity:dir:/home/ana/loja',
    'orq:kilo:dir:/home/ana/loja', 'orq-plan:kilo:dir:/home/ana/loja',
  ]);
});

test('the stored choice is read strictly', () => {
  const read = page('orqReadChoice');
  const cases = [
    ['{"mode":"relay","noAsk":true}', { mode: 'relay', noAsk: true }],
    ['{"mode":"compare","noAsk":"true"}', { mode: 'compare', noAsk: false }],
    ['{"mode":"delegate","noAsk":true}', { mode: '', noAsk: true }],
    ['{"mode":"Relay"}', { mode: '', noAsk: false }],
    ['{"mode":"auto","noAsk":1}', { mode: 'auto', noAsk: false }],
    ['[1,2]', { mode: '', noAsk: false }],
    ['não é json', { mode: '', noAsk: false }],
    [null, { mode: '', noAsk: false }],
  ];
  for (const [raw, want] of cases) {
    assert.deepStrictEqual(JSON.parse(JSON.stringify(read(raw))), want, String(raw));
  }
});
