'use strict';
// The window by keyboard and by eye, against the real core: every sidebar
// list is one Tab stop that the arrows move through and Enter opens; the
// composer's menus move with the arrows and give the focus back; no label of
// the composer is cut; no tooltip is allowed while a dialog or a menu is
// open, and no button repeats its label as a tooltip; an agent's notice is
// answered once and never stacks on another dialog; text reaches 4.5:1 in
// both themes; a tabbed dialog opened on a tab holds the focus there; a
// path wraps at "/".
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv } = require('./support/agents');
const { lowContrast, focusRing, inPage, STILL } = require('./support/contrast');
const S = require('./support/servers');

const WAIT = BOUND;

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

function block(def) {
  return '```agente\n' + JSON.stringify(def) + '\n```';
}

// What has the focus: a row of the list (its section and key), a spot of the pane, or else.
function focusNow(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return { where: 'none' };
    // A row holds the keyboard on its open control.
    if (a.matches('#items .item > .row-open')) {
      const row = a.parentElement;
      return { where: 'row', id: row.getAttribute('data-id'), role: a.getAttribute('role'), index: Array.from(document.querySelectorAll('#items .item')).indexOf(row) };
    }
    if (document.getElementById('pane').contains(a)) return { where: 'pane', text: a.textContent.trim() };
    return { where: a.id || a.className || a.tagName };
  });
}

// Tabs from the search box until the focus is on a row of the list.
async function tabToList(page) {
  await page.focus('#q');
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    const f = await focusNow(page);
    if (f.where === 'row') return f;
  }
  throw new Error('Tab never reached the list');
}

test('each sidebar list is one Tab stop: the arrows move in it, Enter and Space open a row, a redraw keeps the place, and the pane is a few keys away', async () => {
  const proj = S.makeProject('teclado');
  // A second project of its own, so that Histórico holds two rows whatever
  // else runs on the machine.
  const other = S.makeProject('teclado-dois');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const port = await S.freePort();
    await S.startDetached(proj.dir, port);
    const port2 = await S.freePort();
    await S.startDetached(other.dir, port2);
    await until(page, (seen) => seen.every(([d, p]) => state.entries.some((x) => x.cwd === d && x.ports.includes(p))),
      [[proj.dir, port], [other.dir, port2]]);
    for (const name of ['Teclado A', 'Teclado B']) {
      await page.evaluate((fav) => invoke('fav_save', { fav }), {
        name, steps: [{ command: 'python3 serve.py ' + port + (name.endsWith('B') ? ' b' : ''), cwd: proj.dir }], ports: [port],
      });
    }
    for (const nome of ['Lembrete um', 'Lembrete dois']) {
      await page.evaluate((b) => invoke('agents_save', { block: b }),
        block({ nome, disparo: { tipo: 'manual' }, passos: [{ tipo: 'aviso', nome: 'Avisar', texto: 'oi' }] }));
    }
    await page.evaluate(() => refresh());

    // From the start of the window each group of tabs is one stop: the
    // section buttons, then the search, then the categories, then the list.
    await page.evaluate(() => { state.filter = 'all'; state.sidebarSig = ''; render(); });
    await until(page, () => document.querySelectorAll('#items .item').length >= 2);
    const stops = [];
    for (let i = 0; i < 12 && stops[stops.length - 1] !== 'row'; i++) {
      await page.keyboard.press('Tab');
      stops.push(await page.evaluate(() => {
        const a = document.activeElement;
        if (a.matches('#items .item > .row-open')) return 'row';
        const group = a.closest('[role="tablist"]');
        return group ? group.id + ':' + a.getAttribute('aria-selected') : a.id;
      }));
    }
    assert.deepStrictEqual(stops, ['newChat', 'openLimits', 'openServer', 'openSettings', 'modes:true', 'q', 'chips:true', 'row']);
    // Inside a group the arrows move (wrapping), Home and End go to its ends,
    // Enter chooses; Tab leaves the group at once, and coming back lands on the chosen tab.
    const groups = [
      { id: 'chips', attr: 'data-filter', names: ['dev', 'db', 'idle', 'other', 'all'], pick: 'db', back: 'all' },
      { id: 'modes', attr: 'data-mode', names: ['live', 'chats', 'fav', 'hist', 'agents'], pick: 'fav', back: 'live' },
    ];
    const onTab = (attr) => page.evaluate((a) => document.activeElement.getAttribute(a), attr);
    for (const g of groups) {
      assert.strictEqual(await page.locator(`#${g.id} [role="tab"][tabindex="0"]`).count(), 1, g.id);
      await page.focus(`#${g.id} [role="tab"][aria-selected="true"]`);
      const at = g.names.indexOf(await onTab(g.attr));
      await page.keyboard.press('ArrowRight');
      assert.strictEqual(await onTab(g.attr), g.names[(at + 1) % g.names.length], g.id);
      await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Home');
      assert.strictEqual(await onTab(g.attr), g.names[0], g.id);
      await page.keyboard.press('ArrowLeft');
      assert.strictEqual(await onTab(g.attr), g.names[g.names.length - 1], g.id + ': ArrowLeft from the first wraps');
      await page.keyboard.press('End');
      assert.strictEqual(await onTab(g.attr), g.names[g.names.length - 1], g.id);
      assert.strictEqual(await page.locator(`#${g.id} [role="tab"][tabindex="0"]`).count(), 1, g.id + ': the focused tab holds the stop');
      while (await onTab(g.attr) !== g.pick) await page.keyboard.press('ArrowLeft');
      await page.keyboard.press('Enter');
      await until(page, ([id, a, v]) => document.querySelector(`#${id} [aria-selected="true"]`).getAttribute(a) === v, [g.id, g.attr, g.pick]);
      assert.strictEqual(await onTab(g.attr), g.pick, g.id + ': the focus stays on the chosen tab');
      await page.keyboard.press('ArrowRight');
      await page.keyboard.press('Tab');
      assert.ok(!(await page.evaluate((id) => document.getElementById(id).contains(document.activeElement), g.id)), g.id + ': Tab leaves the group');
      await page.keyboard.press('Shift+Tab');
      assert.strictEqual(await onTab(g.attr), g.pick, g.id + ': back on the chosen tab');
      await page.click(`#${g.id} [${g.attr}="${g.back}"]`);
    }

    const sections = [
      // The process list of every category, so the test's server is in it.
      { mode: 'live', prep: () => page.click('#chips .chip[data-filter="all"]'), reach: 'Encerrar' },
      { mode: 'fav' },
      { mode: 'hist' },
      { mode: 'agents' },
    ];
    for (const s of sections) {
      await page.click(`#modes .mode[data-mode="${s.mode}"]`);
      if (s.prep) await s.prep();
      await until(page, () => document.querySelectorAll('#items .item').length >= 2);
      // Only one row of the list takes a Tab stop.
      assert.strictEqual(await page.locator('#items .item [tabindex="0"]').count(), 1, s.mode);
      const first = await tabToList(page);
      assert.strictEqual(first.role, 'button', s.mode);
      await page.keyboard.press('ArrowDown');
      const second = await focusNow(page);
      assert.strictEqual(second.where, 'row', s.mode);
      assert.strictEqual(second.index, first.index + 1, s.mode + ': ArrowDown moves to the next row');
      await page.keyboard.press('ArrowUp');
      assert.strictEqual((await focusNow(page)).index, first.index, s.mode);
      await page.keyboard.press('End');
      await page.keyboard.press('Home');
      assert.strictEqual((await focusNow(page)).index, 0, s.mode);

      // Enter opens the focused row, as a click does; the focus stays on it.
      await page.keyboard.press('ArrowDown');
      const picked = await focusNow(page);
      await page.keyboard.press('Enter');
      await until(page, ([m, id]) => String(state.focus[m]) === id, [s.mode, picked.id]);
      assert.deepStrictEqual(await focusNow(page), picked, s.mode);
      // New snapshots redraw the list; the keyboard keeps its row.
      await page.evaluate(() => { state.sidebarSig = ''; return refresh(); });
      assert.strictEqual((await focusNow(page)).id, picked.id, s.mode + ': a redraw keeps the focused row');
      // A control of the row keeps it too: the same control of the row drawn again.
      const control = await page.evaluate(() => {
        const b = document.activeElement.parentElement.querySelector('button, a[href], input');
        if (!b) return null;
        b.focus();
        return b.className;
      });
      if (control !== null) {
        await page.evaluate(() => {
          state.sidebarSig = '';
          for (const r of document.querySelectorAll('#items .item')) delete r.qoxRowSig;
          return refresh();
        });
        assert.deepStrictEqual(await page.evaluate(() => {
          const a = document.activeElement;
          const row = a.closest('#items .item');
          return [a.className, row && row.getAttribute('data-id'), a.classList.contains('row-open')];
        }), [control, picked.id, false], s.mode + ': a redraw keeps the focused control of the row');
        await page.evaluate(() => document.activeElement.closest('#items .item').querySelector('.row-open').focus());
      }

      // Space opens too.
      await page.keyboard.press('ArrowUp');
      const other = await focusNow(page);
      await page.keyboard.press(' ');
      await until(page, ([m, id]) => String(state.focus[m]) === id, [s.mode, other.id]);

      // From the list, Tab leaves it at once and reaches the pane.
      let inPane = null;
      for (let i = 0; i < 8 && !inPane; i++) {
        await page.keyboard.press('Tab');
        const f = await focusNow(page);
        assert.notStrictEqual(f.where, 'row', s.mode + ': Tab does not walk the rows');
        if (f.where === 'pane' && (!s.reach || f.text.startsWith(s.reach))) inPane = f;
      }
      assert.ok(inPane, s.mode + ': the pane is reached with Tab');
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
    S.cleanup(proj.root);
    S.cleanup(other.root);
  }
});

async function claudeChat(page, cwd) {
  await page.evaluate((c) => { openChat({ cwd: c, title: path_base(c) }, 'claude'); function path_base(p) { return p.split('/').pop(); } }, cwd);
  await page.locator('#pane .composer-input').waitFor({ timeout: BOUND });
}

// The pills of the composer whose label does not show whole, and whether they share one row.
function composerCuts(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('#pane .comp-bar');
    const room = bar.getBoundingClientRect();
    const cut = [];
    for (const el of bar.querySelectorAll('.pill:not([hidden]), .send')) {
      const r = el.getBoundingClientRect();
      for (const s of el.querySelectorAll('span')) {
        if (getComputedStyle(s).display === 'none' || !s.textContent) continue;
        if (s.scrollWidth > s.clientWidth + 0.5) cut.push(s.textContent);
      }
      if (r.right > room.right + 0.5 || r.left < room.left - 0.5) cut.push('fora da barra: ' + el.textContent);
    }
    const rows = new Set(Array.from(bar.querySelectorAll('.pill:not([hidden])')).map((p) => Math.round(p.getBoundingClientRect().top)));
    return { cut, rows: rows.size };
  });
}

test('the composer: its menus move with the arrows and give the focus back; no label is cut from 900 px, whatever orchestra is picked, and nothing moves when one is', async () => {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([], scratch);
  const chatBridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    const cwd = path.join(chatBridge.dirs.home, 'projetos', 'loja');
    fs.mkdirSync(cwd, { recursive: true });
    view = await openPage(chatBridge, { viewport: { width: 980, height: 680 } });
    const { page } = view;
    await claudeChat(page, cwd);

    // The mode menu from the keyboard: it opens on the current option, the
    // arrows move (and wrap), Escape closes it and the focus is back on its button.
    await page.focus('#pane .pill[data-picker="mode"]');
    await page.keyboard.press('Enter');
    await page.locator('.menu [role="menu"]').waitFor();
    assert.strictEqual(await page.getAttribute('#pane .pill[data-picker="mode"]', 'aria-expanded'), 'true');
    const focusedOption = () => page.evaluate(() => document.activeElement.matches('.menu-opt') ? document.activeElement.getAttribute('data-id') : null);
    assert.strictEqual(await focusedOption(), 'manual');
    await page.keyboard.press('ArrowDown');
    assert.strictEqual(await focusedOption(), 'acceptEdits');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.strictEqual(await focusedOption(), 'auto', 'ArrowUp from the first option wraps to the last');
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.locator('.menu').count(), 0);
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-picker')), 'mode');
    assert.strictEqual(await page.getAttribute('#pane .pill[data-picker="mode"]', 'aria-expanded'), 'false');
    assert.strictEqual(await page.evaluate(() => openChatObj().mode), 'manual', 'Escape picks nothing');

    // ArrowDown on the button opens it too; Enter picks; the focus lands on the button drawn for the choice.
    await page.keyboard.press('ArrowDown');
    await page.locator('.menu').waitFor();
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await until(page, () => openChatObj().mode === 'acceptEdits');
    assert.strictEqual(await page.locator('.menu').count(), 0);
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-picker')), 'mode');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="mode"] span'), 'Aceitar edições');

    // The orchestra's button and its menu name the same choice.
    await page.click('#pane .pill[data-picker="orq"]');
    assert.strictEqual(await page.textContent('.menu .menu-opt[data-id=""] .mo-label'), 'Sem orquestra');
    await page.keyboard.press('Tab');
    assert.strictEqual(await page.locator('.menu').count(), 0, 'Tab leaves the menu');
    assert.strictEqual(await page.textContent('#pane .pill[data-picker="orq"] span'), 'Sem orquestra');

    const where = () => page.evaluate(() => Array.from(document.querySelectorAll('#pane .comp-bar .pill:not([hidden]), #pane .composer-input'))
      .map((el) => { const r = el.getBoundingClientRect(); return [el.getAttribute('data-picker') || el.className, Math.round(r.left), Math.round(r.top)]; }));
    for (const width of [900, 980, 1366, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      await page.click('#pane .pill[data-picker="orq"]');
      await page.click('.menu .menu-opt[data-id=""]');
      await until(page, () => !document.querySelector('.menu'));
      const none = await composerCuts(page);
      assert.deepStrictEqual(none.cut, [], 'no label cut at ' + width + ' px');
      assert.strictEqual(none.rows, 1);
      const before = await where();
      for (const kind of ['auto', 'fallback', 'relay', 'compare']) {
        await page.click('#pane .pill[data-picker="orq"]');
        await page.click(`.menu .menu-opt[data-id="${kind}"]`);
        await page.locator('#pane .orq-noask:not([hidden])').waitFor();
        const got = await composerCuts(page);
        assert.deepStrictEqual(got.cut, [], `no label cut at ${width} px with ${kind}`);
        assert.strictEqual(got.rows, 1);
        // Everything that was there stays where it was; the picker's own label may be longer.
        const now = await where();
        for (const [name, x, y] of before) {
          const same = now.find((n) => n[0] === name);
          if (name === 'orq') assert.strictEqual(same[1], x, `the orchestra picker stays at ${width} px`);
          else assert.deepStrictEqual(same, [name, x, y], `${name} stays put at ${width} px with ${kind}`);
        }
        // The switch says its state: pressed or not, with its name.
        assert.strictEqual(await page.getAttribute('#pane .orq-noask', 'aria-pressed'), 'false');
        assert.strictEqual(await page.getAttribute('#pane .orq-noask', 'aria-label'), 'Sem perguntas');
      }
    }
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await chatBridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('every way into a chat leaves the cursor in the composer, and what is typed lands there', async () => {
  const proj = S.makeProject('caminhos');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: 'Oi!' }], scratch);
  const chatBridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    view = await openPage(chatBridge);
    const { page } = view;
    const port = await S.freePort();
    await S.startDetached(proj.dir, port);
    const root = await (await until(page, ([d, p]) => {
      const e = state.entries.find((x) => x.cwd === d && x.ports.includes(p));
      return e ? e.root : null;
    }, [proj.dir, port])).jsonValue();
    await page.evaluate((fav) => invoke('fav_save', { fav }), {
      name: 'Caminhos', steps: [{ command: 'python3 serve.py ' + port, cwd: proj.dir }], ports: [port],
    });
    await page.evaluate(() => refresh());
    // The core's history (the page reads it once its list is on screen).
    const histId = await (await until(page, async (d) => {
      const it = ((await invoke('history_list')) || []).find((x) => x.cwd === d);
      return it ? it.id : null;
    }, proj.dir)).jsonValue();

    // Each way is taken from the keyboard: the element focused, then Enter.
    const enter = async (sel) => {
      await page.locator(sel).first().waitFor({ timeout: WAIT });
      await page.focus(sel);
      await page.keyboard.press('Enter');
    };
    const claudeButton = '#pane .acts button:has-text("Claude")';
    const ways = [
      ['a process\'s "Claude"', async () => {
        await page.click('#modes .mode[data-mode="live"]');
        await page.click('#chips .chip[data-filter="all"]');
        await enter(`#items .item[data-id="${root}"] > .row-open`);
        await enter(claudeButton);
      }],
      ['a chat row', async () => {
        await page.click('#modes .mode[data-mode="chats"]');
        await enter(`#items .item[data-cwd="${proj.dir}"] > .row-open`);
      }],
      ['"Chat livre" in Conversas', async () => {
        await enter('#newChat');
        await enter('dialog.convo[open] .convo-way:has-text("Chat livre") button');
      }, 'free'],
      ['a history item\'s "Claude"', async () => {
        await page.click('#modes .mode[data-mode="hist"]');
        await enter(`#items .item[data-id="${histId}"] > .row-open`);
        await enter(claudeButton);
      }],
      ['a favourite\'s "Claude"', async () => {
        await page.click('#modes .mode[data-mode="fav"]');
        await enter('#items .item.fav-row > .row-open');
        await enter(claudeButton);
      }],
    ];
    for (const [name, go, free] of ways) {
      // Leave any chat first, with the focus somewhere else.
      await page.click('#modes .mode[data-mode="agents"]');
      await page.focus('#q');
      await go();
      await until(page, () => document.activeElement && document.activeElement.matches('#pane .composer-input'));
      const chat = await page.evaluate(() => ({ title: openChatObj().title, cwd: openChatObj().cwd }));
      if (free) assert.match(chat.title, /^Chat livre · /, name);
      else assert.strictEqual(chat.cwd, proj.dir, name);
      await page.keyboard.type('oi');
      assert.strictEqual(await page.inputValue('#pane .composer-input'), 'oi', name + ': the keys land in the composer');
      if (name === ways[0][0]) {
        // Said and answered, the chat has its row in "Chats".
        await page.keyboard.press('Enter');
        await page.locator('#pane .msg.ai', { hasText: 'Oi!' }).waitFor({ timeout: BOUND });
        await until(page, () => !openChatObj().busy);
      } else {
        await page.fill('#pane .composer-input', '');
      }
    }
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await chatBridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
    S.cleanup(proj.root);
  }
});

// Keys typed right after "Começar", while the chat is being made and while
// its assistant is still being looked for, have no composer to go to yet:
// they land in it, in order, once it is there, and click nothing meanwhile.
test('keys typed before the composer exists land in it, in order', async () => {
  const chatBridge = await startBridge({ env: claudeEnv(await S.freePort()) });
  let view;
  try {
    view = await openPage(chatBridge);
    const { page } = view;
    // The look for Claude Code waits until the keys are typed.
    await page.evaluate(() => {
      const real = invoke;
      window.__made = 0;
      window.__found = new Promise((resolve) => { window.__find = resolve; });
      invoke = function (name, args) {
        if (name === 'new_free_chat') window.__made += 1;
        if (name === 'claude_info') return window.__found.then(() => real(name, args));
        return real(name, args);
      };
    });
    await until(page, () => !statusAsks.claude);
    await page.evaluate(() => { state.claude = null; });
    await page.focus('#newChat');
    await page.keyboard.press('Enter');
    const free = 'dialog.convo[open] .convo-way:has-text("Chat livre") button';
    await page.locator(free).first().waitFor({ timeout: WAIT });
    await page.focus(free);
    await page.keyboard.press('Enter');
    await page.keyboard.type('oi livre');
    await page.locator('#pane .chat-screen', { hasText: 'Procurando o Claude…' }).waitFor({ timeout: WAIT });
    await page.keyboard.type(' e maisx');
    await page.keyboard.press('Backspace');
    assert.strictEqual(await page.locator('#pane .composer-input').count(), 0, 'no composer yet');
    await page.evaluate(() => window.__find());
    await until(page, () => document.activeElement && document.activeElement.matches('#pane .composer-input'));
    assert.strictEqual(await page.inputValue('#pane .composer-input'), 'oi livre e mais');
    assert.strictEqual(await page.evaluate(() => window.__made), 1, 'the keys clicked nothing');
    assert.match(await page.evaluate(() => openChatObj().title), /^Chat livre · /);
    // From here the keys go to the composer itself.
    await page.keyboard.type('!');
    assert.strictEqual(await page.inputValue('#pane .composer-input'), 'oi livre e mais!');
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await chatBridge.stop();
  }
});

// With no assistant installed, "Começar" in "Chat livre" ends on the screen
// that says so: the keyboard is on its first control, never nowhere, through
// the Tabs after it and after "Verificar de novo"; what was typed while the
// assistant was looked for stays on that screen and waits for the composer.
test('after "Começar" with no assistant installed the keyboard is on the screen\'s first control and the keys typed are kept in sight', async () => {
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    await page.evaluate(() => {
      const real = invoke;
      window.__found = new Promise((resolve) => { window.__find = resolve; });
      invoke = function (name, args) {
        if (name === 'claude_info') return window.__found.then(() => real(name, args));
        return real(name, args);
      };
    });
    await until(page, () => !statusAsks.claude);
    await page.evaluate(() => { state.claude = null; });
    await page.focus('#newChat');
    await page.keyboard.press('Enter');
    const free = 'dialog.convo[open] .convo-way:has-text("Chat livre") button';
    await page.locator(free).first().waitFor({ timeout: WAIT });
    await page.focus(free);
    await page.keyboard.press('Enter');
    await page.locator('#pane .chat-screen', { hasText: 'Procurando o Claude…' }).waitFor({ timeout: WAIT });
    await page.keyboard.type('oi livre');
    await page.evaluate(() => window.__find());
    await page.locator('#pane .chat-screen b', { hasText: 'Claude Code não encontrado' }).waitFor({ timeout: WAIT });
    await until(page, () => document.activeElement && document.activeElement.textContent === 'Verificar de novo');
    // The header names a free chat as such, not by the program's own folder for it.
    assert.strictEqual(await page.textContent('#pane .chat-head .ch-sub'), 'Claude Code · chat livre, sem pasta de projeto');
    assert.strictEqual(await page.textContent('#pane .chat-screen .kept-draft'),
      'O que você escreveu fica guardado para quando o chat abrir: “oi livre”');
    // "Verificar de novo" is the window's last control: the keys walk back.
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press('Shift+Tab');
      assert.notStrictEqual((await focusNow(page)).where, 'none', 'Shift+Tab ' + (i + 1) + ' focused nothing');
    }
    await page.focus('#pane .chat-screen button');
    await page.keyboard.press('Enter');
    await until(page, () => !statusAsks.claude);
    await until(page, () => document.activeElement && document.activeElement.textContent === 'Verificar de novo');
    // Found after all: the composer comes with what was typed.
    await page.evaluate(() => { state.claude = { found: true, logged_in: true, path: '/x', at: Date.now() }; redrawChat(); });
    await until(page, () => document.activeElement && document.activeElement.matches('#pane .composer-input'));
    assert.strictEqual(await page.inputValue('#pane .composer-input'), 'oi livre');
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
  }
});

// Each kind of sidebar row as a screen reader finds it: a list item whose
// open action is one button named by the row's title and second line, its
// own buttons beside it with their own names, nothing of the row read twice;
// a field's label and hint stay two phrases.
test('every kind of row is a list item with one named open control and its buttons beside it', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.evaluate(() => {
      const now = Math.floor(Date.now() / 1000);
      state.favorites = [{ id: 'f1', name: 'Loja', steps: [{ command: 'python3 -m http.server 8111', cwd: '/home/ana/loja' }], ports: [8111] }];
      const rows = {
        live: liveRow({ pids: [4242], root: 4242, ports: [8111], category: 'dev', project: 'proj-py', name: 'python3', cwd: '/home/ana/loja',
          command: '/usr/bin/python3 -m http.server 8111', uptime: 240, mem_mb: 20 }),
        fav: favRow(state.favorites[0], 0),
        hist: histRow({ id: 7, name: 'proj-py', category: 'dev', command: 'python3 -m http.server 8111', cwd: '/home/ana/loja', ports: [8111], started: now - 600, ended: now - 60 }),
        chat: sideItem({ id: 'g1', cwd: '/home/ana/loja', title: 'loja', free: false, missing: false, unread: false, waiting: false, busy: false, moved: now - 120,
          chats: [{ provider: 'claude', cwd: '/home/ana/loja', title: 'loja', last: 'Respondi as duas da fila.', moved: now - 120 }] }),
      };
      for (const [kind, row] of Object.entries(rows)) {
        const list = document.createElement('div');
        list.setAttribute('role', 'list');
        list.id = 'a11y-' + kind;
        list.appendChild(row);
        document.body.appendChild(list);
      }
    });
    const tree = {};
    for (const kind of ['live', 'fav', 'hist', 'chat']) tree[kind] = await page.locator('#a11y-' + kind).ariaSnapshot();
    const lines = (t) => t.split('\n').map((l) => l.trim());
    assert.deepStrictEqual(lines(tree.live), ['- list:', '- listitem:',
      '- button "proj-py, :8111 · /usr/bin/python3 -m http.server 8111"', '- button "Selecionar proj-py"',
      '- button "Abrir :8111 no navegador"', '- text: 4 min'], tree.live);
    assert.deepStrictEqual(lines(tree.fav), ['- list:', '- listitem:', '- button "Loja, 1 passo · :8111"'], tree.fav);
    assert.match(tree.hist, /^- list:\n  - listitem:\n    - button "proj-py, :8111 · python3 -m http.server 8111"\n    - text: "?\d\d:\d\d"?$/, tree.hist);
    assert.deepStrictEqual(lines(tree.chat), ['- list:', '- listitem:', '- button "loja, Respondi as duas da fila."', '- text: há 2 min'], tree.chat);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

// The page's word to the window about tooltips.
function tooltips(page) {
  return page.evaluate(() => document.documentElement.getAttribute('data-test-tooltips') || 'on');
}

test('tooltips are refused while any dialog or menu is open and allowed again after; no button repeats its label as its tooltip', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const openers = [
      ['#newChat', 'dialog.convo'],
      ['#openLimits', 'dialog.limits'],
      ['#openSettings', '#settings'],
      ['#openServer', 'dialog'],
    ];
    for (const [button, dialog] of openers) {
      assert.strictEqual(await tooltips(page), 'on');
      await page.click(button);
      await page.locator(dialog + '[open]').first().waitFor();
      await until(page, () => document.documentElement.getAttribute('data-test-tooltips') === 'off');
      await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close(); });
      await until(page, () => document.documentElement.getAttribute('data-test-tooltips') === 'on');
    }
    // A confirmation opened over a dialog, and closed, leaves the first one open: still none.
    await page.click('#openSettings');
    await page.locator('#settings[open]').waitFor();
    await page.evaluate(() => { confirmDialog({ title: 'Teste?' }); });
    await page.locator('#confirm[open]').waitFor();
    await page.click('#confirmCancel');
    await page.waitForTimeout(100);
    assert.strictEqual(await tooltips(page), 'off');
    await page.evaluate(() => document.getElementById('settings').close());
    await until(page, () => document.documentElement.getAttribute('data-test-tooltips') === 'on');

    // A new view under the pointer drops the tooltip there; a snapshot that
    // changes nothing on screen does not.
    await page.evaluate(() => {
      window.__tips = [];
      const q = window.__QOX__;
      const was = q.tooltips;
      q.tooltips = function (on) { window.__tips.push(on); return was.call(q, on); };
    });
    await page.click('#modes .mode[data-mode="hist"]');
    await until(page, () => window.__tips.join() === 'false,true');
    await page.evaluate(() => { window.__tips = []; state.sidebarSig = ''; return refresh(); });
    await page.waitForTimeout(300);
    assert.deepStrictEqual(await page.evaluate(() => window.__tips), []);
    await page.click('#modes .mode[data-mode="live"]');
    await until(page, () => window.__tips.join() === 'false,true');

    // No button says in its tooltip what its label already says, in any section.
    const repeats = () => page.evaluate(() => Array.from(document.querySelectorAll('button[title], [role="button"][title]'))
      .filter((b) => b.title && b.textContent.replace(/\s+/g, ' ').trim().toLowerCase() === b.title.replace(/\s+/g, ' ').trim().toLowerCase())
      .map((b) => b.title));
    for (const mode of ['live', 'chats', 'fav', 'hist', 'agents']) {
      await page.click(`#modes .mode[data-mode="${mode}"]`);
      assert.deepStrictEqual(await repeats(), [], mode);
    }
    for (const button of ['#newChat', '#openLimits', '#openSettings']) {
      await page.click(button);
      await page.waitForTimeout(200);
      assert.deepStrictEqual(await repeats(), [], button);
      await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close(); });
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('an agent notice waits for an open dialog, opens with the focus on "Vi", and Escape counts as seen', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const saved = await page.evaluate((b) => invoke('agents_save', { block: b }),
      block({ nome: 'Aviso do teste', disparo: { tipo: 'manual' }, passos: [{ tipo: 'aviso', nome: 'Avisar', texto: 'Chegou.' }] }));
    // Another dialog is open when the notice comes: it waits its turn.
    await page.click('#openSettings');
    await page.locator('#settings[open]').waitFor();
    await page.evaluate((id) => invoke('agents_run', { id }), saved.id);
    await until(page, () => (ag.view.notices || []).length > 0);
    await page.waitForTimeout(300);
    assert.deepStrictEqual(await page.evaluate(() => Array.from(document.querySelectorAll('dialog[open]')).map((d) => d.id)), ['settings'],
      'two dialogs never stack');

    // Closed, the notice comes in with its one button focused.
    await page.keyboard.press('Escape');
    await page.locator('#agNotices[open]').waitFor();
    assert.strictEqual(await page.evaluate(() => document.activeElement.textContent), 'Vi');
    assert.strictEqual(await page.textContent('#agNotices .ag-text'), 'Chegou.');

    // Escape is an answer: the notice is gone for good.
    await page.keyboard.press('Escape');
    await until(page, () => (ag.view.notices || []).length === 0);
    assert.ok(view.calls('agents_noticed').length >= 1);
    assert.strictEqual(await page.locator('#agNotices[open]').count(), 0);
    await page.evaluate(() => agentsLoad());
    await page.waitForTimeout(300);
    assert.strictEqual(await page.locator('#agNotices[open]').count(), 0, 'the notice does not come back');

    // Enter on the focused "Vi" answers a second one.
    await page.evaluate((id) => invoke('agents_run', { id }), saved.id);
    await page.locator('#agNotices[open]').waitFor();
    await page.keyboard.press('Enter');
    await until(page, () => (ag.view.notices || []).length === 0 && !document.getElementById('agNotices').open);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

// Walks the page, or the open dialog, once round with Tab, measuring the focus
// indicator of each element reached; answers what falls short.
async function focusWalk(page) {
  await page.evaluate(() => { window.__walked = new WeakSet(); });
  const short = [];
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press('Tab');
    const r = await page.evaluate(`(() => {
      const a = document.activeElement;
      if (a && a !== document.body) {
        if (window.__walked.has(a)) return 'again';
        window.__walked.add(a);
      }
      return ${inPage(focusRing, 3)};
    })()`);
    if (r === 'again') return short;
    if (r) short.push(r);
  }
  throw new Error('Tab never came round');
}

test('text and placeholders reach 4.5:1 and every focus indicator 3:1, unclipped, in both themes, in every section, a chat and the main dialogs', async () => {
  const proj = S.makeProject('contraste');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([
    { tool: 'Read', input: { file_path: path.join(proj.dir, 'serve.py') }, text: 'Vou ler o arquivo.' },
    { say: 'Li o `serve.py`.' },
  ], scratch);
  const chatBridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    view = await openPage(chatBridge, { viewport: { width: 1366, height: 800 } });
    const { page } = view;
    await page.addStyleTag({ content: STILL });
    const port = await S.freePort();
    await S.startDetached(proj.dir, port);
    await until(page, ([d, p]) => state.entries.some((x) => x.cwd === d && x.ports.includes(p)), [proj.dir, port]);
    // A chat with a tool card in it.
    await claudeChat(page, proj.dir);
    await page.fill('#pane .composer-input', 'Leia o serve.py');
    await page.press('#pane .composer-input', 'Enter');
    await page.locator('#pane .msg.ai', { hasText: 'Li o' }).waitFor({ timeout: BOUND });
    await until(page, () => !openChatObj().busy && document.querySelector('#pane .tool-state.ok'));
    const views = [
      ['Ao vivo', async () => { await page.click('#modes .mode[data-mode="live"]'); await page.click('#chips .chip[data-filter="all"]'); await page.click('#items .item'); }],
      ['Favoritos', () => page.click('#modes .mode[data-mode="fav"]')],
      ['Histórico', async () => { await page.click('#modes .mode[data-mode="hist"]'); await page.click('#items .item'); }],
      ['Agentes', () => page.click('#modes .mode[data-mode="agents"]')],
      ['Chats', () => page.click('#modes .mode[data-mode="chats"]')],
      ['Chat', () => claudeChat(page, proj.dir)],
      ['Conversas', () => page.click('#newChat')],
      ['Ajustes', () => page.click('#openSettings')],
      ['Limites', () => page.click('#openLimits')],
      ['Memória', () => page.evaluate((c) => openMemory({ cwd: c, title: 'contraste', provider: 'claude' }), proj.dir)],
      ['Sobre você', async () => {
        await page.evaluate((c) => openMemory({ cwd: c, title: 'contraste', provider: 'claude' }), proj.dir);
        await page.click('dialog[open] .set-tab[data-tab="voce"]');
      }],
    ];
    for (const theme of ['dark', 'light']) {
      await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
      for (const [name, show] of views) {
        await page.evaluate(() => { for (const d of document.querySelectorAll('dialog[open]')) d.close(); });
        await show();
        await page.waitForTimeout(300);
        const low = await page.evaluate(inPage(lowContrast, 4.5));
        assert.deepStrictEqual(low, [], `${name}, ${theme}`);
        assert.deepStrictEqual(await focusWalk(page), [], `focus indicators: ${name}, ${theme}`);
      }
    }
    // "Sobre você" explains itself in text, not only in its placeholder.
    assert.match(await page.textContent('dialog[open] .mem-how'), /^Os assistentes escrevem aqui quando aprendem algo durável sobre você/);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await chatBridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
    S.cleanup(proj.root);
  }
});

test('a tabbed dialog opened on a later tab holds the focus on that tab; a long folder wraps after a "/"', async () => {
  const view = await openPage(bridge, { viewport: { width: 980, height: 680 } });
  const { page } = view;
  try {
    await page.click('#openSettings');
    await page.click('#setNav .set-tab[data-pane="limpeza"]');
    await page.evaluate(() => document.getElementById('settings').close());
    await page.focus('#openSettings');
    await page.keyboard.press('Enter');
    await page.locator('#settings[open]').waitFor();
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-pane')), 'limpeza');
    await page.keyboard.press('Escape');

    await page.focus('#openLimits');
    await page.keyboard.press('Enter');
    await page.locator('dialog.limits[open]').waitFor();
    await page.click('dialog.limits[open] .set-tab[data-tab="codex"]');
    await page.keyboard.press('Escape');
    await page.evaluate(() => openLimits('codex'));
    await page.locator('dialog.limits[open]').waitFor();
    assert.strictEqual(await page.evaluate(() => document.activeElement.getAttribute('data-tab')), 'codex');
    await page.keyboard.press('Escape');

    // The memory dialog's foot shows the folder; its line ends only after a "/".
    const folder = '/home/ana/projetos/clientes-antigos/loja-node-admin';
    await page.evaluate((c) => openMemory({ cwd: c, title: 'x', provider: 'claude' }), folder);
    const lines = await page.evaluate(() => {
      const foot = document.querySelector('dialog[open] .set-foot');
      const range = document.createRange();
      const ends = [];
      const walker = document.createTreeWalker(foot, NodeFilter.SHOW_TEXT);
      let last = null;
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        for (let i = 0; i < n.length; i++) {
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const top = Math.round(range.getBoundingClientRect().top);
          if (last && top > last.top) ends.push(last.ch);
          last = { top, ch: n.data[i] };
        }
      }
      return { ends, text: foot.textContent };
    });
    assert.strictEqual(lines.text, folder);
    assert.ok(lines.ends.length >= 1, 'the folder takes more than one line');
    for (const ch of lines.ends) assert.strictEqual(ch, '/', 'a line ends only after a "/"');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
