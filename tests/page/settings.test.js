'use strict';
// The settings dialog against the real core: its switches, the theme, its
// sections and the clean-up card.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

async function toastText(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.textContent === t;
  }, text, { timeout: BOUND });
}

// The toast is drawn above an open modal dialog: the pixel at its centre has
// the toast's own colour. (A hit test cannot tell: a modal dialog makes the
// rest of the page inert.)
async function toastOnTop(page) {
  // Measured once the toast's arrival transition has ended (a busy machine
  // draws it late).
  await page.waitForFunction(() => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.getAnimations().length === 0;
  }, null, { timeout: BOUND });
  const at = await page.evaluate(() => {
    const el = document.getElementById('toast');
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left + 8), y: Math.round(r.top + r.height / 2), colour: getComputedStyle(el).backgroundColor };
  });
  const png = await page.screenshot({ clip: { x: at.x, y: at.y, width: 1, height: 1 } });
  // One pixel: the IDAT chunk inflates to a filter byte and the pixel's bytes.
  const idat = png.indexOf('IDAT');
  const len = png.readUInt32BE(idat - 4);
  const px = zlib.inflateSync(png.subarray(idat + 4, idat + 4 + len), { finishFlush: zlib.constants.Z_SYNC_FLUSH });
  return 'rgb(' + px[1] + ', ' + px[2] + ', ' + px[3] + ')' === at.colour;
}

async function openSettings(page) {
  await page.click('#openSettings');
  await page.waitForFunction(() => document.getElementById('settings').open);
}

test('the switches call the core and show what it answered', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const autostartFile = path.join(bridge.dirs.config, 'autostart', 'qox-util.desktop');
  try {
    await openSettings(page);
    assert.strictEqual(view.calls('autostart_get').length, 1);
    assert.strictEqual(view.calls('reads_get').length, 1);
    assert.strictEqual(await page.isChecked('#optStartup'), false);
    assert.strictEqual(await page.isChecked('#optReads'), false);
    assert.strictEqual(await page.isVisible('section[data-pane="geral"]'), true);

    await page.click('#optStartup');
    await toastText(page, 'Vai iniciar com o sistema, direto na bandeja.');
    assert.strictEqual(await toastOnTop(page), true, 'the toast shows above the open settings dialog');
    assert.deepStrictEqual(view.calls('autostart_set').map((c) => c.args), [{ enabled: true }]);
    assert.strictEqual(await page.isChecked('#optStartup'), true);
    assert.ok(fs.existsSync(autostartFile), 'the core wrote the autostart entry');

    await page.click('#optStartup');
    await toastText(page, 'Não inicia mais com o sistema.');
    assert.strictEqual(await page.isChecked('#optStartup'), false);
    assert.ok(!fs.existsSync(autostartFile), 'the core removed the autostart entry');

    await page.click('#optReads');
    await toastText(page, 'Comandos que só consultam passam sem perguntar, a partir da próxima mensagem.');
    assert.deepStrictEqual(view.calls('reads_set').map((c) => c.args), [{ free: true }]);
    assert.strictEqual(await page.isChecked('#optReads'), true);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }

  // A new page finds the stored answer.
  const again = await openPage(bridge);
  try {
    await openSettings(again.page);
    await again.page.waitForFunction(() => document.getElementById('optReads').checked);
    await again.page.click('#optReads');
    await toastText(again.page, 'Todo comando volta a pedir permissão.');
    assert.strictEqual(await again.page.isChecked('#optReads'), false);
    await assertClean(assert, again);
  } finally {
    await again.close();
  }
});

test('a switch the core refuses goes back and shows the error', async () => {
  const broken = await startBridge({
    // A file where the autostart folder should be: the entry cannot be written.
    prepare: (dirs) => fs.writeFileSync(path.join(dirs.config, 'autostart'), 'x'),
  });
  const view = await openPage(broken);
  const { page } = view;
  try {
    const refused = await page.evaluate(() => invoke('autostart_set', { enabled: true }).then(() => null, (e) => e));
    assert.strictEqual(typeof refused, 'string');
    assert.ok(refused.length > 0);
    await openSettings(page);
    await page.click('#optStartup');
    await toastText(page, 'Erro: ' + refused);
    assert.strictEqual(await page.isChecked('#optStartup'), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
    await broken.stop();
  }
});

test('the theme switch repaints before the next frame and is kept by the core', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openSettings(page);
    assert.deepStrictEqual(await page.$$eval('#themes .chip', (cs) => cs.map((c) => [c.value, c.getAttribute('aria-pressed')])),
      [['dark', 'true'], ['light', 'false']]);
    const painted = await page.evaluate(() => new Promise((resolve) => {
      document.querySelector('#themes .chip[value="light"]').click();
      const now = getComputedStyle(document.body).backgroundColor;
      requestAnimationFrame(() => resolve({ now, frame: getComputedStyle(document.getElementById('pane')).backgroundColor }));
    }));
    assert.deepStrictEqual(painted, { now: 'rgb(246, 246, 246)', frame: 'rgb(255, 255, 255)' });
    assert.strictEqual(await page.getAttribute('#themes .chip[value="light"]', 'aria-pressed'), 'true');
    assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('theme')), 'light');
    await page.waitForTimeout(200);
    assert.deepStrictEqual(view.calls('theme_set').map((c) => c.args), [{ light: true }]);

    // Clicking the chip already pressed calls nothing.
    await page.click('#themes .chip[value="light"]');
    await page.waitForTimeout(150);
    assert.strictEqual(view.calls('theme_set').length, 1);

    // A reload keeps the page's choice from the session.
    await page.reload();
    await page.waitForFunction(() => document.querySelector('#modes .mode'));
    assert.strictEqual(await page.getAttribute('html', 'data-theme'), 'light');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }

  // A new window gets the stored theme from the core before the page paints.
  const fresh = await openPage(bridge);
  try {
    assert.strictEqual(await fresh.page.getAttribute('html', 'data-theme'), 'light');
    await openSettings(fresh.page);
    await fresh.page.click('#themes .chip[value="dark"]');
    assert.strictEqual(await fresh.page.getAttribute('html', 'data-theme'), 'dark');
    await fresh.page.waitForTimeout(200);
    assert.deepStrictEqual(fresh.calls('theme_set').map((c) => c.args), [{ light: false }]);
    await assertClean(assert, fresh);
  } finally {
    await fresh.close();
  }
});

test('the settings sections switch, and the dialog reopens on the last one', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openSettings(page);
    for (const pane of ['contas', 'remoto', 'limpeza', 'versao', 'geral', 'limpeza']) {
      await page.click(`#setNav .set-tab[data-pane="${pane}"]`);
      assert.deepStrictEqual(await page.evaluate(() => ({
        current: Array.from(document.querySelectorAll('#setNav [aria-current="page"]')).map((b) => b.dataset.pane),
        shown: Array.from(document.querySelectorAll('#setBody section')).filter((s) => !s.hidden).map((s) => s.dataset.pane),
        dialogOpen: document.getElementById('settings').open,
      })), { current: [pane], shown: [pane], dialogOpen: true });
    }
    // Enter in a field does not close the dialog; the close button does.
    await page.click('#setNav .set-tab[data-pane="remoto"]');
    await page.evaluate(() => { document.getElementById('remoteRelay').disabled = false; });
    await page.focus('#remoteRelay');
    await page.keyboard.press('Enter');
    assert.strictEqual(await page.evaluate(() => document.getElementById('settings').open), true);
    await page.click('#settings .set-close');
    assert.strictEqual(await page.evaluate(() => document.getElementById('settings').open), false);
    await page.waitForFunction(() => statsTimer === null, null, { timeout: BOUND });

    await openSettings(page);
    assert.strictEqual(await page.getAttribute('#setNav [aria-current="page"]', 'data-pane'), 'remoto');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the clean-up and consumption cards show what the core answers', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const scan = await page.evaluate(() => invoke('wa_scan').then((ok) => ({ ok }), (err) => ({ err })));
    const stats = await page.evaluate(() => invoke('self_stats').then((ok) => ({ ok }), (err) => ({ err })));
    await openSettings(page);
    await page.click('#setNav .set-tab[data-pane="limpeza"]');
    if (scan.err === 'ainda não disponível nesta versão') {
      // A part not in this build says so politely, like the rest of the program.
      await page.waitForFunction((t) => document.getElementById('waHint').textContent === t,
        'A limpeza do WhatsApp ainda não está disponível nesta versão.');
      assert.strictEqual(await page.textContent('#waCount'), '—');
      assert.strictEqual(await page.isDisabled('#waClean'), true);
    } else if (scan.err !== undefined) {
      await page.waitForFunction((t) => document.getElementById('waHint').textContent === t, 'Erro: ' + scan.err);
      assert.strictEqual(await page.textContent('#waCount'), '—');
      assert.strictEqual(await page.isDisabled('#waClean'), true);
    } else {
      await page.waitForFunction(() => document.getElementById('waHint').textContent !== '');
      assert.strictEqual(await page.textContent('#waCount'), 'Nada para apagar');
      assert.strictEqual(await page.textContent('#waHint'), 'Nenhum “WhatsApp Ptt …” ou “WhatsApp Video …” em ' + scan.ok.folder + '.');
    }
    if (stats.err === undefined) {
      await page.waitForFunction(() => document.getElementById('selfMem').textContent !== '—');
      assert.match(await page.textContent('#selfMem'), /^\d+(\.\d)? [MG]B$/);
      assert.match(await page.textContent('#selfHint'), /^\d+ processos?, contando a janela\. Com a janela fechada, só o do Qox Util fica\.$/);
    } else {
      assert.strictEqual(await page.textContent('#selfMem'), '—');
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the clean-up texts name what went and what stayed', async () => {
  const view = await openPage(bridge);
  try {
    const texts = await view.page.evaluate(() => [
      waWhat({ audios: 1, videos: 0 }),
      waWhat({ audios: 2, videos: 1 }, ' · '),
      waWhat({ audios: 0, videos: 3 }),
      waResultText({ audios: 2, videos: 1 }, { audios: 2, videos: 0, bytes: 2048 }),
      waResultText({ audios: 1, videos: 0 }, { audios: 1, videos: 0, bytes: 10 }),
      waResultText({ audios: 1, videos: 1 }, { audios: 0, videos: 0, bytes: 0 }),
    ]);
    assert.deepStrictEqual(texts, [
      '1 áudio',
      '2 áudios · 1 vídeo',
      '3 vídeos',
      '2 áudios foram para a Lixeira (2 KB). 1 não saiu: talvez em uso.',
      '1 áudio foi para a Lixeira (10 bytes).',
      'Nada foram para a Lixeira (0 bytes). 2 não saíram: talvez em uso.',
    ]);
  } finally {
    await view.close();
  }
});

test('no settings section of a part not in this build shows an error', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const answers = await page.evaluate(() => Promise.all(['remote_status', 'wa_scan'].map((c) =>
      invoke(c).then(() => null, (err) => err))));
    await openSettings(page);
    await page.waitForFunction(() => ['remoteHint', 'waHint'].every((id) => document.getElementById(id).textContent !== ''));
    const hints = await page.evaluate(() => ['remoteHint', 'waHint'].map((id) => document.getElementById(id).textContent));
    for (let i = 0; i < hints.length; i++) {
      if (answers[i] !== 'ainda não disponível nesta versão') continue;
      assert.match(hints[i], /ainda não (está|estão) disponíve(l|is) nesta versão\.$/, hints[i]);
      assert.doesNotMatch(hints[i], /^Erro/);
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

// With no tray host, closing the window only minimizes it: the settings say
// so and offer "Sair", which asks first and then ends the program.
test('without a tray host the settings say what closing does and offer "Sair"', async () => {
  const view = await openPage(bridge);
  try {
    await openSettings(view.page);
    await view.page.waitForFunction(() => document.getElementById('closeNote').textContent.includes('bandeja'));
    assert.strictEqual(await view.page.isVisible('#quitApp'), false);
  } finally {
    await view.close();
  }
  const bare = await startBridge({ env: { QOX_BRIDGE_NO_TRAY: '1' } });
  const lone = await openPage(bare);
  const { page } = lone;
  try {
    await openSettings(page);
    await page.locator('#quitApp').waitFor();
    assert.match(await page.textContent('#closeNote'), /^Este sistema não mostra a bandeja: fechar a janela só a minimiza/);
    await page.click('#quitApp');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Sair do Qox Util?');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirmCancel');
    await page.click('#confirmOk');
    for (let i = 0; i < 100 && !lone.calls('app_quit').length; i++) await page.waitForTimeout(50);
    assert.strictEqual(lone.calls('app_quit').length, 1);
    await assertClean(assert, lone);
  } finally {
    await lone.close();
    await bare.stop();
  }
});
