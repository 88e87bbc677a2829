'use strict';
// Checks of the process panel's answers shared by the page tests.
const assert = require('node:assert');
const { BOUND } = require('./harness');

// The answer to an ending: the count, then what each group took with it,
// every process by name and pid.
async function toastEnded(page, count, pids) {
  const text = await (await page.waitForFunction((n) => {
    const t = document.getElementById('toast').textContent;
    return t.startsWith(n + ' encerrado(s) — ') ? t : null;
  }, count, { timeout: BOUND, polling: 100 })).jsonValue();
  for (const pid of pids || []) assert.ok(text.includes(`(pid ${pid})`), text);
  assert.match(text, /\(pid \d+\)\.$/);
}

module.exports = { toastEnded };
