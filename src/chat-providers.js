// The chat view's assistants: their kinds, models, efforts and modes, the
// choices remembered between runs, their status, and the pickers and menus
// of the composer.
'use strict';

// ---- assistants --------------------------------------------------------------

const CODEX_LIKE_MODES = [
  { id: 'read', label: 'Só ler' },
  { id: 'write', label: 'Editar na pasta' },
  { id: 'full', label: 'Acesso total', hot: true },
];

const PROVIDERS = [
  {
    id: 'claude', name: 'Claude', tool: 'Claude Code', turns: false, def: 'manual',
    modes: [
      { id: 'manual', label: 'Perguntar sempre' },
      { id: 'acceptEdits', label: 'Aceitar edições' },
      { id: 'plan', label: 'Só planejar' },
      { id: 'auto', label: 'Não perguntar', hot: true },
    ],
    hints: {
      manual: 'Pede permissão antes de editar arquivos ou rodar comandos que mudam algo; leituras dentro da pasta ele faz sozinho.',
      acceptEdits: 'Edita, cria e apaga arquivos da pasta sem perguntar, também com comandos de arquivo (mkdir, cp, rm); leituras dentro da pasta ele faz sozinho; os outros comandos pedem permissão.',
      plan: 'Não altera nada: o Claude só lê e propõe um plano.',
      auto: 'Faz tudo sem pedir permissão: edita arquivos, roda comandos, instala programas e mexe fora da pasta. Cada ação fica registrada na conversa.',
    },
    login: 'claude auth login',
    missing: 'O Qox Util procura o comando claude no PATH, em ~/.local/bin e nas pastas onde o npm, o nvm e o Volta instalam programas. Instale com “npm install -g @anthropic-ai/claude-code” e toque em “Verificar de novo”.',
    hello: 'O Claude Code lê o projeto, roda comandos e edita arquivos nesta pasta. Antes de mexer em algo, ele pede sua permissão aqui mesmo.',
  },
  {
    id: 'codex', name: 'Codex', tool: 'Codex', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto rodando sem perguntar comandos que só leem, e responde. Não altera nenhum arquivo.',
      write: 'Edita arquivos e roda comandos dentro da pasta do projeto, sem perguntar. Sem internet e sem instalar programas.',
      full: 'Sem cercas: instala programas, usa a internet e mexe em qualquer arquivo do PC, sem perguntar.',
    },
    login: 'codex login',
    missing: 'O Qox Util procura o comando codex no PATH, em ~/.local/bin e nas pastas onde o npm, o nvm e o Volta instalam programas. Instale com “npm install -g @openai/codex” e toque em “Verificar de novo”.',
    hello: 'O Codex responde uma mensagem por vez, nesta pasta. Escolha abaixo o que ele pode fazer sem perguntar.',
  },
  {
    id: 'antigravity', name: 'Antigravity', tool: 'Antigravity CLI', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto e responde. Não altera nenhum arquivo.',
      write: 'Cria e edita arquivos sem perguntar. Comandos só rodam se estiverem liberados nas configurações do agy.',
      full: 'Tudo é aprovado sozinho: roda comandos, instala programas, usa a internet e mexe em qualquer arquivo do PC.',
    },
    login: 'agy',
    missing: 'O Qox Util procura o comando agy no PATH, em ~/.local/bin e nas pastas onde o npm, o nvm e o Volta instalam programas. Instale o Antigravity e toque em “Verificar de novo”.',
    hello: 'O Antigravity responde uma mensagem por vez, nesta pasta. Escolha abaixo o que ele pode fazer sem perguntar.',
  },
  {
    id: 'kilo', name: 'Kilo', tool: 'Kilo Code', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto e responde. Não altera nenhum arquivo nem roda comandos.',
      write: 'Cria e edita arquivos da pasta sem perguntar. Não roda comandos: o Kilo não tem uma cerca para rodá-los dentro.',
      full: 'Tudo é aprovado sozinho: roda comandos, instala programas, usa a internet e mexe em qualquer arquivo do PC.',
    },
    login: 'kilo auth login',
    missing: 'O Qox Util procura o comando kilo no PATH, em ~/.local/bin e nas pastas onde o npm, o nvm e o Volta instalam programas. Instale com “npm install -g @kilocode/cli” e toque em “Verificar de novo”.',
    hello: 'O Kilo responde uma mensagem por vez, nesta pasta. Sem conta, ele usa um modelo gratuito.',
  },
];

const KILO_FREE = 'kilo/kilo-auto/free';

// Claude Code's own list; the others come from their models command.
const MODELS = [
  { id: '', label: 'Modelo padrão' },
  { id: 'fable', label: 'Fable' },
  { id: 'opus', label: 'Opus' },
  { id: 'sonnet', label: 'Sonnet' },
  { id: 'haiku', label: 'Haiku' },
];

const RUN_HINT = 'Quando sugerir um comando para a pessoa rodar, mostre-o num bloco de código bash de uma linha só: o Qox Util põe um botão para rodá-lo.';
const TURN_HINT = 'Não inicie servidores que ficam rodando sem terminar (eles travam a resposta): mostre o comando num bloco bash de uma linha.';
// The orchestra view owns the no-questions text; this copy serves until it loads.
const CHAT_NO_ASK = 'A pessoa escolheu o modo sem perguntas: não peça confirmação e não faça perguntas. Decida o que for razoável, faça, e diga no fim o que decidiu.';

const MAX_FILES = 12;
const STARTERS = ['O que este projeto faz?', 'Ligue o servidor de desenvolvimento', 'Procure erros óbvios no projeto'];
const MENU_SEARCH_AFTER = 14;
const STATUS_TTL = 20000;
const REPLAY_DEDUP = 200;

// ---- small helpers ---------------------------------------------------------------

function providerOf(id) {
  return PROVIDERS.find(function (p) { return p.id === id; }) || PROVIDERS[0];
}

function hookFn(name) {
  const f = globalThis[name];
  return typeof f === 'function' ? f : null;
}

// Accent- and case-insensitive form of a text, for menu search.
function foldSearch(s) {
  return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

function copyText(text) {
  clipboardWrite(text).then(function (ok) { toast(ok ? 'Copiado.' : 'Não deu para copiar.'); });
}

function revealPath(path) {
  return invoke('reveal_path', { path: path }).catch(function (e) {
    toast('Não deu para mostrar: ' + e);
  });
}

// ---- remembered choices ("qox.chat") --------------------------------------------------

function defaultPrefs() {
  const p = { provider: 'claude' };
  for (const prov of PROVIDERS) {
    p[prov.id] = { mode: prov.def, model: prov.id === 'kilo' ? KILO_FREE : '', effort: '' };
  }
  return p;
}

function readPrefs(raw) {
  const p = defaultPrefs();
  const stored = typeof raw === 'string' ? parseJson(raw) : undefined;
  if (!isObj(stored)) return p;
  if (PROVIDERS.some(function (x) { return x.id === stored.provider; })) p.provider = stored.provider;
  for (const prov of PROVIDERS) {
    const s = stored[prov.id];
    if (!isObj(s)) continue;
    if (typeof s.mode === 'string' && prov.modes.some(function (m) { return m.id === s.mode; })) p[prov.id].mode = s.mode;
    if (typeof s.model === 'string') p[prov.id].model = s.model.slice(0, 120);
    if (typeof s.effort === 'string') p[prov.id].effort = s.effort.slice(0, 16);
  }
  return p;
}

function loadPrefs() {
  try {
    return readPrefs(localStorage.getItem('qox.chat'));
  } catch (e) {
    return defaultPrefs();
  }
}

function savePrefs() {
  try {
    localStorage.setItem('qox.chat', JSON.stringify(prefs));
  } catch (e) {
    // The choice just does not stick.
  }
}

let prefs = null;

function getPrefs() {
  if (!prefs) prefs = loadPrefs();
  return prefs;
}

// ---- assistant status and models ------------------------------------------------------

const statusAsks = {};

// The status of an assistant's program, from a 20 s cache unless forced. A
// failed check counts as a program not found.
function checkStatus(provider, force) {
  const cur = state[provider];
  if (!force && cur && Date.now() - cur.at < STATUS_TTL) return Promise.resolve(cur);
  if (statusAsks[provider]) return statusAsks[provider];
  const ask = invoke(provider + '_info').then(function (r) {
    const unchecked = r && typeof r.unchecked === 'string' && !r.logged_in ? r.unchecked : '';
    return { found: !!(r && r.found), logged_in: !!(r && r.logged_in), path: (r && r.path) || '', unchecked: unchecked, at: Date.now() };
  }, function () {
    return { found: false, logged_in: false, path: '', at: Date.now() };
  }).then(function (st) {
    delete statusAsks[provider];
    state[provider] = st;
    redrawChat();
    return st;
  });
  statusAsks[provider] = ask;
  return ask;
}

// Other views ask with an assistant's id (and whether to skip the cache); a
// call without one asks about Claude Code.
function checkClaude(provider, force) {
  if (typeof provider === 'string' && PROVIDERS.some(function (p) { return p.id === provider; })) return checkStatus(provider, force);
  return checkStatus('claude', provider === true);
}

const modelAsks = {};

function modelsOf(provider) {
  if (provider === 'claude') return MODELS;
  const list = state.models[provider];
  if (list) return list;
  if (provider === 'kilo') return [{ id: KILO_FREE, label: 'Auto Free', hint: '', group: '', efforts: [], effort: '' }];
  return [{ id: '', label: 'Modelo padrão', hint: '', group: '', efforts: [], effort: '' }];
}

// Once per page run for the assistants that list their own models; a failed
// list keeps the default entry.
function loadModels(provider) {
  if (provider === 'claude' || state.models[provider] || modelAsks[provider]) return Promise.resolve();
  modelAsks[provider] = invoke(provider + '_models').then(function (list) {
    const got = Array.isArray(list) ? list.filter(function (m) { return isObj(m) && typeof m.id === 'string'; }) : [];
    state.models[provider] = provider === 'kilo' ? (got.length ? got : modelsOf('kilo'))
      : [{ id: '', label: 'Modelo padrão', hint: '', group: '', efforts: [], effort: '' }].concat(got);
  }, function () {
    state.models[provider] = modelsOf(provider).slice();
  }).then(function () {
    for (const chat of chats.values()) {
      if (chat.provider === provider) fitModel(chat);
    }
    redrawChat();
  });
  return modelAsks[provider];
}

function modelEntry(chat) {
  return modelsOf(chat.provider).find(function (m) { return m.id === chat.model; }) || null;
}

// Once the list is loaded: a model that is one effort of a listed family
// becomes that family with that effort; one no longer offered becomes the default.
function fitModel(chat) {
  const list = modelsOf(chat.provider);
  if (list.some(function (m) { return m.id === chat.model; })) return;
  for (const m of list) {
    const e = (m.efforts || []).find(function (x) { return x.model && x.model === chat.model; });
    if (e) {
      chat.model = m.id;
      chat.effort = e.id;
      return;
    }
  }
  chat.model = chat.provider === 'kilo' ? KILO_FREE : '';
}

function effortInUse(chat) {
  const m = modelEntry(chat);
  const efforts = (m && m.efforts) || [];
  if (!efforts.length) return '';
  if (efforts.some(function (e) { return e.id === chat.effort; })) return chat.effort;
  if (m.effort && efforts.some(function (e) { return e.id === m.effort; })) return m.effort;
  return efforts[0].id;
}

// ---- pickers ----------------------------------------------------------------------------------

function refreshPickers(chat) {
  const c = chat.composer;
  if (!c) return;
  const prov = providerOf(chat.provider);
  const mode = prov.modes.find(function (m) { return m.id === chat.mode; }) || prov.modes[0];
  const model = modelEntry(chat) || modelsOf(chat.provider)[0];
  const pills = [];
  pills.push(pill(chat, 'mode', mode.label, prov.hints[mode.id], !!mode.hot, function () {
    return {
      title: prov.turns ? 'O que o ' + prov.name + ' pode fazer' : 'Permissões',
      options: prov.modes.map(function (m) { return { id: m.id, label: m.label, hint: prov.hints[m.id], hot: m.hot }; }),
      current: chat.mode,
      pick: function (id) { return pickMode(chat, id); },
    };
  }));
  pills.push(pill(chat, 'model', model ? model.label : 'Modelo padrão', model && model.hint, false, function () {
    return {
      title: 'Modelo',
      options: modelsOf(chat.provider).map(function (m) { return { id: m.id, label: m.label, hint: m.hint, group: m.group }; }),
      current: chat.model,
      pick: function (id) { return pickModel(chat, id); },
    };
  }));
  const efforts = (model && model.efforts) || [];
  if (efforts.length) {
    const cur = effortInUse(chat);
    const e = efforts.find(function (x) { return x.id === cur; }) || efforts[0];
    pills.push(pill(chat, 'effort', 'Força ' + String(e.label).toLowerCase(), e.hint, false, function () {
      return {
        title: 'Força',
        options: efforts.map(function (x) { return { id: x.id, label: x.label, hint: x.hint }; }),
        current: cur,
        pick: function (id) { return pickEffort(chat, id); },
      };
    }));
  }
  // The orchestra's controls come last: a longer kind's name moves nothing but them.
  const orq = hookFn('orqControls');
  if (orq) {
    try {
      pills.push(orq(chat));
    } catch (e) {
      console.error(e);
    }
  }
  c.pickers.replaceChildren.apply(c.pickers, pills.filter(Boolean));
  fitComposerBar(chat);
}

// The composer's row holds every pill with its whole label. The orchestra's
// controls end the row, and its no-questions switch is counted even while
// hidden, with the picker at its widest label (data-widest), so picking a
// kind moves nothing to their left. When the row is short the pills sit
// closer ("snug"); the switch shows only its knob when its label does not fit
// ("tight"); only when even that is too long are the longest labels cut
// ("cramped").
function fitComposerBar(chat) {
  const c = chat.composer;
  const bar = c && c.bar;
  if (!bar || !bar.isConnected) return;
  const room = bar.getBoundingClientRect().width + 0.5;
  if (room < 1) return;
  const need = function () {
    const gap = parseFloat(getComputedStyle(bar).columnGap) || 0;
    let sum = 0;
    const kids = Array.from(bar.children);
    for (const k of kids) sum += k.getBoundingClientRect().width;
    return sum + gap * (kids.length - 1);
  };
  const set = function (classes) {
    for (const name of ['snug', 'tight', 'cramped']) bar.classList.toggle(name, classes.includes(name));
  };
  bar.classList.add('measuring');
  const swapped = Array.from(bar.querySelectorAll('.pill[data-widest] > span')).map(function (s) {
    const was = s.textContent;
    s.textContent = s.parentNode.getAttribute('data-widest');
    return [s, was];
  });
  let pills = ['snug', 'cramped'];
  for (const classes of [[], ['snug']]) {
    set(classes.concat('tight'));
    if (need() <= room) {
      pills = classes;
      break;
    }
  }
  for (const pair of swapped) pair[0].textContent = pair[1];
  set(pills);
  const whole = need() <= room;
  bar.classList.remove('measuring');
  set(whole ? pills : pills.concat('tight'));
}

function pill(chat, kind, label, hint, hot, menu) {
  // Named by what it chooses as well as the choice: a value alone ("Perguntar
  // sempre", "Opus") does not say which choice it is.
  const what = menu().title;
  const b = h('button', {
    type: 'button',
    class: ['pill', hot ? 'hot' : ''],
    'data-picker': kind,
    title: hint || null,
    'aria-label': what && !String(label).startsWith(what) ? what + ': ' + label : null,
    'aria-haspopup': 'menu',
    'aria-expanded': 'false',
  }, [h('span', {}, label), icon('chevron')]);
  b.addEventListener('click', function (e) {
    e.stopPropagation();
    if (menuOpen && menuOpen.anchor === b) closeMenu(true);
    else openMenu(b, menu());
  });
  b.addEventListener('keydown', function (e) {
    if (e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    if (!menuOpen || menuOpen.anchor !== b) openMenu(b, menu());
  });
  return b;
}

function keepChoice(chat, label) {
  const p = getPrefs();
  p[chat.provider] = { mode: chat.mode, model: chat.model, effort: chat.effort };
  savePrefs();
  refreshPickers(chat);
  toast(label + ': vale a partir da próxima mensagem.');
}

async function pickMode(chat, id) {
  const prov = providerOf(chat.provider);
  if (id === chat.mode) return;
  const m = prov.modes.find(function (x) { return x.id === id; });
  if (!m) return;
  if (id === 'auto') {
    const ask = hookFn('orqConfirmNoAsk');
    const ok = ask ? await ask() : await confirmDialog({
      title: 'Ligar o modo sem perguntas?',
      note: 'Os assistentes passam a editar arquivos e rodar comandos na pasta do projeto sem pedir sua permissão e sem fazer perguntas. Cada ação continua aparecendo na conversa, e você pode parar a qualquer momento.',
      okLabel: 'Ligar',
      danger: false,
      turnsOn: true,
    });
    if (!ok) return;
  } else if (id === 'full') {
    const ok = await confirmDialog({
      title: 'Dar acesso total ao ' + prov.name + '?',
      note: 'Com acesso total ele instala programas, usa a internet e mexe em qualquer arquivo do PC, sem perguntar. Vale para as próximas mensagens da aba ' +
        prov.name + ' em todos os projetos, até você voltar atrás. Pelo celular o acesso total nunca vale. Só o sistema ainda pode pedir a senha de administrador.',
      okLabel: 'Dar acesso total',
      danger: true,
    });
    if (!ok) return;
  }
  chat.mode = id;
  keepChoice(chat, m.label);
}

function pickModel(chat, id) {
  const m = modelsOf(chat.provider).find(function (x) { return x.id === id; });
  if (!m) return;
  chat.model = id;
  keepChoice(chat, m.label);
}

function pickEffort(chat, id) {
  const m = modelEntry(chat);
  const e = m && (m.efforts || []).find(function (x) { return x.id === id; });
  if (!e) return;
  chat.effort = id;
  keepChoice(chat, 'Força ' + String(e.label).toLowerCase());
}

let menuOpen = null;

// Closes the open menu; with `back` the focus returns to the button that
// opened it, or to the button drawn in its place for the same choice.
function closeMenu(back) {
  if (!menuOpen) return;
  const m = menuOpen;
  menuOpen = null;
  m.el.remove();
  m.anchor.setAttribute('aria-expanded', 'false');
  document.removeEventListener('mousedown', m.outside, true);
  document.removeEventListener('keydown', m.keys, true);
  tooltipsFollowDialogs();
  if (back) menuFocusBack(m);
}

function menuFocusBack(m) {
  let to = m.anchor.isConnected ? m.anchor : null;
  const kind = m.anchor.getAttribute('data-picker');
  if (!to && kind && m.host.isConnected) to = m.host.querySelector('[data-picker="' + kind + '"]');
  if (to && !document.querySelector('dialog[open]')) to.focus();
}

// Every word of the query must match the label, the group or the id.
function menuMatches(option, query) {
  const words = foldSearch(query).split(/\s+/).filter(Boolean);
  const hay = foldSearch([option.label, option.group, option.id].join(' '));
  return words.every(function (w) { return hay.includes(w); });
}

function openMenu(anchor, spec) {
  closeMenu();
  const list = h('div', { class: 'menu-list', role: 'menu' });
  const draw = function (query) {
    const rows = [];
    let group = null;
    for (const o of spec.options) {
      if (query && !menuMatches(o, query)) continue;
      if (o.group && o.group !== group) {
        group = o.group;
        rows.push(h('div', { class: 'menu-group' }, o.group));
      }
      rows.push(h('button', {
        type: 'button',
        class: ['menu-opt', o.id === spec.current ? 'on' : '', o.hot ? 'hot' : ''],
        role: 'menuitemradio',
        'aria-checked': o.id === spec.current ? 'true' : 'false',
        'data-id': o.id,
        tabindex: '-1',
        onclick: function () {
          const m = menuOpen;
          closeMenu();
          // The pick may redraw the pills or ask first: the focus goes back once it is done.
          Promise.resolve(spec.pick(o.id)).then(function () { if (m) menuFocusBack(m); });
        },
      }, [h('span', { class: 'mo-label' }, o.label), o.hint ? h('span', { class: 'mo-hint' }, o.hint) : null,
        o.id === spec.current ? icon('check', 'mo-check') : null]));
    }
    if (!rows.length) rows.push(h('div', { class: 'menu-empty' }, 'Nada encontrado.'));
    list.replaceChildren.apply(list, rows);
  };
  const kids = [h('div', { class: 'menu-title' }, spec.title)];
  let search = null;
  if (spec.options.length > MENU_SEARCH_AFTER) {
    search = h('input', { type: 'search', class: 'menu-search', placeholder: 'Buscar', autocomplete: 'off', spellcheck: 'false', 'aria-label': 'Buscar' });
    search.addEventListener('input', function () { draw(search.value); });
    kids.push(search);
  }
  kids.push(list);
  draw('');
  const el = h('div', { class: 'menu' }, kids);
  const host = anchor.closest('.composer-wrap') || document.body;
  host.appendChild(el);
  const a = anchor.getBoundingClientRect();
  const base = host.getBoundingClientRect();
  el.style.left = Math.max(0, a.left - base.left) + 'px';
  el.style.bottom = (base.bottom - a.top + 6) + 'px';
  const m = {
    el: el,
    anchor: anchor,
    host: host,
    outside: function (e) { if (!el.contains(e.target) && !anchor.contains(e.target)) closeMenu(); },
    keys: function (e) { menuKey(m, list, search, e); },
  };
  menuOpen = m;
  anchor.setAttribute('aria-expanded', 'true');
  document.addEventListener('mousedown', m.outside, true);
  document.addEventListener('keydown', m.keys, true);
  tooltipsFollowDialogs();
  if (search) search.focus();
  else (list.querySelector('.menu-opt.on') || list.querySelector('.menu-opt') || el).focus();
}

// The keys of an open menu: the arrows, Home and End move between its
// options (from the search box too), Enter and Space choose, Escape closes
// and Tab leaves it, both giving the focus back to its button.
function menuKey(m, list, search, e) {
  if (e.key === 'Escape') {
    e.preventDefault();
    e.stopPropagation();
    closeMenu(true);
    return;
  }
  if (e.key === 'Tab') {
    e.preventDefault();
    closeMenu(true);
    return;
  }
  const opts = Array.from(list.querySelectorAll('.menu-opt'));
  if (!opts.length) return;
  const at = opts.indexOf(document.activeElement);
  let to = -1;
  if (e.key === 'ArrowDown') to = at < 0 ? 0 : (at + 1) % opts.length;
  else if (e.key === 'ArrowUp') to = at < 0 ? opts.length - 1 : (at - 1 + opts.length) % opts.length;
  else if (e.key === 'Home' && at >= 0) to = 0;
  else if (e.key === 'End' && at >= 0) to = opts.length - 1;
  else if (e.key === 'Enter' && at < 0 && document.activeElement === search) to = 0;
  if (to < 0) return;
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Enter') opts[to].click();
  else opts[to].focus();
}
