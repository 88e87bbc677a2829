'use strict';
// The "Limites" dialog against the real core: readings stored in limits.json,
// a Codex session log in the home folder, and a stand-in agy answering its
// usage question (Antigravity's program is not published).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

const WAIT = BOUND;
const DLG = 'dialog.limits';
const NOW = Math.floor(Date.now() / 1000);
const H = 3600;

let bridge;
let fakeBin;
let savedPath;

// agy answering "-p /usage --output-format json" with Gemini's group at 90%
// of its five hours, renewing in three hours.
function writeFakeAgy(dir) {
  const reset = new Date((NOW + 3 * H) * 1000).toISOString();
  const week = new Date((NOW + 5 * 86400) * 1000).toISOString();
  const usage = JSON.stringify({ command: { data: { groups: [{ name: 'Gemini Models', buckets: [
    { window: 'weekly', remaining_fraction: 0.5, reset_time: week },
    { window: '5h', remaining_fraction: 0.1, reset_time: reset },
  ] }] } } });
  fs.writeFileSync(path.join(dir, 'usage.json'), usage);
  fs.writeFileSync(path.join(dir, 'agy'),
    '#!/bin/sh\necho "$*" >> "$(dirname "$0")/agy.log"\ncat "$(dirname "$0")/usage.json"\n', { mode: 0o755 });
}

before(async () => {
  fakeBin = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-limits-bin-'));
  writeFakeAgy(fakeBin);
  // Only the stand-in agy and the system's tools: no Claude Code, Codex or Kilo.
  savedPath = process.env.PATH;
  process.env.PATH = fakeBin + ':/usr/bin:/bin';
  bridge = await startBridge({
    prepare(dirs) {
      const data = path.join(dirs.data, 'zud.iruvoro.rozazov');
      fs.mkdirSync(data, { recursive: true });
      const reset5h = NOW + 4 * H;
      const seen = NOW - 600;
      const claude = {
        provider: 'claude', plan: '', seen_at: seen,
        windows: [
          { id: '5h', minutes: 300, used: 40, resets_at: reset5h },
          { id: 'week', minutes: 10080, used: 85, resets_at: NOW + 3 * 86400 },
        ],
      };
      fs.writeFileSync(path.join(data, 'limits.json'), JSON.stringify({
        readings: { claude },
        samples: { claude: [{ at: seen - 1800, used: 30, resets_at: reset5h }, { at: seen, used: 40, resets_at: reset5h }] },
      }));
      // Codex's own log: 10% of its five hours, read five minutes ago.
      const day = path.join(dirs.home, '.codex', 'sessions', '2026', '01', '02');
      fs.mkdirSync(day, { recursive: true });
      const line = {
        timestamp: new Date((NOW - 300) * 1000).toISOString(),
        type: 'event_msg',
        payload: { type: 'token_count', info: null, rate_limits: {
          primary: { used_percent: 10.0, window_minutes: 300, resets_at: NOW + 2 * H },
          secondary: { used_percent: 3.0, window_minutes: 10080, resets_at: NOW + 6 * 86400 },
          plan_type: 'pro' } },
      };
      fs.writeFileSync(path.join(day, 'rollout-1.jsonl'), '{"type":"session_meta"}\n' + JSON.stringify(line) + '\n');
    },
  });
});

after(async () => {
  if (bridge) await bridge.stop();
  process.env.PATH = savedPath;
  if (fakeBin) fs.rmSync(fakeBin, { recursive: true, force: true });
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

async function tab(page, id) {
  await page.click(DLG + ` .set-tab[data-tab="${id}"]`);
  await until(page, (t) => document.querySelector('dialog.limits .set-tab[aria-current="page"]')?.dataset.tab === t, id);
}

function text(page, sel) {
  return page.evaluate((s) => Array.from(document.querySelectorAll(s)).map((e) => e.textContent.trim()), sel);
}

test('the dialog draws the stored readings, Codex\'s log and agy\'s answer with meters, pace and runway', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openLimits');
    await page.waitForSelector(DLG + '[open]');
    assert.strictEqual(await page.textContent(DLG + ' .set-foot'), 'Os números são os que cada assistente informa.');
    assert.deepStrictEqual(await text(page, DLG + ' .set-tab-label'), ['Claude', 'Codex', 'Antigravity', 'Kilo', 'Quanto dura']);

    // The unasked Antigravity probe and the reload land as tab notes.
    await until(page, () => document.querySelector('dialog.limits .set-tab[data-tab="antigravity"] .set-tab-note')?.textContent === '90%');
    const note = (id) => page.evaluate((t) => {
      const n = document.querySelector(`dialog.limits .set-tab[data-tab="${t}"] .set-tab-note`);
      return [n.textContent, n.classList.contains('warn')];
    }, id);
    assert.deepStrictEqual(await note('claude'), ['40%', false]);
    assert.deepStrictEqual(await note('codex'), ['10%', false]);
    assert.deepStrictEqual(await note('antigravity'), ['90%', true]);
    assert.deepStrictEqual(await note('kilo'), ['', false]);
    assert.strictEqual(view.calls('limits_ask_antigravity').length, 1);
    assert.match(fs.readFileSync(path.join(fakeBin, 'agy.log'), 'utf8'), /^-p \/usage --output-format json$/m);

    // Claude: two meters, the measured pace, the probe row; the program is
    // not installed here.
    await until(page, () => document.querySelector('dialog.limits .set-head p')?.textContent.includes('instalado'));
    assert.strictEqual(await page.textContent(DLG + ' .set-head h3'), 'Claude');
    assert.strictEqual(await page.textContent(DLG + ' .set-head p'), 'Não instalado · lido há 10 min');
    assert.deepStrictEqual(await page.evaluate(() => Array.from(document.querySelectorAll('dialog.limits .lim-meter .meter'))
      .map((m) => [m.getAttribute('role'), m.getAttribute('aria-valuenow'), m.getAttribute('aria-label')])), [
      ['meter', '40', 'Janela de 5 horas: 40% usado'],
      ['meter', '85', 'Semana: 85% usado'],
    ]);
    const foots = await text(page, DLG + ' .lim-meter-foot');
    assert.deepStrictEqual(foots, ['40% usado60% livre', '85% usadoquase no fim']);
    const tops = await text(page, DLG + ' .lim-meter-top');
    // The window renews four hours after the test's clock; the page reads its own clock in that second or a later one.
    assert.match(tops[0], /^Janela de 5 horas\s*renova em (3 h 59|4 h 0) min, (às|dom|seg|ter|qua|qui|sex|sáb) \d\d:\d\d$/);
    // 10 points in 30 minutes: 20% an hour; 60% left lasts 3 hours, before the renewal.
    assert.strictEqual(await page.textContent(DLG + ' .lim-pace'), 'Estimativa, no ritmo desta janela: acaba em cerca de 3 h.');
    assert.strictEqual(await page.textContent(DLG + ' .lim-ask b'), 'Atualizar agora');

    // Asking Claude without its program: the core's error in a toast.
    await page.click(DLG + ' .lim-ask button');
    await until(page, () => document.getElementById('toast').textContent === 'Erro: não encontrei o Claude Code nesta máquina');
    await until(page, () => document.querySelector('dialog.limits .lim-ask button')?.textContent === 'Atualizar');

    await tab(page, 'codex');
    assert.strictEqual(await page.textContent(DLG + ' .set-head p'), 'Plano pro · não instalado · lido há 5 min');
    assert.strictEqual((await text(page, DLG + ' .lim-meter-top b')).join('|'), 'Janela de 5 horas|Semana');
    assert.deepStrictEqual(await text(page, DLG + ' .lim-ask'), [], 'no probe for Codex');

    await tab(page, 'antigravity');
    assert.strictEqual((await text(page, DLG + ' .lim-meter-top b')).join('|'), 'Janela de 5 horas · Gemini|Semana · Gemini');
    assert.deepStrictEqual(await text(page, DLG + ' .lim-meter-foot'), ['90% usadoquase no fim', '50% usado50% livre']);
    await page.click(DLG + ' .lim-ask button');
    await until(page, () => document.getElementById('toast').textContent === 'Limites do Antigravity atualizados.');

    await tab(page, 'kilo');
    assert.strictEqual(await page.textContent(DLG + ' .lim-empty'),
      'O Kilo não informa limites ao Qox Util. Os modelos gratuitos têm os limites deles, e os pagos gastam os créditos da conta que você conectou no Kilo.');

    // "Quanto dura": the three with a pace, in report order; Claude's week warns.
    await tab(page, 'together');
    assert.strictEqual(await page.textContent(DLG + ' .set-head h3'), 'Quanto dura');
    const chips = () => page.evaluate(() => Array.from(document.querySelectorAll('dialog.limits .lim-chip'))
      .map((c) => [c.dataset.provider, c.getAttribute('aria-pressed'), c.disabled]));
    assert.deepStrictEqual(await chips(), [
      ['claude', 'true', false], ['codex', 'true', false], ['antigravity', 'true', false], ['kilo', 'false', true],
    ]);
    assert.strictEqual(await page.getAttribute(DLG + ' .lim-chip[data-provider="kilo"]', 'title'), 'Ainda sem dados de ritmo para este');
    const result = await text(page, DLG + ' .lim-together p');
    assert.match(await page.textContent(DLG + ' .lim-figure'), /^(~\d|O dia todo)/);
    assert.ok(result.includes('A semana do Claude já está em 85%: ela pode acabar antes.'), result.join('\n'));
    assert.ok(result.some((p) => /^Ordem de uso: Antigravity → /.test(p)), result.join('\n'));

    // Only Claude: its runway alone, 60% at 20%/h = 3 hours, before its renewal.
    await page.click(DLG + ' .lim-chip[data-provider="codex"]');
    await page.click(DLG + ' .lim-chip[data-provider="antigravity"]');
    await until(page, () => document.querySelector('dialog.limits .lim-figure')?.textContent === '~3 h');
    assert.strictEqual((await text(page, DLG + ' .lim-together p'))[0],
      'de trabalho seguido no ritmo atual até o Claude acabar, já contando as renovações no caminho.');
    await page.click(DLG + ' .lim-chip[data-provider="claude"]');
    await until(page, () => document.querySelector('dialog.limits .lim-empty')?.textContent === 'Escolha pelo menos um para calcular.');

    // Reopened within a minute: agy is not asked again unasked.
    await page.click(DLG + ' .set-close');
    await page.click('#openLimits');
    await page.waitForSelector(DLG + '[open]');
    await page.waitForTimeout(300);
    assert.strictEqual(view.calls('limits_ask_antigravity').length, 2, 'the open and the button, not the reopening');

    // A chat header's badge for an Antigravity chat on a Gemini model.
    await page.click(DLG + ' .set-close');
    const badge = await page.evaluate(() => {
      state.models.antigravity = [{ id: 'gemini-3-pro', label: 'Gemini 3 Pro', group: 'Gemini', efforts: [], effort: '', hint: '' }];
      const b = limitBadge({ provider: 'antigravity', model: 'gemini-3-pro' });
      b.id = 'testBadge';
      document.body.appendChild(b);
      return [b.textContent, b.title, b.classList.contains('tight')];
    });
    assert.deepStrictEqual(badge, ['90%', 'Antigravity (Gemini): 90% da janela de 5 horas usado. Toque para ver os limites.', true]);
    await page.click('#testBadge');
    await page.waitForSelector(DLG + '[open]');
    await until(page, () => document.querySelector('dialog.limits .set-tab[aria-current="page"]')?.dataset.tab === 'antigravity');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
