// The page's controller: sections, drawing cycle, process feed, keyboard and the
// settings dialog. Loaded after the scripts the first view needs; the other
// views' scripts come after the first frame is painted (loadViews).
'use strict';

// The scripts of every view but "Ao vivo", in their order. The window shows
// sooner when they are read after its first frame; whatever needs them waits
// for them (whenViews).
const LATER_SCRIPTS = ['chat-tools.js', 'library.js', 'chat-providers.js', 'chat-markdown.js', 'chat.js', 'chat-composer.js',
  'chat-lines.js', 'chat-cards.js', 'limits.js', 'orchestra.js', 'newchat.js', 'memory.js', 'remote.js',
  'update.js', 'accounts.js', 'whatsapp.js', 'agents.js', 'server.js'];
// Their styles, read with them.
const LATER_STYLE = 'views.css';
let viewsReady = false;
let viewsLoading = null;

// Loads the later styles and scripts once, the scripts in order; settles when
// all of them are in.
function loadViews() {
  if (viewsLoading) return viewsLoading;
  viewsLoading = new Promise(function (resolve, reject) {
    let left = LATER_SCRIPTS.length + 1;
    function add(el, name, parent) {
      el.addEventListener('load', function () {
        left -= 1;
        if (left === 0) resolve();
      });
      el.addEventListener('error', function () { reject(new Error('não consegui carregar ' + name)); });
      parent.appendChild(el);
    }
    const sheet = document.createElement('link');
    sheet.rel = 'stylesheet';
    sheet.href = LATER_STYLE;
    add(sheet, LATER_STYLE, document.head);
    for (const src of LATER_SCRIPTS) {
      const el = document.createElement('script');
      el.src = src;
      // Dynamic scripts run as they arrive unless told to keep their order.
      el.async = false;
      add(el, src, document.body);
    }
  }).then(function () {
    viewsReady = true;
    // The other sections' counts and marks can be drawn now.
    state.sidebarSig = '';
    render();
  });
  return viewsLoading;
}

// Runs `fn` now when the views' scripts are in, otherwise once they are (in
// the order asked); answers what `fn` answers (now, or as a promise). The first
// view's scripts name what the later ones define only inside such a `fn`
// (tools/page-lint.js checks it): before they are in, the names do not exist.
function whenViews(fn) {
  if (viewsReady) return fn();
  return loadViews().then(fn);
}

// Leaves the open chat and its menus, which exist only once the views are in.
function leaveChatIfAny() {
  if (viewsReady) whenViews(function () { leaveChat(); });
}

const MODES = [
  { id: 'live', label: 'Ao vivo', icon: 'terminal' },
  { id: 'chats', label: 'Chats', icon: 'chat' },
  { id: 'fav', label: 'Favoritos', icon: 'star' },
  { id: 'hist', label: 'Histórico', icon: 'clock' },
  { id: 'agents', label: 'Agentes', icon: 'share' },
];

// Only "Ao vivo" is drawn before the other views' scripts are in (setMode waits for them).
function viewOf(mode) {
  const live = { sidebar: liveSidebar, foot: liveFoot, view: liveView };
  if (!viewsReady) return live;
  return whenViews(function () {
    switch (mode) {
      case 'chats': return { sidebar: chatsSidebar, foot: chatsFoot, view: chatsView };
      case 'fav': return { sidebar: favSidebar, foot: favFoot, view: favView };
      case 'hist': return { sidebar: histSidebar, foot: histFoot, view: histView };
      case 'agents': return { sidebar: agentsSidebar, foot: agentsFoot, view: agentsView };
      default: return live;
    }
  });
}

let footSig = '';
let statsTimer = null;
let indicatorSig = '';
// During the start the indicator waits for the first frame: measuring the
// buttons then would lay the page out once more before it is drawn.
let indicatorLater = false;
let firstPane = true;
let paneView = '';
// A snapshot's figures in the pane are drawn a little after the list's, in a
// frame of their own: one frame holding a change at the foot of the list and
// one at the top of the pane repaints the whole window between them. A timer,
// not an animation frame: asking WebKitGTK for a frame starts its frame
// clock, which then wakes the window and the page some 25 times.
const PANE_AFTER_LIST_MS = 50;
let paneLater = false;
let safetyScan = false;

// ---- section bar -------------------------------------------------------------

function modeCount(id) {
  if (id === 'live') return state.entries.filter(function (e) { return !e.protected; }).length;
  if (!viewsReady) return 0;
  return whenViews(function () {
    switch (id) {
      case 'chats': return chatsGroups().length;
      case 'fav': return state.favorites.length;
      case 'hist': return state.histRev === state.histWant ? state.history.length : state.histCount;
      case 'agents': return ((ag.view && ag.view.agents) || []).length;
      default: return 0;
    }
  });
}

function modeCalls(id) {
  if (!viewsReady) return false;
  return whenViews(function () {
    if (id === 'chats') return (convo.list || []).some(function (c) { return c.unread || c.waiting; });
    if (id === 'agents') return ((ag.view && ag.view.runs) || []).some(function (r) { return r.state === 'asking'; });
    return false;
  });
}

function initModes() {
  const bar = $('modes');
  const parts = [h('span', { class: 'mode-ind', 'aria-hidden': 'true' })];
  for (const m of MODES) {
    parts.push(h('button', {
      type: 'button',
      class: 'mode',
      role: 'tab',
      'data-mode': m.id,
      'aria-selected': 'false',
      title: m.label,
      onclick: function () { setMode(m.id); },
    }, [
      icon(m.icon),
      h('span', { class: 'mode-label' }, m.label),
      h('span', { class: 'mode-count num' }, '0'),
      h('span', { class: 'call-dot', 'aria-hidden': 'true' }),
    ]));
  }
  bar.replaceChildren.apply(bar, parts);
  tabGroup(bar);
}

function placeIndicator() {
  if (indicatorLater) return;
  const sel = $('modes').querySelector('.mode[aria-selected="true"]');
  const ind = $('modes').querySelector('.mode-ind');
  if (!sel || !ind) return;
  const width = sel.offsetWidth;
  const left = sel.offsetLeft - 3;
  const sig = width + ':' + left;
  if (sig === indicatorSig) return;
  indicatorSig = sig;
  ind.style.width = width + 'px';
  ind.style.transform = 'translateX(' + left + 'px)';
}

function updateModes() {
  // The indicator is measured again only when the selected section may have
  // moved or changed its width: measuring lays the page out at once, and
  // again when the snapshot's other changes are drawn.
  let moved = false;
  for (const b of $('modes').querySelectorAll('.mode')) {
    const id = b.getAttribute('data-mode');
    const sel = id === state.mode ? 'true' : 'false';
    if (b.getAttribute('aria-selected') !== sel) {
      b.setAttribute('aria-selected', sel);
      moved = true;
    }
    // The live count waits for the first scan: a 0 before it would say nothing runs.
    const count = b.querySelector('.mode-count');
    const text = id === 'live' && !state.loaded ? '' : String(modeCount(id));
    if (count.textContent !== text) {
      setText(count, text);
      // Only the selected section shows its count.
      if (sel === 'true') moved = true;
    }
    const calls = modeCalls(id);
    if (b.classList.contains('calls') !== calls) {
      b.classList.toggle('calls', calls);
      moved = true;
    }
  }
  tabStop($('modes'));
  if (moved || !indicatorSig) placeIndicator();
}

function setMode(id) {
  if (!viewsReady) {
    whenViews(function () { setMode(id); });
    return;
  }
  if (id === state.mode && !state.chat) return;
  leaveChatIfAny();
  state.mode = id;
  state.sidebarSig = '';
  state.paneSig = '';
  render();
  if (id === 'hist') showHistory();
}

// ---- category chips ----------------------------------------------------------

function initChips() {
  const row = $('chips');
  row.replaceChildren.apply(row, FILTERS.map(function (f) {
    return h('button', {
      type: 'button',
      class: 'chip',
      role: 'tab',
      'data-filter': f.id,
      'aria-selected': 'false',
      onclick: function () {
        state.filter = f.id;
        state.sidebarSig = '';
        render();
      },
    }, [h('span', {}, f.label), h('span', { class: 'chip-count num' }, '0')]);
  }));
  tabGroup(row);
}

function updateChips() {
  const row = $('chips');
  const show = state.mode === 'live';
  if (row.hidden === show) row.hidden = !show;
  if (!show) return;
  for (const c of row.querySelectorAll('.chip')) {
    const id = c.getAttribute('data-filter');
    const sel = id === state.filter ? 'true' : 'false';
    if (c.getAttribute('aria-selected') !== sel) c.setAttribute('aria-selected', sel);
    const n = state.entries.filter(function (e) { return inCategory(id, e); }).length;
    setText(c.querySelector('.chip-count'), state.loaded ? String(n) : '');
  }
  tabStop(row);
}

// ---- drawing -----------------------------------------------------------------

function footSignature() {
  if (state.mode === 'live') {
    const mem = state.entries.reduce(function (sum, e) { return e.protected ? sum : sum + (e.mem_mb || 0); }, 0);
    return 'live:' + state.loaded + ':' + state.entries.length + ':' + fmtMem(mem);
  }
  return state.mode + state.history.filter(function (it) { return it.ended !== null && it.ended !== undefined; }).length;
}

function syncSelection() {
  const rows = $('items').querySelectorAll('.item[data-id]');
  const mode = state.mode;
  const focus = state.focus[mode];
  for (const row of rows) {
    const id = row.getAttribute('data-id');
    let on;
    let picked = false;
    if (mode === 'live') {
      picked = Array.from(state.picked).some(function (r) { return String(r) === id; });
      on = state.picked.size === 0 && focus !== null && focus !== undefined && String(focus) === id;
    } else {
      on = focus !== null && focus !== undefined && String(focus) === id;
    }
    if (row.classList.contains('on') !== on) row.classList.toggle('on', on);
    if (row.classList.contains('picked') !== picked) row.classList.toggle('picked', picked);
    setAttr(row.querySelector('.pick'), 'aria-pressed', String(picked));
  }
  listTabStop();
}

// ---- the list from the keyboard ------------------------------------------------

function listRows() {
  return Array.from($('items').querySelectorAll('.item[role="listitem"]'));
}

// The control that opens a row, which holds the keyboard for the row.
function openOf(row) {
  return row.querySelector(':scope > .row-open') || row;
}

function rowKey(row) {
  return row.getAttribute('data-id') || row.getAttribute('data-cwd') || '';
}

// The list is one stop of the Tab key, so the pane after it is a key away:
// the focused row holds the stop, else the selected one, else the first.
// Buttons inside a row are reached from that row only.
function listTabStop() {
  const rows = listRows();
  if (!rows.length) return;
  const active = document.activeElement;
  const stop = rows.find(function (r) { return r.contains(active); }) ||
    rows.find(function (r) { return r.classList.contains('on'); }) || rows[0];
  for (const r of rows) {
    const on = r === stop;
    const want = on ? '0' : '-1';
    const opener = openOf(r);
    if (opener.getAttribute('tabindex') !== want) opener.setAttribute('tabindex', want);
    for (const b of r.querySelectorAll('button, a[href], input')) {
      if (on && b.hasAttribute('tabindex')) b.removeAttribute('tabindex');
      else if (!on && b.getAttribute('tabindex') !== '-1') b.setAttribute('tabindex', '-1');
    }
  }
}

// The arrows, Home and End move between the rows.
function onListKey(e) {
  const rows = listRows();
  const at = rows.findIndex(function (r) { return openOf(r) === e.target; });
  if (at < 0) return;
  let to = -1;
  if (e.key === 'ArrowDown') to = Math.min(rows.length - 1, at + 1);
  else if (e.key === 'ArrowUp') to = Math.max(0, at - 1);
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = rows.length - 1;
  if (to < 0) return;
  e.preventDefault();
  openOf(rows[to]).focus();
  listTabStop();
}

// The controls of a row the keyboard reaches, the row's own focus aside.
function rowControls(row) {
  return Array.from(row.querySelectorAll('button, a[href], input'));
}

// What a control of a row is, so that the same control of the row drawn
// again is found: its kind (class) and name, and its place as a fallback.
function controlOf(row, el) {
  if (el === row || el === openOf(row)) return null;
  return { cls: el.className, name: el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent, at: rowControls(row).indexOf(el) };
}

function findControl(row, c) {
  if (!c) return openOf(row);
  const all = rowControls(row);
  return all.find(function (b) { return b.className === c.cls && (b.getAttribute('aria-label') || b.getAttribute('title') || b.textContent) === c.name; }) ||
    all.find(function (b) { return b.className === c.cls; }) ||
    (c.at >= 0 && all.length ? all[Math.min(c.at, all.length - 1)] : null) || openOf(row);
}

// A list drawn again (a new snapshot, a row opened) keeps the keyboard's
// place: the control that had the focus gets it back in the row of the same
// key (the row itself when that control is gone), and when the row is gone
// its nearest neighbour, the row now in its place.
function keepListFocus(draw) {
  const list = $('items');
  const active = document.activeElement;
  let had = null;
  let control = null;
  let at = -1;
  if (active && active !== list && list.contains(active)) {
    const row = active.closest('.item') || active;
    had = rowKey(row);
    control = controlOf(row, active);
    at = listRows().indexOf(row);
  }
  draw();
  if (had === null || list.contains(document.activeElement)) return;
  const rows = listRows();
  const same = rows.find(function (r) { return rowKey(r) === had; });
  const near = (at >= 0 && rows.length ? rows[Math.min(at, rows.length - 1)] : null) ||
    rows.find(function (r) { return r.classList.contains('on'); }) || rows[0];
  const back = same ? findControl(same, control) : near ? openOf(near) : null;
  if (back) back.focus({ preventScroll: true });
}

function paneControls(pane) {
  return Array.from(pane.querySelectorAll('button, a[href], input, select, textarea, [tabindex="0"]'));
}

function paneControlOf(pane, el) {
  return { tag: el.tagName, cls: el.className, name: el.getAttribute('aria-label') || el.textContent, at: paneControls(pane).indexOf(el) };
}

function findPaneControl(pane, c) {
  const all = paneControls(pane);
  // A control that changed its name (saved, it now says so) is the one left
  // in its place, not the first of its kind, which may do something else.
  const placed = c.at >= 0 ? all[c.at] : null;
  return all.find(function (b) { return b.tagName === c.tag && b.className === c.cls && (b.getAttribute('aria-label') || b.textContent) === c.name; }) ||
    (placed && placed.tagName === c.tag && placed.className === c.cls ? placed : null) ||
    all.find(function (b) { return b.tagName === c.tag && b.className === c.cls; }) ||
    (c.at >= 0 && all.length ? all[Math.min(c.at, all.length - 1)] : null);
}

function renderPane(fromFeed) {
  const pane = $('pane');
  const chatting = !!state.chat;
  // A chat is open only once the views are in.
  const d = chatting ? whenViews(function () { return chatView(); }) : viewOf(state.mode).view();
  if (pane.classList.contains('chatting') !== chatting) pane.classList.toggle('chatting', chatting);
  const sig = state.mode + ':' + d.sig;
  const drawn = sig !== state.paneSig;
  if (drawn) {
    state.paneSig = sig;
    let keep = null;
    if (viewsReady) {
      whenViews(function () {
        const before = openChatObj();
        if (before && before.log && before.log.isConnected && !atEnd(before)) keep = before.log.scrollTop;
      });
    }
    // The pane rises in when another view comes in; a view drawn again for
    // a new snapshot changes in place, without an animation repainting it.
    const shown = state.chat ? 'chat:' + state.chat : state.mode + ':' + String(state.focus[state.mode]) + ':' + state.picked.size;
    const swap = !firstPane && shown !== paneView;
    if (!swap && pane.classList.contains('swap')) pane.classList.remove('swap');
    paneView = shown;
    // The same view drawn again keeps the keyboard on the control it was on
    // (the same kind and name), else on the control now in its place.
    const active = document.activeElement;
    const had = !swap && !chatting && active && active !== pane && pane.contains(active) ? paneControlOf(pane, active) : null;
    const nodes = [].concat(d.build()).flat(Infinity).filter(Boolean);
    pane.replaceChildren.apply(pane, nodes);
    if (had && !pane.contains(document.activeElement)) {
      const back = findPaneControl(pane, had);
      if (back) back.focus({ preventScroll: true });
    }
    if (viewsReady) {
      whenViews(function () {
        const after = openChatObj();
        if (after && after.log) after.log.scrollTop = keep !== null ? keep : after.log.scrollHeight;
        if (after) watchChunks(after);
      });
    }
    if (swap) {
      pane.classList.remove('swap');
      void pane.offsetWidth;
      pane.classList.add('swap');
      dropTooltip();
    }
    firstPane = false;
  } else if (d.patch && fromFeed && !chatting && document.visibilityState === 'visible') {
    if (!paneLater) {
      paneLater = true;
      setTimeout(function () {
        paneLater = false;
        renderPane();
      }, PANE_AFTER_LIST_MS);
    }
  } else if (d.patch) {
    d.patch(pane);
  }
  // A chat's composer asked for the cursor may have just come on screen; a
  // screen drawn anew takes the keyboard left nowhere.
  if (chatting) whenViews(function () {
    giveComposer();
    if (drawn) giveScreenFocus(pane);
  });
  // Running times go on between snapshots: the list's (drawn before the
  // pane) and the pane's.
  if (state.mode === 'live') tickAges();
  tellView();
}

// fromFeed: drawn for a snapshot of the feed, not for the person's act.
function render(fromFeed) {
  updateModes();
  updateChips();
  const v = viewOf(state.mode);
  keepListFocus(function () { v.sidebar($('items')); });
  const fs = footSignature();
  if (fs !== footSig) {
    footSig = fs;
    v.foot($('sideFoot'));
  }
  syncSelection();
  renderPane(fromFeed);
}

// ---- process feed ------------------------------------------------------------

// Stored files found unreadable and kept aside: told once, naming the copy,
// so an empty list is not taken for lost data.
function tellKept(files) {
  if (!Array.isArray(files) || !files.length) return;
  toast((files.length > 1 ? 'Arquivos do Qox Util estavam ilegíveis e foram guardados como ' :
    'Um arquivo do Qox Util estava ilegível e foi guardado como ') + files.join(', ') +
    ': o que ele tinha não se perdeu.');
}

async function apply(snap) {
  state.lastPush = Date.now();
  state.snapAt = state.lastPush;
  // A core that sends snapshots only when they change is quiet on an
  // unchanged machine: its silence is no lost snapshot.
  if (snap && snap.on_change) state.quietFeed = true;
  state.loaded = true;
  if (snap && snap.kept) tellKept(snap.kept);
  const entries = settled((snap && snap.entries) || []);
  const shown = state.focus.live !== null && state.focus.live !== undefined ? byKey(state.focus.live) : null;
  state.entries = entries;
  const rev = snap ? snap.rev : -1;
  if (rev !== state.rev) {
    const before = state.rev;
    state.rev = rev;
    try {
      state.favorites = (await invoke('fav_list')) || [];
    } catch (e) {
      // Ask again with the next snapshot rather than keep a stale list for good.
      if (state.rev === rev) state.rev = before;
      throw e;
    }
  }
  // The history changes with every server a busy machine starts: read only
  // while its list is on screen, else only its count is kept.
  state.histWant = snap && snap.history_rev !== undefined ? snap.history_rev : rev;
  if (snap && typeof snap.history_count === 'number') state.histCount = snap.history_count;
  if (state.mode === 'hist') await loadHistory();
  const now = state.entries;
  const running = new Set(now.map(liveKey));
  for (const r of Array.from(state.picked)) {
    if (!running.has(r)) state.picked.delete(r);
  }
  if (state.focus.live !== null && !running.has(state.focus.live)) {
    state.focus.live = null;
    // The pane that showed it goes back to the overview: not without a word,
    // unless the person ended it.
    if (shown && !state.ending.has(liveKey(shown)) && state.mode === 'live' && !state.chat && !state.picked.size) {
      toast('“' + entryTitle(shown) + '” terminou; de volta à visão geral de Ao vivo.');
    }
  }
  for (const k of Array.from(state.ending)) {
    if (!running.has(k)) state.ending.delete(k);
  }
  if (state.focus.fav !== null && !state.favorites.some(function (f) { return f.id === state.focus.fav; })) state.focus.fav = null;
  if (state.focus.hist !== null && !state.history.some(function (it) { return it.id === state.focus.hist; })) state.focus.hist = null;
  render(true);
  for (const e of now) state.known.add(liveKey(e));
  state.firstLoad = false;
  pingLive();
}

// Reads the history when the core's is newer than the one read; true when
// it did.
async function loadHistory() {
  const want = state.histWant;
  if (want === state.histRev) return false;
  const before = state.histRev;
  state.histRev = want;
  try {
    state.history = (await invoke('history_list')) || [];
  } catch (e) {
    if (state.histRev === want) state.histRev = before;
    throw e;
  }
  return true;
}

// The history's list come on screen: drawn again once read, if it changed
// while another section was open.
function showHistory() {
  loadHistory().then(function (read) {
    if (!read || state.mode !== 'hist') return;
    if (state.focus.hist !== null && !state.history.some(function (it) { return it.id === state.focus.hist; })) state.focus.hist = null;
    state.sidebarSig = '';
    state.paneSig = '';
    render();
  }).catch(function (e) { showError('Erro ao ler o histórico: ', e); });
}

// What the page shows of the processes, as last told to the core: told
// again only when it changes. The core sends a snapshot for a new view with
// its next scan (within a second), since rows now shown may have changed
// while they were not and were not sent. A failed tell is told again at the
// next drawing.
let viewTold = '';

function tellView() {
  const view = processView();
  const sig = JSON.stringify(view);
  if (sig === viewTold) return;
  viewTold = sig;
  invoke('processes_view', { view: view }).catch(function (e) {
    if (viewTold === sig) viewTold = '';
    if (e instanceof Error) console.error(e);
  });
}

let liveBefore = [];

// A group the core's scan saw for the first time comes marked "new": it is
// drawn from the next scan on, so one that comes and goes between two scans
// (a busy machine's short servers and tools) never makes the list blink. A
// group already on screen (from a scan the page asked for itself, after the
// person's own act) stays.
function settled(entries) {
  const shown = new Set(state.entries.map(liveKey));
  return entries.filter(function (e) { return !e.new || shown.has(liveKey(e)); });
}

// Which groups run, with their ports: what starts, stops or opens a port.
// Running times and memory drift every second and leave it unchanged.
function snapshotSig(entries) {
  return entries.map(function (e) {
    return [e.root, e.name, e.category, e.protected, (e.ports || []).join(',')].join('|');
  }).join(';');
}

// The live dot pings when something started, stopped or opened a port in
// the list the person sees (the section "Ao vivo" under its chip and
// search): a change in a hidden category, or while another section is
// open, is no news on screen. The last snapshot is read through the same
// chip and search, so choosing another one pings nothing. A snapshot that
// changed nothing touches no element, so an idle window neither lays out
// nor animates. Each ping switches the dot between "on" and "on-again",
// and its two steps are drawn by a timer (see the style), not a frame clock
// running through an animation: the first with the snapshot that rang it,
// the second halfway, and the ring goes with the next snapshot's drawing,
// or on its own when none comes. Each repaint wakes the page, the window
// and the display server: on a machine whose list changes every second the
// ping costs one.
let pingTimer = null;
const PING_STEP_MS = 450;
const PING_LAST_MS = 1150;

function pingLive() {
  const before = liveBefore;
  liveBefore = state.entries;
  if (state.mode !== 'live') return;
  const shown = function (entries) { return snapshotSig(listedEntries(entries, state.filter, state.query)); };
  if (shown(state.entries) === shown(before)) return;
  const dot = $('live');
  const on = dot.classList.contains('on');
  dot.classList.toggle('on', !on);
  dot.classList.toggle('on-again', on);
  clearTimeout(pingTimer);
  dot.setAttribute('data-ping', '1');
  pingTimer = setTimeout(function () {
    dot.setAttribute('data-ping', '2');
    pingTimer = setTimeout(function () {
      dot.removeAttribute('data-ping');
      pingTimer = null;
    }, PING_LAST_MS - PING_STEP_MS);
  }, PING_STEP_MS);
}

function showError(prefix, e) {
  // Commands reject with their Portuguese text; anything else is a fault of the page.
  if (e instanceof Error) console.error(e);
  toast(prefix + e);
}

function refresh() {
  return invoke('scan').then(apply).catch(function (e) { showError('Erro ao ler processos: ', e); });
}

function safetyNet() {
  if (document.visibilityState !== 'visible' || safetyScan) return;
  if (Date.now() - state.lastPush > (state.quietFeed ? 60000 : 4000)) {
    safetyScan = true;
    refresh().finally(function () { safetyScan = false; });
  }
}

// ---- settings ----------------------------------------------------------------

function settingsShow(pane) {
  const tabs = Array.from($('setNav').querySelectorAll('.set-tab[data-pane]'));
  markCurrentTab(tabs, tabs.find(function (b) { return b.getAttribute('data-pane') === pane; }));
  for (const s of $('setBody').querySelectorAll('section[data-pane]')) {
    const hide = s.getAttribute('data-pane') !== pane;
    if (s.hidden !== hide) s.hidden = hide;
  }
  $('setBody').scrollTop = 0;
}

function refreshSelfStats() {
  return invoke('self_stats').then(function (r) {
    setText($('selfMem'), fmtMem(r.mb));
    setText($('selfHint'), r.procs + ' ' + (r.procs > 1 ? 'processos' : 'processo') +
      ', contando a janela. Com a janela fechada, só o do Qox Util fica.');
  }, function () {
    setText($('selfMem'), '—');
  });
}

// Without a tray host closing the window only minimizes it and the tray's
// "Sair" does not exist: the settings say so and offer "Sair" here.
function refreshTray() {
  return invoke('tray_info').then(function (r) {
    const tray = !r || r.tray !== false;
    $('quitRow').hidden = tray;
    setText($('closeNote'), tray
      ? 'Fechar a janela libera a memória da tela: o Qox Util continua na bandeja, só com a parte que vigia os processos.'
      : 'Este sistema não mostra a bandeja: fechar a janela só a minimiza, e o Qox Util segue vigiando os processos. Para sair de vez, use “Sair do Qox Util”.');
  }, function () {});
}

async function quitApp() {
  const ok = await confirmDialog({
    title: 'Sair do Qox Util?',
    note: 'As conversas em andamento param e os servidores deixam de ser vigiados até você abrir o Qox Util de novo.',
    okLabel: 'Sair',
  });
  if (!ok) return;
  try {
    await invoke('app_quit');
  } catch (e) {
    toast('Erro: ' + e);
  }
}

async function openSettings() {
  // Its panes are drawn by the later scripts (remote, update, accounts).
  await whenViews(function () {});
  try {
    $('optStartup').checked = !!(await invoke('autostart_get'));
  } catch (e) {
    $('optStartup').checked = false;
  }
  try {
    $('optReads').checked = !!(await invoke('reads_get'));
  } catch (e) {
    $('optReads').checked = false;
  }
  refreshSelfStats();
  refreshTray();
  refreshWa();
  whenViews(function () {
    remoteLoad();
    updateLoad();
    accountsLoad();
  });
  clearInterval(statsTimer);
  statsTimer = setInterval(refreshSelfStats, 2000);
  const dlg = $('settings');
  if (!dlg.open) dlg.showModal();
}

function syncTheme() {
  const cur = document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  for (const c of $('themes').querySelectorAll('.chip')) {
    const pressed = c.value === cur ? 'true' : 'false';
    if (c.getAttribute('aria-pressed') !== pressed) c.setAttribute('aria-pressed', pressed);
  }
}

function setTheme(value) {
  const cur = document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';
  if (value === cur) return;
  document.documentElement.setAttribute('data-theme', value);
  try {
    sessionStorage.setItem('theme', value);
  } catch (e) {
    // Without session storage the change lasts until the page reloads.
  }
  syncTheme();
  invoke('theme_set', { light: value === 'light' }).catch(function (e) {
    // The choice was not stored: the theme the next start shows comes back.
    document.documentElement.setAttribute('data-theme', cur);
    try {
      sessionStorage.setItem('theme', cur);
    } catch (e2) {
      // As above.
    }
    syncTheme();
    showError('Erro: ', e);
  });
}

function switchSetting(box, command, key, onText, offText) {
  box.addEventListener('change', async function () {
    const want = box.checked;
    const args = {};
    args[key] = want;
    try {
      const now = !!(await invoke(command, args));
      box.checked = now;
      toast(now ? onText : offText);
    } catch (e) {
      box.checked = !want;
      showError('Erro: ', e);
    }
  });
}

// ---- clean-up card -----------------------------------------------------------

function waTotal(r) {
  return (r.audios || 0) + (r.videos || 0);
}

function waWhat(r, sep) {
  const parts = [];
  if (r.audios) parts.push(r.audios + ' ' + (r.audios === 1 ? 'áudio' : 'áudios'));
  if (r.videos) parts.push(r.videos + ' ' + (r.videos === 1 ? 'vídeo' : 'vídeos'));
  return parts.join(sep === undefined ? ' e ' : sep);
}

// What a clean-up did, against what the scan before it found.
function waResultText(found, gone) {
  const went = waTotal(gone);
  let text = (went ? waWhat(gone) : 'Nada') + (went === 1 ? ' foi' : ' foram') +
    ' para a Lixeira (' + fmtSize(gone.bytes || 0) + ').';
  const left = waTotal(found) - went;
  if (left > 0) text += ' ' + left + ' não ' + (left === 1 ? 'saiu' : 'saíram') + ': talvez em uso.';
  return text;
}

async function refreshWa(text) {
  const count = $('waCount');
  try {
    const r = await invoke('wa_scan');
    const n = waTotal(r);
    if (n) count.replaceChildren(waWhat(r, ' · ') + ' ', h('small', {}, fmtSize(r.bytes || 0)));
    else setText(count, 'Nada para apagar');
    setText($('waHint'), text || (n
      ? '“WhatsApp Ptt …” e “WhatsApp Video …” soltos em ' + r.folder + '.'
      : 'Nenhum “WhatsApp Ptt …” ou “WhatsApp Video …” em ' + r.folder + '.'));
    $('waClean').disabled = !n;
    return r;
  } catch (e) {
    setText(count, '—');
    setText($('waHint'), notYet(e) ? 'A limpeza do WhatsApp ainda não está disponível nesta versão.' : 'Erro: ' + e);
    $('waClean').disabled = true;
    return null;
  }
}

async function cleanWa() {
  const found = await refreshWa();
  if (!found || !waTotal(found)) return;
  const ok = await confirmDialog({
    title: 'Apagar ' + waWhat(found) + ' do WhatsApp?',
    note: 'Vão para a Lixeira (' + fmtSize(found.bytes || 0) + '): todo “WhatsApp Ptt …” e “WhatsApp Video …” solto em ' +
      found.folder + '. Subpastas, imagens e os outros arquivos do WhatsApp ficam onde estão.',
    okLabel: 'Apagar tudo',
    danger: true,
  });
  if (!ok) return;
  let text;
  try {
    text = waResultText(found, await invoke('wa_clean'));
  } catch (e) {
    text = 'Erro: ' + e;
  }
  // The card keeps the result: a toast would sit behind the dialog.
  await refreshWa(text);
}

// ---- keyboard ----------------------------------------------------------------

function onKey(e) {
  const q = $('q');
  if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
    e.preventDefault();
    q.focus();
    q.select();
    return;
  }
  if (e.key !== 'Escape' || document.querySelector('dialog[open]')) return;
  if (state.query) {
    q.value = '';
    state.query = '';
    state.sidebarSig = '';
    render();
  } else if (state.picked.size) {
    state.picked.clear();
    syncSelection();
    renderPane();
  }
}

// ---- start -------------------------------------------------------------------

function start() {
  // The body stays hidden until its first view can be drawn: the parser would
  // otherwise have an empty shell laid out and painted first, for nothing.
  document.body.hidden = false;
  readyToast();
  document.addEventListener('keydown', wrapTab);
  document.querySelectorAll('label.field, label.row').forEach(labelField);
  syncTheme();
  initModes();
  initChips();
  indicatorLater = true;
  render();
  requestAnimationFrame(function () {
    indicatorLater = false;
    placeIndicator();
  });

  $('q').addEventListener('input', function (e) {
    state.query = e.target.value;
    state.sidebarSig = '';
    render();
  });
  document.addEventListener('keydown', onKey);
  $('items').addEventListener('keydown', onListKey);
  $('items').addEventListener('focusin', listTabStop);
  window.addEventListener('resize', function () {
    indicatorSig = '';
    placeIndicator();
  });

  // The header's dialogs are drawn by the later views: a click before they
  // are in opens its dialog once they are.
  $('newChat').addEventListener('click', function () { whenViews(function () { openConversations('new'); }); });
  $('openLimits').addEventListener('click', function () { whenViews(function () { openLimits(); }); });
  $('openServer').addEventListener('click', function () { whenViews(function () { srvOpenDialog(); }); });
  $('openSettings').addEventListener('click', openSettings);
  $('settings').addEventListener('close', function () {
    clearInterval(statsTimer);
    statsTimer = null;
  });
  // Enter in a field of the settings would submit its form through the close button.
  $('settings').querySelector('form').addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && e.target.matches('input:not([type="checkbox"])')) e.preventDefault();
  });
  for (const b of $('setNav').querySelectorAll('.set-tab[data-pane]')) {
    b.addEventListener('click', function () { settingsShow(b.getAttribute('data-pane')); });
  }
  switchSetting($('optStartup'), 'autostart_set', 'enabled',
    'Vai iniciar com o sistema, direto na bandeja.', 'Não inicia mais com o sistema.');
  switchSetting($('optReads'), 'reads_set', 'free',
    'Comandos que só consultam passam sem perguntar, a partir da próxima mensagem.', 'Todo comando volta a pedir permissão.');
  for (const c of $('themes').querySelectorAll('.chip')) {
    c.addEventListener('click', function () { setTheme(c.value); });
  }
  $('waClean').addEventListener('click', cleanWa);
  $('quitApp').addEventListener('click', quitApp);

  invoke('browser_info').then(function (b) {
    state.browser = b;
    // Before the first snapshot "Ao vivo" names no browser: the snapshot's
    // drawing will, so the start draws once less.
    if (!state.loaded && state.mode === 'live') return;
    state.sidebarSig = '';
    state.paneSig = '';
    render();
  }, function () {});

  listen('processes', function (ev) {
    // A pushed snapshot's failure is not shown; the next one comes in a second.
    apply(ev.payload).catch(function (e) { if (e instanceof Error) console.error(e); });
  });
  listen('chat', function (ev) { whenViews(function () { onChatEvent(ev.payload); }); });
  for (const kind of ['enter', 'over', 'leave', 'drop']) {
    listen('qox://drag-' + kind, function (ev) { whenViews(function () { onDrag(kind, ev.payload); }); });
  }

  setInterval(safetyNet, 2000);
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'visible') refresh();
  });
  refresh();
  // Ready means drawn: the native side hears it after the first frame is
  // painted; the other views' scripts are read after that.
  afterPaint(function () {
    if (QOX && QOX.ready) Promise.resolve(QOX.ready()).catch(function () {});
    Promise.resolve(whenViews(function () { watchStart(); })).catch(function (e) { showError('Erro: ', e); });
  });
}

start();
