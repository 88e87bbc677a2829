'use strict';
// The phone's drawing of chat lines (device/lines.js) under node, on a
// document without a markup parser: queued messages marked as the workbench
// marks them, live and on reopening, in the order the person saw them.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { Document } = require('./support/fakedom');

const DEVICE = path.resolve(__dirname, '..', '..', 'device');
const { SRC } = require('./support/csp');

function load() {
  const document = new Document();
  const ctx = vm.createContext({ console, document, setTimeout, clearTimeout });
  ctx.window = ctx;
  // As the relay serves the page: the window's shared file, then the phone's own.
  vm.runInContext(fs.readFileSync(path.join(SRC, 'chat-tools.js'), 'utf8'), ctx, { filename: 'chat-tools.js' });
  vm.runInContext(fs.readFileSync(path.join(DEVICE, 'lines.js'), 'utf8'), ctx, { filename: 'lines.js' });
  const run = (expr) => vm.runInContext(expr, ctx);
  run(`__col = document.createElement('div'); document.body.appendChild(__col);
       __chat = { key: 'dir:/home/ana/loja', provider: 'claude', echo: [], queued: [], changed: function () {} };
       __view = newView(__chat, __chat.key, __col, 'claude');`);
  const feed = (lines, live) => {
    for (const l of [].concat(lines)) {
      ctx.__l = typeof l === 'string' ? JSON.parse(l) : l;
      run(`drawLine(__view, __l, ${live !== false})`);
    }
  };
  const seen = () => run('__col').childNodes.filter((n) => n.nodeType === 1 && !n.hasAttribute('hidden')).map((e) => {
    const mark = e.classList.contains('dropped') ? '[não enviada] ' : e.classList.contains('waiting') ? '[na fila] ' : '';
    const text = e.classList.contains('tool') ? 'ferramenta: ' + e.querySelector('.tool-sum').textContent : e.textContent;
    return mark + text.replace(/não enviada$|na fila$/, '').trim();
  });
  return { run, ctx, feed, seen };
}

const fixture = (name) => fs.readFileSync(path.join(__dirname, 'fixtures', name), 'utf8').split('\n').filter((l) => l.trim());
const delta = (text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });

test('a reopened chat on the phone marks exactly the messages given up, in the order lived', () => {
  const v = load();
  v.feed(fixture('claude-queue-stop-log.jsonl'), false);
  v.run('settleQueued(__view, 0, false)');
  assert.deepStrictEqual(v.seen(), [
    'Liste os arquivos',
    'ferramenta: ls',
    'conte as linhas de cada um',
    'e diga o maior',
    'em português',
    'São três arquivos: a.txt, b.txt e c.txt.',
    'O maior é b.txt, com 120 linhas; a.txt tem',
    '[não enviada] pare de contar',
    '[não enviada] só o maior',
    'Parado.',
    'As mensagens que esperavam foram canceladas.',
  ]);
  assert.strictEqual(v.run('__col').querySelectorAll('.answer-slot').length, 0);
});

test('live on the phone: a queued message waits below the answer being typed, then is sent or given up', () => {
  const v = load();
  v.feed({ at: 1, files: [], text: 'Liste os arquivos', type: 'qox_user' });
  v.feed([delta('Vou listar '), delta('os arquivos')]);
  // The phone draws its own queued message when it sends it.
  v.run(`userBubble(__view, { text: 'e rode os testes', queued: true })`);
  v.feed({ dropped: 0, sending: false, texts: ['e rode os testes'], type: 'qox_queue' });
  v.feed({ type: 'assistant', message: { content: [{ type: 'text', text: 'Vou listar os arquivos' }] } });
  assert.deepStrictEqual(v.seen(), ['Liste os arquivos', 'Vou listar os arquivos', '[na fila] e rode os testes']);
  v.feed({ dropped: 0, sending: true, texts: [], type: 'qox_queue' });
  assert.deepStrictEqual(v.seen().slice(-1), ['e rode os testes']);

  v.run(`userBubble(__view, { text: 'e o lint', queued: true })`);
  v.feed({ dropped: 1, sending: false, texts: [], type: 'qox_queue' });
  assert.deepStrictEqual(v.seen().slice(-2), ['e rode os testes', '[não enviada] e o lint']);
});
