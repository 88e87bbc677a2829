'use strict';
// The orchestra view against the real core: stored orchestra lines replayed by
// "chat_open" from a chat log laid in the data folder, live lines sent through
// the core's own event emitter (comparison columns, a delegation console), the
// composer's controls and the hand-over to "orq_run". Claude counts as signed
// in through the real claude and the scripted model server.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, ROOT, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv, haveClaude } = require('./support/agents');

const APP = 'zud.iruvoro.rozazov';
const WAIT = BOUND;
const SHOTS = process.env.QOX_SHOTS || path.join(ROOT, 'build', 'shots');
let model;
let bridge;
let scratch;
const at = Math.floor(Date.now() / 1000) - 300;

// The chat log's file name, as the core names it: FNV-1a 64 of the key.
function logName(key) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(key, 'utf8')) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0') + '.jsonl';
}

function project(name) {
  const dir = path.join(bridge.dirs.home, 'projetos', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

function writeLog(key, lines) {
  const dir = path.join(bridge.dirs.data, APP, 'chats');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, logName(key)), lines.map((l) => JSON.stringify(l) + '\n').join(''), { mode: 0o600 });
}

async function emitChat(key, line) {
  const res = await fetch(bridge.url + '/test/emit', {
    method: 'POST',
    headers: { 'X-Qox-Token': bridge.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event: 'chat', payload: { key, line: JSON.stringify(line) } }),
  });
  assert.strictEqual(res.status, 200);
}

function until(page, fn, arg, timeout) {
  return page.waitForFunction(fn, arg, { timeout: timeout || WAIT, polling: 50 });
}

async function openClaudeChat(page, cwd, title) {
  await page.evaluate(([c, t]) => { openChat({ cwd: c, title: t }, 'claude'); }, [cwd, title]);
  await page.locator('#pane .composer-input').waitFor({ timeout: WAIT });
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.screenshot({ path: path.join(SHOTS, name + '-' + theme + '.png') });
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
}

const say = (text) => ({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'text', text }] }, parent_tool_use_id: null });
const orq = (kind, fields) => Object.assign({ type: 'qox_orq', kind }, fields || {});

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  model = await startModelServer([], scratch);
  bridge = await startBridge({ env: claudeEnv(model.port) });
});

after(async () => {
  if (bridge) await bridge.stop();
  if (model) await model.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

test('the real claude of the test set-up is there', () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
});

test('a reopened chat shows the plan, the stored notes and each step, without live parts', async () => {
  const cwd = project('loja');
  writeLog('dir:' + cwd, [
    { type: 'qox_user', text: 'Qual a melhor forma de cachear o catálogo?', files: [], at },
    orq('plan', { plan: { mode: 'compare', steps: [{ who: 'claude', role: 'responder' }, { who: 'codex', role: 'responder' }], why: 'Duas opiniões valem mais aqui.', decidedBy: 'claude' }, at }),
    orq('note', { text: 'O Kilo não está conectado e ficou de fora.', at }),
    orq('step', { step: 1, provider: 'claude', role: '', text: 'Use **Redis** com expiração de 5 minutos.', ok: true, at }),
    orq('step', { step: 2, provider: 'codex', role: '', text: 'Parei no limite.', ok: false, at }),
    { type: 'qox_user', text: 'Agora aplique.', files: [], at: at + 10 },
    orq('plan', { plan: { mode: 'delegate', steps: [{ who: 'codex', role: 'delegado', task: 'Escreva o cache em src/cache.js' }], decidedBy: 'claude' }, at: at + 20 }),
    orq('step', { step: 1, provider: 'codex', role: 'delegado', text: 'Criei src/cache.js com Redis.', ok: true, at: at + 30 }),
  ]);
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openClaudeChat(page, cwd, 'loja');
    await until(page, () => document.querySelectorAll('#pane .orq-plan').length === 2);
    const plans = await page.$$eval('#pane .orq-plan', (els) => els.map((e) => ({
      title: e.querySelector('.orq-plan-title').textContent,
      by: e.querySelector('.orq-plan-by') ? e.querySelector('.orq-plan-by').textContent : null,
      why: e.querySelector('.orq-why') ? e.querySelector('.orq-why').textContent : null,
      lanes: e.querySelector('.orq-lanes').textContent,
    })));
    assert.deepStrictEqual(plans, [
      { title: 'Orquestra · Comparar', by: 'decidido pelo Claude', why: 'Duas opiniões valem mais aqui.', lanes: 'Claude+Codex' },
      { title: 'Delegação', by: 'o Claude passou uma tarefa', why: null, lanes: 'Codex' },
    ]);
    assert.deepStrictEqual(await page.$$eval('#pane .note-line', (els) => els.map((e) => e.textContent).filter((t) => !t.startsWith('Conversa anterior'))),
      ['O Kilo não está conectado e ficou de fora.']);
    const steps = await page.$$eval('#pane .orq-stepbox', (els) => els.map((e) => [
      e.querySelector('.orq-step-head b').textContent, e.querySelector('.orq-state').textContent,
      e.querySelector('.orq-final') ? e.querySelector('.orq-final').textContent : '']));
    assert.deepStrictEqual(steps, [['Claude', 'feito', 'Use Redis com expiração de 5 minutos.'], ['Codex', 'parou', 'Parei no limite.']]);
    // The delegated task: a closed console, folded, with its task and result.
    const con = await page.$eval('#pane .orq-console', (e) => ({
      folded: e.classList.contains('folded'),
      label: e.getAttribute('aria-label'),
      state: e.querySelector('.con-state').textContent,
      task: e.querySelector('.con-task-text').textContent,
      result: e.querySelector('.orq-final').textContent,
      last: e.querySelector('.con-last').textContent,
    }));
    assert.deepStrictEqual(con, {
      folded: true, label: 'Console: o Claude delegou ao Codex', state: 'concluído',
      task: 'Escreva o cache em src/cache.js', result: 'Criei src/cache.js com Redis.', last: 'resultado entregue ao Claude',
    });
    assert.strictEqual(await page.locator('#pane .orq-cols').count(), 0);
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'idle');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a comparison plays live in columns and one proposal goes to the composer', async () => {
  const cwd = project('catalogo');
  const key = 'dir:' + cwd;
  const view = await openPage(bridge, { viewport: { width: 1280, height: 860 } });
  const { page } = view;
  try {
    await openClaudeChat(page, cwd, 'catalogo');
    await emitChat(key, orq('deciding', { on: true, provider: 'claude' }));
    await until(page, () => Array.from(document.querySelectorAll('#pane .note-line')).some((n) => n.textContent === 'O Claude está decidindo a orquestra…'));
    // A line of an orchestra nobody picked here marks the chat as playing.
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'stop');
    await emitChat(key, orq('deciding', { on: false }));
    await emitChat(key, orq('plan', { plan: { mode: 'compare', steps: [{ who: 'claude', role: 'responder' }, { who: 'codex', role: 'responder' }], decidedBy: 'claude' }, at }));
    await emitChat(key, orq('begin', { step: 1, provider: 'claude', role: '', key: 'orq:' + key, col: 0, cols: 2 }));
    await emitChat(key, orq('begin', { step: 2, provider: 'codex', role: '', key: 'orq:codex:' + key, col: 1, cols: 2 }));
    await emitChat(key, orq('line', { step: 1, line: say('Proposta do Claude: **cache em memória** com LRU.') }));
    await emitChat(key, orq('line', { step: 2, line: say('Proposta do Codex: Redis.') }));
    await emitChat(key, orq('line', { step: 9, line: say('de um passo que não existe') }));
    await until(page, () => document.querySelectorAll('#pane .orq-col .msg.ai').length === 2);
    assert.strictEqual(await page.locator('#pane .note-line', { hasText: 'decidindo' }).count(), 0);
    assert.strictEqual(await page.getAttribute('#pane .orq-cols', 'class'), 'orq-cols n2');
    await emitChat(key, orq('step', { step: 1, provider: 'claude', role: '', text: 'Proposta do Claude: **cache em memória** com LRU.', ok: true, at }));
    await emitChat(key, orq('step', { step: 2, provider: 'codex', role: '', text: 'Proposta do Codex: Redis.', ok: true, at }));
    await until(page, () => document.querySelectorAll('#pane .orq-follow button').length === 2);
    const cols = await page.$$eval('#pane .orq-col', (els) => els.map((e) => [
      e.querySelector('.orq-step-head b').textContent, e.querySelector('.orq-state').textContent,
      e.querySelector('.msg.ai .md').textContent, e.querySelector('.orq-follow button').title]));
    assert.deepStrictEqual(cols, [
      ['Claude', 'feito', 'Proposta do Claude: cache em memória com LRU.', 'Põe a proposta do Claude na caixa de mensagem, para você mandar aplicar'],
      ['Codex', 'feito', 'Proposta do Codex: Redis.', 'Põe a proposta do Codex na caixa de mensagem, para você mandar aplicar'],
    ]);
    await shot(page, 'orq-compare');
    await emitChat(key, orq('end'));
    await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'idle');
    await page.click('#pane .orq-col:nth-child(2) .orq-follow button');
    assert.strictEqual(await page.inputValue('#pane .composer-input'), 'Siga esta proposta do Codex:\n\nProposta do Codex: Redis.');
    assert.strictEqual(await page.evaluate((k) => chats.get(k).orq, key), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a delegation console connects, types, runs the task, delivers and folds', async () => {
  const cwd = project('api');
  const key = 'dir:' + cwd;
  const view = await openPage(bridge, { viewport: { width: 1280, height: 860 } });
  const { page } = view;
  try {
    await openClaudeChat(page, cwd, 'api');
    await emitChat(key, orq('plan', { plan: { mode: 'delegate', steps: [{ who: 'codex', role: 'delegado', task: 'Escreva os testes de src/rotas.js' }, { who: 'kilo', role: 'delegado', task: 'Revise o README' }], decidedBy: 'claude' }, at }));
    await emitChat(key, orq('begin', { step: 1, provider: 'codex', role: 'delegado', key: 'orq:codex:' + key, from: 'claude', task: 'Escreva os testes de src/rotas.js', with: 'GPT-5 · força alta' }));
    await until(page, () => document.querySelector('#pane .orq-console') !== null);
    const head = await page.$eval('#pane .orq-console', (e) => ({
      label: e.getAttribute('aria-label'), title: e.querySelector('.con-title b').textContent,
      with: e.querySelector('.con-with').textContent, clock: e.querySelector('.con-clock').textContent,
    }));
    assert.deepStrictEqual(head, { label: 'Console: o Claude delegou ao Codex', title: 'Claude → Codex', with: 'GPT-5 · força alta', clock: '0:00' });
    assert.strictEqual(await page.textContent('#pane .orq-plan .orq-plan-by'), 'o Claude passou 2 tarefas');
    // Typed out, then connected and live.
    await until(page, () => document.querySelector('#pane .orq-console').getAttribute('data-state') === 'live');
    const rows = await page.$$eval('#pane .orq-console .con-row', (els) => els.map((e) => e.textContent));
    assert.deepStrictEqual(rows, ['abrindo canal com o Codex', 'pasta api · conversa própria do Codex', 'GPT-5 · força alta', 'conectado', 'tarefaEscreva os testes de src/rotas.js']);
    assert.strictEqual(await page.textContent('#pane .orq-console .con-state'), 'ao vivo');
    assert.strictEqual(await page.locator('#pane .orq-console .thinking').count(), 1);
    await until(page, () => document.querySelector('#pane .orq-console .con-clock').textContent !== '0:00', null, BOUND);

    await emitChat(key, orq('line', { step: 1, line: say('Escrevi 4 testes em test/rotas.test.js.') }));
    await until(page, () => document.querySelector('#pane .orq-console .con-lines .msg.ai') !== null);
    await shot(page, 'orq-console');

    // Full window, and Escape brings it back.
    await page.click('#pane .orq-console .con-full');
    assert.strictEqual(await page.getAttribute('#pane .orq-console .con-full', 'title'), 'Voltar para a conversa (Esc)');
    // It covers the window, not only the pane that holds it.
    const margins = await page.$eval('#pane .orq-console.full', (el) => {
      const r = el.getBoundingClientRect();
      return [r.left, r.top, window.innerWidth - r.right, window.innerHeight - r.bottom].map(Math.round);
    });
    assert.deepStrictEqual(margins, [16, 16, 16, 16]);
    await shot(page, 'orq-console-full');
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.locator('#pane .orq-console.full').count(), 0);
    assert.strictEqual(await page.getAttribute('#pane .orq-console .con-full', 'title'), 'Ampliar o console');
    assert.ok(await page.evaluate(() => state.chat !== null), 'o Esc não fechou a conversa');

    await emitChat(key, orq('step', { step: 1, provider: 'codex', role: 'delegado', text: 'Escrevi 4 testes.', ok: true, at }));
    await until(page, () => document.querySelector('#pane .orq-console').getAttribute('data-state') === 'done');
    assert.strictEqual(await page.textContent('#pane .orq-console .con-state'), 'concluído');
    assert.strictEqual(await page.textContent('#pane .orq-console .con-last'), 'resultado entregue ao Claude');
    // The delegating assistant thinks again; the console folds after its return,
    // unless the person touched it (the Escape above counts as enlarging it).
    assert.strictEqual(await page.locator('#pane .chat-col > .thinking').count(), 1);
    // The return's timer has run once the console is no longer returning.
    await until(page, () => document.querySelector('#pane .orq-console.returning') === null, null, BOUND);
    assert.strictEqual(await page.locator('#pane .orq-console.folded').count(), 0);

    // A second task, untouched, folds by itself; the end stops everything.
    await emitChat(key, orq('begin', { step: 2, provider: 'kilo', role: 'delegado', key: 'orq:kilo:' + key, from: 'claude', task: 'Revise o README', with: '' }));
    await until(page, () => document.querySelectorAll('#pane .orq-console').length === 2);
    assert.strictEqual(await page.locator('#pane .orq-console').nth(1).locator('.con-with').textContent(), 'tarefa delegada');
    await emitChat(key, orq('end'));
    const second = page.locator('#pane .orq-console').nth(1);
    await until(page, () => document.querySelectorAll('#pane .orq-console')[1].getAttribute('data-state') === 'failed');
    assert.strictEqual(await second.locator('.con-last').textContent(), 'parou sem entregar um resultado');
    await until(page, () => document.querySelectorAll('#pane .orq-console')[1].classList.contains('folded'), null, BOUND);
    await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'idle');
    assert.strictEqual(await page.locator('#pane .thinking').count(), 0);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('with reduced motion the console rows appear at once', async () => {
  const cwd = project('calmo');
  const key = 'dir:' + cwd;
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await openClaudeChat(page, cwd, 'calmo');
    await page.evaluate(() => {
      window.__rows = [];
      new MutationObserver(() => {
        const c = document.querySelector('#pane .orq-console');
        if (c) window.__rows.push(c.querySelectorAll('.con-row').length);
      }).observe(document.querySelector('#pane .chat-col'), { childList: true, subtree: true, characterData: true });
    });
    await emitChat(key, orq('begin', { step: 1, provider: 'codex', role: 'delegado', key: 'orq:codex:' + key, from: 'claude', task: 'Rode o lint', with: '' }));
    await until(page, () => document.querySelector('#pane .orq-console') !== null);
    // The rows were all there in the first frame the console was seen in.
    const first = await page.evaluate(() => window.__rows.find((n) => n > 0));
    assert.strictEqual(first, 4);
    assert.strictEqual(await page.getAttribute('#pane .orq-console', 'data-state'), 'live');
    await emitChat(key, orq('end'));
    await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'idle');
  } finally {
    await view.close();
  }
});

test('the composer controls: stored choice, the confirmed no-questions toggle and the hand-over', async () => {
  const cwd = project('painel');
  const view = await openPage(bridge, {
    prepare: (p) => p.addInitScript(() => {
      if (!sessionStorage.getItem('__seeded')) {
        localStorage.setItem('qox.orq', JSON.stringify({ mode: 'relay', noAsk: true }));
        sessionStorage.setItem('__seeded', '1');
      }
    }),
  });
  const { page } = view;
  try {
    await openClaudeChat(page, cwd, 'painel');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="orq"] span'), 'Revezamento');
    assert.strictEqual(await page.getAttribute('#pane .orq-noask', 'aria-pressed'), 'true');

    // Off asks nothing; on asks with the danger button, and "Cancelar" keeps it off.
    await page.click('#pane .orq-noask');
    await until(page, () => document.querySelector('#pane .orq-noask').getAttribute('aria-pressed') === 'false');
    assert.strictEqual(await page.evaluate(() => document.getElementById('confirm').open), false);
    await page.click('#pane .orq-noask');
    await until(page, () => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Ligar o modo sem perguntas?');
    assert.strictEqual(await page.textContent('#confirmOk'), 'Ligar');
    assert.strictEqual(await page.getAttribute('#confirmOk', 'class'), 'btn kill');
    await page.click('#confirmCancel');
    assert.strictEqual(await page.getAttribute('#pane .orq-noask', 'aria-pressed'), 'false');
    assert.deepStrictEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('qox.orq'))), { mode: 'relay', noAsk: false });

    // "Comparar" from the picker, then a message goes to "orq_run".
    await page.click('#pane .pill[data-picker="orq"]');
    await page.click('.menu .menu-opt[data-id="compare"]');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="orq"] span'), 'Comparar');
    await page.fill('#pane .composer-input', 'Como deixo a busca mais rápida?');
    await page.press('#pane .composer-input', 'Enter');
    await until(page, () => document.querySelectorAll('#pane .msg.me').length === 1);
    for (let i = 0; i < 200 && !view.calls('orq_run').length; i++) await new Promise((r) => setTimeout(r, 50));
    const [call] = view.calls('orq_run');
    assert.ok(call, 'orq_run chamado');
    assert.strictEqual(call.args.key, 'dir:' + cwd);
    const req = call.args.req;
    assert.deepStrictEqual(Object.keys(req).sort(), ['addDirs', 'choice', 'context', 'cwd', 'files', 'folder', 'noAsk', 'noAskHint', 'prefs', 'provider', 'text', 'turnHint']);
    assert.deepStrictEqual([req.provider, req.cwd, req.folder, req.text, req.choice, req.noAsk], ['claude', cwd, cwd, 'Como deixo a busca mais rápida?', 'compare', false]);
    assert.strictEqual(req.turnHint, 'Não inicie servidores que ficam rodando sem terminar (eles travam a resposta): mostre o comando num bloco bash de uma linha.');
    assert.match(req.context, /^Quando sugerir um comando para a pessoa rodar/);
    assert.deepStrictEqual(Object.keys(req.prefs).sort(), ['antigravity', 'claude', 'codex', 'kilo']);
    // Whatever the core makes of it (the test agents may be found and play), a stop frees the chat.
    await page.evaluate((k) => orqStop(chats.get(k)), 'dir:' + cwd);
    await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'idle');
    assert.strictEqual(await page.evaluate((k) => chats.get(k).orq, 'dir:' + cwd), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
