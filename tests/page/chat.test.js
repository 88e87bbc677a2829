'use strict';
// The chat view against the real core and the real Claude Code program, which
// talks to the scripted model server on 127.0.0.1: a whole conversation typed
// in the page (stream, tool cards, permission and question cards, the queue),
// the sign-in and missing screens, attachments and dropped files.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv, haveClaude } = require('./support/agents');

// The real claude comes with the test set-up; without it these tests fail, never skip.
test('the real claude of the test set-up is there', () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
});

// Generous: the real claude starts a node runtime per chat on a loaded machine.
const WAIT = BOUND;

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

function project(bridge, name) {
  const dir = path.join(bridge.dirs.home, 'projetos', name);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

async function toastSays(page, text) {
  await until(page, (t) => document.getElementById('toast').textContent === t, text);
}

async function openClaudeChat(page, cwd, title) {
  await page.evaluate(([c, t]) => { openChat({ cwd: c, title: t }, 'claude'); }, [cwd, title]);
}

async function send(page, text) {
  await page.fill('#pane .composer-input', text);
  await page.press('#pane .composer-input', 'Enter');
}

const LONG_ANSWER = [
  '## Como rodar o projeto',
  '',
  'O projeto é um servidor **Vite** com uma API em `server/index.js`. Para subir tudo:',
  '',
  '1. Instale as dependências',
  '2. Rode o servidor de desenvolvimento',
  '3. Abra http://localhost:5173/ no navegador',
  '',
  '```bash',
  'npm run dev',
  '```',
  '',
  'A configuração fica assim:',
  '',
  '```js',
  'export default {',
  '  server: { port: 5173, proxy: { "/api": "http://localhost:3000" } },',
  '};',
  '```',
  '',
  '| comando | o que faz |',
  '| --- | --- |',
  '| `npm run dev` | sobe o Vite |',
  '| `npm test` | roda os testes |',
  '',
  '- Documentação: [Vite](https://vite.dev/guide/)',
  '- Código de erro em `src/erros/lista.ts`',
].join('\n');

const SCRIPT = [
  { say: LONG_ANSWER },
  { tool: 'Bash', input: { command: 'touch criado.txt', description: 'Cria o arquivo' }, text: 'Vou criar o arquivo.' },
  { say: 'Criei o arquivo `criado.txt`.' },
  { tool: 'Bash', input: { command: 'rm -f criado.txt', description: 'Apaga o arquivo' } },
  { say: 'Tudo bem, não apaguei.' },
  { tool: 'AskUserQuestion', input: { questions: [{ question: 'Qual banco usar?', header: 'Banco', multiSelect: false, options: [
    { label: 'Postgres (recomendado)', description: 'Servidor local' }, { label: 'SQLite', description: 'Um arquivo só' }] }] } },
  { say: 'Combinado: vou usar o banco que você escolheu.' },
  { tool: 'Bash', input: { command: 'touch fila.txt', description: 'Cria outro arquivo' } },
  { say: 'Não esperei.' },
];

test('a whole conversation with the real claude: stream, tool cards, allow, deny, a question and the queue', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer(SCRIPT, scratch);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    const cwd = project(bridge, 'loja');
    view = await openPage(bridge);
    const { page } = view;
    await openClaudeChat(page, cwd, 'loja');
    await page.locator('#pane .composer-input').waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#pane .chat-intro h3'), 'Claude em loja');
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'idle');

    // Every element ever added to the conversation, to see the live bubble that
    // the finished answer replaces.
    await page.evaluate(() => {
      window.__seenTyping = false;
      // Lines of one frame are drawn together: the bubble may already be the
      // finished answer when the observer looks, its class telling what it was.
      new MutationObserver((list) => {
        for (const m of list) {
          for (const n of m.addedNodes) if (n.classList && n.classList.contains('typing')) window.__seenTyping = true;
          if (m.type === 'attributes' && /\btyping\b/.test(m.oldValue || '')) window.__seenTyping = true;
        }
      }).observe(document.querySelector('#pane .chat-col'), { childList: true, subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
    });
    await page.fill('#pane .composer-input', 'Como rodo este projeto?');
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'ready');
    await page.press('#pane .composer-input', 'Enter');
    await until(page, () => document.querySelectorAll('#pane .note-line.done').length === 1);
    assert.ok(await page.evaluate(() => window.__seenTyping), 'a resposta chegou digitando');
    const first = page.locator('#pane .msg.ai').first();
    assert.strictEqual(await first.locator('h4').textContent(), 'Como rodar o projeto');
    assert.deepStrictEqual(await first.locator('.code-lang').allTextContents(), ['bash', 'js']);
    assert.deepStrictEqual(await first.locator('.code-box').first().locator('button').allTextContents(), ['Rodar', 'Copiar']);
    assert.deepStrictEqual(await first.locator('.lchip .lchip-name').allTextContents(), ['localhost:5173', 'localhost:3000', 'vite.dev/guide']);
    assert.strictEqual(await first.locator('.md-path').count(), 2);
    assert.match(await page.textContent('#pane .note-line.done'), /^Respondido em \d+,\d s$/);
    assert.strictEqual(await page.locator('#pane .msg.me').count(), 1);
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'idle');

    // "Rodar" asks first; cancelling runs nothing.
    await first.locator('.code-box button', { hasText: 'Rodar' }).click();
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Rodar este comando?');
    assert.strictEqual(await page.textContent('#confirmList .cl'), 'npm run dev');
    await page.click('#confirmCancel');
    assert.strictEqual(view.calls('play').length, 0);

    // A command held for the person: "Permitir", and the tool's result is drawn.
    await send(page, 'Crie o arquivo criado.txt');
    const perm = page.locator('#pane .perm:not(.settled)');
    await perm.waitFor({ timeout: WAIT });
    assert.strictEqual(await perm.locator('.perm-title b').textContent(), 'O Claude quer rodar um comando');
    assert.strictEqual(await perm.locator('.perm-sum').textContent(), 'touch criado.txt');
    const labels = await perm.locator('button').allTextContents();
    assert.deepStrictEqual(labels.slice(0, 2), ['Permitir', 'Negar']);
    assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'stop');
    assert.match(labels[2], /^Sempre permitir “.+” nesta conversa$/);
    // Answered from the keyboard: the cursor goes back to the composer.
    await perm.getByRole('button', { name: 'Permitir', exact: true }).focus();
    await page.keyboard.press('Enter');
    await page.locator('#pane .perm.settled b', { hasText: 'Permitido: rodar um comando' }).waitFor({ timeout: WAIT });
    await until(page, () => document.activeElement.matches('#pane .composer-input'));
    const created = page.locator('#pane .tool', { hasText: 'touch criado.txt' });
    await until(page, () => Array.from(document.querySelectorAll('#pane .tool-state')).some((s) => s.textContent === 'ok'));
    assert.strictEqual(await created.locator('.tool-head b').textContent(), 'Comando');
    await page.locator('#pane .msg.ai', { hasText: 'Criei o arquivo' }).waitFor({ timeout: WAIT });
    assert.ok(fs.existsSync(path.join(cwd, 'criado.txt')));
    await until(page, () => document.querySelectorAll('#pane .note-line.done').length === 2);

    // "Negar": the command does not run and its card says it failed.
    await send(page, 'Agora apague o arquivo');
    await page.locator('#pane .perm:not(.settled)').waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#pane .perm:not(.settled) .perm-sum'), 'rm -f criado.txt');
    await page.click('#pane .perm:not(.settled) button:has-text("Negar")');
    await page.locator('#pane .perm.settled b', { hasText: 'Negado: rodar um comando' }).waitFor({ timeout: WAIT });
    await until(page, () => document.activeElement.matches('#pane .composer-input'));
    await page.locator('#pane .msg.ai', { hasText: 'não apaguei' }).waitFor({ timeout: WAIT });
    assert.ok(fs.existsSync(path.join(cwd, 'criado.txt')));
    const denied = page.locator('#pane .tool', { hasText: 'rm -f criado.txt' });
    assert.strictEqual(await denied.locator('.tool-state').textContent(), 'falhou');
    await until(page, () => document.querySelectorAll('#pane .note-line.done').length === 3);

    // A question card: one question, one choice, sent by the click.
    await send(page, 'Qual banco você recomenda?');
    const ask = page.locator('#pane .ask:not(.closed)');
    await ask.waitFor({ timeout: WAIT });
    assert.strictEqual(await ask.locator('.ask-title').textContent(), 'Qual banco usar?');
    assert.deepStrictEqual(await ask.locator('.ao-label').allTextContents(), ['Postgres', 'SQLite']);
    await ask.locator('.ask-opt', { hasText: 'SQLite' }).click();
    await until(page, () => document.activeElement.matches('#pane .composer-input'));
    await page.locator('#pane .msg.ai', { hasText: 'Combinado' }).waitFor({ timeout: WAIT });
    const chosen = page.locator('#pane .ask .ask-opt[aria-pressed="true"] .ao-label');
    assert.deepStrictEqual(await chosen.allTextContents(), ['SQLite']);
    const answered = model.requests.some((r) => JSON.stringify(r).includes('\\"Qual banco usar?\\"=\\"SQLite\\"'));
    assert.ok(answered, 'o claude recebeu a resposta da pergunta');
    await until(page, () => document.querySelectorAll('#pane .note-line.done').length === 4);

    // The queue: two messages on top of a turn held at a permission card, then "Cancelar".
    await send(page, 'Espere um pouco');
    await page.locator('#pane .perm:not(.settled)').waitFor({ timeout: WAIT });
    await page.fill('#pane .composer-input', 'primeira na fila');
    await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'queue');
    await page.press('#pane .composer-input', 'Enter');
    await send(page, 'segunda na fila');
    await page.locator('#pane .queue-box b', { hasText: '2 mensagens na fila' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#pane .queue-last'), 'segunda na fila');
    assert.strictEqual(await page.locator('#pane .msg.me.waiting').count(), 2);
    await page.click('#pane .queue-box button:has-text("Cancelar")');
    await until(page, () => document.querySelector('#pane .queue-box').hidden);
    await until(page, () => document.querySelectorAll('#pane .msg.me.dropped').length === 2);
    await page.click('#pane .perm:not(.settled) button:has-text("Negar")');
    await page.locator('#pane .msg.ai', { hasText: 'Não esperei' }).waitFor({ timeout: WAIT });
    await until(page, () => !openChatObj().busy);
    assert.ok(!fs.existsSync(path.join(cwd, 'fila.txt')));

    // Both themes, at the long answer and at the cards.
    const shots = process.env.QOX_SCREENSHOTS;
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      for (const theme of ['dark', 'light']) {
        await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
        // Colours change with a short transition.
        await page.waitForTimeout(500);
        await page.evaluate(() => { document.querySelector('#pane .chat-log').scrollTop = 0; });
        await page.screenshot({ path: path.join(shots, 'chat-' + theme + '-resposta.png') });
        await page.evaluate(() => {
          const log = document.querySelector('#pane .chat-log');
          log.scrollTop = log.scrollHeight;
        });
        await page.screenshot({ path: path.join(shots, 'chat-' + theme + '-cartoes.png') });
      }
    }

    // The conversation is kept: a fresh page replays it.
    const again = await openPage(bridge);
    try {
      await openClaudeChat(again.page, cwd, 'loja');
      await again.page.locator('#pane .note-line', { hasText: 'Conversa anterior carregada. O Claude lembra dela.' }).waitFor({ timeout: WAIT });
      assert.ok(await again.page.locator('#pane .msg.ai h4', { hasText: 'Como rodar o projeto' }).count() === 1);
      assert.deepStrictEqual(await again.page.locator('#pane .ask .ask-opt[aria-pressed="true"] .ao-label').allTextContents(), ['SQLite']);
      await assertClean(assert, again);
    } finally {
      await again.close();
    }
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

// The core killed (as by a power cut) while the real claude answers, with two
// messages queued behind the answer: the reopened chat reads both "não
// enviada" and says once that they were not sent, below what the cut kept.
test('a kill with two messages in the queue: the reopened chat marks them not sent and says so', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: 'Terminei.' }], scratch);
  const env = claudeEnv(model.port);
  const first = await startBridge({ env });
  let second = null;
  let view = null;
  let killed = false;
  try {
    const cwd = project(first, 'loja');
    await model.hold();
    view = await openPage(first);
    const { page } = view;
    await openClaudeChat(page, cwd, 'loja');
    await page.locator('#pane .composer-input').waitFor({ timeout: WAIT });
    await send(page, 'Trabalhe com calma');
    for (const text of ['e rode os testes', 'e atualize também o README']) {
      await page.fill('#pane .composer-input', text);
      await until(page, () => document.querySelector('#pane .send').getAttribute('data-state') === 'queue');
      await page.press('#pane .composer-input', 'Enter');
    }
    // The core's queue line: both are saved as waiting.
    await page.locator('#pane .queue-box b', { hasText: '2 mensagens na fila' }).waitFor({ timeout: WAIT });
    await assertClean(assert, view);
    await view.close();
    view = null;
    await first.kill();
    killed = true;
    await model.release();

    second = await startBridge({ env, dirs: first.dirs });
    view = await openPage(second);
    await openClaudeChat(view.page, cwd, 'loja');
    const unsent = 'Não consegui enviar as mensagens que esperavam: o Qox Util parou de repente antes.';
    await view.page.locator('#pane .note-line', { hasText: unsent }).waitFor({ timeout: WAIT });
    const bubbles = await view.page.$$eval('#pane .msg.me', (els) => els.map((e) =>
      (e.classList.contains('dropped') ? '[não enviada] ' : e.classList.contains('waiting') ? '[na fila] ' : '') +
      e.querySelector('.msg-text').textContent));
    assert.deepStrictEqual(bubbles, ['Trabalhe com calma', '[não enviada] e rode os testes', '[não enviada] e atualize também o README']);
    assert.deepStrictEqual(await view.page.$$eval('#pane .msg.me.dropped .msg-mark', (els) => els.map((e) => e.textContent)), ['não enviada', 'não enviada']);
    const notes = await view.page.$$eval('#pane .note-line', (els) => els.map((e) => e.textContent));
    const cut = 'O Qox Util parou de repente no meio desta resposta do Claude Code; o que já estava salvo continua acima, e o resto se perdeu.';
    assert.deepStrictEqual(notes.filter((t) => t === cut || t === unsent), [cut, unsent], notes.join(' | '));
    assert.ok(await view.page.evaluate(() => document.querySelector('#pane .queue-box').hidden));
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    if (second) await second.stop();
    else if (killed) fs.rmSync(first.dirs.root, { recursive: true, force: true });
    else await first.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('a claude with no account shows the sign-in screen; a missing one says so', async () => {
  const bridge = await startBridge({ env: claudeEnv(0) });
  let view;
  try {
    const cwd = project(bridge, 'site');
    view = await openPage(bridge);
    const { page } = view;
    await openClaudeChat(page, cwd, 'site');
    await page.locator('#pane .chat-screen b', { hasText: 'Conecte o Claude' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#pane .chat-screen p'),
      'O Claude Code está instalado, mas ainda não está conectado à sua conta. O login abre num terminal e no seu navegador; o Qox Util não vê sua senha.');
    assert.deepStrictEqual(await page.locator('#pane .chat-screen button').allTextContents(), ['Fazer login', 'Já conectei']);
    assert.strictEqual(await page.locator('#pane .composer').count(), 0);
    await page.click('#pane .chat-screen button:has-text("Já conectei")');
    await toastSays(page, 'Ainda não conectado. Termine o login no terminal e toque em “Já conectei”.');
    await page.click('#pane .chat-screen button:has-text("Fazer login")');
    await until(page, () => /^(Abri o login num terminal|Erro: )/.test(document.getElementById('toast').textContent));
    assert.strictEqual(view.calls('claude_login').length, 1);
    assert.strictEqual(view.calls('claude_info').length, 2, 'uma verificação ao abrir, outra em “Já conectei”');
    // The back button returns to the section the chat was opened from.
    await page.click('#pane .chat-head button[title="Voltar"]');
    assert.strictEqual(await page.evaluate(() => state.chat), null);
    assert.strictEqual(view.calls('chat_leave').length, 1);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
  }

  const bare = await startBridge({ env: { PATH: '/usr/bin:/bin' } });
  try {
    const cwd = project(bare, 'site');
    view = await openPage(bare);
    await openClaudeChat(view.page, cwd, 'site');
    await view.page.locator('#pane .chat-screen b', { hasText: 'Claude Code não encontrado' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual(await view.page.locator('#pane .chat-screen button').allTextContents(), ['Verificar de novo']);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bare.stop();
  }
});

test('pickers, attachments and dropped files in the composer', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([], scratch);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    const cwd = project(bridge, 'app');
    const files = Array.from({ length: 15 }, (_, i) => {
      const f = path.join(cwd, 'anexo-' + i + '.txt');
      fs.writeFileSync(f, 'x'.repeat(100 * (i + 1)));
      return f;
    });
    view = await openPage(bridge);
    const { page } = view;
    await openClaudeChat(page, cwd, 'app');
    await page.locator('#pane .composer-input').waitFor({ timeout: WAIT });

    // The mode menu: "Não perguntar" asks first; refused, the old choice stays.
    await page.click('#pane .pill[data-picker="mode"]');
    assert.deepStrictEqual(await page.locator('.menu .mo-label').allTextContents(), ['Perguntar sempre', 'Aceitar edições', 'Só planejar', 'Não perguntar']);
    assert.strictEqual(await page.textContent('.menu .menu-title'), 'Permissões');
    await page.click('.menu .menu-opt[data-id="auto"]');
    await page.click('#confirmCancel');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="mode"] span'), 'Perguntar sempre');
    await page.click('#pane .pill[data-picker="mode"]');
    await page.click('.menu .menu-opt[data-id="plan"]');
    await toastSays(page, 'Só planejar: vale a partir da próxima mensagem.');
    assert.strictEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qox.chat')).claude.mode), 'plan');
    await page.click('#pane .pill[data-picker="model"]');
    await page.click('.menu .menu-opt[data-id="sonnet"]');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="model"] span'), 'Sonnet');
    assert.strictEqual(await page.locator('#pane .pill[data-picker="effort"]').count(), 0);

    // Files dropped on the window: at most 12 per message.
    await page.evaluate((paths) => onDrag('drop', { paths, position: { x: 10, y: 10 } }), files);
    await until(page, () => document.querySelectorAll('#pane .attach-row .tile').length > 0 || /Erro ao anexar/.test(document.getElementById('toast').textContent));
    const attached = await page.locator('#pane .attach-row .tile').count();
    if (attached) {
      assert.strictEqual(attached, 12);
      await toastSays(page, 'Só couberam 12: o limite é 12 anexos por mensagem.');
      assert.strictEqual(await page.textContent('#pane .attach-row .tile b'), 'anexo-0.txt');
      // The name and size are readable on the tile, each on one line.
      assert.deepStrictEqual(await page.evaluate(() => {
        const tile = document.querySelector('#pane .attach-row .tile');
        const b = tile.querySelector('b');
        const small = tile.querySelector('small');
        return [b.scrollWidth <= b.clientWidth, small.getBoundingClientRect().height < 20, tile.getBoundingClientRect().width > 100];
      }), [true, true, true]);
      await page.evaluate((paths) => onDrag('drop', { paths, position: { x: 10, y: 10 } }), [path.join(cwd, 'outro.txt')]);
      await toastSays(page, 'No máximo 12 anexos por mensagem.');
      assert.strictEqual(await page.getAttribute('#pane .send', 'data-state'), 'ready');
    }
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

// What sits under the text box stays there whatever is picked, at the narrow
// and the wide window: picking an orchestra kind neither wraps the pickers nor
// puts its "Sem perguntas" switch where another control was.
test('the composer keeps its place when an orchestra kind is picked; "Nova conversa" says what it erases and starts on the safe button', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: 'Primeira resposta.' }], scratch);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    const cwd = project(bridge, 'loja-virtual-com-um-nome-bem-comprido');
    view = await openPage(bridge, { viewport: { width: 900, height: 600 } });
    const { page } = view;
    await openClaudeChat(page, cwd, 'loja-virtual-com-um-nome-bem-comprido');
    await page.locator('#pane .composer-input').waitFor({ timeout: WAIT });
    await send(page, 'Oi');
    await until(page, () => document.querySelectorAll('#pane .note-line.done').length === 1);

    const layout = () => page.evaluate(() => {
      const box = (el) => { const r = el.getBoundingClientRect(); return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) }; };
      const area = document.querySelector('#pane .composer-input');
      const r = area.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      const pills = Array.from(document.querySelectorAll('#pane .pickers > *, #pane .pickers .orq-controls > *'))
        .filter((el) => el.classList.contains('pill')).map((el) => [el.getAttribute('data-picker') || 'noask', box(el)]);
      const title = document.querySelector('#pane .chat-head h2');
      return {
        area: box(area),
        hitIsArea: hit === area,
        pickerRows: new Set(pills.map((p) => p[1].y)).size,
        pills: Object.fromEntries(pills),
        titleShown: title.getBoundingClientRect().width >= 150 && title.scrollWidth <= title.clientWidth + 1,
      };
    });
    for (const width of [900, 1920]) {
      await page.setViewportSize({ width, height: width === 900 ? 600 : 1080 });
      await page.click('#pane .pill[data-picker="orq"]');
      await page.click('.menu .menu-opt[data-id=""]');
      const before = await layout();
      assert.strictEqual(before.hitIsArea, true);
      assert.strictEqual(before.titleShown, true, 'o título inteiro aparece em ' + width + ' px');
      assert.strictEqual(await page.textContent('#pane .pill[data-picker="orq"] span'), 'Sem orquestra');
      await page.click('#pane .pill[data-picker="orq"]');
      await page.click('.menu .menu-opt[data-id="auto"]');
      await page.locator('#pane .orq-noask:not([hidden])').waitFor();
      const after = await layout();
      assert.deepStrictEqual(after.area, before.area, 'a caixa de texto não se move em ' + width + ' px');
      assert.strictEqual(after.hitIsArea, true);
      assert.strictEqual(after.pickerRows, 1);
      // The switch lands at the end of the row, past everything that was there.
      const lastRight = Math.max(...Object.entries(before.pills).filter(([k]) => k !== 'noask').map(([, b]) => b.x + b.w));
      assert.ok(after.pills.noask.x >= lastRight, 'o "Sem perguntas" aparece depois dos outros seletores');
      assert.ok(after.pills.noask.x >= before.pills.noask.x, 'o "Sem perguntas" ocupa o lugar que já era dele');
      for (const k of ['mode', 'model']) assert.strictEqual(after.pills[k].y, before.pills[k].y);
    }
    await page.click('#pane .pill[data-picker="orq"]');
    await page.click('.menu .menu-opt[data-id=""]');

    // "Nova conversa" names what it erases, and Enter right away keeps the conversation.
    await page.click('#pane .chat-head button:has-text("Nova conversa")');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Começar uma conversa nova?');
    assert.match(await page.textContent('#confirmNote'), /conversa atual com o Claude em loja-virtual-com-um-nome-bem-comprido será apagada/);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirmCancel');
    await page.keyboard.press('Enter');
    assert.strictEqual(await page.locator('#confirm[open]').count(), 0);
    assert.strictEqual(view.calls('chat_clear').length, 0);
    assert.strictEqual(await page.locator('#pane .msg.me').count(), 1);
    await page.click('#pane .chat-head button:has-text("Nova conversa")');
    await page.click('#confirmOk');
    await until(page, () => document.querySelectorAll('#pane .msg.me').length === 0);
    assert.strictEqual(view.calls('chat_clear').filter((c) => c.args.key === 'dir:' + cwd).length, 1);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
