'use strict';
// The limits view's pure rules (pace, runway, wording, badges), run under
// node without a browser.
process.env.TZ = 'America/Sao_Paulo';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

// A page's storage; `broken` makes every call throw, as a blocked storage does.
function storage(broken) {
  const items = new Map();
  const guard = () => { if (broken) throw new Error('blocked'); };
  return {
    getItem: (k) => { guard(); return items.has(k) ? items.get(k) : null; },
    setItem: (k, v) => { guard(); items.set(k, String(v)); },
    items,
  };
}

function load(opts) {
  const o = opts || {};
  const ctx = vm.createContext({ console, URL, localStorage: o.storage || storage(false) });
  ctx.window = ctx;
  for (const f of ['util.js', 'dialogs.js', 'limits.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  run.json = (expr) => JSON.parse(vm.runInContext('JSON.stringify(' + expr + ')', ctx));
  run.ctx = ctx;
  return run;
}

const NOW = 1750000000;
const H = 3600;

// A report of one window; samples as [at, used, resets_at].
function report(provider, win, seenAt, samples) {
  return {
    provider,
    plan: '',
    windows: [Object.assign({ id: '5h', minutes: 300, used: 0, resets_at: NOW + H, group: undefined }, win)],
    seen_at: seenAt === undefined ? NOW : seenAt,
    samples: (samples || []).map(([at, used, resets_at]) => ({ at, used, resets_at })),
  };
}

function standing(page, r, now, group) {
  return page.json(`limStanding(${JSON.stringify(r)}, ${now === undefined ? NOW : now}, ${JSON.stringify(group || '')})`);
}

test('pace: measured from the first sample of this window, else the window average, else the remembered one', () => {
  const page = load();
  const reset = NOW + 4 * H;
  const cases = [
    // 40% now, 30% half an hour ago in this window: 20% an hour, measured.
    { r: report('codex', { used: 40, resets_at: reset }, NOW, [[NOW - 1800, 30, reset + 60], [NOW, 40, reset]]), pace: 20, from: 'medido' },
    // The earliest sample of this window counts, whatever the list order.
    { r: report('codex', { used: 40, resets_at: reset }, NOW, [[NOW - 900, 35, reset], [NOW - 3600, 20, reset - 119]]), pace: 20, from: 'medido' },
    // Samples only of a previous window: the average of this one (1 h in, 10%).
    { r: report('claude', { used: 10, resets_at: reset }, NOW, [[NOW - 7200, 50, reset - 18000]]), pace: 10, from: 'média' },
    // Less than 10 minutes of data and of window: nothing yet.
    { r: report('antigravity', { used: 10, resets_at: NOW + 300 * 60 - 599 }, NOW, [[NOW - 599, 1, NOW + 300 * 60 - 599]]), pace: null, from: null },
    // Exactly 10 minutes into the window: the average.
    { r: report('antigravity', { used: 10, resets_at: NOW + 300 * 60 - 600 }, NOW, []), pace: 60, from: 'média' },
    // Use that did not grow since the first sample: the average instead.
    { r: report('kilo', { used: 30, resets_at: reset }, NOW, [[NOW - 3600, 30, reset]]), pace: 30, from: 'média' },
  ];
  for (const c of cases) {
    const st = standing(page, c.r);
    assert.strictEqual(st.from, c.from, JSON.stringify(c.r));
    if (c.pace === null) assert.strictEqual(st.pace, null);
    else assert.ok(Math.abs(st.pace - c.pace) < 1e-9, `${st.pace} vs ${c.pace}`);
    assert.strictEqual(st.left, 100 - st.used);
    assert.strictEqual(st.toReset, c.r.windows[0].resets_at - NOW);
  }
});

test('a renewed window reads 0% and takes the remembered pace of the window before', () => {
  const store = storage(false);
  const page = load({ storage: store });
  const live = report('claude', { used: 40, resets_at: NOW + 4 * H }, NOW, [[NOW - 1800, 30, NOW + 4 * H]]);
  assert.strictEqual(standing(page, live).from, 'medido');
  assert.deepStrictEqual(JSON.parse(store.items.get('qox.pace')), { claude: 20 });

  const renewed = report('claude', { used: 95, resets_at: NOW - H }, NOW - 2 * H);
  const st = standing(page, renewed);
  assert.deepStrictEqual([st.renewed, st.used, st.left, st.toReset, st.pace, st.from], [true, 0, 100, null, 20, 'anterior']);
  assert.strictEqual(page(`limPaceLine(${JSON.stringify(st)})`), 'Estimativa, no ritmo da janela anterior: acaba em cerca de 5 h.');
  assert.strictEqual(page.json(`limBadgeModel(${JSON.stringify(renewed)}, 'claude', '', ${NOW})`).text, '0%');
  const meter = page.json(`limMeterModel(${JSON.stringify(renewed.windows[0])}, ${NOW})`);
  assert.deepStrictEqual([meter.top, meter.usedText, meter.end, meter.width], ['renovou desde a última leitura', '0% usado', '100% livre', 0]);

  // Another provider has nothing remembered; a broken storage remembers nothing.
  assert.strictEqual(standing(page, Object.assign({}, renewed, { provider: 'codex' })).pace, null);
  const blocked = load({ storage: storage(true) });
  assert.strictEqual(standing(blocked, live).from, 'medido');
  assert.strictEqual(standing(blocked, renewed).pace, null);
  store.items.set('qox.pace', '{not json');
  assert.strictEqual(standing(page, renewed).pace, null);
});

test('pace lines', () => {
  const page = load();
  const line = (st) => page(`limPaceLine(${JSON.stringify(st)})`);
  assert.strictEqual(line(null), 'Ainda sem uso suficiente para estimar o ritmo.');
  assert.strictEqual(line({ pace: null, left: 50, toReset: 10 }), 'Ainda sem uso suficiente para estimar o ritmo.');
  // 60% left at 20% an hour: 3 hours, the renewal later.
  assert.strictEqual(line({ pace: 20, from: 'medido', left: 60, toReset: 3 * H + 1 }), 'Estimativa, no ritmo desta janela: acaba em cerca de 3 h.');
  assert.strictEqual(line({ pace: 20, from: 'média', left: 60, toReset: 3 * H - 1 }), 'Estimativa, no ritmo desta janela: não acaba antes de renovar.');
  assert.strictEqual(line({ pace: 120, from: 'anterior', left: 1, toReset: null }), 'Estimativa, no ritmo da janela anterior: acaba em cerca de 30s.');
});

test('runway: one at a time in report order, windows renewing on their own clock', () => {
  const page = load();
  const st = (provider, left, pace, toReset, minutes) => ({ provider, left, pace, toReset, window: { minutes: minutes || 300 } });
  const runway = (list) => page.json(`limRunway(${JSON.stringify(list)})`);
  const cases = [
    // 10% left at 60% an hour: 10 minutes, without waiting for the renewal 2 h away.
    { list: [st('claude', 10, 60, 2 * H)], t: 600, whole: false, order: ['claude'] },
    // A slow pace lasts the whole day.
    { list: [st('codex', 50, 1, 4 * H)], t: 86400, whole: true, order: ['codex'] },
    // 6% left at 12%/h renewing in 30 minutes: the renewals keep it going all day.
    { list: [st('codex', 6, 12, 1800)], t: 86400, whole: true, order: ['codex'] },
    // The first runs out, the second takes over; the first renews meanwhile and
    // is taken up again only after the second is empty.
    {
      list: [st('antigravity', 5, 60, 1200), st('claude', 20, 60, null, 300)],
      t: 300 + 1200 + 6000,
      whole: false,
      order: ['antigravity', 'claude', 'antigravity'],
    },
    // Standings without pace are not counted; nothing left to count gives none.
    { list: [st('kilo', 50, 0, H), null], none: true },
    { list: [], none: true },
  ];
  for (const c of cases) {
    const r = runway(c.list);
    if (c.none) {
      assert.strictEqual(r, null, JSON.stringify(c.list));
      continue;
    }
    assert.deepStrictEqual([r.t, r.whole, r.order], [c.t, c.whole, c.order], JSON.stringify(c.list));
  }
});

test('meters: names, renewal wording, tight limits and the bar', () => {
  const page = load();
  const today = new Date(NOW * 1000);
  const later = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 23, 5).getTime() / 1000;
  const meter = (w, now) => page.json(`limMeterModel(${JSON.stringify(w)}, ${now || NOW})`);
  const base = { id: '5h', minutes: 300, used: 0.4, resets_at: later };
  let m = meter(base);
  assert.deepStrictEqual([m.name, m.usedText, m.end, m.tight, m.width, m.label], ['Janela de 5 horas', '0% usado', '100% livre', false, 2, 'Janela de 5 horas: 0% usado']);
  assert.strictEqual(m.top, 'renova em ' + page(`fmtSpan(${later - NOW})`) + ', às 23:05');
  m = meter(Object.assign({}, base, { id: 'week', used: 80, resets_at: later + 86400 }));
  assert.deepStrictEqual([m.name, m.tight, m.end], ['Semana', true, 'quase no fim']);
  assert.match(m.top, /, (dom|seg|ter|qua|qui|sex|sáb) 23:05$/);
  m = meter(Object.assign({}, base, { id: 'week-opus', used: 99.5 }));
  assert.deepStrictEqual([m.name, m.end, m.usedText], ['Semana · Opus', 'acabou', '100% usado']);
  m = meter(Object.assign({}, base, { id: '90min', used: 79.4, group: 'Gemini' }));
  assert.deepStrictEqual([m.name, m.tight, m.end, m.width], ['90min · Gemini', false, '21% livre', 79.4]);
  m = meter(Object.assign({}, base, { id: 'week-sonnet', used: 250 }));
  assert.deepStrictEqual([m.name, m.usedText, m.width], ['Semana · Sonnet', '100% usado', 100]);
});

test('when a window renews: same day "às HH:MM", another day the short weekday', () => {
  const page = load();
  const at = (y, mo, d, hh, mm) => new Date(y, mo, d, hh, mm).getTime() / 1000;
  const now = at(2025, 5, 4, 10, 0); // a Wednesday
  assert.strictEqual(page(`limWhen(${at(2025, 5, 4, 7, 3)}, ${now})`), 'às 07:03');
  assert.strictEqual(page(`limWhen(${at(2025, 5, 5, 0, 0)}, ${now})`), 'qui 00:00');
  assert.strictEqual(page(`limWhen(${at(2025, 5, 7, 18, 30)}, ${now})`), 'sáb 18:30');
  assert.strictEqual(page(`limWhen(${at(2025, 5, 8, 9, 0)}, ${now})`), 'dom 09:00');
});

test('"Quanto dura": who counts, the figure, the sentences, the order and the week warnings', () => {
  const page = load();
  const reset = NOW + 4 * H;
  const measured = (provider, used, extra) => {
    // 20 points in the last 20 minutes: 60% an hour.
    const r = report(provider, { used, resets_at: reset }, NOW, [[NOW - 1200, used - 20, reset]]);
    if (extra) r.windows.push(extra);
    return r;
  };
  const model = (reports, picked, chose) =>
    page.json(`limTogetherModel(${JSON.stringify(reports)}, ${NOW}, new Set(${JSON.stringify(picked || [])}), ${!!chose})`);

  let m = model([report('claude', { used: 0 })]);
  assert.deepStrictEqual([m.able, m.figure, m.text], [[], '', 'Ainda não há ritmo para calcular. Use um deles pelo chat por alguns minutos e volte aqui.']);

  const week = { id: 'week', minutes: 10080, used: 85, resets_at: NOW + 86400 };
  const reports = [measured('antigravity', 95), measured('codex', 20, week)];
  m = model(reports);
  assert.deepStrictEqual(m.picked, ['antigravity', 'codex']);
  assert.strictEqual(m.figure, '~' + page(`fmtSpan(${m.runway.t})`));
  assert.strictEqual(m.text, 'de trabalho seguido no ritmo atual até ficar sem nenhum, já contando as renovações no caminho.');
  assert.strictEqual(m.order, 'Ordem de uso: Antigravity → Codex');
  assert.deepStrictEqual(m.warnings, ['A semana do Codex já está em 85%: ela pode acabar antes.']);

  m = model(reports, ['codex'], true);
  assert.strictEqual(m.text, 'de trabalho seguido no ritmo atual até o Codex acabar, já contando as renovações no caminho.');
  assert.strictEqual(m.order, '');
  m = model(reports, ['antigravity'], true);
  assert.deepStrictEqual(m.warnings, [], 'a week of an assistant not counted');
  m = model(reports, [], true);
  assert.deepStrictEqual([m.figure, m.text], ['', 'Escolha pelo menos um para calcular.']);

  // Slow enough for the whole day.
  const slow = [report('claude', { used: 1, resets_at: reset }, NOW, [[NOW - 36000, 0.5, reset]]),
    report('codex', { used: 1, resets_at: reset }, NOW, [[NOW - 36000, 0.5, reset]])];
  m = model(slow);
  assert.deepStrictEqual([m.figure, m.text], ['O dia todo', 'No ritmo atual, você não fica sem nenhum deles nas próximas 24 horas, já contando as renovações.']);
  m = model(slow, ['claude'], true);
  assert.strictEqual(m.text, 'No ritmo atual, o Claude não acaba nas próximas 24 horas, já contando as renovações.');
});

test('badges: percent of the followed window, its group for Antigravity, the hint', () => {
  const page = load();
  const reset = NOW + 2 * H;
  const agy = {
    provider: 'antigravity', plan: '', seen_at: NOW, samples: [],
    windows: [
      { id: '5h', minutes: 300, used: 12, resets_at: reset, group: 'Gemini' },
      { id: 'week', minutes: 10080, used: 3, resets_at: reset + 86400, group: 'Gemini' },
      { id: '5h', minutes: 300, used: 81, resets_at: reset, group: 'Claude e GPT' },
    ],
  };
  const badge = (r, p, g) => page.json(`limBadgeModel(${JSON.stringify(r)}, ${JSON.stringify(p)}, ${JSON.stringify(g)}, ${NOW})`);
  assert.deepStrictEqual(badge(agy, 'antigravity', 'Claude'), {
    text: '81%', tight: true, hint: 'Antigravity (Claude e GPT): 81% da janela de 5 horas usado. Toque para ver os limites.',
  });
  assert.strictEqual(badge(agy, 'antigravity', '').text, '12%');
  assert.strictEqual(badge(agy, 'antigravity', 'Llama').hint, 'Antigravity (Gemini): 12% da janela de 5 horas usado. Toque para ver os limites.');
  const weekly = report('codex', { id: 'week', minutes: 10080, used: 50.4 });
  assert.deepStrictEqual(badge(weekly, 'codex', ''), { text: '50%', tight: false, hint: 'Codex: 50% da janela de semana usado. Toque para ver os limites.' });
  assert.deepStrictEqual(badge(null, 'kilo', ''), { text: 'Limites', tight: false, hint: 'Ver limites' });
  assert.deepStrictEqual(badge({ provider: 'claude', plan: '', windows: [], seen_at: NOW, samples: [] }, 'claude', ''),
    { text: 'Limites', tight: false, hint: 'Ver limites' });
});

test('the line under an assistant: plan, sign-in state and age, capitalised', () => {
  const page = load();
  const line = (r, st, who = 'codex') => page(`limSectionLine(${JSON.stringify(r)}, ${JSON.stringify(st)}, ${NOW}, '${who}')`);
  const r = Object.assign(report('codex', {}), { plan: 'plus', seen_at: NOW - 300 });
  assert.strictEqual(line(r, { found: true, logged_in: true }), 'Plano plus · conectado · lido há 5 min');
  assert.strictEqual(line(Object.assign({}, r, { plan: '' }), { found: true, logged_in: false }), 'Desconectado · lido há 5 min');
  assert.strictEqual(line(null, { found: false, logged_in: false }), 'Não instalado');
  assert.strictEqual(line(Object.assign({}, r, { plan: '', seen_at: NOW - 10 }), null), 'Lido agora há pouco');
  assert.strictEqual(line(null, null), '');
  // Kilo works without an account: found is all it can say, as its chat does.
  assert.strictEqual(line(null, { found: true, logged_in: true }, 'kilo'), 'Instalado');
  assert.strictEqual(line(null, { found: false, logged_in: false }, 'kilo'), 'Não instalado');
});

test('answers arriving out of order never take a reading back', () => {
  const page = load();
  const r = (provider, seen) => ({ provider, plan: '', windows: [], seen_at: seen, samples: [] });
  page(`limApply(${JSON.stringify([r('codex', 10), r('claude', 5)])})`);
  // A probe's answer with a newer Antigravity reading, then an older reload.
  page(`limApply(${JSON.stringify([r('antigravity', 30), r('claude', 5), r('codex', 10)])})`);
  page(`limApply(${JSON.stringify([r('claude', 5), r('codex', 9)])})`);
  assert.deepStrictEqual(page.json('limits.reports.map((x) => [x.provider, x.seen_at])'), [['antigravity', 30], ['claude', 5], ['codex', 10]]);
  page(`limApply(${JSON.stringify([r('claude', 6)])})`);
  page('limApply(null)');
  assert.deepStrictEqual(page.json('limits.reports.map((x) => [x.provider, x.seen_at])'), [['antigravity', 30], ['claude', 6], ['codex', 10]]);
});
