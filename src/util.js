// Shared state, element builder, formatters and small helpers of every page script.
'use strict';

// The native side is reached only through the bridge object defined before any page script.
const QOX = window.__QOX__;

function invoke(name, args) {
  if (!QOX) return Promise.reject('a ponte com o Qox Util não está disponível');
  return QOX.invoke(name, args || {});
}

function listen(event, handler) {
  if (!QOX) return Promise.resolve(function () {});
  return QOX.listen(event, handler);
}

function $(id) {
  return document.getElementById(id);
}

const state = {
  entries: [],
  favorites: [],
  history: [],
  rev: -1,
  // The history is read only while its list is on screen: the revision read
  // (`histRev`), the core's latest (`histWant`) and its count, which the
  // section bar shows meanwhile.
  histRev: -1,
  histWant: -1,
  histCount: 0,
  mode: 'live',
  filter: 'dev',
  query: '',
  picked: new Set(),
  // Groups the person asked to end, until a snapshot no longer has them.
  ending: new Set(),
  focus: { live: null, fav: null, hist: null, agents: null, chats: null },
  known: new Set(),
  firstLoad: true,
  // No snapshot yet: the live list shows neither rows nor "Tudo limpo".
  loaded: false,
  browser: { name: 'navegador', found: false },
  chat: null,
  claude: null,
  models: {},
  lastPush: 0,
  snapAt: 0,  // when the snapshot in hand came
  quietFeed: false,  // the core sends a snapshot only when it changes
  sidebarSig: '',
  paneSig: '',
  busy: false,
  sites: [],
};

const BLOB_COLORS = ['#4fd1c5', '#ff9f43', '#8b7cf6', '#4d8dff', '#ff6b9a', '#b4e34a', '#f5c542'];
const CAT_ICON = { dev: 'terminal', db: 'database', infra: 'cube', idle: 'moon', other: 'grid' };
const DB_PORT_LIST = [5432, 3306, 27017, 6379, 1433, 9042, 8086, 5984];

const SVG_NS = 'http://www.w3.org/2000/svg';

// Builds an element from properties and children; never parses markup, since
// command lines, folder names and answers are untrusted text.
function h(tag, props, children) {
  const el = document.createElement(tag);
  if (props) {
    for (const key of Object.keys(props)) {
      const v = props[key];
      if (key === 'class') {
        const names = Array.isArray(v) ? v.filter(Boolean).join(' ') : v;
        if (names) el.className = names;
      } else if (key.startsWith('on')) {
        // Only functions become listeners: a text handler would be script from data.
        if (typeof v === 'function') el.addEventListener(key.slice(2), v);
      } else if (key === 'value') {
        if (v !== undefined && v !== null && v !== false) el.value = v;
      } else if (v === true) {
        el.setAttribute(key, '');
      } else if (v === false || v === undefined || v === null) {
        continue;
      } else {
        el.setAttribute(key, String(v));
      }
    }
  }
  appendAll(el, children);
  return el;
}

function appendAll(el, children) {
  if (children === undefined || children === null || children === false) return;
  if (Array.isArray(children)) {
    for (const c of children) appendAll(el, c);
  } else if (typeof children === 'object' && children.nodeType) {
    el.appendChild(children);
  } else {
    el.appendChild(document.createTextNode(String(children)));
  }
}

let refSeq = 0;

// The element's id, given once: names and descriptions point at what is on
// screen, so they follow its text as it changes.
function refId(el) {
  if (!el.id) el.id = 'ref-' + (++refSeq);
  return el.id;
}

// Names `el` by the texts of `parts` in order (`el` itself among them where
// its own label leads).
function nameBy(el, parts) {
  el.setAttribute('aria-labelledby', parts.filter(Boolean).map(refId).join(' '));
  return el;
}

// What `el` is about, read after its name: a reason, a state, a hint.
function describeBy(el, parts) {
  const ids = parts.filter(Boolean).map(refId).join(' ');
  if (ids) el.setAttribute('aria-describedby', ids);
  else el.removeAttribute('aria-describedby');
  return el;
}

// A field's control is named by its title alone and described by its hint:
// WebKitGTK names a control inside a label with the label's whole text and
// the placeholder run together. The title's words before anything else in it
// (a hint, a link) get an element of their own to be pointed at.
function labelField(label) {
  const control = label.querySelector('input, select, textarea');
  const title = label.querySelector('.field-label, .row-title');
  if (!control || !title) return label;
  let name = title;
  const rest = Array.from(title.childNodes).findIndex(function (n) { return n.nodeType === Node.ELEMENT_NODE; });
  if (rest > 0) {
    name = h('span', { class: 'field-name' });
    while (title.firstChild && title.firstChild.nodeType !== Node.ELEMENT_NODE) name.appendChild(title.firstChild);
    title.insertBefore(name, title.firstChild);
  } else if (rest === 0) {
    return label;
  }
  nameBy(control, [name]);
  describeBy(control, [title.querySelector('small') || label.querySelector('.row-sub')]);
  return label;
}

function icon(name, extra) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('class', extra ? 'ic ' + extra : 'ic');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.appendChild(use);
  return svg;
}

// An icon drawn as an image of its symbol, for rows that come and go every
// second on a busy machine: WebKitGTK keeps its frame clock running for some
// 400 ms after an <svg> element is inserted, and this costs nothing after the
// first. `width` is the stroke's, as the style gives it to the <svg> icons.
const iconImages = new Map();

// The symbol's shapes as SVG text, written out by the serializer rather than
// read back from markup properties.
function symbolBody(sym) {
  const out = new XMLSerializer();
  let text = '';
  for (const node of sym.childNodes) text += out.serializeToString(node);
  return text;
}

function iconImage(name, extra, width) {
  const key = name + '|' + (extra || '') + '|' + (width || '');
  let url = iconImages.get(key);
  if (url === undefined) {
    const sym = document.getElementById('i-' + name);
    const svg = '<svg xmlns="' + SVG_NS + '" viewBox="' + ((sym && sym.getAttribute('viewBox')) || '0 0 24 24') +
      '" fill="' + (extra === 'solid' ? '#000' : 'none') + '" stroke="#000" stroke-width="' + (width || 1.8) +
      '" stroke-linecap="round" stroke-linejoin="round">' + (sym ? symbolBody(sym) : '') + '</svg>';
    url = 'url("data:image/svg+xml,' + encodeURIComponent(svg) + '")';
    iconImages.set(key, url);
  }
  const el = h('span', { class: extra ? 'ic ic-img ' + extra : 'ic ic-img', 'aria-hidden': 'true' });
  el.style.setProperty('--ic', url);
  return el;
}

function colorFor(name) {
  let acc = 0;
  for (const ch of String(name || '')) {
    acc = (Math.imul(acc, 31) + ch.charCodeAt(0)) >>> 0;
  }
  return BLOB_COLORS[acc % 7];
}

function blob(name, glyph, size) {
  const el = h('span', { class: size ? 'av ' + size : 'av' },
    typeof glyph === 'string' ? icon(glyph) : glyph);
  el.style.setProperty('--c', colorFor(name));
  return el;
}

function btn(label, opts) {
  const o = opts || {};
  const classes = ('btn ' + (o.cls || '')).trim();
  const round = classes.split(/\s+/).includes('round');
  let lead = null;
  if (o.mark) lead = brandIcon(o.mark);
  else if (o.icon) lead = (o.image ? iconImage : icon)(o.icon, o.solid ? 'solid' : '');
  const b = h('button', {
    type: 'button',
    class: classes,
    // A title that only repeats the visible label is a tooltip with nothing to add.
    title: o.title && (round || !sameWords(o.title, label)) ? o.title : null,
    'aria-label': round ? label : null,
    disabled: !!o.disabled,
    onclick: o.onclick,
  }, [lead, round ? null : label]);
  return b;
}

// A row of a sidebar list: a list item whose open action is one control of
// its own, named by the row's title and second line, laid over the whole row;
// the row's buttons stay controls of their own above it, and what the row
// shows is read once, through that control's name. The list is one stop of
// the Tab key (the arrows move inside it, see main.js); the open control
// opens with Enter or Space as with a click.
function sideRow(props, children) {
  const open = props.onclick;
  const row = h('div', Object.assign({}, props, { role: 'listitem', onclick: null, title: null }), children);
  const main = row.querySelector('.it-main');
  const name = main ? [main.querySelector('.it-name'), main.querySelector('.it-sub')].filter(Boolean)
    .map(function (el) { return (el.getAttribute('title') || el.textContent).trim(); }).filter(Boolean).join(', ') : '';
  if (main) main.setAttribute('aria-hidden', 'true');
  const opener = h('div', {
    class: 'row-open',
    role: 'button',
    tabindex: '-1',
    'aria-label': name || null,
    title: props.title || null,
    onclick: function (e) { if (open) open(e); },
    onkeydown: function (e) {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      if (open) open(e);
    },
  });
  row.insertBefore(opener, row.firstChild);
  return row;
}

// A group of tabs (role="tablist") is one stop of the Tab key: the tab with
// the focus holds it, else the chosen one, else the first. The arrows, Home
// and End move between the tabs (wrapping); Enter and Space choose, as a
// click does. `tabStop` runs again whenever the chosen tab changes.
function tabGroup(list) {
  list.addEventListener('keydown', function (e) {
    const tabs = groupTabs(list);
    const at = tabs.indexOf(e.target);
    if (at < 0 || e.altKey || e.ctrlKey || e.metaKey) return;
    let to = -1;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') to = (at + 1) % tabs.length;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') to = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = tabs.length - 1;
    if (to < 0) return;
    e.preventDefault();
    tabs[to].focus();
  });
  list.addEventListener('focusin', function () { tabStop(list); });
  list.addEventListener('focusout', function (e) {
    if (!list.contains(e.relatedTarget)) tabStop(list, true);
  });
  tabStop(list);
  return list;
}

function groupTabs(list) {
  return Array.from(list.querySelectorAll('[role="tab"]')).filter(function (t) { return !t.disabled; });
}

// `leaving`: the focus is on its way out, so the chosen tab takes the stop back.
function tabStop(list, leaving) {
  const tabs = groupTabs(list);
  const active = leaving ? null : document.activeElement;
  const stop = tabs.find(function (t) { return t === active; }) ||
    tabs.find(function (t) { return t.getAttribute('aria-selected') === 'true'; }) || tabs[0];
  for (const t of tabs) {
    const want = t === stop ? '0' : '-1';
    if (t.getAttribute('tabindex') !== want) t.setAttribute('tabindex', want);
  }
}

// A path that wraps only after a "/": a folder's name such as "loja-node"
// stays whole on its line unless it alone is wider than the line.
function pathText(path, cls) {
  const pieces = String(path || '').split(/(?<=\/)/).filter(Boolean);
  return h('span', { class: ['path', cls] }, pieces.map(function (p) { return h('span', {}, p); }));
}

// Two texts that read the same, case and spacing aside.
function sameWords(a, b) {
  const fold = function (t) { return String(t || '').replace(/\s+/g, ' ').trim().toLowerCase(); };
  return fold(a) === fold(b);
}

// Writes an element's text only when it differs. The words go in a new text
// node: WebKitGTK answers a text node whose words change in place by running
// its frame clock for some 400 ms, waking the window and the page about 25
// times for a figure that changes once a second.
function setText(el, text) {
  const node = typeof el === 'string' ? $(el) : el;
  const t = String(text);
  if (node && node.textContent !== t) node.textContent = t;
}

// Sets an attribute, touching the element only when its value changes.
function setAttr(el, name, value) {
  if (el && el.getAttribute(name) !== value) el.setAttribute(name, value);
}

// Puts `text` in place of the text node `old` (as setText, a new node).
function replaceText(old, text) {
  const t = String(text);
  if (old.data !== t) old.parentNode.replaceChild(document.createTextNode(t), old);
}

// A button's label (its last text, after the icon), written anew when it
// changes.
function setLabel(button, text) {
  const last = button && button.lastChild;
  if (!last || last.nodeType !== Node.TEXT_NODE) return;
  replaceText(last, text);
}

function nowSec() {
  return Math.floor(Date.now() / 1000);
}

function pad(n) {
  return n < 10 ? '0' + n : String(n);
}

function fmtMem(mb) {
  if (mb >= 1024) return (mb / 1024).toFixed(1) + ' GB';
  return Math.round(mb) + ' MB';
}

function fmtSize(bytes) {
  const n = Math.max(0, Math.round(bytes));
  // A tiny file reads as what it is, not as a kilobyte it does not fill.
  if (n < 1024) return n === 1 ? '1 byte' : n + ' bytes';
  if (n < 1048576) return Math.ceil(n / 1024) + ' KB';
  return fmtMem(bytes / 1048576);
}

function fmtSpan(s) {
  const t = Math.max(0, Math.round(s));
  if (t < 60) return t + 's';
  if (t < 3600) return Math.floor(t / 60) + ' min';
  // A whole hour or day reads without its empty remainder ("1 h", not "1 h 0 min").
  if (t < 86400) return Math.floor(t / 3600) + ' h' + spanRest(Math.floor((t % 3600) / 60), 'min');
  return Math.floor(t / 86400) + ' d' + spanRest(Math.floor((t % 86400) / 3600), 'h');
}

function spanRest(n, unit) {
  return n ? ' ' + n + ' ' + unit : '';
}

function fmtShort(s) {
  const t = Math.max(0, Math.round(s));
  if (t < 60) return 'agora';
  if (t < 3600) return Math.floor(t / 60) + ' min';
  if (t < 86400) return Math.floor(t / 3600) + ' h';
  return Math.floor(t / 86400) + ' d';
}

function fmtClock(ts) {
  const d = new Date(ts * 1000);
  return pad(d.getHours()) + ':' + pad(d.getMinutes());
}

function sameDay(a, b) {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function fmtDay(ts) {
  const d = new Date(ts * 1000);
  const now = new Date();
  if (sameDay(d, now)) return 'Hoje';
  if (sameDay(d, new Date(now.getTime() - 86400000))) return 'Ontem';
  return pad(d.getDate()) + '/' + pad(d.getMonth() + 1) + '/' + d.getFullYear();
}

function fmtAgo(ts) {
  if (!ts) return 'nunca';
  const since = nowSec() - ts;
  if (since < 60) return 'agora há pouco';
  return 'há ' + fmtSpan(since);
}

function folderName(path) {
  if (!path) return '';
  const trimmed = String(path).replace(/[\\/]+$/, '');
  const parts = trimmed.split(/[\\/]/);
  const last = parts[parts.length - 1];
  return last || String(path);
}

// Same as the native folder normalization behind chat and project keys: only
// trailing "/" go (the root stays "/"); case and separators are kept.
function norm(path) {
  const p = String(path || '');
  const cut = p.replace(/\/+$/, '');
  return cut === '' && p !== '' ? '/' : cut;
}

// Runs `fn` once the page's next frame is painted: work the first screen
// does not need waits until it is on screen.
function afterPaint(fn) {
  if (typeof requestAnimationFrame !== 'function') return setTimeout(fn, 0);
  requestAnimationFrame(function () { setTimeout(fn, 0); });
}

let toastTimer = null;
let toastSeq = 0;

// The open modal dialog on top (the one holding focus): the rest of the page
// is inert while it is open, and out of a screen reader's reach.
function topModal() {
  const open = Array.from(document.querySelectorAll('dialog[open]')).filter(function (d) { return d.matches(':modal'); });
  if (!open.length) return null;
  const active = document.activeElement;
  return open.find(function (d) { return d.contains(active); }) || open[open.length - 1];
}

// The toast lives in the top layer (a manual popover) so that it shows above
// an open modal dialog, and inside that dialog so a screen reader reaches it.
// It is a live region, and one only tells a change it saw: it stays open
// (faded, empty, letting clicks through) between messages, and where it had
// to be opened or moved its text is written once it is drawn.
function toast(message) {
  const el = $('toast');
  if (!el) return;
  const host = topModal() || document.body;
  let fresh = false;
  if (el.parentNode !== host) {
    el.textContent = '';
    host.appendChild(el);
    fresh = true;
  }
  if (el.showPopover && !el.matches(':popover-open')) {
    el.showPopover();
    fresh = true;
  }
  const seq = ++toastSeq;
  const say = function () {
    if (seq !== toastSeq) return;
    el.textContent = String(message);
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { el.classList.remove('show'); }, 3600);
  };
  if (fresh) afterPaint(say);
  else say();
}

// The controls Tab stops at inside `scope`, in the page's order.
function tabStops(scope) {
  return Array.from(scope.querySelectorAll('a[href], button, input, select, textarea, summary, [tabindex]')).filter(function (el) {
    return el.tabIndex >= 0 && !el.disabled && !el.closest('[inert]') && el.getClientRects().length > 0 &&
      getComputedStyle(el).visibility !== 'hidden';
  });
}

// Tab past the last control (or Shift+Tab before the first) goes round to the
// other end of the open modal dialog or of the page: past it the window has
// only an unnamed stop of its own, nothing a person can use.
function wrapTab(e) {
  if (e.key !== 'Tab' || e.defaultPrevented || e.ctrlKey || e.altKey || e.metaKey) return;
  const stops = tabStops(topModal() || document.body);
  if (!stops.length) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (e.shiftKey ? at !== first : at !== last) return;
  e.preventDefault();
  (e.shiftKey ? last : first).focus();
}

// Opened at the start, so the first message already has a region to land in.
function readyToast() {
  const el = $('toast');
  if (el && el.showPopover && !el.matches(':popover-open')) el.showPopover();
}

// Puts a text on the clipboard: through the clipboard interface, or else a
// selected text field in `host` (the page's body by default; a modal dialog
// makes everything outside it inert, so it passes itself). True when copied.
function clipboardWrite(text, host) {
  const fallback = function () {
    const area = h('textarea', { class: 'copy-buf', readonly: true });
    area.value = String(text);
    (host || document.body).appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    return ok;
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    return navigator.clipboard.writeText(String(text)).then(function () { return true; }, fallback);
  }
  return Promise.resolve(fallback());
}

function localUrl(port) {
  return 'http://localhost:' + port;
}

function webPort(list) {
  for (const p of list || []) {
    if (!DB_PORT_LIST.includes(p)) return p;
  }
  return null;
}

function browserName() {
  return state.browser && state.browser.found ? 'no ' + state.browser.name : 'no navegador';
}

function openLabel() {
  return 'Abrir ' + browserName();
}

function favUrl(fav) {
  if (fav && fav.url) return fav.url;
  const p = webPort((fav && fav.ports) || []);
  return p !== null ? localUrl(p) : '';
}

function ports(list, opts) {
  const link = !!(opts && opts.link);
  return h('div', { class: 'ports' }, (list || []).map(function (p) {
    if (!link) return h('span', { class: 'port' }, [icon('plug'), String(p)]);
    return h('button', {
      type: 'button',
      class: 'port link',
      title: 'Abrir :' + p + ' ' + browserName(),
      'aria-label': 'Abrir :' + p + ' ' + browserName(),
      onclick: function () { openUrl(localUrl(p)); },
    }, [icon('plug'), String(p), icon('globe', 'go')]);
  }));
}

function openUrl(url) {
  return invoke('open_url', { url: url }).then(function (used) {
    toast('Aberto ' + (used === 'Brave' ? 'no Brave' : 'no navegador padrão') + '.');
  }, function (e) {
    toast('Erro: ' + e);
  });
}

function urlPort(url) {
  try {
    const p = new URL(url).port;
    return p ? Number(p) : null;
  } catch (e) {
    return null;
  }
}

function openWhenUp(url) {
  const port = urlPort(url);
  toast('Abrindo ' + browserName() + ' assim que ' + (port ? 'a porta ' + port : 'o servidor') + ' subir…');
  if (!port) {
    openUrl(url);
    return;
  }
  const started = Date.now();
  const timer = setInterval(function () {
    const up = state.entries.some(function (e) { return (e.ports || []).includes(port); });
    if (up) {
      clearInterval(timer);
      // A port that just started listening is not always ready to answer yet.
      setTimeout(function () { openUrl(url); }, 400);
    } else if (Date.now() - started > 45000) {
      clearInterval(timer);
      toast('A porta ' + port + ' não abriu em 45 s, então não abri o navegador.');
    }
  }, 500);
}

function emptyState(title, text, iconName) {
  return h('div', { class: 'empty' }, [
    h('span', { class: 'empty-tile' }, icon(iconName || 'plug')),
    h('b', {}, title),
    h('p', {}, text),
  ]);
}

function byRoot(root) {
  return state.entries.find(function (e) { return e.root === root; }) || null;
}

// A live row's identity: its group's root process, or, for ports whose owner
// cannot be read (no process, root 0), that owner and its ports.
function liveKey(e) {
  return e.root ? String(e.root) : 'portas:' + e.name + ':' + (e.ports || []).join(',');
}

function byKey(key) {
  return state.entries.find(function (e) { return liveKey(e) === key; }) || null;
}

// The core's answer for a part that is not in this build yet.
const NOT_YET_TEXT = 'ainda não disponível nesta versão';

function notYet(e) {
  return String(e) === NOT_YET_TEXT;
}

function sameCommand(a, b) {
  return String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();
}

function itemInFavorite(item, fav) {
  const cwd = norm(item && item.cwd);
  if (!cwd) return false;
  const favPorts = fav.ports || [];
  return (fav.steps || []).some(function (step) {
    if (norm(step.cwd) !== cwd) return false;
    if (sameCommand(step.command, item.command)) return true;
    return (item.ports || []).some(function (p) { return favPorts.includes(p); });
  });
}

function favoritesOf(item) {
  return state.favorites
    .filter(function (f) { return itemInFavorite(item, f); })
    .sort(function (a, b) { return (a.steps || []).length - (b.steps || []).length; });
}

function favoriteForAll(items) {
  if (!items || !items.length) return null;
  return state.favorites.find(function (f) {
    return (f.steps || []).length === items.length &&
      items.every(function (it) { return itemInFavorite(it, f); });
  }) || null;
}

// The favourites are a later view: asked for before it is in (a live group's
// "Salvo em favoritos"), the scheme opens once it is.
function openFavorite(id) {
  if (!viewsReady) {
    whenViews(function () { openFavorite(id); });
    return;
  }
  leaveChatIfAny();
  state.mode = 'fav';
  state.focus.fav = id;
  state.sidebarSig = '';
  state.paneSig = '';
  render();
}
