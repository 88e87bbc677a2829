'use strict';
// The "Limpeza" card against the real core: WhatsApp's loose voice notes and
// videos in the Downloads folder of user-dirs.dirs are counted, and "Apagar
// tudo" moves exactly those into the desktop's trash, where the system's own
// trash tool finds them.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

let bridge;
let downloads;
const LOOSE = ['WhatsApp Ptt 2025-01-02 at 10.11.12.opus', 'WHATSAPP PTT 2025-01-03 AT 09.00.00.OGG', 'WhatsApp Video 2025-01-02 at 10.12.00.mp4'];
const STAY = ['WhatsApp Image 2025-01-02 at 10.11.12.jpeg', 'relatório.pdf', path.join('WhatsApp Video antigos', 'WhatsApp Video 1.mp4')];

before(async () => {
  bridge = await startBridge({
    prepare(dirs) {
      downloads = path.join(dirs.home, 'Baixados');
      fs.writeFileSync(path.join(dirs.config, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Baixados"\n');
      for (const n of LOOSE) {
        fs.mkdirSync(path.dirname(path.join(downloads, n)), { recursive: true });
        fs.writeFileSync(path.join(downloads, n), Buffer.alloc(700 * 1024, 1));
      }
      for (const n of STAY) {
        fs.mkdirSync(path.dirname(path.join(downloads, n)), { recursive: true });
        fs.writeFileSync(path.join(downloads, n), 'fica');
      }
    },
  });
});

after(async () => {
  if (bridge) await bridge.stop();
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: BOUND, polling: 50 });
}

function haveTrashList() {
  try {
    execFileSync('sh', ['-c', 'command -v trash-list'], { stdio: 'ignore' });
    return true;
  } catch (e) {
    return false;
  }
}

test('the card counts the loose files and moves them into the trash', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openSettings');
    await page.click('#setNav .set-tab[data-pane="limpeza"]');
    await until(page, () => document.getElementById('waHint').textContent !== '');
    assert.strictEqual(await page.textContent('#waCount'), '2 áudios · 1 vídeo 2 MB');
    assert.strictEqual(await page.textContent('#waHint'), '“WhatsApp Ptt …” e “WhatsApp Video …” soltos em ' + downloads + '.');
    assert.strictEqual(await page.isDisabled('#waClean'), false);

    await page.click('#waClean');
    await until(page, () => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Apagar 2 áudios e 1 vídeo do WhatsApp?');
    assert.strictEqual(await page.textContent('#confirmNote'), 'Vão para a Lixeira (2 MB): todo “WhatsApp Ptt …” e “WhatsApp Video …” solto em ' +
      downloads + '. Subpastas, imagens e os outros arquivos do WhatsApp ficam onde estão.');
    await page.click('#confirmOk');
    await until(page, () => /Lixeira/.test(document.getElementById('waHint').textContent));
    assert.strictEqual(await page.textContent('#waHint'), '2 áudios e 1 vídeo foram para a Lixeira (2 MB).');
    assert.strictEqual(await page.textContent('#waCount'), 'Nada para apagar');
    assert.strictEqual(await page.isDisabled('#waClean'), true);

    const trash = path.join(bridge.dirs.data, 'Trash');
    for (const n of LOOSE) {
      assert.ok(!fs.existsSync(path.join(downloads, n)), n);
      assert.strictEqual(fs.statSync(path.join(trash, 'files', n)).size, 700 * 1024);
      const info = fs.readFileSync(path.join(trash, 'info', n + '.trashinfo'), 'utf8');
      assert.match(info, /^\[Trash Info\]\nPath=[^\n]+\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
      assert.strictEqual(decodeURIComponent(/Path=([^\n]+)/.exec(info)[1]), path.join(fs.realpathSync(downloads), n));
    }
    for (const n of STAY) assert.strictEqual(fs.readFileSync(path.join(downloads, n), 'utf8'), 'fica', n);

    if (haveTrashList()) {
      const listed = execFileSync('trash-list', [], { env: Object.assign({}, process.env, { XDG_DATA_HOME: bridge.dirs.data }), encoding: 'utf8' });
      for (const n of LOOSE) assert.ok(listed.includes(' ' + path.join(fs.realpathSync(downloads), n) + '\n'), listed);
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
