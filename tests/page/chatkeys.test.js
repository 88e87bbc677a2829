'use strict';
// The page forms chat keys as the native side does: one shared table of
// folders and keys, also read by the native chat-key tests.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

const table = JSON.parse(fs.readFileSync(path.join(__dirname, '../../native/tests/session/chat_keys.json'), 'utf8'));

const ctx = vm.createContext({ console });
ctx.window = ctx;
for (const f of ['util.js', 'chat-tools.js', 'chat-providers.js', 'chat-markdown.js', 'chat.js', 'chat-composer.js', 'chat-lines.js', 'chat-cards.js']) {
  vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
}
const page = (expr) => vm.runInContext(expr, ctx);

test('norm gives the native folder normalization', () => {
  assert.ok(table.normalize.length > 0);
  for (const [input, want] of table.normalize) {
    assert.strictEqual(page('norm')(input), want, JSON.stringify(input));
  }
});

test('chatKey gives the native chat keys', () => {
  assert.ok(table.keys.length > 0);
  for (const [kind, folder, want] of table.keys) {
    assert.strictEqual(page('chatKey')(kind, folder), want, `${kind} ${JSON.stringify(folder)}`);
  }
});
