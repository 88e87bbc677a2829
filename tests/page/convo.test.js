'use strict';
// The conversations window and the "Chats" sidebar against the real core, on a
// data folder whose chat logs and index are laid out as the core writes them.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

const WAIT = BOUND;
const APP = 'zud.iruvoro.rozazov';

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

// The log's name: FNV-1a (64 bits) of the key, 16 hex digits.
function logName(key) {
  let h = 0xcbf29ce484222325n;
  for (const b of Buffer.from(key, 'utf8')) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return h.toString(16).padStart(16, '0') + '.jsonl';
}

const NOW = Math.floor(Date.now() / 1000);
const PROJECTS = ['alpha', 'beta', 'gamma', 'delta', 'epsilon'];

function chatsDir(dirs) {
  return path.join(dirs.data, APP, 'chats');
}

function readIndex(dirs) {
  return JSON.parse(fs.readFileSync(path.join(chatsDir(dirs), 'index.json'), 'utf8'));
}

// Five projects (alpha has a Claude and an unread Codex chat) and one free
// chat noted before it had a name.
function layOut(dirs) {
  const chats = chatsDir(dirs);
  fs.mkdirSync(chats, { recursive: true, mode: 0o700 });
  const index = { folders: {}, chats: {} };
  const add = (cwd, title, key, stat) => {
    index.folders[cwd] = { cwd, title, context: '', at: stat.at };
    index.chats[key] = Object.assign({ messages: 1, first: 'oi', last: 'oi', began: stat.at, answered: 0, seen: 0 }, stat);
    const line = JSON.stringify({ type: 'qox_user', text: stat.last || 'oi', at: stat.at });
    fs.writeFileSync(path.join(chats, logName(key)), line + '\n', { mode: 0o600 });
  };
  PROJECTS.forEach((name, i) => {
    const cwd = path.join(dirs.home, 'projetos', name);
    fs.mkdirSync(cwd, { recursive: true });
    add(cwd, name, 'dir:' + cwd, { at: NOW - 1000 * (i + 2), last: 'conversa sobre ' + name + (name === 'gamma' ? ' e a migração' : '') });
  });
  const alpha = path.join(dirs.home, 'projetos', 'alpha');
  index.chats['codex:dir:' + alpha] = { messages: 3, first: 'rodar testes', last: 'quebrou o build', began: NOW - 600, at: NOW - 500, answered: NOW - 400, seen: 0 };
  fs.writeFileSync(path.join(chats, logName('codex:dir:' + alpha)), JSON.stringify({ type: 'qox_user', text: 'quebrou o build', at: NOW - 500 }) + '\n');
  const free = path.join(dirs.home, '.qox-util', 'conversas', 'livre-1');
  fs.mkdirSync(free, { recursive: true });
  add(free, 'Chat livre', 'dir:' + free, { at: NOW - 9000, began: NOW - 9100, last: 'uma ideia solta' });
  fs.writeFileSync(path.join(chats, 'index.json'), JSON.stringify(index));
}

let bridge;
let view;

before(async () => {
  bridge = await startBridge({ prepare: layOut });
  view = await openPage(bridge);
  await until(view.page, () => convo.list.length === 7);
});

after(async () => {
  if (view) await view.close();
  if (bridge) await bridge.stop();
});

test('the load sends the sweep with no notes and the dialog groups by folder, latest first', async () => {
  const page = view.page;
  const notes = view.calls('chats_note');
  assert.ok(notes.some((c) => c.args && c.args.sweep === true && Array.isArray(c.args.notes) && c.args.notes.length === 0));
  await page.click('#newChat');
  await page.click('dialog.convo .set-tab[data-tab="projects"]');
  const rows = await page.$$eval('dialog.convo .convo-row', (r) => r.map((x) => x.querySelector('.convo-title').textContent));
  assert.deepStrictEqual(rows, ['alpha', 'beta', 'gamma', 'delta', 'epsilon']);
  const chips = await page.$$eval('dialog.convo .convo-row:first-child .convo-chip', (r) => r.map((x) => x.dataset.provider));
  assert.deepStrictEqual(chips, ['codex', 'claude']);
  assert.strictEqual(await page.textContent('dialog.convo .set-tab[data-tab="projects"] .set-tab-note'), '5');

  // Search narrows to what was said, across words.
  await page.fill('dialog.convo .convo-search', 'GAMMA migração');
  const found = await page.$$eval('dialog.convo .convo-row .convo-title', (r) => r.map((x) => x.textContent));
  assert.deepStrictEqual(found, ['gamma']);
  await page.fill('dialog.convo .convo-search', 'nada disso');
  assert.strictEqual(await page.textContent('dialog.convo .convo-none'), 'Nenhuma conversa com isso.');

  await page.click('dialog.convo .set-tab[data-tab="free"]');
  const free = await page.textContent('dialog.convo .convo-row .convo-title');
  assert.match(free, /^Chat livre · \d\d\/\d\d \d\d:\d\d$/);
  assert.strictEqual(await page.$('dialog.convo .convo-search'), null);
  await page.keyboard.press('Escape');
  await assertClean(assert, view);
});

test('a rename reaches the index, blanks and the same name call nothing', async () => {
  const page = view.page;
  const beta = path.join(bridge.dirs.home, 'projetos', 'beta');
  await page.evaluate(() => openConversations('projects'));
  await until(page, () => document.querySelectorAll('dialog.convo .convo-row').length === 5);
  const before = view.calls('chats_rename').length;
  const row = `dialog.convo .convo-row[data-cwd="${beta}"]`;
  // Each rename ends in a reload; the next edit starts after it has drawn.
  const renameTo = async (text) => {
    const loads = view.calls('chats_list').length;
    // The reload's answer, which redraws the list: on a busy machine it may
    // come well after the request went out.
    const answered = page.waitForEvent('requestfinished',
      { predicate: (r) => /"cmd":"chats_list"/.test(r.postData() || ''), timeout: WAIT }).catch(() => null);
    await page.click(row + ' button:has-text("Renomear")');
    if (text !== null) await page.fill(row + ' .convo-rename', text);
    await page.press(row + ' .convo-rename', 'Enter');
    for (let i = 0; i < 100 && view.calls('chats_list').length === loads; i++) await page.waitForTimeout(50);
    if (view.calls('chats_list').length > loads) await answered;
    await page.waitForSelector(row + ' .convo-title', { timeout: WAIT });
    await page.waitForTimeout(200);
  };
  await renameTo('   ');
  await renameTo(null);
  assert.strictEqual(view.calls('chats_rename').length, before);
  await renameTo('  Beta nova  ');
  await until(page, (cwd) => convo.list.some((c) => c.cwd === cwd && c.title === 'Beta nova'), beta);
  assert.strictEqual(readIndex(bridge.dirs).folders[beta].title, 'Beta nova');
  await page.keyboard.press('Escape');
});

test('deleting a group removes its chats and logs after the confirmation', async () => {
  const page = view.page;
  const delta = path.join(bridge.dirs.home, 'projetos', 'delta');
  await page.evaluate(() => openConversations('projects'));
  await until(page, () => document.querySelectorAll('dialog.convo .convo-row').length === 5);
  await page.click(`dialog.convo .convo-row[data-cwd="${delta}"] button:has-text("Apagar")`);
  assert.strictEqual(await page.textContent('#confirmTitle'), 'Apagar a conversa de “delta”?');
  await page.click('#confirmOk');
  await until(page, (cwd) => !convo.list.some((c) => c.cwd === cwd), delta);
  assert.strictEqual(readIndex(bridge.dirs).chats['dir:' + delta], undefined);
  assert.ok(!fs.existsSync(path.join(chatsDir(bridge.dirs), logName('dir:' + delta))));
  assert.ok(fs.existsSync(delta), 'a pasta do projeto fica');
  await page.keyboard.press('Escape');
});

test('the sidebar opens the unread chat and its mark clears', async () => {
  const page = view.page;
  const alpha = path.join(bridge.dirs.home, 'projetos', 'alpha');
  await page.evaluate(() => { state.mode = 'chats'; state.sidebarSig = ''; render(); });
  const item = `#items .chat-item[data-cwd="${alpha}"]`;
  await page.waitForSelector(item + '.unread', { timeout: WAIT });
  await page.click(item);
  await until(page, (cwd) => state.chat === 'codex:dir:' + cwd, alpha);
  await until(page, (cwd) => !convo.list.some((c) => c.cwd === cwd && c.unread), alpha);
  assert.ok(readIndex(bridge.dirs).chats['codex:dir:' + alpha].seen > 0);
  await page.waitForSelector(item + ':not(.unread)', { timeout: WAIT });
});

test('a new free chat opens the chat view in a fresh scratch folder', async () => {
  const page = view.page;
  await page.evaluate(() => openConversations('new'));
  await page.click('dialog.convo button:has-text("Começar")');
  await until(page, () => state.chat && /\/\.qox-util\/conversas\/livre-[0-9-]+$/.test(state.chat));
  const cwd = await page.evaluate(() => chats.get(state.chat).cwd);
  assert.ok(fs.statSync(cwd).isDirectory());
  assert.strictEqual(await page.evaluate(() => state.mode), 'chats');
  assert.strictEqual(await page.evaluate(() => chats.get(state.chat).context), await page.evaluate(() => FREE_CONTEXT));
  assert.strictEqual(await page.evaluate(() => document.querySelector('dialog.convo').open), false);
  const noted = () => view.calls('chats_note').some((c) => c.args && c.args.sweep === false && c.args.notes[0].cwd === cwd);
  for (let i = 0; i < 100 && !noted(); i++) await page.waitForTimeout(50);
  assert.ok(noted(), 'the opened chat is noted');
});

test('a burst of "chats" events reloads the list once, 250 ms after the last', async () => {
  const b = await startBridge({ prepare: layOut });
  const v = await openPage(b, { clock: true });
  try {
    const page = v.page;
    await page.clock.runFor(1000);
    // The first view's own loads answer in real time: the count is read once
    // the page says they are over (the hand-over's load done, none under
    // way), however busy the machine.
    await until(page, () => convo.handedOver && convo.loading === 0);
    const start = v.calls('chats_list').length;
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => scheduleReload());
      await page.clock.runFor(100);
    }
    assert.strictEqual(v.calls('chats_list').length, start);
    await page.clock.runFor(49);
    assert.strictEqual(v.calls('chats_list').length, start);
    await page.clock.runFor(2);
    for (let i = 0; i < WAIT / 50 && v.calls('chats_list').length === start; i++) await page.waitForTimeout(50);
    assert.strictEqual(v.calls('chats_list').length, start + 1);
  } finally {
    await v.close();
    await b.stop();
  }
});

test('notes kept in local storage are handed over once; a gone folder is not opened', async () => {
  const b = await startBridge({ prepare: layOut });
  const kept = path.join(b.dirs.home, 'projetos', 'antigo');
  fs.mkdirSync(kept, { recursive: true });
  const stored = JSON.stringify([{ cwd: kept, title: 'Antigo', at: 'x' }, { cwd: 5, title: 'ruim' }, 'nada']);
  const v = await openPage(b, {
    prepare: (page) => page.addInitScript((s) => {
      if (!sessionStorage.getItem('once')) {
        sessionStorage.setItem('once', '1');
        localStorage.setItem('qox.chats', s);
      }
    }, stored),
  });
  try {
    const page = v.page;
    const sweep = v.calls('chats_note').find((c) => c.args && c.args.sweep === true);
    assert.deepStrictEqual(sweep.args.notes, [{ cwd: kept, title: 'Antigo', context: '', at: 0 }]);
    await until(page, () => localStorage.getItem('qox.chats') === null);
    assert.strictEqual(readIndex(b.dirs).folders[kept].title, 'Antigo');

    const gamma = path.join(b.dirs.home, 'projetos', 'gamma');
    fs.rmSync(gamma, { recursive: true });
    await page.evaluate(() => convoLoad());
    await page.evaluate(() => { state.mode = 'chats'; state.sidebarSig = ''; render(); });
    await page.click(`#items .chat-item.gone[data-cwd="${gamma}"]`);
    await until(page, () => document.getElementById('toast').textContent ===
      'A pasta desta conversa não existe mais. Dá para apagá-la em Conversas.');
    assert.strictEqual(await page.evaluate(() => state.chat), null);
    await assertClean(assert, v);
  } finally {
    await v.close();
    await b.stop();
  }
});
