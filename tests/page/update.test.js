'use strict';
// The update card against the real core: a build without an update key, the
// states the core may send, and an offer pushed by the "update" event.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

async function emit(event, payload) {
  const res = await fetch(bridge.url + '/test/emit', {
    method: 'POST',
    headers: { 'X-Qox-Token': bridge.token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ event, payload }),
  });
  assert.strictEqual(res.status, 200);
}

async function hintIs(page, text) {
  await page.waitForFunction((t) => document.getElementById('updateHint').textContent === t, text, { timeout: BOUND });
}

test('update card: a build without an update key, then an offered release', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openSettings');
    await page.click('#setTabUpdate');
    // This build has no update key: the card says so from the start, whether
    // or not the background check has run yet, and never blames the server.
    await hintIs(page, 'As atualizações não estão configuradas nesta compilação.');
    assert.strictEqual(await page.textContent('#updateVersion'), 'Versão 0.2.31');
    assert.strictEqual(await page.textContent('#setFoot'), 'Qox Util 0.2.31');
    assert.strictEqual(await page.isHidden('#updateInstall'), true);
    assert.strictEqual(await page.getAttribute('#updateHint', 'class').then((c) => /\bbad\b/.test(c)), false);
    assert.strictEqual(await page.isDisabled('#updateCheck'), true);
    const checked = await page.evaluate(() => invoke('update_check'));
    assert.strictEqual(checked.error, 'as atualizações não estão configuradas nesta compilação');

    // The other states, drawn from what the core would send.
    await emit('update', { current: '0.2.31', available: null, checked_at: 0, error: '' });
    await hintIs(page, 'Ainda não procurei por uma versão nova.');
    assert.strictEqual(await page.isEnabled('#updateCheck'), true);
    await emit('update', { current: '0.2.31', available: null, checked_at: 1,
      error: 'o servidor de atualizações não respondeu como esperado. Tento de novo mais tarde.' });
    await hintIs(page, 'Não deu para procurar agora: o servidor de atualizações não respondeu como esperado. Tento de novo mais tarde.');
    assert.strictEqual(await page.getAttribute('#updateHint', 'class').then((c) => /\bbad\b/.test(c)), true);

    await emit('update', { current: '0.2.31', available: { version: '0.3.0', notes: '' }, checked_at: 1, error: '' });
    await hintIs(page, 'A versão 0.3.0 está disponível.');
    assert.strictEqual(await page.textContent('#updateInstall'), 'Atualizar para a 0.3.0');
    assert.strictEqual(await page.getAttribute('#openSettings', 'title'), 'Ajustes · versão 0.3.0 disponível');
    assert.ok(/\bhas-update\b/.test(await page.getAttribute('#setTabUpdate', 'class')));
    assert.ok(!/\bbad\b/.test(await page.getAttribute('#updateHint', 'class')));

    // Installing asks first; the core then refuses (no server) and says why.
    await page.click('#updateInstall');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Atualizar o Qox Util agora?');
    await page.click('#confirmOk');
    await page.waitForFunction(() => /^Não atualizei: /.test(document.getElementById('updateHint').textContent), null, { timeout: BOUND });
    assert.ok((await page.textContent('#updateHint')).endsWith('.'));
    assert.strictEqual(await page.isEnabled('#updateInstall'), true);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
