'use strict';
// The first view answers before the other views' scripts are in: they are
// held back here (as a slow start would), and the process panel is used
// meanwhile. What needs a later view waits for it, and is done once it is in.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, assertClean, ROOT, BOUND } = require('./support/harness');
const S = require('./support/servers');

const WAIT = BOUND;

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

// The later views' scripts as main.js lists them.
function laterScripts() {
  const main = fs.readFileSync(path.join(ROOT, 'src', 'main.js'), 'utf8');
  const list = main.match(/const LATER_SCRIPTS = \[([^\]]*)\]/)[1];
  return [...list.matchAll(/'([^']+)'/g)].map((m) => m[1]).concat(['views.css']);
}

// Opens the page with the later views' scripts (and their styles) held back
// until `release` is called.
async function heldPage() {
  const later = new Set(laterScripts());
  const held = [];
  let release = null;
  const released = new Promise((resolve) => { release = resolve; });
  try {
    const view = await openPage(bridge, {
      beforeViews: true,
      prepare: async (page) => {
        await page.route('**/*', async (route) => {
          const name = new URL(route.request().url()).pathname.replace(/^\//, '');
          if (!later.has(name)) return route.fallback();
          held.push(name);
          await released;
          return route.fallback();
        });
      },
    });
    return { view, held, release };
  } catch (e) {
    release();
    throw e;
  }
}

test('a process row answers clicks before the chat scripts are in; a section, a scheme and a chat asked for meanwhile open once they are', async () => {
  const proj = S.makeProject('painel-cedo');
  let view;
  let release = () => {};
  try {
    const port = await S.freePort();
    await S.startDetached(proj.dir, port);
    const opened = await heldPage();
    view = opened.view;
    release = opened.release;
    const { page } = view;
    const key = await (await page.waitForFunction((d) => {
      const e = state.entries.find((x) => x.cwd === d && x.ports.length);
      return e ? liveKey(e) : null;
    }, proj.dir, { timeout: WAIT, polling: 100 })).jsonValue();
    assert.strictEqual(await page.evaluate(() => viewsReady), false, 'the later scripts are held back');
    assert.ok(opened.held.includes('chat.js'), 'chat.js was asked for and held: ' + opened.held.join(', '));

    const row = page.locator(`#items .item[data-id="${key}"]`);
    await row.click();
    assert.strictEqual(await page.evaluate(() => state.focus.live), key);
    assert.strictEqual(await page.textContent('#pane h2'), 'painel-cedo');
    await row.locator('button.pick').click();
    assert.strictEqual(await page.evaluate((k) => state.picked.has(k), key), true);
    await row.locator('button.pick').click();
    assert.strictEqual(await page.evaluate((k) => state.picked.has(k), key), false);

    // The group is kept as a scheme from its pane (a dialog of the first
    // view); its pane then offers to open the scheme.
    await page.locator('#pane button', { hasText: 'Salvar como favorito' }).click();
    await page.locator('#scheme[open]').waitFor({ timeout: WAIT });
    await page.click('#schemeForm button[type="submit"]');
    const saved = page.locator('#pane button', { hasText: 'Salvo em favoritos' });
    await saved.waitFor({ timeout: WAIT });
    const fav = await page.evaluate(() => state.favorites[0].id);
    assert.strictEqual(await page.evaluate(() => state.mode), 'live');

    // A section of a later view waits for it; so do the scheme and a chat
    // about the project.
    await page.locator('#modes .mode[data-mode="hist"]').click();
    assert.strictEqual(await page.evaluate(() => state.mode), 'live');
    await saved.click();
    assert.deepStrictEqual(await page.evaluate(() => [state.mode, state.focus.fav]), ['live', null]);
    await page.locator('#pane button[title="Conversar com o Claude sobre este projeto"]').click();
    assert.strictEqual(await page.evaluate(() => state.chat), null);
    assert.strictEqual(await page.evaluate(() => document.querySelector('#modes .mode[aria-selected="true"]').dataset.mode), 'live');
    assert.notStrictEqual(await page.textContent('#toast'), 'Os chats ainda não estão disponíveis nesta versão.');
    assert.deepStrictEqual(view.problems, [], 'nothing threw before the views were in');

    release();
    await page.waitForFunction(() => viewsReady === true, null, { timeout: WAIT });
    // What was asked meanwhile is done, in order: the section, the scheme,
    // then the chat, which goes back to the scheme.
    await page.waitForFunction(() => typeof state.chat === 'string' && state.chat.length > 0, null, { timeout: WAIT });
    assert.deepStrictEqual(await page.evaluate(() => [state.mode, state.backTo, state.focus.fav]), ['chats', 'fav', fav]);
    await assertClean(assert, view);
  } finally {
    release();
    if (view) await view.close();
    S.cleanup(proj.root);
  }
});

// The header's buttons open dialogs the later views draw (the settings'
// panes too).
const HEADER = [
  ['#newChat', 'dialog.convo'],
  ['#openLimits', 'dialog.limits'],
  ['#openServer', 'dialog.server'],
  ['#openSettings', '#settings'],
];

test('the header\'s buttons clicked before the later views are in open their dialogs once they are', async () => {
  const { view, release } = await heldPage();
  try {
    const { page } = view;
    assert.strictEqual(await page.evaluate(() => viewsReady), false, 'the later scripts are held back');
    // The table holds every button of the page's frame outside its dialogs.
    const frame = await page.evaluate(() => Array.from(document.querySelectorAll('button[id]'))
      .filter((b) => !b.closest('dialog')).map((b) => '#' + b.id));
    assert.deepStrictEqual(frame.sort(), HEADER.map(([b]) => b).sort());
    for (const [button] of HEADER) await page.click(button);
    assert.strictEqual(await page.locator('dialog[open]').count(), 0, 'no dialog before its view is in');
    assert.deepStrictEqual(view.problems, [], 'nothing threw before the views were in');

    release();
    for (const [button, dialog] of HEADER) {
      await page.locator(dialog + '[open]').waitFor({ state: 'attached', timeout: WAIT }).catch(() => {
        throw new Error(button + ' did not open ' + dialog);
      });
    }
    // Each asked once opens once.
    assert.strictEqual(await page.locator('dialog[open]').count(), HEADER.length);
    await assertClean(assert, view);
  } finally {
    release();
    await view.close();
  }
});
