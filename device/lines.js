'use strict';
// Draws a chat's agent event stream lines on the phone: the person's
// messages, the answer as it streams, tool cards, permission and question
// cards, notes, the end of a turn and an orchestra's steps. A chat here is
// {key, provider, col, ...}; `respond(chat, key, requestId, args)` answers a
// card through the PC.

const NAMES = { claude: 'Claude', codex: 'Codex', antigravity: 'Antigravity', kilo: 'Kilo' };
// Tool names, summaries and the permission card come from chat-tools.js,
// the window's own file, so that both draw them alike.
const ORQ_TITLE = { fallback: 'Reserva', relay: 'Revezamento', compare: 'Comparar', delegate: 'Delegação', auto: 'Orquestra automática' };
const ORQ_ROLE = { planejar: 'planeja', implementar: 'implementa', revisar: 'revisa', responder: 'responde' };

function nameOf(p) { return NAMES[p] || 'assistente'; }

function el(tag, attrs, kids) {
  const e = document.createElement(tag);
  for (const k of Object.keys(attrs || {})) {
    const v = attrs[k];
    if (v === null || v === undefined || v === false) continue;
    if (k === 'onclick') e.addEventListener('click', v);
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of [].concat(kids === undefined ? [] : kids)) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

function button(label, cls, onclick, ic) {
  return el('button', { class: 'btn ' + (cls || ''), type: 'button', onclick: onclick }, [ic ? svgIcon(ic) : null, label]);
}

// A small, safe reading of the answer's markdown: fenced code, headings,
// lists, inline code and bold. Everything else stays text.
function inline(text) {
  const out = [];
  const re = /(`[^`\n]+`|\*\*[^*\n]+\*\*)/g;
  let at = 0;
  let m;
  while ((m = re.exec(text))) {
    if (m.index > at) out.push(text.slice(at, m.index));
    const t = m[0];
    out.push(t[0] === '`' ? el('code', {}, t.slice(1, -1)) : el('b', {}, t.slice(2, -2)));
    at = m.index + t.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function markdown(text) {
  const box = el('div', { class: 'md' });
  const lines = String(text).split('\n');
  let para = [];
  let list = null;
  const flush = function () {
    if (para.length) box.appendChild(el('p', {}, inline(para.join('\n'))));
    para = [];
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = /^\s*```\s*([\w+-]*)\s*$/.exec(line);
    if (fence) {
      flush();
      const code = [];
      for (i++; i < lines.length && !/^\s*```\s*$/.test(lines[i]); i++) code.push(lines[i]);
      box.appendChild(el('div', { class: 'code-box' }, [
        fence[1] ? el('div', { class: 'code-lang' }, fence[1]) : null,
        el('pre', {}, el('code', {}, code.join('\n'))),
      ]));
      continue;
    }
    const head = /^#{1,6}\s+(.*)$/.exec(line);
    const item = /^\s*(?:[-*]|\d+\.)\s+(.*)$/.exec(line);
    if (head) {
      flush();
      box.appendChild(el('h4', {}, inline(head[1])));
    } else if (item) {
      if (para.length) flush();
      if (!list) {
        list = el(/^\s*\d/.test(line) ? 'ol' : 'ul');
        box.appendChild(list);
      }
      list.appendChild(el('li', {}, inline(item[1])));
    } else if (!line.trim()) {
      flush();
    } else {
      if (list) list = null;
      para.push(line);
    }
  }
  flush();
  return box;
}

// The per-chat drawing state; `into` is the element the lines go into (the
// chat's column, or an orchestra step's box).
function newView(chat, key, into, provider) {
  return {
    chat: chat, key: key, provider: provider || chat.provider, col: into, typing: null, tools: new Map(), perms: new Map(), busy: false,
    // Where its turns stand (turnStarted in chat-tools.js).
    turnState: 'closed', queuedInTurn: 0, turnJustEnded: false, agentSide: false, slot: null,
  };
}

function inCol(view, node) { return !!node && node.parentNode === view.col; }

function add(view, node) {
  // While an answer line is drawn: where it was being typed. What the agent
  // says about its running turn goes above the messages queued during it.
  const at = inCol(view, view.answerAt) ? view.answerAt : view.agentSide && inCol(view, view.slot) ? view.slot : null;
  if (at) view.col.insertBefore(node, at);
  else view.col.appendChild(node);
  view.chat.changed();
  return node;
}

function note(view, text, cls) { return add(view, el('div', { class: 'note-line ' + (cls || '') }, text)); }

function userBubble(view, line) {
  const files = Array.isArray(line.files) ? line.files.filter(function (f) { return typeof f === 'string'; }) : [];
  add(view, el('div', { class: 'msg me' + (line.queued === true ? ' waiting' : ''), 'data-text': typeof line.text === 'string' ? line.text : '' }, [
    el('div', { class: 'bubble' }, [
      typeof line.text === 'string' ? line.text : '',
      files.length ? el('div', { class: 'msg-files' }, files.map(function (f) { return el('span', { class: 'file-chip' }, f.split(/[\\/]/).pop()); })) : null,
    ]),
    el('small', { class: 'msg-mark' }, line.queued === true ? 'na fila' : ''),
  ]));
}

// The marks of queued bubbles: waiting ('na fila'), given up ('não
// enviada'), or none once sent.
function setMark(node, mark) {
  node.classList.remove('waiting', 'dropped');
  if (mark) node.classList.add(mark);
  const m = node.querySelector('.msg-mark');
  if (m) m.textContent = mark === 'waiting' ? 'na fila' : mark === 'dropped' ? 'não enviada' : '';
}

function waitingBubbles(view) {
  return view.col.querySelectorAll('.msg.me.waiting');
}

// The last `n` bubbles still waiting were given up; the queue leaves whole,
// so the ones before them went with an earlier turn.
function markDropped(view, n) {
  const list = Array.prototype.slice.call(waitingBubbles(view));
  list.forEach(function (b, i) { setMark(b, i < list.length - n ? '' : 'dropped'); });
  dropAnswerSlot(view);
}

// After a replay: a log does not say which queued messages were sent since,
// only as many of the last waiting bubbles as still wait keep their mark.
function settleQueued(view, waiting, busy) {
  const list = Array.prototype.slice.call(waitingBubbles(view));
  list.forEach(function (b, i) { if (i < list.length - waiting) setMark(b, ''); });
  if (!busy) dropAnswerSlot(view);
}

function dropAnswerSlot(view) {
  if (view.slot) view.slot.remove();
  view.slot = null;
}

// The place kept, above the messages queued during a turn, for what that
// turn still says: held from the first of them to the turn's end.
function holdAnswerPlace(view) {
  if (!inCol(view, view.slot)) view.slot = add(view, el('div', { class: 'answer-slot', hidden: true }));
}

// This view's acts on that place, for the turn state kept in chat-tools.js.
const ANSWER_PLACE = { hold: holdAnswerPlace, drop: dropAnswerSlot };

// A message the person sent from this phone, drawn at once: a new turn, or
// one queued during the turn that runs. `told`: the line is the core's own.
function ownMessage(view, line, told) {
  if (line.queued === true) queuedDuringTurn(view, ANSWER_PLACE, told ? line : null);
  else turnStarted(view, ANSWER_PLACE);
  userBubble(view, line);
}

// Sent as a new turn right after an answer whose process was still leaving,
// the core queued it until that exit: the person's last bubble, with nothing
// of a turn after it, says it waits, and its turn is to come.
function markQueuedSend(view) {
  const kids = view.col.childNodes;
  for (let i = kids.length - 1; i >= 0; i--) {
    const node = kids[i];
    if (node.nodeType !== 1 || node === view.slot || node.classList.contains('waiting') || node.classList.contains('note-line')) continue;
    if (node.classList.contains('msg') && node.classList.contains('me') && !node.classList.contains('dropped') &&
        view.chat.queued.indexOf(node.getAttribute('data-text')) >= 0) {
      setMark(node, 'waiting');
      view.turnState = 'starting';
    }
    return;
  }
}

function clearTyping(view) {
  if (view.typing) view.typing.el.remove();
  view.typing = null;
}

// The answer being typed is drawn at most once a frame, whatever the pace
// of its pieces, and only what came since is added: into the last block,
// which gives way to a new one after a line once it holds TYPED_BLOCK
// characters (or at 8 times that on a line that never ends). Only the last
// block is laid out again, so a long answer costs time in proportion to
// its length and the page keeps answering taps.
const TYPED_BLOCK = 2048;
const nextFrame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : function (f) { return setTimeout(f, 16); };

function typeText(view, delta) {
  if (!view.typing) {
    const body = el('div', { class: 'md typed' });
    view.typing = { el: el('div', { class: 'msg ai typing' }, body), body: body, block: null, size: 0, pending: '', frame: false };
    add(view, view.typing.el);
  }
  const t = view.typing;
  t.pending += delta;
  if (t.frame) return;
  t.frame = true;
  nextFrame(function () { drawTyped(view, t); });
}

function drawTyped(view, t) {
  t.frame = false;
  if (view.typing !== t || !t.pending) return;
  let text = t.pending;
  t.pending = '';
  while (text) {
    if (!t.block) {
      t.block = document.createTextNode('');
      t.size = 0;
      t.body.appendChild(el('div', { class: 'typed-block' }, [t.block]));
    }
    let take = text.length;
    if (t.size + take > TYPED_BLOCK) {
      const nl = text.indexOf('\n', Math.max(0, TYPED_BLOCK - t.size - 1));
      const most = Math.max(1, TYPED_BLOCK * 8 - t.size);
      take = nl >= 0 && nl < most ? nl + 1 : Math.min(take, most);
    }
    t.block.appendData(take === text.length ? text : text.slice(0, take));
    t.size += take;
    text = text.slice(take);
    // Full: the next text starts a block of its own.
    if (text || t.size >= TYPED_BLOCK * 8 || (t.size >= TYPED_BLOCK && t.block.data.endsWith('\n'))) t.block = null;
  }
  view.chat.changed();
}

function toolCard(view, block) {
  const id = typeof block.id === 'string' ? block.id : '';
  if (block.name === ASK_TOOL || (id && view.tools.has(id))) return;
  const name = typeof block.name === 'string' ? block.name : 'ferramenta';
  const state = el('span', { class: 'tool-state' }, el('span', { class: 'spin' }));
  const out = el('pre', { class: 'tool-out', hidden: true });
  const head = el('button', { class: 'tool-head', type: 'button' }, [
    el('b', {}, toolLabel(name)), el('span', { class: 'tool-sum' }, toolSummary(name, block.input)), state,
  ]);
  head.addEventListener('click', function () { out.hidden = !out.hidden || !out.textContent; });
  const card = { el: el('div', { class: 'tool', 'data-tool': name }, [head, out]), state: state, out: out, done: false };
  if (id) view.tools.set(id, card);
  add(view, card.el);
}

function toolDone(view, block) {
  const card = view.tools.get(block.tool_use_id);
  if (!card || card.done) return;
  card.done = true;
  const bad = block.is_error === true;
  card.state.className = 'tool-state ' + (bad ? 'bad' : 'ok');
  card.state.textContent = bad ? 'falhou' : 'ok';
  card.out.textContent = toolOutputShown(toolOutput(block.content));
}

function settleTools(view) {
  for (const card of view.tools.values()) {
    if (card.done) continue;
    card.done = true;
    card.state.className = 'tool-state none';
    card.state.textContent = '—';
  }
}

// A question card settled: what happened to it, in place. A permission card
// becomes the settled line the window draws.
function settlePerm(p, text, ok) {
  if (p.settled) return;
  p.settled = true;
  if (p.ask) {
    p.el.replaceChildren(svgIcon(ok ? 'check' : 'x'), el('b', {}, text), el('span', { class: 'perm-sum' }, p.summary || p.label));
    p.el.className = 'perm settled ' + (ok ? 'ok' : 'no');
    return;
  }
  const line = permSettledLine(text, p.label, p.summary);
  p.el.replaceWith(line);
  p.el = line;
}

// A permission request: the card answers it with "chat_respond" on the PC.
function askPermission(view, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  if (!id || view.perms.has(id)) return;
  const ask = permRequest(nameOf(view.provider), line.request);
  const p = { id: id, label: ask.label, summary: ask.summary, settled: false, el: null };
  p.el = permCard(ask, id, null, function (answer) {
    return view.chat.respond(view.key, id, { allow: answer.allow, always: answer.always });
  }, function (e) { note(view, String(e), 'error'); });
  view.perms.set(id, p);
  add(view, p.el);
}

// AskUserQuestion: one block per question, options as buttons plus a free
// answer; the answers go back keyed by the question's text.
function askQuestion(view, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  if (!id || view.perms.has(id)) return;
  const input = isObj(line.request.input) ? line.request.input : {};
  const questions = Array.isArray(input.questions) ? input.questions.filter(function (q) { return isObj(q) && typeof q.question === 'string'; }) : [];
  const chosen = {};
  const blocks = questions.map(function (q) {
    const opts = (Array.isArray(q.options) ? q.options : []).filter(function (o) { return isObj(o) && typeof o.label === 'string'; });
    const free = el('input', { class: 'field', placeholder: 'Outra resposta' });
    const buttons = opts.map(function (o) {
      const b = el('button', { class: 'chip', type: 'button', 'aria-pressed': 'false', title: typeof o.description === 'string' ? o.description : null }, o.label);
      b.addEventListener('click', function () {
        if (q.multiSelect === true) {
          b.setAttribute('aria-pressed', b.getAttribute('aria-pressed') === 'true' ? 'false' : 'true');
        } else {
          for (const x of buttons) x.setAttribute('aria-pressed', x === b ? 'true' : 'false');
        }
      });
      return b;
    });
    chosen[q.question] = function () {
      const picked = buttons.filter(function (b) { return b.getAttribute('aria-pressed') === 'true'; }).map(function (b) { return b.textContent; });
      if (free.value.trim()) picked.push(free.value.trim());
      return picked.join(', ');
    };
    return el('div', { class: 'ask-q' }, [
      typeof q.header === 'string' && q.header ? el('small', {}, q.header) : null,
      el('b', {}, q.question), el('div', { class: 'chips' }, buttons), free,
    ]);
  });
  const p = { id: id, ask: true, label: 'pergunta', summary: questions.map(function (q) { return q.question; }).join(' · '), settled: false, el: null };
  const send = function (allow) {
    const answers = {};
    if (allow) for (const q of Object.keys(chosen)) answers[q] = chosen[q]();
    for (const b of p.el.querySelectorAll('button, input')) b.disabled = true;
    view.chat.respond(view.key, id, allow ? { allow: true, always: false, answers: answers } : { allow: false, always: false }).catch(function (e) {
      for (const b of p.el.querySelectorAll('button, input')) b.disabled = false;
      note(view, String(e), 'error');
    });
  };
  p.el = el('div', { class: 'ask', 'data-request': id }, [
    el('div', { class: 'perm-title' }, el('b', {}, 'O ' + nameOf(view.provider) + ' tem uma pergunta')),
  ].concat(blocks, [el('div', { class: 'acts' }, [
    button('Responder', 'white small', function () { send(true); }, 'check'),
    button('Pular', 'small ghost', function () { send(false); }),
  ])]));
  view.perms.set(id, p);
  add(view, p.el);
}

// A qox_perm line settles its card, whichever screen answered; one answered
// by rule, without a card, is drawn settled as the window draws it.
function permAnswered(view, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  const p = view.perms.get(id);
  if (line.tool_name === ASK_TOOL) {
    const text = line.by === 'rule' ? permOutcome(line) : line.allow === true ? 'Respondido' : 'Sem resposta';
    if (p) settlePerm(p, text, line.allow === true);
  } else if (p) {
    settlePerm(p, permOutcome(line), line.allow === true);
  } else {
    const settled = { id: id, settled: true, el: permSettledAlone(line) };
    if (id) view.perms.set(id, settled);
    add(view, settled.el);
  }
}

function endTurn(view) {
  view.busy = false;
  dropAnswerSlot(view);
  if (view.key === view.chat.key) view.chat.echo = [];
  clearTyping(view);
  settleTools(view);
  for (const p of view.perms.values()) settlePerm(p, 'Sem resposta', false);
}

function isMain(line) { return line.parent_tool_use_id === undefined || line.parent_tool_use_id === null; }

const DRAW = {
  qox_user: function (view, line, live) {
    view.busy = true;
    // The phone drew its own message when it sent it.
    const echo = view.chat.echo;
    if (live && echo && view.key === view.chat.key && typeof line.text === 'string') {
      const i = echo.indexOf(line.text);
      if (i >= 0) {
        echo.splice(i, 1);
        return;
      }
    }
    // A new turn of the person: an answer still awaited above the queue
    // belongs to the turn before.
    ownMessage(view, line, true);
  },
  qox_turn: function (view, line) {
    turnEnded(view, ANSWER_PLACE);
    if (line.stopped === true) note(view, 'Parado.');
    else if (typeof line.error === 'string' && line.error) note(view, line.error, 'error');
    endTurn(view);
  },
  qox_perm: permAnswered,
  qox_note: function (view, line) {
    // A stored cancel: the last bubbles still waiting above it were never sent.
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      markDropped(view, line.dropped);
      queueGivenUp(view);
    }
    if (typeof line.text === 'string' && line.text) note(view, line.text);
  },
  qox_memory: function (view, line) {
    const n = typeof line.news === 'number' ? line.news : 0;
    note(view, nameOf(typeof line.provider === 'string' ? line.provider : view.provider) + ' recebeu ' + (n === 1 ? '1 novidade' : n + ' novidades') + ' da memória do projeto');
  },
  qox_queue: function (view, line) {
    view.chat.queued = Array.isArray(line.texts) ? line.texts.filter(function (t) { return typeof t === 'string'; }) : [];
    if (line.sending !== true && view.chat.queued.length) markQueuedSend(view);
    if (line.sending === true) {
      turnStarted(view, ANSWER_PLACE);
      view.busy = true;
      for (const b of Array.prototype.slice.call(waitingBubbles(view))) setMark(b, '');
    }
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      markDropped(view, line.dropped);
      queueGivenUp(view);
    }
  },
  qox_orq: function (view, line, live) { drawOrq(view, line, live); },
  stream_event: function (view, line) {
    const ev = line.event;
    if (!isMain(line) || !isObj(ev) || ev.type !== 'content_block_delta' || !isObj(ev.delta)) return;
    if (ev.delta.type === 'text_delta' && typeof ev.delta.text === 'string') typeText(view, ev.delta.text);
  },
  assistant: function (view, line) {
    if (!isMain(line)) return;
    const content = isObj(line.message) && Array.isArray(line.message.content) ? line.message.content : [];
    // Drawn where the typing was; without it, above what was queued
    // during its turn.
    view.answerAt = view.typing ? view.typing.el : null;
    try {
      for (const block of content) {
        if (!isObj(block)) continue;
        if (block.type === 'text' && typeof block.text === 'string' && block.text.trim()) add(view, el('div', { class: 'msg ai' }, markdown(block.text)));
        else if (block.type === 'tool_use') toolCard(view, block);
      }
    } finally {
      view.answerAt = null;
      clearTyping(view);
    }
  },
  user: function (view, line) {
    const content = isObj(line.message) && Array.isArray(line.message.content) ? line.message.content : [];
    for (const block of content) if (isObj(block) && block.type === 'tool_result') toolDone(view, block);
  },
  control_request: function (view, line) {
    const req = line.request;
    if (!isObj(req) || req.subtype !== 'can_use_tool') return;
    if (req.tool_name === ASK_TOOL) askQuestion(view, line);
    else askPermission(view, line);
  },
  result: function (view, line, live) {
    if (live && line.is_error !== true && typeof line.duration_ms === 'number') {
      note(view, 'Respondido em ' + (line.duration_ms / 1000).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 }) + ' s', 'done');
    }
    turnEnded(view, ANSWER_PLACE);
  },
};

// Lines of the agent about its running turn: what they draw goes above the
// messages queued during that turn.
const TURN_LINES = new Set(['assistant', 'stream_event', 'user', 'control_request', 'result', 'qox_perm']);

function drawLine(view, line, live) {
  if (!isObj(line) || typeof line.type !== 'string' || !DRAW[line.type]) return;
  const type = line.type;
  const turnLine = TURN_LINES.has(type);
  // The turn of messages queued after an answer whose process was leaving.
  if (turnLine && view.turnState === 'starting' && type !== 'result') view.turnState = 'open';
  view.agentSide = turnLine;
  try {
    DRAW[type](view, line, live);
  } catch (e) {
    console.warn(e);
  } finally {
    view.agentSide = false;
    if (type !== 'result' && type !== 'qox_turn') view.turnJustEnded = false;
  }
}

// ---- orchestras --------------------------------------------------------------------

function drawOrq(view, line, live) {
  const chat = view.chat;
  const steps = chat.steps || (chat.steps = new Map());
  const kind = line.kind;
  if (kind !== 'end' && live) chat.orq = true;
  if (kind === 'plan') {
    const plan = isObj(line.plan) ? line.plan : {};
    const mode = typeof plan.mode === 'string' ? plan.mode : '';
    const steps = Array.isArray(plan.steps) ? plan.steps : [];
    add(view, el('div', { class: 'orq-plan' }, [
      el('b', {}, mode === 'delegate' ? 'Delegação' : 'Orquestra · ' + (ORQ_TITLE[mode] || 'Reserva')),
      typeof plan.why === 'string' && plan.why ? el('p', {}, plan.why) : null,
      el('div', { class: 'orq-lanes' }, steps.filter(isObj).map(function (s) {
        const who = typeof s.provider === 'string' ? s.provider : (typeof s.who === 'string' ? s.who : '');
        const role = typeof s.role === 'string' ? (ORQ_ROLE[s.role] || s.role) : '';
        return el('span', { class: 'chip' }, nameOf(who) + (role ? ' ' + role : ''));
      })),
    ]));
  } else if (kind === 'note' || kind === 'error') {
    if (typeof line.text === 'string' && line.text) note(view, line.text, kind === 'error' ? 'error' : '');
  } else if (kind === 'deciding') {
    if (chat.deciding) chat.deciding.remove();
    chat.deciding = line.on === true ? note(view, 'O ' + nameOf(line.provider) + ' está decidindo a orquestra…') : null;
  } else if (kind === 'begin' && typeof line.step === 'number') {
    const provider = typeof line.provider === 'string' ? line.provider : '';
    const role = typeof line.role === 'string' && line.role ? (ORQ_ROLE[line.role] || line.role) : '';
    const mark = el('span', { class: 'tool-state' }, el('span', { class: 'spin' }));
    const body = el('div', { class: 'orq-body' });
    const box = el('div', { class: 'orq-step' }, [el('div', { class: 'orq-head' }, [el('b', {}, nameOf(provider)), role ? el('span', {}, role) : null, mark]), body]);
    add(view, box);
    const sub = newView(chat, typeof line.key === 'string' ? line.key : chat.key, body, provider);
    steps.set(line.step, { view: sub, mark: mark, done: false });
  } else if (kind === 'line' && typeof line.step === 'number') {
    const s = steps.get(line.step);
    if (s) drawLine(s.view, line.line, live);
  } else if (kind === 'step' && typeof line.step === 'number') {
    const s = steps.get(line.step);
    if (s && !s.done) {
      s.done = true;
      endTurn(s.view);
      s.mark.className = 'tool-state ' + (line.ok === true ? 'ok' : 'bad');
      s.mark.textContent = line.ok === true ? 'feito' : 'parou';
    } else if (!s) {
      add(view, el('div', { class: 'orq-step' }, [
        el('div', { class: 'orq-head' }, [el('b', {}, nameOf(line.provider)), el('span', { class: 'tool-state ' + (line.ok === true ? 'ok' : 'bad') }, line.ok === true ? 'feito' : 'parou')]),
        typeof line.text === 'string' && line.text ? el('div', { class: 'orq-body' }, markdown(line.text)) : null,
      ]));
    }
  } else if (kind === 'end') {
    for (const s of steps.values()) {
      if (s.done) continue;
      s.done = true;
      endTurn(s.view);
      s.mark.className = 'tool-state bad';
      s.mark.textContent = 'parou';
    }
    if (chat.deciding) chat.deciding.remove();
    chat.deciding = null;
    chat.orq = false;
    endTurn(view);
  }
}
