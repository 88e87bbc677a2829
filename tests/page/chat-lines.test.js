'use strict';
// The chat view's line dispatch against real Claude Code turns recorded with
// the scripted model server (fixtures/*.jsonl), with the program's own lines
// placed where the native side writes them. Runs under node on a document
// without a markup parser.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');
const { Document } = require('./support/fakedom');
const KILLED_LOGS = require('./support/killed-logs');

function fixture(name) {
  return fs.readFileSync(path.join(__dirname, 'fixtures', name), 'utf8').split('\n').filter((l) => l.trim());
}

// `detached`: the chat's log is not on the page, as when the real page
// replays a chat it is opening.
function load(detached) {
  const document = new Document();
  const calls = [];
  const ctx = vm.createContext({ console, URL, document, navigator: {}, setTimeout, clearTimeout });
  ctx.window = ctx;
  for (const f of ['util.js', 'brand.js', 'chat-tools.js', 'chat-providers.js', 'chat-markdown.js', 'chat.js', 'chat-composer.js', 'chat-lines.js', 'chat-cards.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  ctx.__calls = calls;
  run(`invoke = function (name, args) { __calls.push({ name: name, args: JSON.parse(JSON.stringify(args || {})) }); return Promise.resolve(null); };
       toast = function (t) { __calls.push({ name: 'toast', args: t }); };
       render = function () {}; renderPane = function () {};`);
  run(`__chat = chatFor('claude', { cwd: '/home/ana/loja', title: 'loja' });`);
  if (!detached) run('document.body.appendChild(logOf(__chat))');
  const chat = run('__chat');
  const feed = (lines, live) => {
    for (const l of [].concat(lines)) {
      ctx.__l = typeof l === 'string' ? l : JSON.stringify(l);
      run(`handleChatEvent(__chat, __l, ${live !== false})`);
    }
  };
  // The thinking dots are not part of the conversation.
  const items = () => chat.col.childNodes.filter((n) => n.nodeType === 1 && !n.classList.contains('thinking'));
  // Calls as plain values of this realm.
  return { run, ctx, chat, feed, items, get calls() { return JSON.parse(JSON.stringify(calls)); }, document };
}

const own = {
  user: (text, extra) => Object.assign({ at: 1765720000, files: [], text, type: 'qox_user' }, extra || {}),
  turn: (extra) => Object.assign({ error: null, signed_out: false, stopped: false, type: 'qox_turn' }, extra || {}),
  perm: (req, allow, by, input) => ({
    allow, by, input: input || req.request.input, request_id: req.request_id,
    tool_name: req.request.tool_name, tool_use_id: req.request.tool_use_id, type: 'qox_perm',
  }),
};

test('a turn with a tool streams, draws its card, settles it and renders the answer', () => {
  const v = load();
  const lines = fixture('claude-tool-turn.jsonl');
  v.feed(own.user('Leia o arquivo leia.txt'), false);
  v.run('__chat.busy = true; showDots(__chat)');
  // Up to the first text's last delta: a live bubble holds the typed text.
  const firstAnswer = lines.findIndex((l) => JSON.parse(l).type === 'assistant');
  v.feed(lines.slice(0, firstAnswer));
  const typing = v.items().find((e) => e.classList.contains('typing'));
  assert.ok(typing, 'bolha ao vivo');
  assert.strictEqual(typing.textContent, 'Vou ler o arquivo.');
  assert.ok(!v.chat.dots || !v.chat.dots.isConnected, 'os pontinhos saem quando o texto começa');

  v.feed(lines.slice(firstAnswer));
  v.feed(own.turn());
  const kinds = v.items().map((e) => e.className.split(' ').slice(0, 2).join(' '));
  assert.deepStrictEqual(kinds, ['msg me', 'msg ai', 'tool', 'msg ai', 'note-line done']);
  const [, first, tool, second, done] = v.items();
  assert.strictEqual(first.querySelector('.md').textContent, 'Vou ler o arquivo.');
  assert.strictEqual(tool.querySelector('.tool-head b').textContent, 'Comando');
  assert.strictEqual(tool.querySelector('.tool-sum').textContent, 'cat leia.txt');
  assert.strictEqual(tool.querySelector('.tool-state').textContent, 'ok');
  assert.strictEqual(tool.querySelector('.tool-out').textContent, 'conteúdo de teste');
  assert.strictEqual(second.querySelector('h4').textContent, 'Pronto');
  assert.strictEqual(second.querySelector('.code-box pre').textContent, 'npm run dev');
  assert.ok(second.querySelectorAll('button').some((b) => b.textContent === 'Rodar'));
  assert.strictEqual(second.querySelector('.lchip').title, 'http://localhost:5173/');
  assert.match(done.textContent, /^Respondido em \d+,\d s$/);
  assert.strictEqual(v.chat.busy, false);
  assert.strictEqual(v.items().filter((e) => e.classList.contains('typing')).length, 0);
  // The page had the focus with the chat closed: nobody is told it was seen.
  assert.ok(!v.calls.some((c) => c.name === 'chats_seen'));
});

test('a held command: the card asks with its kinds, answers through chat_respond and settles on qox_perm', () => {
  const v = load();
  const lines = fixture('claude-perm-ask-turn.jsonl').map((l) => JSON.parse(l));
  const reqAt = lines.findIndex((l) => l.type === 'control_request' && l.request.tool_name === 'Bash');
  const bashReq = lines[reqAt];
  bashReq.request.qox_kinds = ['touch', 'rm'];
  v.run('__chat.busy = true');
  v.feed(lines.slice(0, reqAt + 1));
  const card = v.items().find((e) => e.classList.contains('perm'));
  assert.strictEqual(card.querySelector('.perm-title b').textContent, 'O Claude quer rodar um comando');
  assert.strictEqual(card.querySelector('.perm-sum').textContent, 'touch novo.txt');
  assert.strictEqual(card.querySelector('.perm-pre'), null, 'a prévia igual ao resumo não aparece');
  const buttons = card.querySelectorAll('button');
  assert.deepStrictEqual(buttons.map((b) => b.textContent), ['Permitir', 'Negar', 'Sempre permitir “touch” e “rm” nesta conversa']);
  // A request id that already has a card draws no second one.
  v.feed(bashReq);
  assert.strictEqual(v.items().filter((e) => e.classList.contains('perm')).length, 1);

  buttons[0].click();
  const respond = v.calls.filter((c) => c.name === 'chat_respond');
  assert.deepStrictEqual(respond.map((c) => c.args), [{ key: 'dir:/home/ana/loja', requestId: bashReq.request_id, allow: true, always: false }]);
  assert.ok(v.items().some((e) => e === card), 'o cartão só fecha quando chega o qox_perm');
  v.feed(own.perm(bashReq, true, 'person'));
  const settled = v.items().find((e) => e.classList.contains('perm'));
  assert.ok(settled.classList.contains('settled'));
  assert.strictEqual(settled.textContent, 'Permitido: rodar um comandotouch novo.txt');

  // The question: drawn closed from the tool call, answerable with its request.
  const askAt = lines.findIndex((l) => l.type === 'assistant' && l.message.content[0].name === 'AskUserQuestion');
  v.feed(lines.slice(reqAt + 1, askAt + 1));
  const ask = v.items().find((e) => e.classList.contains('ask'));
  assert.ok(ask.classList.contains('closed'));
  assert.deepStrictEqual(ask.querySelectorAll('.ao-label').map((e) => e.textContent), ['Postgres', 'SQLite']);
  assert.strictEqual(ask.querySelectorAll('.tag')[0].textContent, 'recomendado');
  const askReqAt = lines.findIndex((l) => l.type === 'control_request' && l.request.tool_name === 'AskUserQuestion');
  v.feed(lines.slice(askAt + 1, askReqAt + 1));
  assert.ok(!ask.classList.contains('closed'));
  assert.strictEqual(v.items().filter((e) => e.classList.contains('ask')).length, 1);
  // One question with one choice is sent by the click itself, with the label as offered.
  ask.querySelectorAll('.ask-opt')[0].click();
  const answered = v.calls.filter((c) => c.name === 'chat_respond').pop().args;
  assert.deepStrictEqual(answered, {
    key: 'dir:/home/ana/loja', requestId: lines[askReqAt].request_id, always: false, allow: true,
    answers: { 'Qual banco usar?': 'Postgres (recomendado)' },
  });
  const askInput = Object.assign({}, lines[askReqAt].request.input, { answers: { 'Qual banco usar?': 'Postgres (recomendado)' } });
  v.feed(own.perm(lines[askReqAt], true, 'person', askInput));
  v.feed(lines.slice(askReqAt + 1));
  v.feed(own.turn());
  assert.deepStrictEqual(ask.querySelectorAll('.ask-opt').map((b) => b.getAttribute('aria-pressed')), ['true', 'false']);
  assert.strictEqual(ask.querySelector('.ask-result').hidden, true);
  const tools = v.items().filter((e) => e.classList.contains('tool'));
  assert.deepStrictEqual(tools.map((t) => t.querySelector('.tool-sum').textContent), ['touch novo.txt'], 'a pergunta não vira cartão de ferramenta');
  assert.strictEqual(tools[0].querySelector('.tool-state').textContent, 'ok');
  const last = v.items().filter((e) => e.classList.contains('msg')).pop();
  assert.ok(!last.querySelector('.md-path') && last.querySelector('code'), '`novo.txt` fica como código: sem pasta no nome');
});

test('a rule says its own reason, and a remembered kind asking again says why', () => {
  const v = load();
  const lines = fixture('claude-perm-ask-turn.jsonl').map((l) => JSON.parse(l));
  const bashReq = lines.find((l) => l.type === 'control_request' && l.request.tool_name === 'Bash');
  v.run('__chat.busy = true');
  const ruled = own.perm({ request_id: 'r4', request: { tool_name: 'Write', tool_use_id: 't4', input: { file_path: '/p/bin/tool' } } }, false, 'rule');
  ruled.reason = 'é um arquivo que o git ignora';
  v.feed(ruled);
  assert.strictEqual(v.items()[0].textContent, 'Recusado pela regra do Qox Util (é um arquivo que o git ignora): escrever um arquivo/p/bin/tool');
  const why = JSON.parse(JSON.stringify(bashReq));
  why.request.qox_kinds = ['npm test'];
  why.request.qox_note = 'Um pedido do WhatsApp mudou arquivos desta pasta depois do “Sempre permitir”: package.json.';
  v.feed(why);
  const card = v.items().find((e) => e.classList.contains('perm') && !e.classList.contains('settled'));
  assert.strictEqual(card.querySelector('.perm-note').textContent, why.request.qox_note);
  const plain = load();
  plain.run('__chat.busy = true');
  plain.feed(bashReq);
  assert.strictEqual(plain.items().find((e) => e.classList.contains('perm')).querySelector('.perm-note'), null);
});

test('answers given elsewhere, by rule, or never: the cards say so', () => {
  const v = load();
  const lines = fixture('claude-perm-ask-turn.jsonl').map((l) => JSON.parse(l));
  const bashReq = lines.find((l) => l.type === 'control_request' && l.request.tool_name === 'Bash');
  const askReq = lines.find((l) => l.type === 'control_request' && l.request.tool_name === 'AskUserQuestion');
  v.run('__chat.busy = true');
  // Answered on the phone: the page's card settles through the relayed line.
  v.feed(bashReq);
  v.feed(own.perm(bashReq, false, 'person'));
  assert.strictEqual(v.items()[0].textContent, 'Negado: rodar um comandotouch novo.txt');
  // Answered by a rule, with no card: the settled line at once.
  v.feed(own.perm({ request_id: 'r2', request: { tool_name: 'Read', tool_use_id: 't2', input: { file_path: '/etc/hosts' } } }, true, 'rule'));
  assert.strictEqual(v.items()[1].textContent, 'Permitido automaticamente: ler um arquivo/etc/hosts');
  v.feed(own.perm({ request_id: 'r3', request: { tool_name: 'Bash', tool_use_id: 't3', input: { command: 'kubectl delete pod x' } } }, false, 'rule'));
  assert.strictEqual(v.items()[2].textContent, 'Negado neste passo (só leitura): rodar um comandokubectl delete pod x');
  // A question answered by rule, with no card yet: drawn closed and settled.
  v.feed(own.perm(askReq, false, 'rule'));
  const ruled = v.items()[3];
  assert.ok(ruled.classList.contains('ask') && ruled.classList.contains('closed'));
  assert.strictEqual(ruled.querySelector('.ask-result').textContent, 'Ninguém é perguntado neste modo: o assistente decide sozinho.');
  // Another screen answered with a text no option holds: written under the question.
  const v2 = load();
  v2.run('__chat.busy = true');
  v2.feed(askReq);
  v2.feed(own.perm(askReq, true, 'person', Object.assign({}, askReq.request.input, { answers: { 'Qual banco usar?': 'MariaDB' } })));
  const card = v2.items()[0];
  assert.strictEqual(card.querySelector('.ask-said').textContent, 'MariaDB');
  // A held request at the end of the turn: "Sem resposta".
  const v3 = load();
  v3.run('__chat.busy = true');
  v3.feed([bashReq, askReq, { type: 'assistant', message: { content: [{ type: 'tool_use', id: 'tx', name: 'Bash', input: { command: 'sleep 100' } }] } }]);
  v3.feed(own.turn({ stopped: true }));
  const texts = v3.items().map((e) => e.textContent);
  assert.ok(texts.includes('Sem resposta: rodar um comandotouch novo.txt'), texts.join(' | '));
  assert.strictEqual(v3.items()[1].querySelector('.ask-result').textContent, 'Sem resposta.');
  assert.strictEqual(v3.items()[2].querySelector('.tool-state').textContent, '—');
  assert.strictEqual(texts[texts.length - 1], 'Parado.');
});

test('a saved conversation: the question settles from its tool result; no timing note; not a sub-agent', () => {
  const v = load();
  const lines = fixture('claude-perm-ask-turn.jsonl').filter((l) => !/"type":"(control_request|stream_event)"/.test(l));
  v.feed(own.user('Crie novo.txt e pergunte o banco'), false);
  v.feed(lines, false);
  v.feed({ type: 'assistant', parent_tool_use_id: 'toolu_x', message: { content: [{ type: 'text', text: 'de um subagente' }] } }, false);
  const ask = v.items().find((e) => e.classList.contains('ask'));
  assert.deepStrictEqual(ask.querySelectorAll('.ask-opt').map((b) => b.getAttribute('aria-pressed')), ['true', 'false']);
  assert.ok(!v.items().some((e) => /Respondido em/.test(e.textContent)));
  assert.ok(!v.items().some((e) => /de um subagente/.test(e.textContent)));
  assert.strictEqual(v.items()[0].querySelector('.msg-text').textContent, 'Crie novo.txt e pergunte o banco');
});

test('queue lines: waiting bubbles, sending and dropping; notes and damaged lines', () => {
  const v = load();
  v.run('__chat.busy = true');
  v.feed([own.user('primeira', { queued: true }), own.user('segunda', { queued: true })]);
  v.feed({ dropped: 0, sending: false, texts: ['primeira', 'segunda'], type: 'qox_queue' });
  assert.deepStrictEqual(JSON.parse(v.run('JSON.stringify(__chat.queued)')), ['primeira', 'segunda']);
  assert.strictEqual(v.items().filter((e) => e.classList.contains('waiting')).length, 2);
  v.feed({ dropped: 0, sending: true, texts: [], type: 'qox_queue' });
  assert.strictEqual(v.items().filter((e) => e.classList.contains('waiting')).length, 0);
  assert.strictEqual(v.chat.busy, true);
  v.feed(own.user('terceira', { queued: true }));
  v.feed({ dropped: 1, sending: false, texts: [], type: 'qox_queue' });
  assert.strictEqual(v.items().filter((e) => e.classList.contains('dropped')).length, 1);

  v.feed(['não é json', '{"type": 7}', '[]', '{"type":"qox_note","text":"Error: Code mode is unavailable here"}']);
  assert.strictEqual(v.items().pop().textContent, 'Este Codex está sem a parte que executa comandos e grava arquivos, então ele só consegue responder em texto.');
  v.feed(own.turn({ error: 'o claude terminou sem responder', signed_out: true }));
  assert.strictEqual(v.items().pop().textContent, 'o claude terminou sem responder');
  assert.deepStrictEqual(JSON.parse(v.run('JSON.stringify({ found: state.claude.found, logged_in: state.claude.logged_in })')), { found: true, logged_in: false });
  assert.strictEqual(v.chat.busy, false);
});

// A stop with a message waiting: the partial answer read on screen stays
// where it was read, above the waiting message, "Parando…" and "Parado.".
test('stopping with a queue keeps the order the person lived', () => {
  const v = load();
  v.feed(own.user('Liste os arquivos'), false);
  v.run('__chat.busy = true; showDots(__chat)');
  const delta = (text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });
  v.feed([delta('Vou listar '), delta('os arquivos')]);
  v.feed(own.user('e depois rode os testes', { queued: true }));
  v.run('__chat.draft = ""; submit(__chat)');
  v.feed({ dropped: 1, sending: false, texts: [], type: 'qox_queue' });
  v.feed({ type: 'assistant', message: { content: [{ type: 'text', text: 'Vou listar os arquivos' }] } });
  v.feed(own.turn({ stopped: true }));
  const seen = v.items().map((e) => (e.classList.contains('dropped') ? '[não enviada] ' : '') + e.textContent.replace('não enviada', '').replace(/Copiar$/, '').trim());
  assert.deepStrictEqual(seen, ['Liste os arquivos', 'Vou listar os arquivos', '[não enviada] e depois rode os testes', 'Parando…', 'Parado.']);

  // Reopened: the log holds the waiting message (queued while the answer was
  // typed) before the answer's line, and the cancel in place of the turn's
  // end. The answer still comes first.
  const w = load();
  w.feed([own.user('Liste os arquivos'), own.user('e depois rode os testes', { queued: true, typing: true }),
    { type: 'assistant', message: { content: [{ type: 'text', text: 'Vou listar os arquivos' }] } },
    { dropped: 1, text: 'A mensagem que esperava foi cancelada.', type: 'qox_note' }], false);
  w.run('markQueuedAfterReplay(__chat)');
  const replayed = w.items().map((e) => (e.classList.contains('dropped') ? '[não enviada] ' : '') + e.textContent.replace('não enviada', '').replace(/Copiar$/, '').trim());
  assert.deepStrictEqual(replayed, ['Liste os arquivos', 'Vou listar os arquivos', '[não enviada] e depois rode os testes', 'A mensagem que esperava foi cancelada.']);
});

// A chat reopened after three queued messages went out with one turn and two
// more were given up by "Parar" while the answer was typed (the log as the
// native side writes it): only those two read "não enviada", and everything
// stands where it stood live: the answer of a turn above the messages queued
// during it, typed yet or not.
test('a reopened chat marks exactly the messages given up, in the order lived', async () => {
  for (const detached of [false, true]) await reopenedQueueAndStop(detached);
});

async function reopenedQueueAndStop(detached) {
  const v = load(detached);
  v.ctx.__st = { lines: fixture('claude-queue-stop-log.jsonl'), busy: false, pending: [], orq: false, live: [], queued: [] };
  v.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
  await v.run('__p');
  const seen = v.items().filter((e) => !e.classList.contains('chat-intro')).map((e) => {
    const mark = e.classList.contains('dropped') ? '[não enviada] ' : e.classList.contains('waiting') ? '[na fila] ' : '';
    const text = e.classList.contains('tool') ? 'ferramenta: ' + e.querySelector('.tool-sum').textContent : e.textContent;
    return mark + text.replace(/não enviada$|na fila$/, '').replace(/Copiar$/, '').trim();
  });
  assert.deepStrictEqual(seen, [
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
    'Conversa anterior carregada. O Claude lembra dela.',
  ], detached ? 'log off the page' : 'log on the page');
  assert.strictEqual(v.chat.col.querySelectorAll('.answer-slot').length, 0);
}

// What a chat shows, in order, with the marks of the person's bubbles.
function seenOf(v) {
  return v.items().filter((e) => !e.classList.contains('chat-intro') && !e.classList.contains('answer-slot') && !/^Conversa anterior carregada/.test(e.textContent)).map((e) => {
    const mark = e.classList.contains('dropped') ? '[não enviada] ' : e.classList.contains('waiting') ? '[na fila] ' : '';
    const text = e.classList.contains('tool') ? 'ferramenta: ' + e.querySelector('.tool-sum').textContent : e.textContent;
    return mark + text.replace(/não enviada$|na fila$/, '').replace(/Copiar$/, '').trim();
  });
}

// A Codex turn whose answer had not started when two messages were queued
// (its command ran first), their merged turn, then two messages sent right
// after an answer while its process was still leaving: the log as the native
// side writes it, drawn in the order it was lived.
const UNTYPED_SEEN = [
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

test('reopened: an answer that had not started typing stands above the messages queued during it', async () => {
  for (const detached of [false, true]) {
    const v = load(detached);
    v.ctx.__st = { lines: fixture('codex-queue-untyped-log.jsonl'), busy: false, pending: [], orq: false, live: [], queued: [] };
    v.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
    await v.run('__p');
    assert.deepStrictEqual(seenOf(v), UNTYPED_SEEN, detached ? 'log off the page' : 'log on the page');
    assert.strictEqual(v.chat.col.querySelectorAll('.answer-slot').length, 0);
  }
});

test('live: the same turns are drawn in the same order, and a message sent while the process leaves is marked', () => {
  const v = load();
  const lines = fixture('codex-queue-untyped-log.jsonl').map((l) => JSON.parse(l));
  const send = (text) => v.run(`__chat.draft = ${JSON.stringify(text)}; submit(__chat)`);
  const echo = (line) => v.feed(line);
  const queue = (texts, sending) => v.feed({ dropped: 0, sending: !!sending, texts, type: 'qox_queue' });
  send('Explique com calma');
  echo(lines[0]);
  v.feed(lines[1]);
  send('fila um');
  echo(lines[2]);
  queue(['fila um']);
  send('fila dois');
  echo(lines[3]);
  queue(['fila um', 'fila dois']);
  assert.deepStrictEqual(seenOf(v), ['Explique com calma', '[na fila] fila um', '[na fila] fila dois']);
  v.feed(lines.slice(4, 8));
  v.feed(own.turn());
  queue([], true);
  v.feed(lines.slice(8, 10));
  v.feed(own.turn());
  assert.strictEqual(v.chat.busy, false);
  // The answer is shown finished; its process is still leaving when the
  // next two are sent: the core queues them until it left.
  send('logo depois');
  echo(lines[10]);
  queue(['logo depois']);
  send('um segundo depois');
  echo(lines[11]);
  queue(['logo depois', 'um segundo depois']);
  assert.deepStrictEqual(seenOf(v).slice(-2), ['[na fila] logo depois', '[na fila] um segundo depois']);
  queue([], true);
  v.feed(lines.slice(12));
  v.feed(own.turn());
  const seen = seenOf(v).filter((t) => !/^Respondido em/.test(t));
  assert.deepStrictEqual(seen, UNTYPED_SEEN);
  // Each turn's timing note closes that turn, above what waited during it.
  assert.deepStrictEqual(seenOf(v).map((t) => t.replace(/^Respondido em .*/, '[respondido]')).filter((t, i, all) => t === '[respondido]' || all[i + 1] === '[respondido]'),
    ['Com calma: a loja lê o README primeiro.Depois ela monta as páginas.', '[respondido]',
      'Resposta da fila: um e dois.', '[respondido]', 'Resposta das duas seguintes.', '[respondido]']);
});

// A Codex chat whose log starts with a message that waited for the process of
// the answer before it to leave (queued, no turn running), then two queued
// during the answer that message got: reopened as lived, whether or not the
// log says which waited for a leaving process (logs written before it did).
test('reopened: a turn whose own message waited for a leaving process keeps its answer above what was queued during it', async () => {
  const saved = fixture('codex-queue-first-leaving-log.jsonl');
  const unmarked = saved.map((l) => JSON.stringify(Object.assign(JSON.parse(l), { leaving: undefined })));
  for (const [lines, what] of [[saved, 'marked'], [unmarked, 'unmarked']]) {
    for (const detached of [false, true]) {
      const v = load(detached);
      v.ctx.__st = { lines, busy: false, pending: [], orq: false, live: [], queued: [] };
      v.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
      await v.run('__p');
      assert.deepStrictEqual(seenOf(v), ['Explique o projeto com calma',
        'Resposta longa: o projeto lê a configuração e depois serve as páginas.', 'fila um', 'fila dois',
        'Respondi as duas da fila.'], what + (detached ? ', log off the page' : ', log on the page'));
      assert.strictEqual(v.chat.col.querySelectorAll('.answer-slot').length, 0);
    }
  }
});

// Only the messages that still waited read "não enviada": one queued earlier
// and sent with the turn after it keeps no mark.
test('reopened after a kill: exactly the messages that waited read "não enviada", below the notes that say why', async () => {
  for (const [name, want] of KILLED_LOGS) {
    for (const detached of [false, true]) {
      const v = load(detached);
      v.ctx.__st = { lines: fixture(name), busy: false, pending: [], orq: false, live: [], queued: [] };
      v.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
      await v.run('__p');
      assert.deepStrictEqual(seenOf(v), want, name + (detached ? ', log off the page' : ', log on the page'));
      assert.strictEqual(v.chat.col.querySelectorAll('.msg.me.waiting').length, 0, name);
    }
  }
});

// Claude asks a permission before any text; a message queued meanwhile
// waits below the card and below the answer given after the "Permitir".
test('a message queued while a permission card waits stays below that turn\'s answer, live and reopened', async () => {
  const lines = fixture('claude-perm-ask-turn.jsonl').map((l) => JSON.parse(l));
  const reqAt = lines.findIndex((l) => l.type === 'control_request' && l.request.tool_name === 'Bash');
  const before = lines.slice(0, reqAt).filter((l) => l.type !== 'stream_event' && !(l.type === 'assistant' && l.message.content.some((b) => b.type === 'text')));
  const req = lines[reqAt];
  const answer = { type: 'assistant', message: { content: [{ type: 'text', text: 'Criei novo.txt.' }] } };
  const result = { type: 'result', is_error: false, duration_ms: 900 };
  const v = load();
  v.run('__chat.draft = "Crie novo.txt"; submit(__chat)');
  v.feed(own.user('Crie novo.txt'));
  v.feed(before.concat([req]));
  v.run('__chat.draft = "e mostre o conteúdo"; submit(__chat)');
  v.feed(own.user('e mostre o conteúdo', { queued: true }));
  v.feed(own.perm(req, true, 'person'));
  v.feed([answer, result]);
  const live = seenOf(v).filter((t) => !/^Respondido em/.test(t));
  const card = live.findIndex((t) => /touch novo\.txt/.test(t));
  assert.ok(card > 0, live.join(' | '));
  assert.deepStrictEqual(live.slice(-2), ['Criei novo.txt.', '[na fila] e mostre o conteúdo']);

  const w = load(true);
  const saved = [own.user('Crie novo.txt')].concat(before, [own.user('e mostre o conteúdo', { queued: true }), own.perm(req, true, 'person'), answer, result]);
  w.ctx.__st = { lines: saved.map((l) => JSON.stringify(l)), busy: false, pending: [], orq: false, live: [], queued: ['e mostre o conteúdo'] };
  w.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
  await w.run('__p');
  assert.deepStrictEqual(seenOf(w).slice(-2), ['Criei novo.txt.', '[na fila] e mostre o conteúdo']);
});

// What turns ended with is in the log as the chat's own lines: a reopened
// chat shows it where it happened, and an old refusal of the account does
// not sign the person out now.
test('a reopened chat shows what each turn ended with and nothing more', async () => {
  const v = load(true);
  const lines = [
    own.user('primeira'),
    { text: 'Não deu para retomar a conversa anterior, então comecei uma nova.', type: 'qox_note' },
    { type: 'assistant', message: { content: [{ type: 'tool_use', id: 'toolu_1', name: 'Bash', input: { command: 'ls' } }] } },
    own.turn({ error: 'O Claude Code encerrou antes de responder.' }),
    own.user('segunda'),
    own.turn({ error: 'O Claude não está conectado à sua conta.', signed_out: true }),
    own.user('terceira'),
    own.turn({ stopped: true }),
  ].map((l) => JSON.stringify(l));
  v.run("state.claude = { found: true, logged_in: true, path: '/bin/claude' }");
  v.ctx.__st = { lines, busy: false, pending: [], orq: false, live: [], queued: [] };
  v.run(`invoke = function (name, args) { __calls.push({ name: name, args: args }); return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
  await v.run('__p');
  const seen = v.items().filter((e) => !e.classList.contains('chat-intro')).map((e) =>
    (e.classList.contains('error') ? '[erro] ' : '') + (e.classList.contains('tool') ? 'ferramenta: ' + e.querySelector('.tool-state').textContent : e.textContent.replace(/Copiar$/, '').trim()));
  assert.deepStrictEqual(seen, [
    'primeira',
    'Não deu para retomar a conversa anterior, então comecei uma nova.',
    'ferramenta: —',
    '[erro] O Claude Code encerrou antes de responder.',
    'segunda',
    '[erro] O Claude não está conectado à sua conta.',
    'terceira',
    'Parado.',
    'Conversa anterior carregada. O Claude lembra dela.',
  ]);
  assert.strictEqual(v.run('state.claude.logged_in'), true);
  assert.ok(!v.calls.some((c) => c.name === 'chats_seen'));
});

test('retries of the model\'s server show as one note until the answer starts; a replayed cancel marks its bubbles', () => {
  const v = load();
  v.run('__chat.busy = true; showDots(__chat)');
  const retry = (attempt, status) => ({ attempt, error: 'unknown', error_status: status, max_retries: 10, subtype: 'api_retry', type: 'system' });
  v.feed([retry(1, null), retry(3, null)]);
  const notes = () => v.items().filter((e) => e.classList.contains('retry'));
  assert.deepStrictEqual(notes().map((e) => e.textContent), ['Sem resposta do servidor do modelo; tentando de novo (3 de 10)…']);
  v.feed(retry(4, 401));
  assert.deepStrictEqual(notes().map((e) => e.textContent), ['O servidor do modelo recusou a conta; tentando de novo (4 de 10)…']);
  v.feed({ event: { delta: { text: 'Oi', type: 'text_delta' }, index: 0, type: 'content_block_delta' }, type: 'stream_event' });
  assert.strictEqual(notes().length, 0);
  v.feed(retry(1, null), false);
  assert.strictEqual(notes().length, 0, 'a replay shows no retry');

  const w = load();
  w.feed([own.user('primeira'), own.user('na fila', { queued: true }),
    { dropped: 1, text: 'A mensagem que esperava foi cancelada.', type: 'qox_note' }], false);
  w.run('markQueuedAfterReplay(__chat)');
  assert.deepStrictEqual(w.items().filter((e) => e.classList.contains('dropped')).map((e) => e.dataset.text), ['na fila']);
});

// A lost conversation started afresh gets the block of a fresh one: its card
// replaces the first one, which the agent never read; a later turn's card
// is its own.
test('a memory card given again in the same turn takes the first one\'s place', () => {
  const v = load();
  const mem = (text, news) => ({ news, provider: 'claude', text: 'Antes.\n\n' + text + '\n\nDepois.', type: 'qox_memory' });
  v.feed([own.user('oi'), mem('desde a sua última mensagem: nada', 0)], false);
  v.feed({ text: 'Não deu para retomar a conversa anterior, então comecei uma nova.', type: 'qox_note' });
  v.feed(mem('tudo do projeto', 3));
  const cards = () => v.items().filter((e) => e.classList.contains('mem-note'));
  assert.deepStrictEqual(cards().map((e) => e.querySelector('.mem-text').textContent), ['tudo do projeto']);
  v.feed([{ type: 'assistant', message: { content: [{ type: 'text', text: 'Oi!' }] } }, own.user('e agora?'), mem('outra', 1)]);
  assert.deepStrictEqual(cards().map((e) => e.querySelector('.mem-text').textContent), ['tudo do projeto', 'outra']);
});

test('the message sent carries the picked mode, the hints and every tab\'s choices', () => {
  const v = load();
  const msg = (mode, provider) => {
    v.run(`__m = chatFor(${JSON.stringify(provider || 'claude')}, { cwd: '/p', title: 'p', context: 'Contexto.' }); __m.mode = ${JSON.stringify(mode)};`);
    return JSON.parse(v.run('JSON.stringify(chatMessage(__m, "oi", ["/p/a.png"]))'));
  };
  const auto = msg('auto');
  assert.strictEqual(auto.mode, 'acceptEdits');
  assert.deepStrictEqual(auto.policy, { allowAll: true });
  assert.ok(auto.context.startsWith('Contexto. Quando sugerir um comando'));
  assert.ok(auto.context.endsWith('diga no fim o que decidiu.'));
  const plan = msg('plan');
  assert.strictEqual(plan.mode, 'plan');
  assert.deepStrictEqual(plan.policy, { allowAll: false });
  assert.ok(!plan.context.includes('sem perguntas'));
  assert.deepStrictEqual(Object.keys(plan.team), ['claude', 'codex', 'antigravity', 'kilo']);
  assert.deepStrictEqual(plan.files, ['/p/a.png']);
  const codex = msg('write', 'codex');
  assert.ok(codex.context.includes('Não inicie servidores'));
  assert.strictEqual(codex.mode, 'write');
  // Efforts: none without a list; the picked one when listed, else the model's own, else the first.
  v.run(`state.models.codex = [{ id: '', label: 'Modelo padrão', efforts: [] },
    { id: 'gpt-x', label: 'GPT X', efforts: [{ id: 'low', label: 'Baixa' }, { id: 'high', label: 'Alta' }], effort: 'high' }]`);
  const eff = (model, effort) => v.run(`(__m.model = ${JSON.stringify(model)}, __m.effort = ${JSON.stringify(effort)}, effortInUse(__m))`);
  assert.strictEqual(eff('', 'high'), '');
  assert.strictEqual(eff('gpt-x', 'low'), 'low');
  assert.strictEqual(eff('gpt-x', 'max'), 'high');
  // A remembered program model of one effort becomes its family with that effort.
  v.run(`state.models.antigravity = [{ id: 'fam', label: 'F', efforts: [{ id: 'high', label: 'Alta', model: 'fam-high' }] }];
    __a = chatFor('antigravity', { cwd: '/p' }); __a.model = 'fam-high'; fitModel(__a); __b = chatFor('antigravity', { cwd: '/q' }); __b.model = 'sumiu'; fitModel(__b);`);
  assert.deepStrictEqual(JSON.parse(v.run('JSON.stringify([__a.model, __a.effort, __b.model])')), ['fam', 'high', '']);
});

test('lines arriving while the saved conversation loads are drawn once, after it, as text or as read', async () => {
  // A line the reader read whole arrives as its value, any other as its text.
  for (const asValue of [false, true]) {
    const v = load();
    const saved = [JSON.stringify(own.user('antes')), JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: 'resposta salva' }] } })];
    let answer;
    v.ctx.__saved = saved;
    v.ctx.__wait = new Promise((r) => { answer = r; });
    v.run(`invoke = function (name, args) {
      __calls.push({ name: name, args: args });
      if (name === 'chat_open') return __wait;
      return Promise.resolve(null);
    }; __p = loadChat(__chat);`);
    // One line the replay also holds, one it does not.
    v.run(`const __live = ${asValue} ? JSON.parse(__saved[1]) : __saved[1];
           onChatEvent({ key: __chat.key, line: __live }); onChatEvent({ key: __chat.key, line: '{"type":"qox_note","text":"nova"}' });
           onChatEvent({ key: 'dir:/outra', line: '{"type":"qox_note","text":"de outra conversa"}' });`);
    assert.strictEqual(v.items().filter((e) => !e.classList.contains('chat-intro')).length, 0);
    answer({ lines: saved, busy: false, pending: [], orq: false, live: [], queued: [] });
    await v.run('__p');
    const texts = v.items().map((e) => e.textContent);
    assert.deepStrictEqual(texts.filter((t) => /resposta salva/.test(t)).length, 1, asValue ? 'as read' : 'as text');
    assert.deepStrictEqual(texts.slice(-2), ['Conversa anterior carregada. O Claude lembra dela.', 'nova']);
    assert.ok(!texts.some((t) => /outra conversa/.test(t)));
  }
});

const delta = (text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } } });

test('a streaming answer is drawn as Markdown while it types, and the finished answer keeps that drawing', () => {
  const v = load();
  v.run('__chat.busy = true; showDots(__chat)');
  const text = 'Resumo:\n\n| porta | uso |\n|---|---|\n| 3000 | web |\n\n```bash\nnpm run dev\n```\n\nVeja http://localhost:3000 agora.';
  // Cut in odd places: inside the table, inside the fence, inside the link.
  const cuts = [3, 14, 30, 47, 58, 66, 80, text.length];
  let at = 0;
  for (const c of cuts) {
    v.feed(delta(text.slice(at, c)));
    at = c;
    if (c === 58) {
      const typing = v.items().find((e) => e.classList.contains('typing'));
      assert.ok(typing.querySelector('table'), 'a table is a table before the answer ends');
      assert.strictEqual(typing.querySelector('td').textContent, '3000');
    }
  }
  const typing = v.items().find((e) => e.classList.contains('typing'));
  assert.strictEqual(typing.querySelector('.code-box pre').textContent, 'npm run dev');
  assert.strictEqual(typing.querySelectorAll('table').length, 1, 'kept blocks are drawn once');
  v.feed({ type: 'assistant', message: { content: [{ type: 'text', text }] } });
  const answers = v.items().filter((e) => e.classList.contains('ai'));
  assert.strictEqual(answers.length, 1);
  assert.strictEqual(answers[0], typing, 'the typed bubble becomes the answer');
  assert.ok(!answers[0].classList.contains('typing'));
  assert.strictEqual(answers[0].querySelector('.lchip').title, 'http://localhost:3000');
  assert.ok(answers[0].querySelectorAll('button').some((b) => b.textContent === 'Copiar'));
});

test('a long streamed paragraph redraws only its end, and live lines are drawn a batch at a time', async () => {
  const v = load();
  v.run('__chat.busy = true');
  const send = (from, to) => {
    for (let i = from; i < to; i++) {
      v.ctx.__l = JSON.stringify(delta('linha ' + i + ' do texto\n'));
      v.run('onChatEvent({ key: __chat.key, line: __l })');
    }
  };
  const frame = () => new Promise((r) => setTimeout(r, 120));
  // 3,000 lines of one paragraph arrive as live events before the next frame.
  send(0, 3000);
  assert.strictEqual(v.items().filter((e) => e.classList.contains('typing')).length, 0, 'nothing is drawn before the frame');
  await frame();
  const typing = v.items().find((e) => e.classList.contains('typing'));
  assert.ok(typing, 'the batch is drawn');
  const body = typing.querySelector('.md');
  const first = body.childNodes[0];
  send(3000, 3010);
  await frame();
  assert.strictEqual(body.childNodes[0], first, 'what was kept is not drawn again');
  assert.ok(body.childNodes.length > 1);
  const tail = v.run('__chat.typing.open.length');
  assert.ok(tail <= 4000, 'what is drawn again stays small: ' + tail);
  assert.match(body.textContent, /linha 3009 do texto$/);
});

// Two Codex turns whose first items are both "item_0" (a log of before each
// turn had ids of its own): each command keeps its card and its result.
test('a reopened Codex chat keeps every turn\'s command card', async () => {
  const v = load(true);
  const use = (id, command) => ({ type: 'assistant', message: { content: [{ id, input: { command }, name: 'Bash', type: 'tool_use' }] } });
  const done = (id, content, failed) => ({ type: 'user', message: { content: [{ content, is_error: failed, tool_use_id: id, type: 'tool_result' }] } });
  const lines = [
    own.user('liste'), use('item_0', 'ls -a'), done('item_0', '.\n..\n', false),
    { duration_ms: 10, is_error: false, type: 'result' },
    own.user('rode os testes'), use('item_0', 'npm test'), done('item_0', 'falhou', true),
    { duration_ms: 10, is_error: false, type: 'result' },
  ].map((l) => JSON.stringify(l));
  v.ctx.__st = { lines, busy: false, pending: [], orq: false, live: [], queued: [] };
  v.run(`invoke = function (name, args) { return Promise.resolve(name === 'chat_open' ? __st : null); }; __p = loadChat(__chat);`);
  await v.run('__p');
  const cards = v.items().filter((e) => e.classList.contains('tool')).map((e) =>
    e.querySelector('.tool-sum').textContent + ' ' + e.querySelector('.tool-state').textContent);
  assert.deepStrictEqual(cards, ['ls -a ok', 'npm test falhou']);
});
