'use strict';
// The memory dialog against the real core: the journal of a folder laid in
// memory.json, the notes and the profile edited and read back from the files
// the core writes, the skills, the "memory" event and the chat line.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

const APP = 'zud.iruvoro.rozazov';
let bridge;
let cwd;
let other;
const now = Math.floor(Date.now() / 1000);

before(async () => {
  bridge = await startBridge({
    prepare(dirs) {
      cwd = path.join(dirs.home, 'projetos', 'loja');
      other = path.join(dirs.home, 'projetos', 'blog');
      fs.mkdirSync(cwd, { recursive: true });
      fs.mkdirSync(other, { recursive: true });
      const data = path.join(dirs.data, APP);
      fs.mkdirSync(path.join(data, 'habilidades'), { recursive: true });
      const memory = {};
      memory[cwd] = {
        entries: [
          { at: now - 7200, who: 'codex', asked: 'Arrume o teste do carrinho', did: 'Corrigi o arredondamento em cart.js.', files: [path.join(cwd, 'src', 'cart.js'), path.join(cwd, 'test', 'cart.test.js')] },
          { at: now - 600, who: 'claude', asked: '', did: '', files: [] },
        ],
        notes: '',
        off: false,
      };
      fs.writeFileSync(path.join(data, 'memory.json'), JSON.stringify(memory));
      fs.writeFileSync(path.join(data, 'voce.md'), 'Prefere respostas curtas.\n');
      fs.writeFileSync(path.join(data, 'habilidades', 'publicar-na-vercel.md'),
        '# Publicar na Vercel\n> quando for publicar o site\n\n1. npm run build\n2. vercel deploy --prod\n');
    },
  });
});

after(async () => {
  if (bridge) await bridge.stop();
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: BOUND, polling: 50 });
}

// Waits until the page has made `n` calls of a command (or `ok` holds for them).
async function callsReach(view, name, n, ok) {
  for (let i = 0; i < 300; i++) {
    const list = view.calls(name);
    if (ok ? ok(list) : list.length >= n) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('chamadas de ' + name + ' não chegaram');
}

async function toastSays(page, text) {
  await until(page, (t) => document.getElementById('toast').textContent === t, text);
}

async function openMemoryOf(page, folder, title) {
  await page.evaluate(([c, t]) => { openChat({ cwd: c, title: t }, 'claude'); }, [folder, title]);
  await page.click('#pane .chat-head button[title="Memória do projeto"]');
  await until(page, () => document.querySelector('dialog.memory[open]'));
}

async function shot(page, name) {
  const dir = process.env.QOX_SHOTS || path.join(__dirname, '..', '..', 'build', 'shots');
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => { document.documentElement.dataset.theme = t; }, theme);
    await page.screenshot({ path: path.join(dir, name + '-' + theme + '.png') });
  }
  await page.evaluate(() => { document.documentElement.dataset.theme = 'dark'; });
}

function tabNote(page, id) {
  return page.textContent(`dialog.memory .set-tab[data-tab="${id}"] .set-tab-note`);
}

async function confirmYes(page) {
  await until(page, () => document.getElementById('confirm').open);
  await page.click('#confirmOk');
}

test('the journal of a folder, newest first, with its badges and the sharing switch', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openMemoryOf(page, cwd, 'loja');
    await until(page, () => document.querySelectorAll('dialog.memory .mem-entry').length === 2);
    assert.strictEqual(await page.textContent('dialog.memory .set-head h3'), 'O que foi feito em loja');
    assert.strictEqual(await page.textContent('dialog.memory .set-foot'), cwd);
    assert.strictEqual(await tabNote(page, 'feito'), '2');
    assert.strictEqual(await tabNote(page, 'notas'), '');
    assert.strictEqual(await tabNote(page, 'voce'), 'sim');
    assert.strictEqual(await tabNote(page, 'habilidades'), '1');
    assert.strictEqual(await page.textContent('dialog.memory .mem-count b'), '2 turnos anotados');
    await shot(page, 'memory-done');
    const entries = await page.$$eval('dialog.memory .mem-entry', (els) => els.map((e) => ({
      who: e.querySelector('.mem-who b').textContent,
      ago: e.querySelector('.mem-who .hint').textContent,
      asked: e.querySelector('.mem-asked').textContent,
      did: e.querySelector('.mem-did') ? e.querySelector('.mem-did').textContent : null,
      files: Array.from(e.querySelectorAll('.file-chip')).map((c) => [c.textContent, c.title]),
    })));
    assert.deepStrictEqual(entries, [
      { who: 'Claude', ago: 'há 10 min', asked: '(sem texto)', did: null, files: [] },
      { who: 'Codex', ago: 'há 2 h', asked: 'Arrume o teste do carrinho', did: 'Corrigi o arredondamento em cart.js.',
        files: [['cart.js', path.join(cwd, 'src', 'cart.js')], ['cart.test.js', path.join(cwd, 'test', 'cart.test.js')]] },
    ]);

    // Off: the hint changes with the core's answer, and the file says so.
    assert.strictEqual(await page.textContent('dialog.memory label.row .row-sub'), 'cada um chega sabendo o que os outros fizeram');
    await page.click('dialog.memory label.row');
    await until(page, () => document.querySelector('dialog.memory label.row .row-sub').textContent === 'desligado: nada é anotado nem contado neste projeto');
    assert.deepStrictEqual(view.calls('memory_set').map((c) => c.args), [{ cwd, off: true }]);
    assert.strictEqual(await page.isChecked('dialog.memory label.row input'), false);
    const stored = await page.evaluate((c) => invoke('memory_get', { cwd: c }), cwd);
    assert.strictEqual(stored.off, true);
    await page.click('dialog.memory label.row');
    await until(page, () => document.querySelector('dialog.memory label.row .row-sub').textContent === 'cada um chega sabendo o que os outros fizeram');

    // "Esquecer" asks first, then the journal is empty.
    await page.click('dialog.memory .mem-count button');
    await until(page, () => document.getElementById('confirmTitle').textContent === 'Esquecer o que foi feito?');
    assert.strictEqual(await page.textContent('#confirmNote'),
      'Os assistentes deixam de saber, uns dos outros, o que já fizeram em loja. As conversas de cada um e as suas notas continuam como estão.');
    await confirmYes(page);
    await toastSays(page, 'Memória do projeto esquecida.');
    await until(page, () => document.querySelector('dialog.memory .mem-empty') !== null);
    assert.strictEqual(await page.textContent('dialog.memory .mem-empty'),
      'Nada anotado ainda. Depois que um assistente responder nesta pasta, o que ele fez aparece aqui e é contado aos outros na próxima mensagem que você mandar a eles.');
    assert.strictEqual(await tabNote(page, 'feito'), '');
    assert.deepStrictEqual((await page.evaluate((c) => invoke('memory_get', { cwd: c }), cwd)).entries, []);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('notes are saved, and typing survives a "memory" event of the same folder', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openMemoryOf(page, other, 'blog');
    await page.click('dialog.memory .set-tab[data-tab="notas"]');
    const box = 'dialog.memory textarea.mem-box';
    assert.strictEqual(await page.getAttribute(box, 'rows'), '9');
    assert.strictEqual(await page.getAttribute(box, 'maxlength'), '4000');
    assert.strictEqual(await page.getAttribute(box, 'spellcheck'), 'false');
    await page.fill(box, 'Nunca mexer na pasta legacy.');
    await page.click('dialog.memory .set-content button:has-text("Salvar notas")');
    await toastSays(page, 'Notas salvas. Cada assistente as recebe na próxima mensagem.');
    await until(page, () => document.querySelector('dialog.memory .set-tab[data-tab="notas"] .set-tab-note').textContent === 'sim');
    const saved = await page.evaluate((c) => invoke('memory_get', { cwd: c }), other);
    assert.strictEqual(saved.notes, 'Nunca mexer na pasta legacy.');
    const file = JSON.parse(fs.readFileSync(path.join(bridge.dirs.data, APP, 'memory.json'), 'utf8'));
    assert.strictEqual(file[other].notes, 'Nunca mexer na pasta legacy.');

    // The person types; meanwhile something else changes the folder's record
    // through the core, which emits "memory" for it: the dialog reloads, the
    // typed text stays.
    await page.fill(box, 'Rascunho que ainda não foi salvo');
    const gets = view.calls('memory_get').length;
    await page.evaluate((c) => invoke('memory_set', { cwd: c, off: true }), other);
    await callsReach(view, 'memory_get', gets + 1);
    await until(page, () => document.querySelector('dialog.memory .set-tab[data-tab="notas"] .set-tab-note').textContent === 'sim');
    assert.strictEqual(await page.inputValue(box), 'Rascunho que ainda não foi salvo');

    // Events arrive in order: one for another folder, then one for this one;
    // only the second reloads.
    const before = view.calls('memory_get').filter((c) => c.args.cwd === other).length;
    await page.evaluate(([a, b]) => invoke('memory_set', { cwd: a }).then(() => invoke('memory_set', { cwd: b })), [cwd, other]);
    await callsReach(view, 'memory_get', 0, (list) => list.filter((c) => c.args.cwd === other).length >= before + 1);
    await page.waitForTimeout(300);
    assert.strictEqual(view.calls('memory_get').filter((c) => c.args.cwd === other).length, before + 1);
    assert.strictEqual(view.calls('memory_get').filter((c) => c.args.cwd === cwd).length, 0);
    assert.strictEqual(await page.inputValue(box), 'Rascunho que ainda não foi salvo');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the profile is edited with its counter and the skills open and go', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openMemoryOf(page, cwd, 'loja');
    await page.click('dialog.memory .set-tab[data-tab="voce"]');
    const box = 'dialog.memory textarea.mem-box';
    await until(page, (b) => document.querySelector(b).value === 'Prefere respostas curtas.', box);
    assert.strictEqual(await page.getAttribute(box, 'maxlength'), '3000');
    assert.strictEqual(await page.textContent('dialog.memory .mem-counter'), '25 de 3000 caracteres');
    await page.fill(box, 'Publica pelo painel Servidor. Respostas em português.');
    assert.strictEqual(await page.textContent('dialog.memory .mem-counter'), '53 de 3000 caracteres');
    await shot(page, 'memory-you');
    await page.click('dialog.memory .set-content button:has-text("Salvar")');
    await toastSays(page, 'Salvo. Vale para todos os assistentes, em qualquer projeto, a partir da próxima mensagem.');
    assert.strictEqual(fs.readFileSync(path.join(bridge.dirs.data, APP, 'voce.md'), 'utf8').trim(),
      'Publica pelo painel Servidor. Respostas em português.');

    await page.click('dialog.memory .set-tab[data-tab="habilidades"]');
    await page.click('dialog.memory .mem-skill-name');
    await until(page, () => document.querySelector('dialog.memory .mem-skill-text') !== null);
    assert.match(await page.textContent('dialog.memory .mem-skill-text'), /vercel deploy --prod/);
    assert.deepStrictEqual(view.calls('skill_read').map((c) => c.args), [{ name: 'Publicar na Vercel' }]);
    await page.click('dialog.memory .mem-skill-name');
    await until(page, () => document.querySelector('dialog.memory .mem-skill-text') === null);

    await page.click('dialog.memory button[title="Apagar esta habilidade"]');
    await until(page, () => document.getElementById('confirmTitle').textContent === 'Apagar a habilidade “Publicar na Vercel”?');
    await confirmYes(page);
    await until(page, () => document.querySelector('dialog.memory .mem-empty') !== null);
    assert.strictEqual(await page.textContent('dialog.memory .mem-empty'),
      'Nenhuma habilidade guardada ainda. Elas aparecem conforme os assistentes forem resolvendo coisas, ou quando você pedir que guardem um procedimento.');
    assert.strictEqual(fs.existsSync(path.join(bridge.dirs.data, APP, 'habilidades', 'publicar-na-vercel.md')), false);
    assert.strictEqual(await tabNote(page, 'habilidades'), '0');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the memory chat line counts its news and opens the dialog', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const texts = await page.evaluate((c) => {
      const chat = openChat({ cwd: c, title: 'loja' }, 'codex');
      const one = memoryNote(chat, { news: 1, text: 'Para você:\n\nClaude mexeu em cart.js.\n\nUse isto.', provider: 'claude' });
      const many = memoryNote(chat, { news: 3, text: 'só um parágrafo' });
      document.body.appendChild(one);
      window.__one = one;
      return [one.querySelector('summary').textContent, one.querySelector('.mem-text').textContent,
        many.querySelector('summary').textContent, many.querySelector('.mem-text').textContent];
    }, cwd);
    assert.deepStrictEqual(texts, [
      'Claude recebeu 1 novidade da memória do projeto', 'Claude mexeu em cart.js.',
      'Codex recebeu 3 novidades da memória do projeto', 'só um parágrafo',
    ]);
    await page.evaluate(() => { window.__one.open = true; window.__one.querySelector('button').click(); });
    await until(page, () => document.querySelector('dialog.memory[open]'));
    assert.strictEqual(await page.textContent('dialog.memory .set-foot'), cwd);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
