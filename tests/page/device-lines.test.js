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
const KILLED_LOGS = require('./support/killed-logs');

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
    'São três arquivos: a.txt, b.txt e c.txt.',
    'conte as linhas de cada um',
    'e diga o maior',
    'em português',
    'O maior é b.txt, com 120 linhas; a.txt tem',
    '[não enviada] pare de contar',
    '[não enviada] só o maior',
    'Parado.',
    'As mensagens que esperavam foram canceladas.',
  ]);
  assert.strictEqual(v.run('__col').querySelectorAll('.answer-slot').length, 0);
});

// Logs as the next start leaves them after the workbench was killed with
// messages waiting (behind a running answer, or for an answered Codex process
// to leave): the phone marks exactly those "não enviada", as the window does.
test('reopened on the phone after a kill: exactly the messages that waited read "não enviada"', () => {
  for (const [name, want] of KILLED_LOGS) {
    const v = load();
    v.feed(fixture(name), false);
    v.run('settleQueued(__view, 0, false)');
    assert.deepStrictEqual(v.seen(), want, name);
  }
});

test('live on the phone: a queued message waits below the answer being typed, then is sent or given up', () => {
  const v = load();
  v.feed({ at: 1, files: [], text: 'Liste os arquivos', type: 'qox_user' });
  v.feed([delta('Vou listar '), delta('os arquivos')]);
  // The phone draws its own queued message when it sends it.
  v.run(`ownMessage(__view, { text: 'e rode os testes', queued: true })`);
  v.feed({ dropped: 0, sending: false, texts: ['e rode os testes'], type: 'qox_queue' });
  v.feed({ type: 'assistant', message: { content: [{ type: 'text', text: 'Vou listar os arquivos' }] } });
  assert.deepStrictEqual(v.seen(), ['Liste os arquivos', 'Vou listar os arquivos', '[na fila] e rode os testes']);
  v.feed({ dropped: 0, sending: true, texts: [], type: 'qox_queue' });
  assert.deepStrictEqual(v.seen().slice(-1), ['e rode os testes']);

  v.run(`ownMessage(__view, { text: 'e o lint', queued: true })`);
  v.feed({ dropped: 1, sending: false, texts: [], type: 'qox_queue' });
  assert.deepStrictEqual(v.seen().slice(-2), ['e rode os testes', '[não enviada] e o lint']);
});

// The phone as it sends: its own bubble at once (queued while the chat is
// busy), then the PC's line of it, which the phone does not draw again.
function sender(v) {
  return (text) => {
    v.ctx.__t = text;
    v.run(`ownMessage(__view, { text: __t, files: [], queued: __view.busy }); __chat.echo.push(__t); __view.busy = true;`);
  };
}
const own = {
  user: (text, extra) => Object.assign({ at: 1765720000, files: [], text, type: 'qox_user' }, extra || {}),
  turn: (extra) => Object.assign({ error: null, signed_out: false, stopped: false, type: 'qox_turn' }, extra || {}),
  queue: (texts, sending) => ({ dropped: 0, sending: !!sending, texts, type: 'qox_queue' }),
};
const shown = (v) => v.seen().filter((t) => !/^Respondido em/.test(t));

// Turns whose answer had not started when messages were queued during them:
// a Codex turn that ran a command first, then two messages sent right after
// an answer while its process was still leaving (queued by the PC until it
// left); a Claude turn that asked a permission before any text. Each is
// drawn in the order it was lived, as the PC's log replays it and live.
const codex = fixture('codex-queue-untyped-log.jsonl').map((l) => JSON.parse(l));
const perm = (() => {
  const lines = fixture('claude-perm-ask-turn.jsonl').map((l) => JSON.parse(l));
  const at = lines.findIndex((l) => l.type === 'control_request' && l.request.tool_name === 'Bash');
  const req = lines[at];
  return {
    before: lines.slice(0, at).filter((l) => l.type !== 'stream_event' && !(l.type === 'assistant' && l.message.content.some((b) => b.type === 'text'))),
    req,
    answered: { allow: true, by: 'person', input: req.request.input, request_id: req.request_id, tool_name: req.request.tool_name, tool_use_id: req.request.tool_use_id, type: 'qox_perm' },
    answer: { type: 'assistant', message: { content: [{ type: 'text', text: 'Criei novo.txt.' }] } },
    result: { type: 'result', is_error: false, duration_ms: 900 },
  };
})();
const CODEX_SEEN = [
  'Explique com calma',
  'ferramenta: cat README.md',
  'Com calma: a loja lê o README primeiro.Depois ela monta as páginas.',
  'fila um',
  'fila dois',
  'Resposta da fila: um e dois.',
  'logo depois',
  'um segundo depois',
  'Resposta das duas seguintes.',
];
const UNTYPED = [
  {
    name: 'Codex: a command first, then two queued; two sent while its process left',
    log: codex,
    waiting: 0,
    seen: CODEX_SEEN,
    live(v, send) {
      send('Explique com calma');
      v.feed(codex.slice(0, 2));
      send('fila um');
      v.feed([codex[2], own.queue(['fila um'])]);
      send('fila dois');
      v.feed([codex[3], own.queue(['fila um', 'fila dois'])]);
      assert.deepStrictEqual(v.seen(), ['Explique com calma', '[na fila] fila um', '[na fila] fila dois']);
      v.feed(codex.slice(4, 8).concat([own.turn(), own.queue([], true)], codex.slice(8, 10), [own.turn()]));
      assert.strictEqual(v.run('__view.busy'), false);
      // Shown finished, its process still leaving: the PC queues the next
      // two until it left.
      send('logo depois');
      v.feed([codex[10], own.queue(['logo depois'])]);
      send('um segundo depois');
      v.feed([codex[11], own.queue(['logo depois', 'um segundo depois'])]);
      assert.deepStrictEqual(v.seen().slice(-2), ['[na fila] logo depois', '[na fila] um segundo depois']);
      v.feed([own.queue([], true)].concat(codex.slice(12), [own.turn()]));
    },
  },
  {
    name: 'Codex: the same turns sent and queued on the PC while the phone looks on',
    log: codex,
    waiting: 0,
    seen: CODEX_SEEN,
    live(v) {
      v.feed(codex.slice(0, 3).concat([own.queue(['fila um']), codex[3], own.queue(['fila um', 'fila dois'])]));
      assert.deepStrictEqual(v.seen(), ['Explique com calma', '[na fila] fila um', '[na fila] fila dois']);
      v.feed(codex.slice(4, 8).concat([own.turn(), own.queue([], true)], codex.slice(8, 10), [own.turn()]));
      v.feed([codex[10], own.queue(['logo depois']), codex[11], own.queue(['logo depois', 'um segundo depois'])]);
      assert.deepStrictEqual(v.seen().slice(-2), ['[na fila] logo depois', '[na fila] um segundo depois']);
      v.feed([own.queue([], true)].concat(codex.slice(12), [own.turn()]));
    },
  },
  {
    name: 'Claude: a permission card before any text, one queued while it waits',
    log: [own.user('Crie novo.txt')].concat(perm.before, [own.user('e mostre o conteúdo', { queued: true }), perm.answered, perm.answer, perm.result]),
    waiting: 1,
    seen: ['Crie novo.txt', 'ferramenta: touch novo.txt', 'Permitido: rodar um comandotouch novo.txt', 'Criei novo.txt.', '[na fila] e mostre o conteúdo'],
    live(v, send) {
      send('Crie novo.txt');
      v.feed([own.user('Crie novo.txt')].concat(perm.before, [perm.req]));
      send('e mostre o conteúdo');
      v.feed([own.user('e mostre o conteúdo', { queued: true }), own.queue(['e mostre o conteúdo']), perm.answered, perm.answer, perm.result]);
    },
  },
];

test('an answer that had not started when messages were queued is drawn above them, reopened and live', () => {
  for (const c of UNTYPED) {
    const replay = load();
    replay.feed(c.log, false);
    replay.run(`settleQueued(__view, ${c.waiting}, false)`);
    assert.deepStrictEqual(shown(replay), c.seen, c.name + ' (reaberta)');
    assert.strictEqual(replay.run('__col').querySelectorAll('.answer-slot').length, 0, c.name);

    const live = load();
    c.live(live, sender(live));
    assert.deepStrictEqual(shown(live), c.seen, c.name + ' (ao vivo)');
    assert.strictEqual(live.run('__col').querySelectorAll('.answer-slot').length, 0, c.name);
  }
});
