// The "Ao vivo" section: the running process groups with their category chips,
// search, rows and pane, and the actions that end groups or save them as schemes.
'use strict';

const CATEGORY_LABEL = {
  dev: 'Dev server',
  db: 'Banco de dados',
  infra: 'Docker',
  idle: 'Sem porta',
  other: 'Outro programa',
};

const FILTERS = [
  { id: 'dev', label: 'Dev' },
  { id: 'db', label: 'Bancos' },
  { id: 'idle', label: 'Sem porta' },
  { id: 'other', label: 'Outros' },
  { id: 'all', label: 'Todos' },
];

function inCategory(filter, entry) {
  if (filter === 'all') return true;
  if (filter === 'other') return entry.category === 'other' || entry.category === 'infra';
  return entry.category === filter;
}

// The categories a chip's list draws, as the core reads them. The scan
// knows no other categories than the labelled ones.
function chipCategories(filter) {
  if (filter === 'all') return Object.keys(CATEGORY_LABEL);
  if (filter === 'other') return ['other', 'infra'];
  return [filter];
}

// The precision of the memory figures as fmtMem draws them: whole
// megabytes, then tenths of a gigabyte.
const MEM_STEPS = [{ from: 0, step: 1 }, { from: 1024, step: 102.4 }];

// What the page shows of the processes, told to the core ("processes_view"),
// which then sends a snapshot only when something shown changed. In "Ao
// vivo": the chip's categories, whose rows the list draws protected and
// port-less ones among them, and the groups open in the pane, whose memory
// it draws. Elsewhere only what every section reads (the count beside "Ao
// vivo", ports, what favourites match a group by), which the core always
// counts. The history (its list and the count beside its name): only while
// it is open.
function processView() {
  if (state.mode !== 'live') return { live: false, mem: MEM_STEPS, history: state.mode === 'hist' };
  const rows = Array.from(state.picked).map(String);
  const focus = state.focus.live;
  if (focus !== null && focus !== undefined && !rows.includes(String(focus))) rows.push(String(focus));
  return {
    live: true,
    categories: chipCategories(state.filter),
    protected: true,
    portless: true,
    rows: rows,
    mem: MEM_STEPS,
    history: false,
  };
}

function categoryLabel(category) {
  return CATEGORY_LABEL[category] || category;
}

// ---- pure helpers ------------------------------------------------------------

function entryTitle(e) {
  return e.project || e.name;
}

function portText(list) {
  return (list || []).map(function (p) { return ':' + p; }).join(' ');
}

// Square root so that a 50 MB server still shows a visible bar next to a 2 GB database.
function memWidth(mb) {
  return Math.min(100, Math.sqrt(Math.max(0, mb || 0) / 900) * 100);
}

function isKillable(e) {
  return !e.protected && (e.category === 'dev' || e.category === 'db');
}

function canRestart(e) {
  return isKillable(e) && String(e.command || '').trim() !== '';
}

function queryText(q) {
  return String(q || '').trim().toLowerCase();
}

// The sidebar list's empty state: "nothing found" while a search is typed,
// else the list's own title, text and icon.
function sideEmpty(title, text, iconName) {
  const empty = queryText(state.query)
    ? emptyState('Nada encontrado', 'Tente outra busca.', 'search')
    : emptyState(title, text, iconName);
  empty.classList.add('side-empty');
  return empty;
}

function entryMatches(e, q) {
  if (!q) return true;
  const fields = [e.name, e.project, e.cmd, e.command, e.cwd, (e.ports || []).join(' ')];
  return fields.some(function (f) { return String(f || '').toLowerCase().includes(q); });
}

// The entries the list shows, in snapshot order.
function listedEntries(entries, filter, query) {
  const q = queryText(query);
  return (entries || []).filter(function (e) { return inCategory(filter, e) && entryMatches(e, q); });
}

function uniq(list) {
  return list.filter(function (v, i) { return list.indexOf(v) === i; });
}

function sumMem(list) {
  return list.reduce(function (s, e) { return s + (e.mem_mb || 0); }, 0);
}

// Whether ending these groups asks first: up to three dev servers that are not
// services go at once.
function killAsks(list, bulk) {
  if (bulk) return true;
  if (list.length > 3) return true;
  return list.some(function (e) { return e.service || e.category !== 'dev'; });
}

function killNote(list) {
  const services = list.filter(function (e) { return e.service; });
  if (services.length) {
    return (services.length === 1
      ? '“' + services[0].service + '” é um serviço do sistema: ele é parado'
      : 'Há serviços do sistema na lista: eles são parados') +
      ' pelo próprio sistema, do jeito certo, e não à força. O sistema pode pedir permissão de administrador.';
  }
  if (list.some(function (e) { return e.category === 'db'; })) {
    return 'Bancos podem ter dados não gravados. O app pede para fecharem e só força o que não fechar em alguns segundos.';
  }
  if (list.some(function (e) { return e.category === 'other' || e.category === 'infra' || e.category === 'idle'; })) {
    return 'Inclui programas que não são servidores de desenvolvimento. Confira a lista.';
  }
  return 'Cada servidor é encerrado junto com os processos que ele iniciou.';
}

// The count, what each ended group took with it, then what failed.
function killResultText(r) {
  const killed = (r && r.killed) || 0;
  const failed = (r && r.failed) || [];
  const ended = (r && r.ended) || [];
  const text = killed + ' encerrado(s)' + (ended.length ? ' — ' + ended.join('; ') : '') + '.';
  return failed.length ? text + ' Falhou: ' + failed.join('; ') : text;
}

// The name a new scheme starts with, from the titles of its groups.
function schemeNameFor(list) {
  const titles = uniq(list.map(entryTitle));
  if (list.length <= 3) return titles.join(' + ');
  return titles.slice(0, 2).join(' + ') + ' +' + (list.length - 2);
}

function schemeDraft(list) {
  const all = [];
  for (const e of list) for (const p of e.ports || []) all.push(p);
  return {
    name: schemeNameFor(list),
    steps: list.map(function (e) { return { command: e.command || '', cwd: e.cwd || '' }; }),
    ports: uniq(all),
    url: '',
  };
}

// Two schemes with the same steps, each matched by folder and restart command.
function sameSteps(a, b) {
  const sa = a.steps || [];
  const sb = b.steps || [];
  if (sa.length !== sb.length) return false;
  return sb.every(function (s) {
    return sa.some(function (t) { return norm(t.cwd) === norm(s.cwd) && sameCommand(t.command, s.command); });
  });
}

// The sentence under the actions for an item held by saved schemes.
function favoritesNote(favs) {
  if (!favs.length) return '';
  if (favs.length === 1 && (favs[0].steps || []).length === 1) return 'Já está no esquema “' + favs[0].name + '”.';
  return 'Faz parte de: ' + favs.map(function (f) { return '“' + f.name + '”'; }).join(', ') + '.';
}

// A row's second line: its ports, then the command cut in its middle. The
// program that runs it ("node") and its script never give way; the start of
// the command (the script's folder) gives way first, then the ports but the
// first, then the arguments lose their start, so their end stays. The
// script is the program file itself, or for a runtime, launcher or shell the
// first word after its options (the module of "-m"). Answers { port, prog,
// head, script, args }, which joined are the text.
const RUNNERS = /^(node|nodejs|bun|deno|python[0-9.]*|pythonw|pypy[0-9.]*|ruby|php|perl|java|bash|sh|dash|zsh|npm|npx|pnpm|yarn|uv|uvx|poetry|pipenv|cargo|go|dotnet|env)$/;
const CUT_WORD = 20;

function subParts(text) {
  const s = String(text === null || text === undefined ? '' : text);
  const lead = /^((?::\d+ ?)+ · )/.exec(s);
  const port = lead ? lead[1] : '';
  const rest = s.slice(port.length);
  const words = [];
  const re = /\S+/g;
  for (let m = re.exec(rest); m; m = re.exec(rest)) words.push({ at: m.index, text: m[0] });
  const whole = { port: port, prog: '', head: rest, script: '', args: '' };
  if (!words.length) return whole;
  const base = function (w) { return w.slice(w.lastIndexOf('/') + 1); };
  let at = 0;
  if (RUNNERS.test(base(words[0].text))) {
    at = -1;
    for (let k = 1; k < words.length && at < 0; k++) if (words[k].text[0] !== '-') at = k;
    if (at < 0) return whole;
  }
  // The script starts at its file name; a long single word keeps its end.
  const w = words[at];
  let from = w.at + w.text.length - base(w.text).length;
  if (words.length === 1 && from === w.at && w.text.length > CUT_WORD) from = w.at + w.text.length - CUT_WORD;
  if (from === 0 && !port) return whole;
  const end = w.at + w.text.length;
  // The program that runs the script ("node", "python3") is kept apart: it
  // stays in view while the folders between it and the script give way.
  const prog = at > 0 ? rest.slice(0, words[0].at + words[0].text.length) : '';
  return { port: port, prog: prog, head: rest.slice(prog.length, from), script: rest.slice(from, end), args: rest.slice(end) };
}

// [what may give way, what stays]: the text before the script, and the
// script with its arguments.
function midCut(text) {
  const p = subParts(text);
  return [p.port + p.prog + p.head, p.script + p.args];
}

// ---- pieces other views reuse -----------------------------------------------

// The second line of a row, whole on hover: the program and the script stay
// in view at every width.
function subLine(text) {
  const p = subParts(text);
  if (!p.script && !p.port) return h('div', { class: 'it-sub', title: text || null }, p.head);
  const cut = /^(:\d+ )(:.*)$/.exec(p.port);
  const first = cut ? cut[1] : p.port;
  const more = cut ? cut[2] : '';
  return h('div', { class: ['it-sub', 'cut'], title: text || null }, [
    p.port ? h('span', { class: 'sub-port' }, first) : null,
    // The other ports give way after the head, before the command.
    more ? h('span', { class: 'sub-ports' }, more) : null,
    p.prog ? h('span', { class: 'sub-prog' }, p.prog) : null,
    p.head ? h('span', { class: 'sub-head' }, p.head) : null,
    p.script ? h('span', { class: 'sub-script' }, p.script) : null,
    // Marked left to right in a right-to-left box, so that an end too wide
    // loses its start behind the ellipsis: an inner element of its own
    // direction loses its end instead in WebKitGTK.
    p.args ? h('span', { class: 'sub-args' }, '\u200e' + p.args + '\u200e') : null,
  ]);
}

function savedMark(item, live) {
  const favs = favoritesOf(item);
  if (!favs.length) return null;
  return h('span', {
    class: 'saved',
    title: 'Salvo em favoritos: ' + favs.map(function (f) { return f.name; }).join(', '),
  }, (live ? iconImage : icon)('star', 'solid'));
}

function savedKey(item) {
  return favoritesOf(item).map(function (f) { return f.id; }).join(',');
}

// A card is a group named by its label and what it shows: WebKitGTK's
// accessibility tree leaves out the text of the blocks inside it, so the
// figure would otherwise go unheard.
function infoCard(iconName, title, content, cls) {
  const label = h('span', { class: 'card-label' }, [icon(iconName), title]);
  const body = h('div', { class: 'info-body' }, content);
  return nameBy(h('div', { class: ['card', 'info', cls], role: 'group' }, [label, body]), [label, body]);
}

// A chat with Claude Code about a project; asked before the chat view is in,
// it opens once it is.
function chatAbout(target) {
  whenViews(function () {
    openChat({
      cwd: target.cwd,
      title: target.title,
      addDirs: target.addDirs || [],
      context: qoxContext(target.title, target.cwd, target.steps, target.ports, target.running),
    }, 'claude');
  });
}

// ---- actions -----------------------------------------------------------------

async function killEntries(entries, bulk) {
  const list = (entries || []).filter(Boolean);
  if (!list.length) return;
  if (killAsks(list, bulk)) {
    const n = list.length;
    const ok = await confirmDialog({
      title: 'Encerrar ' + n + ' ' + (n > 1 ? 'grupos de processos' : 'grupo de processos') + '?',
      items: list.map(function (e) { return [entryTitle(e), (e.ports || []).length ? portText(e.ports) : e.name]; }),
      note: killNote(list),
    });
    if (!ok) return;
  }
  state.busy = true;
  for (const e of list) state.ending.add(liveKey(e));
  renderPane();
  try {
    const r = bulk
      ? await invoke('kill_category', { category: bulk })
      : await invoke('kill_roots', { roots: list.map(function (e) { return e.root; }) });
    for (const e of list) state.picked.delete(liveKey(e));
    toast(killResultText(r));
  } catch (e) {
    toast('Erro: ' + e);
  } finally {
    state.busy = false;
  }
  await refresh();
}

async function saveFavoriteChecked(fav) {
  if (!fav.id) {
    const same = state.favorites.find(function (f) { return sameSteps(f, fav); });
    if (same) {
      toast('Já existe um esquema igual: “' + same.name + '”.');
      await refresh();
      openFavorite(same.id);
      return same;
    }
  }
  let saved;
  try {
    saved = await invoke('fav_save', { fav: fav });
  } catch (e) {
    toast('Erro: ' + e);
    return null;
  }
  toast(fav.id ? 'Esquema “' + saved.name + '” atualizado.' : 'Esquema “' + saved.name + '” salvo em Favoritos.');
  await refresh();
  return saved;
}

async function saveEntriesAsScheme(list) {
  if (!list.length) return;
  const held = favoriteForAll(list);
  if (held) {
    toast('Já está salvo como “' + held.name + '”.');
    openFavorite(held.id);
    return;
  }
  const fav = await schemeDialog(schemeDraft(list), list.length === 1 ? 'Salvar como favorito' : 'Salvar seleção como esquema');
  if (fav) await saveFavoriteChecked(fav);
}

function pickedEntries() {
  return state.entries.filter(function (e) { return state.picked.has(liveKey(e)); });
}

function togglePick(key) {
  leaveChatIfAny();
  if (state.picked.has(key)) state.picked.delete(key);
  else state.picked.add(key);
  syncSelection();
  renderPane();
}

function focusLive(key) {
  leaveChatIfAny();
  state.focus.live = key;
  syncSelection();
  renderPane();
}

// ---- sidebar -----------------------------------------------------------------

// Before the first snapshot: neither rows nor "Tudo limpo", which would be wrong
// while servers run.
function loadingState() {
  const el = h('div', { class: ['empty', 'side-empty', 'loading'], 'aria-busy': 'true' }, [
    h('span', { class: 'empty-tile' }, icon('clock')),
    h('b', {}, 'Lendo os processos…'),
  ]);
  return el;
}

function liveRowSig(e) {
  return [liveKey(e), (e.ports || []).join(','), e.category, e.project, e.name, e.command, e.tag, e.service,
    e.protected, isKillable(e) ? savedKey(e) : ''].join('/');
}

function browserButton(port, small) {
  // The rows' buttons look alike: each names its port.
  const label = small ? 'Abrir :' + port + ' ' + browserName() : openLabel();
  return btn(label, {
    icon: 'globe',
    // Small, it sits in a live row (see iconImage).
    image: !!small,
    cls: small ? 'round ghost small go-btn' : '',
    title: small ? label : null,
    onclick: function (ev) {
      ev.stopPropagation();
      openUrl(localUrl(port));
    },
  });
}

function liveRow(e) {
  const title = entryTitle(e);
  const key = liveKey(e);
  const fresh = !state.firstLoad && !state.known.has(key);
  const wp = e.category === 'dev' ? webPort(e.ports) : null;
  const has = (e.ports || []).length > 0;
  const row = sideRow({
    class: ['item', 'live-row', fresh && 'new'],
    'data-id': key,
    onclick: function () { focusLive(key); },
  }, [
    h('button', {
      type: 'button',
      class: 'pick',
      title: 'Selecionar',
      'aria-label': 'Selecionar ' + title,
      'aria-pressed': String(state.picked.has(key)),
      onclick: function (ev) {
        ev.stopPropagation();
        togglePick(key);
      },
    }, [blob(title, iconImage(CAT_ICON[e.category] || 'grid')), h('span', { class: 'pick-tick' }, iconImage('check', '', 2.6))]),
    h('div', { class: 'it-main' }, [
      h('div', { class: 'it-title' }, [
        h('span', { class: 'it-name' }, title),
        isKillable(e) ? savedMark(e, true) : null,
        e.tag ? h('span', { class: 'badge' }, e.tag) : null,
        e.service ? h('span', { class: 'badge', title: 'Serviço do sistema: ' + e.service }, 'serviço') : null,
      ]),
      subLine(has && e.command ? portText(e.ports) + ' · ' + e.command : (has ? portText(e.ports) : e.command || '')),
    ]),
    wp !== null ? browserButton(wp, true) : null,
    h('span', { class: 'it-right num', 'data-age': key }, fmtShort(ageOf(e))),
  ]);
  // Lit for 1.6 s at most (see the style).
  if (fresh) setTimeout(function () { row.classList.remove('new'); }, 1600);
  return row;
}

// How long a group has run now: the core sends a snapshot only when what
// it shows changed, so the time since the last one is added here.
function ageOf(e) {
  return (e.uptime || 0) + Math.max(0, Date.now() - (state.snapAt || Date.now())) / 1000;
}

// How a running time reads, as [below this many seconds, it moves by this
// many]: the rows' "agora", minutes, hours, days (fmtShort), and the pane's
// seconds, minutes, hours and minutes, days and hours (fmtSpan).
const SHORT_STEPS = [[60, 60], [3600, 60], [86400, 3600], [Infinity, 86400]];
const SPAN_STEPS = [[60, 1], [86400, 60], [Infinity, 3600]];

// In how many seconds a time of `age` seconds, drawn with `steps` (whole
// seconds, rounded), reads differently.
function untilAgeChanges(age, steps) {
  const t = Math.max(0, Math.round(age));
  const step = steps.find(function (s) { return t < s[0]; })[1];
  return (Math.floor(t / step) + 1) * step - 0.5 - age;
}

let agesTimer = null;

// The ages of the rows and of the group open in the pane, as time passes
// between snapshots; texts that read the same are not touched. The next
// pass comes when a shown text would read differently: a list of servers
// that run for minutes wakes the page once a minute, not every second.
function tickAges() {
  clearTimeout(agesTimer);
  agesTimer = null;
  if (state.mode !== 'live' || !state.loaded || document.visibilityState !== 'visible') return;
  let next = Infinity;
  for (const el of $('items').querySelectorAll('[data-age]')) {
    const e = byKey(el.getAttribute('data-age'));
    if (!e) continue;
    const age = ageOf(e);
    setText(el, fmtShort(age));
    next = Math.min(next, untilAgeChanges(age, SHORT_STEPS));
  }
  const up = $('pane').querySelector('[data-live="up"]');
  const open = state.focus.live !== null ? byKey(state.focus.live) : null;
  if (up && open) {
    const age = ageOf(open);
    setText(up, fmtSpan(age));
    next = Math.min(next, untilAgeChanges(age, SPAN_STEPS));
  }
  if (next < Infinity) agesTimer = setTimeout(tickAges, Math.max(50, next * 1000 + 20));
}

function liveSidebar(list) {
  const rows = listedEntries(state.entries, state.filter, state.query);
  const sig = 'live|' + state.loaded + '|' + state.filter + '|' + queryText(state.query) + '|' + browserName() + '|' +
    rows.map(liveRowSig).join(';');
  if (state.sidebarSig === sig) return;
  state.sidebarSig = sig;
  if (!state.loaded) {
    list.replaceChildren(loadingState());
    return;
  }
  if (!rows.length) {
    list.replaceChildren(sideEmpty('Tudo limpo', 'Nada aberto nesta categoria.', 'check'));
    return;
  }
  // Only the rows that changed are drawn again: a row that reads the same
  // keeps its element, and with it the keyboard's focus and the pointer's
  // hover.
  const kept = new Map();
  for (const el of Array.from(list.children)) {
    if (el.qoxRowSig !== undefined) kept.set(el.getAttribute('data-id'), el);
    else el.remove();
  }
  const want = rows.map(function (e) {
    const key = liveKey(e);
    const rowSig = liveRowSig(e) + '/' + browserName();
    const old = kept.get(key);
    if (old && old.qoxRowSig === rowSig) {
      kept.delete(key);
      // Lit as new once only: known now.
      if (old.classList.contains('new')) old.classList.remove('new');
      return old;
    }
    const el = liveRow(e);
    el.qoxRowSig = rowSig;
    return el;
  });
  for (const el of kept.values()) el.remove();
  let at = list.firstChild;
  for (const el of want) {
    if (el === at) at = at.nextSibling;
    else list.insertBefore(el, at);
  }
  while (at) {
    const next = at.nextSibling;
    at.remove();
    at = next;
  }
}

function liveFoot(foot) {
  if (!state.loaded) {
    foot.replaceChildren('Lendo os processos…');
    return;
  }
  const mem = sumMem(state.entries.filter(function (e) { return !e.protected; }));
  const count = String(state.entries.length);
  const rest = ' em execução · ' + fmtMem(mem);
  // Drawn once; then only the words that changed are written.
  const b = foot.firstChild;
  if (b && b.nodeType === Node.ELEMENT_NODE && b.getAttribute('data-live') === 'count' && foot.childNodes.length === 2) {
    setText(b, count);
    replaceText(foot.lastChild, rest);
    return;
  }
  foot.replaceChildren(h('b', { class: 'num', 'data-live': 'count' }, count), rest);
}

// ---- pane --------------------------------------------------------------------

function paneHead(avatar, title, sub, status) {
  return h('header', { class: 'ph' }, [
    avatar,
    h('div', { class: 'ph-text' }, [h('h2', {}, title), sub ? h('p', { class: 'ph-sub' }, sub) : null]),
    status,
  ]);
}

function statusPill(text, kind, iconName) {
  return h('span', { class: ['status', kind] }, [iconName ? icon(iconName) : h('i', { class: 'dot' }), text]);
}

function memMeter(mb) {
  const bar = h('span', { class: 'meter-fill' });
  bar.style.width = memWidth(mb).toFixed(1) + '%';
  return h('div', { class: 'meter' }, bar);
}

function multiView() {
  const list = pickedEntries();
  const n = list.length;
  const restartable = n > 0 && list.every(canRestart);
  const held = restartable ? favoriteForAll(list) : null;
  const sig = 'multi:' + list.map(liveRowSig).join(';') + '|' + (held ? held.id : '') + '|' + restartable + '|' + state.busy;
  return {
    sig: sig,
    build: function () {
      return [
        paneHead(null, n + ' selecionado' + (n > 1 ? 's' : ''),
          h('span', { 'data-live': 'free' }, 'Libera ' + fmtMem(sumMem(list))), null),
        h('div', { class: 'acts' }, [
          btn('Encerrar ' + n, {
            icon: 'stop',
            cls: 'kill',
            disabled: state.busy,
            onclick: function () { killEntries(pickedEntries()); },
          }),
          held
            ? btn('Já salvo: ' + held.name, { icon: 'star', solid: true, onclick: function () { openFavorite(held.id); } })
            : btn('Salvar como esquema', {
              icon: 'star',
              disabled: !restartable,
              onclick: function () { saveEntriesAsScheme(pickedEntries()); },
            }),
          btn('Limpar seleção', {
            icon: 'x',
            cls: 'ghost',
            onclick: function () {
              state.picked.clear();
              syncSelection();
              renderPane();
            },
          }),
        ]),
        h('div', { class: 'pick-list' }, list.map(function (e) {
          return h('div', { class: 'pick-row' }, [
            blob(entryTitle(e), CAT_ICON[e.category] || 'grid', 'sm'),
            h('span', { class: 'pr-title' }, entryTitle(e)),
            h('span', { class: 'pr-ports mono' }, (e.ports || []).length ? portText(e.ports) : e.name),
            h('span', { class: 'pr-cat' }, categoryLabel(e.category)),
          ]);
        })),
      ];
    },
    patch: function (pane) {
      setText(pane.querySelector('[data-live="free"]'), 'Libera ' + fmtMem(sumMem(pickedEntries())));
    },
  };
}

function detailView(e) {
  const title = entryTitle(e);
  const wp = e.category === 'dev' ? webPort(e.ports) : null;
  const favs = canRestart(e) ? favoritesOf(e) : [];
  const sig = 'one:' + [liveKey(e), (e.ports || []).join(','), e.category, e.command, e.protected,
    favs.map(function (f) { return f.id + '=' + f.name + '#' + (f.steps || []).length; }).join(','), state.busy].join('|');
  const line = categoryLabel(e.category) + ' · ' + e.name +
    (e.service ? ' · serviço do sistema “' + e.service + '”' : '');
  return {
    sig: sig,
    build: function () {
      const acts = [];
      if (wp !== null) acts.push(browserButton(wp, false));
      if (!e.protected) {
        acts.push(btn('Encerrar', {
          icon: 'stop',
          cls: 'kill',
          disabled: state.busy,
          onclick: function () { killEntries([byKey(liveKey(e)) || e]); },
        }));
      }
      if (e.category === 'dev' && e.cwd) {
        acts.push(btn('Claude', {
          mark: 'claude',
          title: 'Conversar com o Claude sobre este projeto',
          onclick: function () {
            chatAbout({
              cwd: e.cwd,
              title: title,
              steps: [{ command: e.command, cwd: e.cwd }],
              ports: e.ports,
              running: true,
            });
          },
        }));
      }
      if (canRestart(e)) {
        acts.push(favs.length
          ? btn('Salvo em favoritos', {
            icon: 'star',
            solid: true,
            title: 'Abrir “' + favs[0].name + '”',
            onclick: function () { openFavorite(favs[0].id); },
          })
          : btn('Salvar como favorito', { icon: 'star', onclick: function () { saveEntriesAsScheme([byKey(liveKey(e)) || e]); } }));
      }
      const note = favoritesNote(favs);
      return [
        paneHead(blob(title, CAT_ICON[e.category] || 'grid', 'lg'), title, line,
          e.protected ? statusPill('protegido', 'prot', 'lock') : statusPill('ao vivo', 'on')),
        h('div', { class: 'acts' }, acts),
        note ? h('p', { class: 'ph-note' }, note) : null,
        h('div', { class: 'info-grid' }, [
          infoCard('plug', 'Portas', (e.ports || []).length
            ? ports(e.ports, { link: e.category === 'dev' })
            : h('span', { class: 'muted' }, 'Nenhuma porta aberta')),
          infoCard('chip', 'Memória', [h('span', { class: 'big', 'data-live': 'mem' }, fmtMem(e.mem_mb)), memMeter(e.mem_mb)]),
          infoCard('terminal', 'Comando para religar', h('code', { class: 'cmd' }, e.command || '—'), 'wide'),
          infoCard('folder', 'Pasta', h('code', { class: 'cmd' }, e.cwd ? pathText(e.cwd) : '—'), 'wide'),
          infoCard('clock', 'Ativo há', h('span', { class: 'big', 'data-live': 'up' }, fmtSpan(ageOf(e)))),
          infoCard('layers', 'Processos', h('div', { class: 'inline' }, [
            h('span', { class: 'big num', 'data-live': 'procs' }, String(e.procs)), h('span', { class: 'muted' }, 'no grupo'),
          ])),
        ]),
      ];
    },
    patch: function (pane) {
      const now = byKey(liveKey(e));
      if (!now) return;
      setText(pane.querySelector('[data-live="mem"]'), fmtMem(now.mem_mb));
      setText(pane.querySelector('[data-live="up"]'), fmtSpan(ageOf(now)));
      setText(pane.querySelector('[data-live="procs"]'), String(now.procs));
      const fill = pane.querySelector('.meter-fill');
      const w = memWidth(now.mem_mb).toFixed(1) + '%';
      if (fill && fill.style.width !== w) fill.style.width = w;
    },
  };
}

// The overview's figures, read again at each patch.
function overviewFigures() {
  const open = state.entries.filter(function (e) { return !e.protected; });
  const dev = open.filter(function (e) { return e.category === 'dev'; });
  const db = open.filter(function (e) { return e.category === 'db'; });
  return { dev: dev.length, db: db.length, mem: sumMem(dev) + sumMem(db) };
}

function devRunning(n) {
  return n + ' em execução, junto com os processos que cada um iniciou';
}

function dbRunning(n) {
  return n + ' em execução. O app pede para fecharem antes de forçar';
}

// A box that ends a whole category, with its figures marked for the patch.
function killBox(title, running, n, kind) {
  const go = btn('Encerrar ' + n, {
    icon: 'stop',
    cls: 'kill',
    disabled: state.busy,
    onclick: function () {
      killEntries(state.entries.filter(function (e) { return !e.protected && e.category === kind; }), kind);
    },
  });
  go.setAttribute('data-live', kind + '-kill');
  go.setAttribute('aria-label', killName(n, kind));
  const head = h('b', {}, title);
  const line = h('span', { class: 'muted', 'data-live': kind + '-running' }, running);
  describeBy(go, [line]);
  return nameBy(h('div', { class: 'card kill-box', role: 'group', 'data-live': kind + '-box' }, [
    h('div', { class: 'kb-text' }, [head, line]),
    go,
  ]), [head, line]);
}

// "Encerrar 3" twice on one pane: each button says what it ends.
function killName(n, kind) {
  return 'Encerrar ' + n + (kind === 'dev' ? ' dev servers' : ' bancos');
}

// Shows or hides an element, touching it only when that changes.
function showIf(el, on) {
  if (el && el.hidden === on) el.hidden = !on;
}

// Drawn once the first scan is in; then a count that changes is written in
// place, and a box that comes or goes is shown or hidden where it stands,
// so a busy machine repaints a few words, not the pane.
function overviewView() {
  const f = overviewFigures();
  return {
    sig: 'all:' + state.loaded + ':' + state.busy,
    build: function () {
      const dev = killBox('Encerrar todos os dev servers', devRunning(f.dev), f.dev, 'dev');
      const db = killBox('Encerrar todos os bancos', dbRunning(f.db), f.db, 'db');
      dev.hidden = !state.loaded || !f.dev;
      db.hidden = !state.loaded || !f.db;
      let clean = null;
      if (state.loaded) {
        clean = emptyState('Tudo limpo', 'Nenhum servidor nem banco rodando agora. Quando algo abrir, aparece aqui na hora.', 'check');
        clean.setAttribute('data-live', 'clean');
        clean.hidden = f.dev > 0 || f.db > 0;
      }
      return [
        paneHead(null, 'Ao vivo', 'Tudo o que está aberto nesta máquina, atualizado a cada segundo. Escolha um item na lista.', null),
        // Before the first scan no figure is known: zeros would say nothing runs.
        h('div', { class: 'info-grid stats3' }, [
          infoCard('terminal', 'Dev servers', h('span', { class: 'big num', 'data-live': 'dev' }, state.loaded ? String(f.dev) : '…')),
          infoCard('database', 'Bancos', h('span', { class: 'big num', 'data-live': 'db' }, state.loaded ? String(f.db) : '…')),
          infoCard('chip', 'Memória deles', h('span', { class: 'big', 'data-live': 'mem' }, state.loaded ? fmtMem(f.mem) : '…')),
        ]),
        clean,
        dev,
        db,
      ];
    },
    patch: function (pane) {
      if (!state.loaded) return;
      const now = overviewFigures();
      const at = function (name) { return pane.querySelector('[data-live="' + name + '"]'); };
      setText(at('dev'), String(now.dev));
      setText(at('db'), String(now.db));
      setText(at('mem'), fmtMem(now.mem));
      showIf(at('clean'), !now.dev && !now.db);
      setText(at('dev-running'), devRunning(now.dev));
      setText(at('db-running'), dbRunning(now.db));
      setLabel(at('dev-kill'), 'Encerrar ' + now.dev);
      setLabel(at('db-kill'), 'Encerrar ' + now.db);
      setAttr(at('dev-kill'), 'aria-label', killName(now.dev, 'dev'));
      setAttr(at('db-kill'), 'aria-label', killName(now.db, 'db'));
      const active = document.activeElement;
      showIf(at('dev-box'), now.dev > 0);
      showIf(at('db-box'), now.db > 0);
      // A hidden box takes the keyboard's place with it: the other box's
      // button gets it, as when the pane was drawn anew.
      if (active && pane.contains(active) && active.closest('[hidden]')) {
        const other = Array.from(pane.querySelectorAll('.kill-box button')).find(function (b) { return !b.closest('[hidden]'); });
        if (other) other.focus({ preventScroll: true });
      }
    },
  };
}

function liveView() {
  if (state.picked.size) return multiView();
  const e = state.focus.live !== null && state.focus.live !== undefined ? byKey(state.focus.live) : null;
  // Only a group the list shows (its chip and search) fills the pane.
  if (e && listedEntries(state.entries, state.filter, state.query).includes(e)) return detailView(e);
  return overviewView();
}
