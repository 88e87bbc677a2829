// How an agent's answer is drawn: Markdown built from elements and text
// nodes only (no text of an agent ever becomes markup), link chips and
// runnable code boxes.
'use strict';

// ---- rendering tables -----------------------------------------------------------

const FENCE = '```';
const ASK_FENCE = FENCE + 'perguntas';
const DELEGATE_FENCE = FENCE + 'delegar';
const AGENT_FENCE = FENCE + 'agente';
// The shells of this system: a one-line block in one of them runs through /bin/sh -c.
const SHELLS = ['bash', 'sh', 'shell', 'zsh'];

// ---- answers -------------------------------------------------------------------------------

// The answer that was typed live becomes the finished one in place, when it
// holds the same text, instead of being drawn again whole.
function adoptTyped(chat, text, live) {
  const t = chat.typing;
  if (!t || t.wait || !inColumn(chat, t.el)) return null;
  // What is still to draw is drawn as the frame would: following the end,
  // what scrolls past stays undrawn.
  if (t.dirty) flushTyping(chat, followBatch && followBatch.has(chat) ? followBatch.get(chat) : atEnd(chat));
  if (t.wait) return null;
  if (!sameAsTyped(t, text)) return null;
  chat.typing = null;
  hideDots(chat);
  if (t.chunk) closeChunk(t.chunk);
  const chips = linkChips(t.links.concat(t.tailLinks));
  // Whether the reader was at the end is known before the bubble changes.
  follow(chat, function () {
    t.body.classList.remove('typed');
    t.el.classList.remove('typing');
    if (chips) t.body.parentNode.appendChild(chips);
    t.el.appendChild(h('div', { class: 'msg-acts' }, btn('Copiar', { icon: 'copy', cls: 'small ghost', title: 'Copiar a resposta', onclick: function () { copyText(text); } })));
  });
  if (live && chat.busy) showDots(chat);
  // What was left undrawn above is looked at once the answer is on screen.
  afterPaint(function () { chunksAgain(chat); });
  return t.el;
}

function drawAnswer(chat, text, live) {
  hideDots(chat);
  const answer = { chat: chat, links: [] };
  const body = h('div', { class: 'md' });
  const pieces = text.length > 2 * MD_CHUNK ? chunkPieces(text) : null;
  if (pieces) {
    // Only the end, where the view goes, is drawn at once; the rest is read
    // for its links and drawn when the reader scrolls to it.
    appendLater(body, chat, pieces.slice(0, -2), answer);
    pieces.slice(-2).forEach(function (piece) {
      const chunk = mdChunk(chat);
      chunkAdd(chunk, piece, answer, false);
      body.appendChild(chunk);
    });
  } else {
    body.append.apply(body, markdown(text, answer));
  }
  const chips = linkChips(answer.links);
  const el = h('div', { class: 'msg ai' }, [
    h('div', { class: 'answer' }, [body, chips]),
    h('div', { class: 'msg-acts' }, btn('Copiar', { icon: 'copy', cls: 'small ghost', title: 'Copiar a resposta', onclick: function () { copyText(text); } })),
  ]);
  follow(chat, function () { addItem(chat, el); });
  if (pieces) for (const chunk of body.children) closeChunk(chunk);
  if (live && chat.busy) showDots(chat);
  return el;
}

// ---- long answers in chunks ------------------------------------------------------------------

// A long answer is drawn in chunks of about MD_CHUNK characters of its text,
// cut between blocks. A finished chunk far from the view keeps only its text
// and its height and is drawn again when it comes near: an answer of any
// length holds the elements of a few screens, not of every line.
const MD_CHUNK = 12000;
const MD_NEAR_PX = 2500;
const MD_NEAR = MD_NEAR_PX + 'px 0px';
// Following a stream, a frame draws about this much of its end.
const MD_DRAWN = 3000;
// Blocks that hold what the person did (answered questions, agent cards) are
// never drawn again from their text.
const MD_KEEP = /```\s*(perguntas|json|agente)/;

function mdChunk(chat) {
  const el = h('div', { class: 'md-chunk' });
  el.mdChunk = { chat: chat || null, parts: [], size: 0, drawn: true, open: true, keep: false, group: null };
  return el;
}

// Adds text to a chunk; `later` leaves it undrawn, at about the height of its lines.
function chunkAdd(el, text, answer, later) {
  const c = el.mdChunk;
  const first = !c.parts.length;
  c.parts.push(text);
  c.size += text.length;
  if (MD_KEEP.test(text)) c.keep = true;
  if (later && first && !c.keep && c.chat) {
    // Its links are read from the text: building its elements only to
    // throw them away would cost what leaving it undrawn saves.
    if (answer && answer.links) textLinks(text, answer.links);
    c.drawn = false;
    el.style.height = Math.ceil(lineCount(text) * 22) + 'px';
  } else {
    el.append.apply(el, markdown(text, answer));
  }
}

function lineCount(text) {
  let n = 1;
  for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) n += 1;
  return n;
}

// The web addresses of a text, in order, as its drawing would find them.
function textLinks(text, links) {
  BARE_LINK.lastIndex = 0;
  let m;
  while ((m = BARE_LINK.exec(text))) links.push(fullUrl(m[0].replace(/[.,;:!?]+$/, '')));
}

// Bare addresses: "http(s)://…", or "localhost:port" and "127.0.0.1:port"
// not glued to a word, a dot or a dash before them. Searched like a global
// regular expression (lastIndex, exec), but without a look-behind: one sends
// the whole search to the engine's slow path, and answers are long.
const BARE_START = /https?:\/\/|localhost:|127\.0\.0\.1:/g;
const BARE_WEB = /https?:\/\/[^\s<>"'`)\]]+/y;
const BARE_LOCAL = /(?:localhost|127\.0\.0\.1):\d{2,5}(?!\d)(?:\/[^\s<>"'`)\]]*)?/y;
const BARE_GLUED = /[\w.-]/;
const BARE_LINK = {
  lastIndex: 0,
  exec: function (text) {
    BARE_START.lastIndex = this.lastIndex;
    let s;
    while ((s = BARE_START.exec(text))) {
      const at = s.index;
      const re = s[0].charAt(0) === 'h' ? BARE_WEB : (at > 0 && BARE_GLUED.test(text.charAt(at - 1)) ? null : BARE_LOCAL);
      if (re) {
        re.lastIndex = at;
        const m = re.exec(text);
        if (m) {
          this.lastIndex = at + m[0].length;
          return m;
        }
      }
      BARE_START.lastIndex = at + 1;
    }
    this.lastIndex = 0;
    return null;
  },
};

// A chunk that takes no more text may leave the page while out of sight.
function closeChunk(el) {
  const c = el.mdChunk;
  if (!c.open) return;
  c.open = false;
  if (!c.keep && c.chat && typeof IntersectionObserver === 'function') watchChunk(el);
}

function watchChunk(el) {
  const chat = el.mdChunk.chat;
  // Watched once on the page: a watcher starts with the chunk's state, and
  // one that starts out of the page would never see it leave the view.
  if (!el.isConnected) {
    (chat.chunkWait = chat.chunkWait || []).push(el);
    return;
  }
  if (!chat.chunks) {
    chat.chunks = new IntersectionObserver(function (entries) {
      // While an answer streams and the reader follows its end, what is
      // above the view is about to scroll away: it is drawn only if the
      // reader stays or goes back (chunksAgain).
      const streaming = !!chat.typing && atEnd(chat);
      for (const e of entries) {
        if (streaming && e.isIntersecting && !e.target.mdChunk.drawn && e.rootBounds &&
            e.boundingClientRect.bottom < e.rootBounds.top + MD_NEAR_PX) {
          (chat.chunkLater = chat.chunkLater || new Set()).add(e.target);
          continue;
        }
        chunkSeen(e.target, e.isIntersecting, e.boundingClientRect.height);
      }
    }, { root: logOf(chat), rootMargin: MD_NEAR });
    // The reader going back up draws what was left for later.
    const log = logOf(chat);
    if (!log.chunkScroll) {
      log.chunkScroll = true;
      log.addEventListener('scroll', function () { if (chat.chunkLater && !atEnd(chat)) chunksAgain(chat); },
        { passive: true });
    }
  }
  chat.chunks.observe(el);
}

// Chunks left undrawn above a followed stream are looked at again.
function chunksAgain(chat) {
  const later = chat.chunkLater;
  chat.chunkLater = null;
  if (!later || !chat.chunks) return;
  for (const el of later) {
    if (!el.isConnected || el.mdChunk.drawn) continue;
    chat.chunks.unobserve(el);
    chat.chunks.observe(el);
  }
}

// Chunks closed while their conversation was off the page, once it is shown.
function watchChunks(chat) {
  const wait = chat && chat.chunkWait;
  if (!wait || !chat.log || !chat.log.isConnected) return;
  chat.chunkWait = null;
  for (const el of wait) watchChunk(el);
}

// Pieces left undrawn, appended to `body` in groups of up to MD_GROUP: one
// element stands for a group, at the height of its lines, and becomes its
// pieces' chunks when it comes near. A long answer then costs a few elements
// per screen it scrolls past, not one per chunk. Pieces holding what the
// person did are drawn as they are.
const MD_GROUP = 64;

function appendLater(body, chat, pieces, answer) {
  let group = [];
  const flush = function () {
    if (!group.length) return;
    const el = mdChunk(chat);
    if (group.length === 1) {
      chunkAdd(el, group[0], answer, true);
    } else {
      const c = el.mdChunk;
      c.group = group;
      c.drawn = false;
      let lines = 0;
      for (const piece of group) {
        lines += lineCount(piece);
        if (answer && answer.links) textLinks(piece, answer.links);
      }
      el.style.height = Math.ceil(lines * 22) + 'px';
    }
    body.appendChild(el);
    closeChunk(el);
    group = [];
  };
  for (const piece of pieces) {
    if (MD_KEEP.test(piece)) {
      flush();
      const el = mdChunk(chat);
      chunkAdd(el, piece, answer, false);
      body.appendChild(el);
      closeChunk(el);
      continue;
    }
    group.push(piece);
    if (group.length === MD_GROUP) flush();
  }
  flush();
}

function chunkSeen(el, near, height) {
  const c = el.mdChunk;
  if (near && c.group) {
    // A group near the view becomes its pieces' chunks, which are watched
    // in turn: only those near are drawn.
    const els = c.group.map(function (piece) {
      const x = mdChunk(c.chat);
      chunkAdd(x, piece, null, true);
      return x;
    });
    if (c.chat && c.chat.chunks) c.chat.chunks.unobserve(el);
    el.replaceWith.apply(el, els);
    for (const x of els) closeChunk(x);
    return;
  }
  if (near && !c.drawn) {
    const answer = { chat: c.chat, links: null };
    el.replaceChildren();
    for (const part of c.parts) el.append.apply(el, markdown(part, answer));
    el.style.height = '';
    c.drawn = true;
  } else if (!near && c.drawn && height > 0) {
    el.style.height = height + 'px';
    el.replaceChildren();
    c.drawn = false;
  }
}

// A long text cut into pieces of about MD_CHUNK characters, each ending after
// a blank line outside a code block (or, in a paragraph that never ends, after
// a line).
function chunkPieces(text) {
  const pieces = [];
  let from = 0;
  while (text.length - from > 2 * MD_CHUNK) {
    let cut = -1;
    let end = from + MD_CHUNK;
    while (end < text.length) {
      const nl = text.indexOf('\n', end);
      if (nl < 0) break;
      cut = typedCut(text, from, nl + 1);
      if (cut > from) break;
      end = nl + 1 + MD_CHUNK;
    }
    if (cut <= from) break;
    pieces.push(text.slice(from, cut));
    from = cut;
  }
  pieces.push(text.slice(from));
  return pieces;
}

// ---- Markdown, built from elements only -----------------------------------------------------

// Splits at every run of three backticks: the second, fourth, … pieces are blocks.
function fenceParts(piece) {
  const nl = piece.indexOf('\n');
  if (nl < 0) return { lang: '', body: piece };
  let body = piece.slice(nl + 1);
  if (body.endsWith('\n')) body = body.slice(0, -1);
  return { lang: piece.slice(0, nl).trim().toLowerCase(), body: body };
}

function markdown(text, answer) {
  const out = [];
  const pieces = String(text === undefined || text === null ? '' : text).split(FENCE);
  for (let i = 0; i < pieces.length; i++) {
    if (i % 2 === 0) plainBlocks(pieces[i], answer, out);
    else {
      const el = fencedBlock(fenceParts(pieces[i]), answer);
      if (el) out.push(el);
    }
  }
  return out;
}

function fencedBlock(part, answer) {
  const chat = answer && answer.chat;
  if (part.lang === 'perguntas' || (part.lang === 'json' && /"pergunta"/.test(part.body))) {
    const qs = askParse(part.body);
    if (qs) return askCard(chat || null, qs).el;
  }
  if (part.lang === 'delegar') {
    const v = parseJson(part.body);
    const n = Array.isArray(v) ? v.length : 1;
    return h('div', { class: 'note-line deleg' }, [icon('share'), n > 1 ? 'Passou ' + n + ' tarefas a outros assistentes' : 'Passou uma tarefa a outro assistente']);
  }
  if (part.lang === 'agente') {
    const card = hookFn('agentCard');
    if (card) {
      try {
        const el = card(chat || null, part.body);
        if (el && el.nodeType) return el;
      } catch (e) {
        console.error(e);
      }
    }
  }
  return codeBox(part, answer);
}

const LIST_ITEM = /^\s*([-*]|\d+[.)])\s+(.*)$/;
const HEADING = /^(#{1,4})\s+(.*)$/;

function plainBlocks(text, answer, out) {
  let para = null;
  let list = null;
  const endPara = function () {
    if (para) out.push(h('p', {}, inline(para.join(' '), answer)));
    para = null;
  };
  const endList = function () {
    if (list) out.push(list);
    list = null;
  };
  const rows = text.split('\n');
  for (let i = 0; i < rows.length; i++) {
    const line = rows[i].replace(/\s+$/, '');
    if (TABLE_ROW.test(line) && i + 1 < rows.length && TABLE_RULE.test(rows[i + 1])) {
      endPara();
      endList();
      let end = i + 2;
      while (end < rows.length && TABLE_ROW.test(rows[end])) end += 1;
      out.push(mdTable(rows.slice(i, end), answer));
      i = end - 1;
      continue;
    }
    if (!line.trim()) {
      endPara();
      endList();
      continue;
    }
    const hm = HEADING.exec(line);
    if (hm) {
      endPara();
      endList();
      out.push(h('h4', { class: 'md-h' }, inline(hm[2], answer)));
      continue;
    }
    const lm = LIST_ITEM.exec(line);
    if (lm) {
      endPara();
      const numbered = /^\d/.test(lm[1]);
      if (list && (list.tagName === 'OL') !== numbered) endList();
      if (!list) list = h(numbered ? 'ol' : 'ul', { class: 'md-list' });
      if (numbered && list.childNodes.length === 0) {
        const start = parseInt(lm[1], 10);
        if (start > 1) list.setAttribute('start', String(start));
      }
      list.appendChild(h('li', {}, inline(lm[2], answer)));
      continue;
    }
    endList();
    if (!para) para = [];
    para.push(line.trim());
  }
  endPara();
  endList();
}

// A pipe table: a header row, a rule of dashes, then rows that start with "|".
const TABLE_ROW = /^\s*\|.*\|\s*$/;
const TABLE_RULE = /^\s*\|?(\s*:?-+:?\s*\|)+\s*(:?-+:?\s*)?$/;

function tableCells(line) {
  return line.trim().replace(/^\|/, '').replace(/\|$/, '').split(/(?<!\\)\|/).map(function (c) { return c.trim(); });
}

function mdTable(lines, answer) {
  const head = tableCells(lines[0]);
  const body = lines.slice(2).map(tableCells);
  return h('div', { class: 'md-table' }, h('table', {}, [
    h('thead', {}, h('tr', {}, head.map(function (c) { return h('th', {}, inline(c, answer)); }))),
    h('tbody', {}, body.map(function (row) {
      return h('tr', {}, head.map(function (_, j) { return h('td', {}, inline(row[j] || '', answer)); }));
    })),
  ]));
}

// The inline forms, leftmost first at each point, ties in this order.
const INLINE_FORMS = [
  { kind: 'code', re: /`([^`\n]+)`/g },
  { kind: 'bold', re: /\*\*([^\n]+?)\*\*/g },
  { kind: 'mdlink', re: /\[([^\]\n]*)\]\((https?:\/\/[^\s()]+)\)/g },
  { kind: 'mdfile', re: /\[([^\]\n]*)\]\(([^\s()]+)\)/g },
  { kind: 'bare', re: BARE_LINK },
];

const LINK_ONLY = /^(?:https?:\/\/[^\s<>"'`)\]]+|(?:localhost|127\.0\.0\.1):\d{2,5}(?:\/[^\s<>"'`)\]]*)?)$/;
// A path: optionally "/", "~/" or up to two dots and "/"; names each followed
// by "/"; a last name with an extension of 1 to 8 letters, digits or "_".
const PATH_FORM = /^(?:\/|~\/|\.{1,2}\/)?(?:[\p{L}\p{N}_.@()[\] -]+\/)+[\p{L}\p{N}_.@()[\] -]*\.[\p{L}\p{N}_]{1,8}$/iu;
const PATH_MAX = 400;

function isPathForm(s) {
  return s.length <= PATH_MAX && PATH_FORM.test(s);
}

// The target of a Markdown link to a local file, or null: a "file://" address,
// an absolute or home path, or a relative path of the path form.
function fileTarget(target) {
  let t = target;
  if (/^file:\/\//i.test(t)) t = t.replace(/^file:\/\//i, '');
  else if (!(t.startsWith('/') || t.startsWith('~/') || isPathForm(t.replace(/(#L\d+.*|:\d+(:\d+)?)$/, '')))) return null;
  if (!t) return null;
  t = t.replace(/#L\d+.*$/, '').replace(/:\d+(:\d+)?$/, '');
  try {
    t = decodeURIComponent(t);
  } catch (e) {
    // Kept as written when it does not decode.
  }
  return t || null;
}

// POSIX resolution against the chat's folder: "." goes, ".." climbs (never
// kept inside the folder), a home path is left to the native side.
function resolvePath(cwd, p) {
  const s = String(p || '').trim();
  if (!s || s === '~' || s.startsWith('~/')) return s;
  let full = s;
  if (!s.startsWith('/')) {
    const base = norm(cwd || '');
    if (!base) return s;
    full = (base === '/' ? '' : base) + '/' + s;
  }
  const parts = [];
  for (const part of full.split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') parts.pop();
    else parts.push(part);
  }
  return '/' + parts.join('/');
}

function inline(text, answer) {
  const out = [];
  const next = INLINE_FORMS.map(function () { return null; });
  let pos = 0;
  let plain = '';
  const flush = function () {
    if (plain) out.push(document.createTextNode(plain));
    plain = '';
  };
  while (pos < text.length) {
    let best = -1;
    for (let i = 0; i < INLINE_FORMS.length; i++) {
      if (next[i] === false) continue;
      if (next[i] === null || next[i].index < pos) {
        const f = INLINE_FORMS[i];
        f.re.lastIndex = pos;
        let m = f.re.exec(text);
        while (m && f.kind === 'mdfile' && !fileTarget(m[2])) {
          f.re.lastIndex = m.index + 1;
          m = f.re.exec(text);
        }
        next[i] = m || false;
      }
      if (next[i] && (best < 0 || next[i].index < next[best].index)) best = i;
    }
    if (best < 0) break;
    const m = next[best];
    plain += text.slice(pos, m.index);
    flush();
    const kind = INLINE_FORMS[best].kind;
    let used = m[0].length;
    if (kind === 'code') out.push(inlineCode(m[1], answer));
    else if (kind === 'bold') out.push(h('b', {}, inline(m[1], answer)));
    else if (kind === 'mdlink') out.push(linkEl(m[1] || m[2], m[2], answer));
    else if (kind === 'mdfile') out.push(fileLink(m[1] || m[2], fileTarget(m[2]), answer));
    else {
      const url = m[0].replace(/[.,;:!?]+$/, '');
      used = url.length;
      out.push(linkEl(url, url, answer));
    }
    pos = m.index + used;
    for (let i = 0; i < next.length; i++) {
      if (next[i] && next[i].index < pos) next[i] = null;
    }
  }
  plain += text.slice(pos);
  flush();
  return out;
}

function inlineCode(code, answer) {
  const trimmed = code.trim();
  if (LINK_ONLY.test(trimmed)) return linkEl(trimmed, trimmed, answer);
  const chat = answer && answer.chat;
  if (chat && isPathForm(trimmed)) {
    const full = resolvePath(chat.cwd, trimmed);
    // One inline element, not a button around the code: a long answer holds
    // thousands of these, and a form control costs far more to lay out.
    return h('code', {
      class: 'md-path',
      role: 'button',
      tabindex: '0',
      title: 'Mostrar na pasta',
      onclick: function () { revealPath(full); },
      onkeydown: function (e) {
        if (e.key === 'Enter' || e.key === ' ') {
          e.preventDefault();
          revealPath(full);
        }
      },
    }, code);
  }
  return h('code', {}, code);
}

function fullUrl(url) {
  return /^https?:\/\//i.test(url) ? url : 'http://' + url;
}

function linkEl(label, url, answer) {
  const target = fullUrl(url);
  if (answer && answer.links) answer.links.push(target);
  return h('a', {
    class: 'md-link',
    role: 'link',
    tabindex: '0',
    title: target,
    onclick: function (e) {
      e.preventDefault();
      openUrl(target);
    },
    onkeydown: function (e) {
      if (e.key === 'Enter') openUrl(target);
    },
  }, label);
}

function fileLink(label, path, answer) {
  const chat = answer && answer.chat;
  const full = chat ? resolvePath(chat.cwd, path) : path;
  return h('a', {
    class: 'md-file',
    role: 'link',
    tabindex: '0',
    title: 'Mostrar na pasta: ' + full,
    onclick: function (e) {
      e.preventDefault();
      revealPath(full);
    },
  }, label);
}

// ---- link chips -------------------------------------------------------------------------------

const LOCAL_HOSTS = ['localhost', '127.0.0.1', '[::1]'];

function linkInfo(url) {
  let u;
  try {
    u = new URL(url);
  } catch (e) {
    return null;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return null;
  // The host with its port, when it has one: two local servers differ by it.
  const host = u.host.replace(/^www\./, '');
  const path = u.pathname.replace(/\/+$/, '');
  const local = LOCAL_HOSTS.includes(u.hostname);
  return {
    url: url,
    name: host + (path && path !== '/' ? path : ''),
    local: local,
    port: local ? (u.port ? Number(u.port) : (u.protocol === 'https:' ? 443 : 80)) : null,
  };
}

function portUp(port) {
  return state.entries.some(function (e) { return (e.ports || []).includes(port); });
}

function linkChips(links) {
  const seen = [];
  for (const l of links) {
    const clean = l.replace(/[.,;:!?]+$/, '');
    if (!seen.includes(clean)) seen.push(clean);
    if (seen.length === 4) break;
  }
  const infos = seen.map(linkInfo).filter(Boolean);
  if (!infos.length) return null;
  const chips = infos.map(function (info) {
    let lead;
    if (info.local) {
      const up = portUp(info.port);
      lead = h('span', { class: ['up-dot', up ? 'on' : ''], 'data-port': String(info.port), title: up ? 'No ar agora' : 'Fora do ar agora' });
    } else {
      lead = icon('globe');
    }
    return h('button', { type: 'button', class: 'lchip', title: info.url, onclick: function () { openUrl(info.url); } },
      [lead, h('span', { class: 'lchip-name' }, info.name)]);
  });
  if (infos.length === 1) {
    chips.push(btn('Copiar link', { icon: 'copy', cls: 'small ghost', onclick: function () { copyText(infos[0].url); } }));
  }
  return h('div', { class: 'lchips' }, chips);
}

function updateLinkDots(chat) {
  if (!chat.col) return;
  for (const dot of chat.col.querySelectorAll('.up-dot[data-port]')) {
    const up = portUp(Number(dot.getAttribute('data-port')));
    if (dot.classList.contains('on') !== up) {
      dot.classList.toggle('on', up);
      dot.title = up ? 'No ar agora' : 'Fora do ar agora';
    }
  }
}

// ---- code boxes ---------------------------------------------------------------------------

// The command of a runnable box: its one non-blank line without a prompt.
function runnableCommand(lang, body) {
  if (!SHELLS.includes(lang)) return null;
  const lines = body.split('\n').filter(function (l) { return l.trim(); });
  if (lines.length !== 1) return null;
  const cmd = lines[0].replace(/^\s*(\$|>)\s+/, '').trim();
  return cmd || null;
}

function codeBox(part, answer) {
  const chat = answer && answer.chat;
  if (answer && answer.links) {
    const re = INLINE_FORMS[4].re;
    re.lastIndex = 0;
    let m;
    while ((m = re.exec(part.body))) answer.links.push(fullUrl(m[0].replace(/[.,;:!?]+$/, '')));
  }
  const cmd = chat ? runnableCommand(part.lang, part.body) : null;
  return h('div', { class: 'code-box' }, [
    h('div', { class: 'code-head' }, [
      h('span', { class: 'code-lang' }, part.lang || 'texto'),
      h('span', { class: 'grow' }),
      cmd ? btn('Rodar', { icon: 'play', cls: 'small', title: 'Rodar na pasta do projeto', onclick: function () { runCommand(chat, cmd); } }) : null,
      btn('Copiar', { icon: 'copy', cls: 'small ghost', onclick: function () { copyText(part.body); } }),
    ]),
    h('pre', {}, h('code', {}, part.body)),
  ]);
}

async function runCommand(chat, cmd) {
  const ok = await confirmDialog({
    title: 'Rodar este comando?',
    items: [[cmd, folderName(chat.cwd)]],
    note: 'Roda fora do chat, na pasta do projeto. Se for um servidor, aparece em Ao vivo e continua ligado depois que você sair do chat.',
    okLabel: 'Rodar',
    danger: false,
  });
  if (!ok) return;
  if (typeof startSteps === 'function') startSteps([{ command: cmd, cwd: chat.cwd }], chat.title);
}
