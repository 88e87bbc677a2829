'use strict';
// A stored file found unreadable at the start is kept aside by the core: the
// window names the kept copy once, so an empty list of favourites is not
// taken for lost data; a page opened later does not tell it again.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, BOUND } = require('./support/harness');

let bridge;
let dataDir;

before(async () => {
  bridge = await startBridge({
    prepare(dirs) {
      dataDir = path.join(dirs.data, 'zud.iruvoro.rozazov');
      fs.mkdirSync(dataDir, { recursive: true });
      fs.writeFileSync(path.join(dataDir, 'store.json'), '{não é json');
    },
  });
});

after(async () => {
  if (bridge) await bridge.stop();
});

test('the kept copy is named once in the window', async () => {
  const kept = fs.readdirSync(dataDir).filter(function (n) { return n.startsWith('store.json.bad-'); });
  assert.strictEqual(kept.length, 1);
  const want = 'Um arquivo do Qox Util estava ilegível e foi guardado como ' + path.join(dataDir, kept[0]) +
    ': o que ele tinha não se perdeu.';
  const first = await openPage(bridge);
  try {
    await first.page.waitForFunction((t) => document.getElementById('toast').textContent === t, want,
      { timeout: BOUND, polling: 50 });
  } finally {
    await first.close();
  }
  const second = await openPage(bridge);
  try {
    await second.page.waitForFunction(() => typeof viewsReady !== 'undefined' && viewsReady, null,
      { timeout: BOUND, polling: 50 });
    await second.page.evaluate(() => invoke('scan').then(apply));
    assert.strictEqual(await second.page.textContent('#toast'), '');
  } finally {
    await second.close();
  }
});
