// The usage limits: the dialog "Limites" (a tab per assistant with its meters,
// when each renews and how fast it is spent, and "Quanto dura", how long the
// picked assistants last together at the current pace) and the badge of the
// chat header. The numbers are the assistants' own; pace and runway are
// estimates and are worded as such.
'use strict';

const LIM_WINDOW = {
  '5h': 'Janela de 5 horas',
  week: 'Semana',
  'week-opus': 'Semana · Opus',
  'week-sonnet': 'Semana · Sonnet',
};

const LIM_EMPTY = {
  claude: 'Aparece depois da primeira resposta do Claude no chat daqui, ou tocando em Atualizar.',
  codex: 'Aparece depois que você usar o Codex, pelo chat daqui ou pelo app dele.',
  antigravity: 'Aparece assim que o Qox Util consegue perguntar à linha de comando do Antigravity (agy), que precisa estar instalada e conectada à sua conta.',
  kilo: 'O Kilo não informa limites ao Qox Util. Os modelos gratuitos têm os limites deles, e os pagos gastam os créditos da conta que você conectou no Kilo.',
};

// How far ahead the runway looks.
const LIM_HORIZON = 24 * 3600;
const LIM_TIGHT = 80;
const LIM_OVER = 99.5;
// A pace needs this much data, in seconds.
const LIM_PACE_SPAN = 600;
// A sample belongs to a window whose renewal is this close to its own.
const LIM_SAME_WINDOW = 120;
const LIM_AGY_EVERY = 60000;
const LIM_REDRAW_EVERY = 30000;
const LIM_STATUS_EVERY = 20000;
const LIM_PACE_KEY = 'qox.pace';
const LIM_FOOT = 'Os números são os que cada assistente informa.';
// Left below this counts as nothing: sums of paces per minute leave crumbs.
const LIM_CRUMB = 1e-9;
const LIM_WEEKDAYS = ['dom', 'seg', 'ter', 'qua', 'qui', 'sex', 'sáb'];

// Used when the chat view's provider table is not loaded.
const LIM_PROVIDERS = [
  { id: 'claude', name: 'Claude' },
  { id: 'codex', name: 'Codex' },
  { id: 'antigravity', name: 'Antigravity' },
  { id: 'kilo', name: 'Kilo' },
];

const limits = {
  reports: [],
  picked: new Set(),
  chose: false,
  shell: null,
  asking: false,
  agyAsked: 0,
};

function limProviders() {
  return typeof PROVIDERS !== 'undefined' && Array.isArray(PROVIDERS) && PROVIDERS.length ? PROVIDERS : LIM_PROVIDERS;
}

function limName(provider) {
  const p = limProviders().find(function (x) { return x.id === provider; });
  return p ? p.name : provider;
}

function limReport(provider) {
  return limits.reports.find(function (r) { return r.provider === provider; }) || null;
}

// Takes a report list answered by the core. Answers can arrive out of order
// (the Antigravity probe and a reload run side by side), and the store only
// ever replaces a reading with a newer one and never drops one: so each
// provider keeps the newer of its known and its new reading.
function limApply(list) {
  if (!Array.isArray(list)) return;
  const byProvider = new Map();
  for (const r of limits.reports) byProvider.set(r.provider, r);
  for (const r of list) {
    if (!r || typeof r.provider !== 'string') continue;
    const known = byProvider.get(r.provider);
    if (!known || !(known.seen_at > r.seen_at)) byProvider.set(r.provider, r);
  }
  limits.reports = Array.from(byProvider.values()).sort(function (a, b) {
    return a.provider < b.provider ? -1 : a.provider > b.provider ? 1 : 0;
  });
}

function limPct(n) {
  return Math.round(Number(n) || 0) + '%';
}

// The remembered paces (provider → percent per hour); nothing when the
// page's storage cannot be used.
function limPaces() {
  try {
    const v = JSON.parse(localStorage.getItem(LIM_PACE_KEY) || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch (e) {
    return {};
  }
}

function limRemember(provider, pace) {
  try {
    const all = limPaces();
    all[provider] = pace;
    localStorage.setItem(LIM_PACE_KEY, JSON.stringify(all));
  } catch (e) {
    // Not remembered: the next reading measures again.
  }
}

// The window a badge or a tab follows: for a group, the first window whose
// group contains it, else the first window.
function limWindowOf(report, group) {
  const windows = (report && report.windows) || [];
  if (group) {
    const w = windows.find(function (x) { return String(x.group || '').includes(group); });
    if (w) return w;
  }
  return windows[0] || null;
}

// Where one report stands at `now` (seconds): the window followed, whether it
// renewed, used and left, the pace (percent of the window per hour) with its
// origin, and the seconds until it renews. Null for a report without windows.
function limStanding(report, now, group) {
  const win = limWindowOf(report, group);
  if (!win) return null;
  const renewed = now >= win.resets_at;
  const used = renewed ? 0 : Number(win.used) || 0;
  let pace = null;
  let from = null;
  if (!renewed) {
    let first = null;
    for (const s of report.samples || []) {
      if (Math.abs(s.resets_at - win.resets_at) >= LIM_SAME_WINDOW) continue;
      if (!first || s.at < first.at) first = s;
    }
    const span = first ? report.seen_at - first.at : 0;
    const elapsed = win.minutes * 60 - (win.resets_at - report.seen_at);
    if (span >= LIM_PACE_SPAN && win.used > first.used) {
      pace = (win.used - first.used) / (span / 3600);
      from = 'medido';
    } else if (win.used > 0 && elapsed >= LIM_PACE_SPAN) {
      pace = win.used / (elapsed / 3600);
      from = 'média';
    }
  }
  if (pace !== null) {
    limRemember(report.provider, pace);
  } else {
    const kept = limPaces()[report.provider];
    if (typeof kept === 'number' && isFinite(kept)) {
      pace = kept;
      from = 'anterior';
    }
  }
  return {
    provider: report.provider,
    window: win,
    renewed: renewed,
    used: used,
    left: 100 - used,
    pace: pace,
    from: from,
    toReset: renewed ? null : win.resets_at - now,
  };
}

// How long the standings last together from now, taken one at a time in
// their order, each window renewing on its own clock; 60-second steps up to
// the horizon. Null when no standing has a pace.
function limRunway(standings) {
  const pool = (standings || [])
    .filter(function (s) { return s && s.pace > 0; })
    .map(function (s) {
      return { provider: s.provider, left: s.left, pace: s.pace, resetIn: s.toReset, length: s.window.minutes * 60 };
    });
  if (!pool.length) return null;
  const order = [];
  let current = null;
  let t = 0;
  while (t < LIM_HORIZON) {
    for (const m of pool) {
      if (m.resetIn !== null && m.resetIn !== undefined && t >= m.resetIn) {
        m.left = 100;
        m.resetIn = null;
      }
    }
    if (!current || current.left <= LIM_CRUMB) {
      current = pool.find(function (m) { return m.left > LIM_CRUMB; }) || null;
      if (!current) break;
    }
    // A fresh window starts counting when it is first used.
    if (current.resetIn === null || current.resetIn === undefined) current.resetIn = t + current.length;
    current.left -= current.pace / 60;
    if (order[order.length - 1] !== current.provider) order.push(current.provider);
    t += 60;
  }
  return { t: t, whole: t >= LIM_HORIZON, order: order };
}

// "às 14:05" today, "qua 14:05" on another day (local time).
function limWhen(ts, now) {
  const d = new Date(ts * 1000);
  const today = new Date((now === undefined ? nowSec() : now) * 1000);
  const time = pad(d.getHours()) + ':' + pad(d.getMinutes());
  const same = d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate();
  return same ? 'às ' + time : LIM_WEEKDAYS[d.getDay()] + ' ' + time;
}

function limPaceLine(st) {
  if (!st || !(st.pace > 0)) return 'Ainda sem uso suficiente para estimar o ritmo.';
  const origin = st.from === 'anterior' ? 'no ritmo da janela anterior' : 'no ritmo desta janela';
  const out = (st.left / st.pace) * 3600;
  if (st.toReset !== null && st.toReset !== undefined && st.toReset < out) {
    return 'Estimativa, ' + origin + ': não acaba antes de renovar.';
  }
  return 'Estimativa, ' + origin + ': acaba em cerca de ' + fmtSpan(out) + '.';
}

// What a meter shows of one window at `now`.
function limMeterModel(win, now) {
  const name = (LIM_WINDOW[win.id] || win.id) + (win.group ? ' · ' + win.group : '');
  const renewed = now >= win.resets_at;
  const used = renewed ? 0 : Math.min(100, Math.max(0, Number(win.used) || 0));
  const tight = used >= LIM_TIGHT;
  return {
    name: name,
    used: used,
    renewed: renewed,
    top: renewed ? 'renovou desde a última leitura' : 'renova em ' + fmtSpan(win.resets_at - now) + ', ' + limWhen(win.resets_at, now),
    label: name + ': ' + limPct(used) + ' usado',
    width: used > 0 ? Math.max(2, used) : 0,
    usedText: limPct(used) + ' usado',
    tight: tight,
    end: tight ? (used >= LIM_OVER ? 'acabou' : 'quase no fim') : limPct(100 - used) + ' livre',
  };
}

// The line under an assistant's name: plan, sign-in state, age of the reading.
// Kilo answers without an account (a free model), so the program being there
// is all that is known of it: "conectado" would claim an account it may not have.
function limSectionLine(report, status, now, provider) {
  const parts = [];
  if (report && report.plan) parts.push('plano ' + report.plan);
  if (status) {
    parts.push(!status.found ? 'não instalado' : provider === 'kilo' ? 'instalado'
      : status.logged_in ? 'conectado' : status.unchecked ? 'conta não verificada' : 'desconectado');
  }
  if (report) {
    const since = (now === undefined ? nowSec() : now) - report.seen_at;
    parts.push('lido ' + (since < 60 ? 'agora há pouco' : 'há ' + fmtSpan(since)));
  }
  const line = parts.join(' · ');
  return line ? line.charAt(0).toUpperCase() + line.slice(1) : '';
}

// The "Quanto dura" figures: who can be counted, who is, the runway, the
// weekly warnings and the texts.
function limTogetherModel(reports, now, picked, chose) {
  const standings = (reports || []).map(function (r) { return limStanding(r, now); }).filter(Boolean);
  const able = standings.filter(function (s) { return s.pace > 0; }).map(function (s) { return s.provider; });
  const chosen = chose ? picked : new Set(able);
  const counted = standings.filter(function (s) { return s.pace > 0 && chosen.has(s.provider); });
  const runway = limRunway(counted);
  const warnings = [];
  for (const s of counted) {
    const r = (reports || []).find(function (x) { return x.provider === s.provider; });
    const week = r && (r.windows || []).find(function (w) { return w.id === 'week'; });
    if (week && now < week.resets_at && week.used >= LIM_TIGHT) {
      warnings.push('A semana do ' + limName(s.provider) + ' já está em ' + limPct(week.used) + ': ela pode acabar antes.');
    }
  }
  const out = { able: able, picked: Array.from(chosen), runway: runway, warnings: warnings, figure: '', text: '', order: '' };
  if (!able.length) {
    out.text = 'Ainda não há ritmo para calcular. Use um deles pelo chat por alguns minutos e volte aqui.';
    return out;
  }
  if (!counted.length) {
    out.text = 'Escolha pelo menos um para calcular.';
    return out;
  }
  const many = counted.length > 1;
  const one = limName(counted[0].provider);
  if (runway.whole) {
    out.figure = 'O dia todo';
    out.text = 'No ritmo atual, ' + (many ? 'você não fica sem nenhum deles' : 'o ' + one + ' não acaba') +
      ' nas próximas 24 horas, já contando as renovações.';
  } else {
    out.figure = '~' + fmtSpan(runway.t);
    out.text = 'de trabalho seguido no ritmo atual até ' + (many ? 'ficar sem nenhum' : 'o ' + one + ' acabar') +
      ', já contando as renovações no caminho.';
  }
  if (runway.order.length > 1) out.order = 'Ordem de uso: ' + runway.order.map(limName).join(' → ');
  return out;
}

// What a chat header's badge shows for an assistant (and, for Antigravity,
// the model's group).
function limBadgeModel(report, provider, group, now) {
  const st = report ? limStanding(report, now, group) : null;
  if (!st) return { text: 'Limites', tight: false, hint: 'Ver limites' };
  const g = st.window.group ? ' (' + st.window.group + ')' : '';
  const span = st.window.minutes >= 1440 ? 'semana' : '5 horas';
  return {
    text: limPct(st.used),
    tight: st.used >= LIM_TIGHT,
    hint: limName(provider) + g + ': ' + limPct(st.used) + ' da janela de ' + span + ' usado. Toque para ver os limites.',
  };
}

// The group of an Antigravity chat's model among the listed models.
function limGroupOf(provider, model) {
  if (provider !== 'antigravity' || !model) return '';
  const list = (state.models && state.models.antigravity) || [];
  const m = list.find(function (x) { return x.id === model; });
  return (m && m.group) || '';
}

// ---- Drawing ---------------------------------------------------------------

function limStatus(provider) {
  return state[provider] || null;
}

// The assistant's status, asked at most once every 20 s (the chat view's
// check when it is loaded).
function limCheck(provider) {
  if (typeof checkClaude === 'function') {
    return Promise.resolve(checkClaude(provider)).catch(function () {});
  }
  const known = state[provider];
  if (known && known.at && Date.now() - known.at < LIM_STATUS_EVERY) return Promise.resolve(known);
  return invoke(provider + '_info').then(function (r) {
    state[provider] = Object.assign({}, r, { at: Date.now() });
  }, function () {
    state[provider] = { found: false, logged_in: false, path: '', at: Date.now() };
  });
}

function limMeter(win, now) {
  const m = limMeterModel(win, now);
  const fill = h('span', { class: ['meter-fill', m.tight ? 'full' : ''] });
  fill.style.width = m.width.toFixed(1) + '%';
  return h('div', { class: 'lim-meter' }, [
    h('div', { class: 'lim-meter-top' }, [h('b', {}, m.name), h('span', {}, m.top)]),
    h('div', {
      class: 'meter',
      role: 'meter',
      'aria-valuemin': '0',
      'aria-valuemax': '100',
      'aria-valuenow': String(Math.round(m.used)),
      'aria-label': m.label,
    }, fill),
    h('div', { class: 'lim-meter-foot' }, [
      h('span', {}, m.usedText),
      m.tight ? h('span', { class: 'lim-tight' }, [icon('clock'), m.end]) : h('span', {}, m.end),
    ]),
  ]);
}

function limAskRow(about, onclick) {
  return h('div', { class: 'lim-ask' }, [
    h('div', {}, [h('b', {}, 'Atualizar agora'), h('p', {}, about)]),
    btn(limits.asking ? 'Perguntando…' : 'Atualizar', { cls: 'small', disabled: limits.asking, onclick: onclick }),
  ]);
}

function limSection(provider, now) {
  const report = limReport(provider);
  const content = [];
  if (!report) {
    content.push(h('p', { class: 'lim-empty' }, LIM_EMPTY[provider] || 'Sem leitura de limites.'));
  } else {
    content.push(h('div', { class: 'card lim-card' }, [
      (report.windows || []).map(function (w) { return limMeter(w, now); }),
      h('p', { class: 'lim-pace' }, limPaceLine(limStanding(report, now))),
    ]));
  }
  if (provider === 'claude') {
    content.push(limAskRow('Gasta uma mensagem mínima do seu plano: é o único jeito de o Claude informar os limites.', limAsk));
  } else if (provider === 'antigravity' && limStatus('antigravity') && limStatus('antigravity').found) {
    content.push(limAskRow('Não gasta nada do seu plano: o Antigravity informa os limites sem rodar um modelo.',
      function () { limAskAntigravity(true); }));
  }
  return { title: limName(provider), about: limSectionLine(report, limStatus(provider), now, provider), content: content };
}

function limTogether(now) {
  const m = limTogetherModel(limits.reports, now, limits.picked, limits.chose);
  if (!limits.chose) limits.picked = new Set(m.picked);
  const chips = limProviders().map(function (p) {
    const able = m.able.includes(p.id);
    return h('button', {
      type: 'button',
      class: 'chip lim-chip',
      'data-provider': p.id,
      'aria-pressed': able && limits.picked.has(p.id) ? 'true' : 'false',
      disabled: !able,
      title: able ? null : 'Ainda sem dados de ritmo para este',
      onclick: function () {
        limits.chose = true;
        if (limits.picked.has(p.id)) limits.picked.delete(p.id);
        else limits.picked.add(p.id);
        limits.shell.redraw();
      },
    }, [brandIcon(p.id), p.name]);
  });
  let result;
  if (!m.figure) {
    result = h('p', { class: 'lim-empty' }, m.text);
  } else {
    result = h('div', { class: 'card lim-together' }, [
      h('b', { class: 'lim-figure' }, m.figure),
      h('p', {}, m.text),
      m.order ? h('p', { class: 'lim-order' }, m.order) : null,
      m.warnings.map(function (w) { return h('p', { class: 'lim-warn' }, w); }),
    ]);
  }
  return {
    title: 'Quanto dura',
    about: 'Quanto tempo de trabalho ainda cabe nos seus planos. É uma estimativa: usa o ritmo com que cada limite vem sendo gasto e muda conforme você trabalha.',
    content: [
      h('div', { class: 'lim-pick' }, [h('div', {}, [h('b', {}, 'Contar com'), h('p', {}, 'um, dois ou todos')]), h('div', { class: 'chips' }, chips)]),
      result,
    ],
  };
}

function limShell() {
  if (limits.shell) return limits.shell;
  const tabs = limProviders().map(function (p) { return { id: p.id, label: p.name, mark: brandIcon(p.id) }; });
  tabs.push({ id: 'together', label: 'Quanto dura', mark: icon('clock', 'mark') });
  limits.shell = sectionsDialog({
    title: 'Limites',
    cls: 'limits',
    tabs: tabs,
    draw: function (id) { return id === 'together' ? limTogether(nowSec()) : limSection(id, nowSec()); },
  });
  return limits.shell;
}

function limOpen() {
  return !!(limits.shell && limits.shell.dialog.open);
}

function limDraw() {
  if (!limOpen()) return;
  const now = nowSec();
  for (const p of limProviders()) {
    const r = limReport(p.id);
    const st = r ? limStanding(r, now) : null;
    limits.shell.note(p.id, st ? limPct(st.used) : '', !!(st && st.used >= LIM_TIGHT));
  }
  limits.shell.redraw();
}

function openLimits(provider) {
  const d = limShell();
  d.foot(LIM_FOOT);
  if (!d.dialog.open) d.dialog.showModal();
  const known = limProviders().some(function (p) { return p.id === provider; }) || provider === 'together';
  d.show(known ? provider : d.current);
  limDraw();
  limAskAntigravity(false);
  const checks = limProviders().map(function (p) { return limCheck(p.id); });
  return Promise.all([limLoad()].concat(checks)).then(limDraw, limDraw);
}

// ---- Badges ----------------------------------------------------------------

// The badge of a chat header: `chat` is the chat record ({provider, model}).
function limitBadge(chat) {
  const provider = (chat && chat.provider) || 'claude';
  const group = limGroupOf(provider, chat && chat.model);
  const text = h('span', { class: 'lim-badge-text' }, 'Limites');
  const el = h('button', {
    type: 'button',
    class: 'btn small lim-badge',
    'data-provider': provider,
    'data-group': group,
    onclick: function () { openLimits(provider); },
  }, [icon('gauge'), text]);
  limBadgeFill(el);
  if (provider === 'antigravity') limAskAntigravity(false);
  return el;
}

function limBadgeFill(el) {
  const provider = el.getAttribute('data-provider');
  const m = limBadgeModel(limReport(provider), provider, el.getAttribute('data-group') || '', nowSec());
  setText(el.querySelector('.lim-badge-text'), m.text);
  el.classList.toggle('tight', m.tight);
  el.title = m.hint;
  el.setAttribute('aria-label', m.hint);
}

function limBadges() {
  if (typeof document === 'undefined') return;
  for (const el of document.querySelectorAll('.lim-badge')) limBadgeFill(el);
}

// ---- Reading and asking ----------------------------------------------------

function limLoad() {
  return invoke('limits_get').then(function (r) {
    limApply(r);
  }, function () {
    // The reports already known stay.
  }).then(function () {
    limBadges();
    limDraw();
  });
}

function limAsk() {
  if (limits.asking) return Promise.resolve();
  limits.asking = true;
  limDraw();
  return invoke('limits_ask_claude').then(function (r) {
    limApply(r);
    toast('Limites do Claude atualizados.');
  }, function (e) {
    toast('Erro: ' + e);
  }).then(function () {
    limits.asking = false;
    limDraw();
    limBadges();
  });
}

// Asks agy for its usage: `asked` when the person pressed the button; unasked
// at most once a minute, silent on failure.
function limAskAntigravity(asked) {
  if (limits.asking) return Promise.resolve();
  if (!asked && limits.agyAsked && Date.now() - limits.agyAsked < LIM_AGY_EVERY) return Promise.resolve();
  limits.agyAsked = Date.now();
  if (asked) {
    limits.asking = true;
    limDraw();
  }
  return invoke('limits_ask_antigravity').then(function (r) {
    limApply(r);
    if (asked) toast('Limites do Antigravity atualizados.');
  }, function (e) {
    if (asked) toast('Não deu para ler os limites do Antigravity: ' + e);
  }).then(function () {
    if (asked) limits.asking = false;
    limDraw();
    limBadges();
  });
}

if (typeof document !== 'undefined' && $('openLimits')) {
  listen('limits', function () { limLoad(); });
  limLoad();
  setInterval(function () {
    limBadges();
    limDraw();
  }, LIM_REDRAW_EVERY);
}
