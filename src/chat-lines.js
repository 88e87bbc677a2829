// The agent event stream on screen: each line the native side pushes is
// dispatched to what draws it, and the answer being typed is shown live.
'use strict';

// ---- the lines ------------------------------------------------------------------------------

// Live lines: buffered while a chat's saved conversation is drawn; keys not
// opened in this page are ignored.
// A line comes as its text, or already read (the typed text the window joins).
function onChatEvent(payload) {
  if (!isObj(payload) || typeof payload.key !== 'string') return;
  if (typeof payload.line !== 'string' && !isObj(payload.line)) return;
  const chat = chats.get(payload.key);
  if (!chat) {
    const orq = hookFn('orqParticipantLine');
    if (orq) orq(payload);
    return;
  }
  if (chat.buffer) {
    chat.buffer.push(payload.line);
    return;
  }
  liveLines.push(chat, payload.line);
  if (!linesFrame) linesFrame = nextFrame(drawLiveLines);
}

// Live lines wait for the next frame and are drawn together: a long answer
// streaming thousands of lines a second costs one layout per frame, not one
// per line.
let liveLines = [];
let linesFrame = 0;

function nextFrame(fn) {
  if (typeof requestAnimationFrame === 'function' && document.visibilityState !== 'hidden') {
    return requestAnimationFrame(fn);
  }
  return setTimeout(fn, 50);
}

function drawLiveLines() {
  linesFrame = 0;
  const batch = liveLines;
  liveLines = [];
  followAll(function () {
    for (let i = 0; i < batch.length; i += 2) {
      // A chat emptied or reloaded meanwhile buffers again.
      const chat = batch[i];
      if (chat.buffer) chat.buffer.push(batch[i + 1]);
      else handleChatEvent(chat, batch[i + 1], true);
    }
  });
}

const LINE_DRAW = {
  qox_user: function (chat, line, live) {
    const text = typeof line.text === 'string' ? line.text : '';
    const files = Array.isArray(line.files) ? line.files.filter(function (f) { return typeof f === 'string'; }) : [];
    const queued = line.queued === true;
    if (live) {
      const i = chat.echo.indexOf(text);
      if (i >= 0) {
        chat.echo.splice(i, 1);
        return;
      }
    }
    // A new turn of the person: an answer still awaited above the queue
    // belongs to the turn before.
    if (!queued) turnStarted(chat, ANSWER_PLACE);
    follow(chat, function () {
      if (queued) queuedDuringTurn(chat, ANSWER_PLACE, line);
      addItem(chat, userBubble(chat, text, files, queued ? 'waiting' : ''));
    }, true);
  },
  qox_turn: function (chat, line, live) {
    turnEnded(chat, ANSWER_PLACE);
    if (line.stopped === true) note(chat, 'Parado.');
    else if (typeof line.error === 'string' && line.error) errorNote(chat, line.error);
    // A stored end only tells what that turn ended with; the chat and the
    // account are as they are now.
    if (!live) {
      settleOpenTools(chat);
      return;
    }
    if (line.signed_out === true) {
      const cur = state[chat.provider] || {};
      state[chat.provider] = { found: true, logged_in: false, path: cur.path || '', at: Date.now() };
    }
    endTurn(chat);
    if (line.signed_out === true) redrawChat();
  },
  qox_perm: function (chat, line) { permAnswered(chat, line); },
  qox_memory: function (chat, line) { drawMemory(chat, line); },
  qox_queue: function (chat, line) {
    chat.queued = Array.isArray(line.texts) ? line.texts.filter(function (t) { return typeof t === 'string'; }) : [];
    if (line.sending !== true && chat.queued.length) markQueuedSend(chat);
    if (line.sending === true) {
      turnStarted(chat, ANSWER_PLACE);
      for (const el of waitingBubbles(chat)) setMark(el, '');
      chat.busy = true;
      showDots(chat);
    }
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      markDropped(chat, line.dropped);
      queueGivenUp(chat);
    }
    updateQueueBox(chat);
    updateComposer(chat);
  },
  qox_orq: function (chat, line, live) {
    const f = hookFn(live ? 'orqLive' : 'orqReplay');
    if (f) f(chat, line);
  },
  qox_note: function (chat, line) {
    // A stored cancel: the last bubbles still waiting above it were never sent.
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      markDropped(chat, line.dropped);
      queueGivenUp(chat);
    }
    let text = typeof line.text === 'string' ? line.text : '';
    if (/code mode is unavailable/i.test(text)) {
      text = 'Este Codex está sem a parte que executa comandos e grava arquivos, então ele só consegue responder em texto.';
    }
    if (text) note(chat, text);
  },
  stream_event: function (chat, line) {
    if (!isMain(line)) return;
    const ev = line.event;
    if (!isObj(ev) || ev.type !== 'content_block_delta' || !isObj(ev.delta)) return;
    if (ev.delta.type === 'text_delta' && typeof ev.delta.text === 'string') typeText(chat, ev.delta.text);
  },
  assistant: function (chat, line, live) {
    if (!isMain(line)) return;
    const content = isObj(line.message) && Array.isArray(line.message.content) ? line.message.content : [];
    // The finished message takes the live bubble's place: what was read there
    // stays above anything sent or noted since (a queued message, "Parando…").
    // Without one it goes above the messages queued during its turn.
    const typed = chat.typing && inColumn(chat, chat.typing.el) ? chat.typing.el : null;
    chat.typedAt = typed;
    try {
      for (const block of content) {
        if (!isObj(block)) continue;
        if (block.type === 'text' && typeof block.text === 'string' && block.text.trim()) {
          const adopted = typed ? adoptTyped(chat, block.text, live) : null;
          if (adopted) chat.typedAt = adopted.nextSibling;
          else drawAnswer(chat, block.text, live);
        } else if (block.type === 'tool_use') {
          toolCard(chat, block);
        }
      }
    } finally {
      chat.typedAt = null;
      clearTyping(chat);
    }
  },
  user: function (chat, line) {
    const content = isObj(line.message) && Array.isArray(line.message.content) ? line.message.content : [];
    for (const block of content) {
      if (isObj(block) && block.type === 'tool_result') toolDone(chat, block);
    }
  },
  control_request: function (chat, line) {
    drawControlRequest(chat, line);
  },
  result: function (chat, line, live) {
    if (live && line.is_error !== true && typeof line.duration_ms === 'number') {
      const secs = (line.duration_ms / 1000).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
      note(chat, 'Respondido em ' + secs + ' s', 'done');
    }
    turnEnded(chat, ANSWER_PLACE);
  },
};

function isMain(line) {
  return line.parent_tool_use_id === undefined || line.parent_tool_use_id === null;
}

// While Claude Code retries the model's server it says so on "api_retry"
// lines: one note tells the attempt, until the answer or the turn's end comes.
function retryNote(chat, line) {
  if (!Number.isFinite(line.attempt) || !Number.isFinite(line.max_retries)) return;
  const refused = line.error_status === 401 || line.error_status === 403;
  const text = (refused ? 'O servidor do modelo recusou a conta' : 'Sem resposta do servidor do modelo') +
    '; tentando de novo (' + line.attempt + ' de ' + line.max_retries + ')…';
  if (chat.retry && chat.retry.isConnected) chat.retry.textContent = text;
  else chat.retry = note(chat, text, 'retry');
}

// Sent as a new turn right after an answer whose process was still leaving,
// the core queued it until that exit: the person's last bubble, with nothing
// of a turn after it, says it waits, and its turn is to come.
function markQueuedSend(chat) {
  const kids = chat.col ? Array.prototype.slice.call(chat.col.childNodes) : [];
  for (let i = kids.length - 1; i >= 0; i--) {
    const el = kids[i];
    if (el.nodeType !== 1 || el === chat.dots || el === chat.answerSlot || el.classList.contains('waiting') ||
        el.classList.contains('note-line')) continue;
    if (el.classList.contains('msg') && el.classList.contains('me') && !el.classList.contains('dropped') &&
        chat.queued.indexOf(el.dataset.text) >= 0) {
      setMark(el, 'waiting');
      chat.turnState = 'starting';
    }
    return;
  }
}

// Lines of the agent about its running turn: what they draw goes above the
// messages queued during that turn.
const TURN_LINES = new Set(['assistant', 'stream_event', 'user', 'control_request', 'result', 'qox_perm']);

// Draws one line of the agent event stream; a line that is not JSON is skipped.
function handleChatEvent(chat, text, live) {
  const line = typeof text === 'string' ? parseJson(text) : text;
  if (!isObj(line)) return;
  if (line.type === 'system' && line.subtype === 'api_retry') {
    if (live !== false) retryNote(chat, line);
    return;
  }
  if (chat.retry && line.type !== 'system' && line.type !== 'rate_limit_event') {
    chat.retry.remove();
    chat.retry = null;
  }
  const type = typeof line.type === 'string' ? line.type : '';
  const draw = LINE_DRAW[type];
  if (!draw) return;
  const turnLine = TURN_LINES.has(type);
  // The turn of messages queued after an answer whose process was leaving.
  if (turnLine && chat.turnState === 'starting' && type !== 'result') chat.turnState = 'open';
  chat.agentSide = turnLine;
  try {
    draw(chat, line, live !== false);
  } catch (e) {
    // One damaged line never stops the conversation from drawing.
    console.error(e);
  } finally {
    chat.agentSide = false;
    if (type !== 'result' && type !== 'qox_turn') chat.turnJustEnded = false;
  }
}

function drawControlRequest(chat, line) {
  const req = line.request;
  if (!isObj(req) || req.subtype !== 'can_use_tool') return;
  if (req.tool_name === ASK_TOOL) askQuestion(chat, line);
  else askPermission(chat, line);
}

// The end of a turn on screen.
function endTurn(chat) {
  chat.busy = false;
  dropAnswerSlot(chat);
  // A relayed line of the person's own message arrives before its turn ends.
  chat.echo = [];
  chat.orq = false;
  hideDots(chat);
  clearTyping(chat);
  for (const card of chat.asks.values()) {
    if (!card.settled && card.viaTool) card.settle({ text: 'Sem resposta.' });
  }
  settleOpenTools(chat);
  for (const p of chat.perms.values()) {
    if (!p.settled) settlePerm(chat, p, 'Sem resposta');
  }
  updateComposer(chat);
  patchChat();
  if (onScreen(chat) && document.hasFocus()) invoke('chats_seen', { key: chat.key }).catch(function () {});
}

function drawMemory(chat, line) {
  const own = hookFn('memoryNote');
  if (own) {
    follow(chat, function () {
      const el = own(chat, line);
      if (el && el.nodeType) placeMemory(chat, el);
    });
    return;
  }
  const n = typeof line.news === 'number' ? line.news : 0;
  const name = providerOf(typeof line.provider === 'string' ? line.provider : chat.provider).name;
  const text = typeof line.text === 'string' ? line.text : '';
  // The first and last parts speak to the assistant, not to the person.
  const parts = text.split(/\n\s*\n/);
  const inner = parts.length > 2 ? parts.slice(1, -1).join('\n\n') : text;
  const open = hookFn('openMemory');
  const box = h('details', { class: 'mem-note' }, [
    h('summary', {}, [icon('layers'), name + ' recebeu ' + (n === 1 ? '1 novidade' : n + ' novidades') + ' da memória do projeto']),
    h('div', { class: 'mem-text' }, inner),
    open ? btn('Abrir a memória do projeto', { cls: 'small', onclick: function () { open(chat); } }) : null,
  ]);
  follow(chat, function () { placeMemory(chat, box); });
}

// A turn whose agent had to start a new conversation got a second block:
// its card takes the place of the first one, which the agent never read.
function placeMemory(chat, el) {
  const last = chat.memCard;
  const kids = Array.prototype.slice.call(colOf(chat).childNodes);
  const at = last ? kids.indexOf(last) : -1;
  const replace = at >= 0 && kids.slice(at + 1).every(function (n) {
    return n.nodeType !== 1 || n === chat.dots || n.classList.contains('note-line');
  });
  if (replace) last.replaceWith(el);
  else addItem(chat, el);
  chat.memCard = el;
}

// ---- live typing ----------------------------------------------------------------------------

const FENCE_WAIT = [
  [ASK_FENCE, 'Preparando as perguntas…'],
  [DELEGATE_FENCE, 'Preparando a delegação…'],
  [AGENT_FENCE, 'Montando o agente…'],
];

// What the live bubble shows for the text typed so far: the text, or the text
// before the first special fence found (question, delegation, agent, in that
// order) and what is being prepared.
function typedView(text) {
  for (const pair of FENCE_WAIT) {
    const at = text.indexOf(pair[0]);
    if (at >= 0) return { text: text.slice(0, at), wait: pair[1] };
  }
  return { text: text, wait: null };
}

// The live answer is drawn as Markdown while it streams: whole blocks (up to
// a blank line outside a code block) are drawn once and kept; only the open
// block at the end is drawn again, once per frame. A paragraph that grows past
// TYPED_TAIL_MAX is kept up to its last line, so the redrawn part stays small
// however long the answer gets.
const TYPED_TAIL_MAX = 4000;

function typeText(chat, delta) {
  let t = chat.typing;
  if (t && t.wait) return;
  follow(chat, function () {
    if (!t || !inColumn(chat, t.el)) {
      hideDots(chat);
      const body = h('div', { class: 'md typed' });
      const el = h('div', { class: 'msg ai typing' }, [h('div', { class: 'answer' }, body)]);
      t = chat.typing = {
        el: el, body: body, kept: [], open: '', wait: null, dirty: false, scanned: 0,
        links: [], tail: [], tailLinks: [], chunk: null,
      };
      addItem(chat, el);
    }
    t.open += delta;
    t.dirty = true;
    // Inside a batch the drawing waits for the batch's end.
    if (!followBatch) flushTyping(chat);
  });
}

// Where the typed text may be cut into kept blocks, between `from` (a row's
// start) and `to` (the text's end when not given), never inside a code
// block: after its last blank line, or else after its last line when what
// follows `from` is already long. -1 when nowhere. Rows are read from the
// end, so a long text costs the rows after its last blank line, not all.
function typedCut(text, from, to) {
  const end = to === undefined ? text.length : to;
  // The ends of the rows that open or close a code block (an odd number of
  // fences in the row), in order.
  const toggles = [];
  let f = text.indexOf(FENCE, from);
  while (f >= 0 && f < end) {
    const rowEnd = text.indexOf('\n', f);
    if (rowEnd < 0 || rowEnd >= end) break;
    let n = 0;
    for (let k = f; k >= 0 && k < rowEnd; k = text.indexOf(FENCE, k + FENCE.length)) n += 1;
    if (n % 2 === 1) toggles.push(rowEnd + 1);
    f = text.indexOf(FENCE, rowEnd + 1);
  }
  let open = toggles.length;
  let line = -1;
  let rowEnd = end > 0 ? text.lastIndexOf('\n', end - 1) : -1;
  while (rowEnd >= from) {
    const rowStart = Math.max(from, rowEnd > 0 ? text.lastIndexOf('\n', rowEnd - 1) + 1 : 0);
    // Inside a code block after this row when an odd number of rows up to
    // it opened or closed one.
    while (open > 0 && toggles[open - 1] > rowEnd + 1) open -= 1;
    if (open % 2 === 0) {
      const row = text.slice(rowStart, rowEnd);
      if (!row.trim()) return rowEnd + 1;
      if (line < 0 && !TABLE_ROW.test(row)) line = rowEnd + 1;
    }
    rowEnd = rowStart - 1;
  }
  if (line > from && end - from > TYPED_TAIL_MAX) return line;
  return -1;
}

// Draws what was typed since the last drawing; `following` when the reader
// is at the end.
function flushTyping(chat, following) {
  const t = chat.typing;
  if (!t || !t.dirty || t.wait) return;
  t.dirty = false;
  // Only the open end is searched and cut: the kept text is never read again
  // while it types, so a frame costs what came in it, not the whole answer.
  let text = t.open;
  // A special fence stops the typing: looked for in the new text only.
  const from = Math.max(0, t.scanned - 16);
  t.scanned = text.length;
  let wait = null;
  for (const pair of FENCE_WAIT) {
    const at = text.indexOf(pair[0], from);
    if (at >= 0) {
      wait = pair[1];
      text = text.slice(0, at).trimEnd();
      break;
    }
  }
  const answer = { chat: chat, links: t.links };
  const cut = typedCut(text, 0);
  if (cut > 0) {
    for (const el of t.tail) el.remove();
    t.tail = [];
    // Kept blocks go into chunks; a full one closes and may leave the page.
    const kept = text.slice(0, cut);
    let pieces = kept.length > 2 * MD_CHUNK ? chunkPieces(kept) : [kept];
    if (following) {
      // Only about a screen of a long frame's end is drawn; the rest
      // scrolls past undrawn.
      const last = pieces[pieces.length - 1];
      const at = last.length > 2 * MD_DRAWN ? typedCut(last, 0, last.length - MD_DRAWN) : -1;
      if (at > 0) pieces = pieces.slice(0, -1).concat([last.slice(0, at), last.slice(at)]);
      // A frame that brings more than a chunk scrolls the open one past
      // too: it takes no more text, so the new text is not drawn only to
      // leave.
      if (pieces.length > 1) {
        if (t.chunk) closeChunk(t.chunk);
        t.chunk = null;
        appendLater(t.body, chat, pieces.slice(0, -1), answer);
        pieces = pieces.slice(-1);
      }
    } else {
      chunksAgain(chat);
    }
    for (const piece of pieces) {
      if (t.chunk && t.chunk.mdChunk.size >= MD_CHUNK) {
        closeChunk(t.chunk);
        t.chunk = null;
      }
      if (!t.chunk) t.chunk = t.body.appendChild(mdChunk(chat));
      chunkAdd(t.chunk, piece, answer, false);
    }
    t.kept.push(kept);
    t.open = t.open.slice(cut);
    t.scanned = Math.max(0, t.scanned - cut);
    text = text.slice(cut);
  }
  for (const el of t.tail) el.remove();
  const tailAnswer = { chat: chat, links: [] };
  t.tail = markdown(text, tailAnswer);
  t.tailLinks = tailAnswer.links;
  if (wait) {
    t.wait = wait;
    t.tail.push(h('div', { class: 'preparing' }, wait));
  }
  t.body.append.apply(t.body, t.tail);
}

// All the text typed so far, and its length.
function typedText(t) {
  return t.kept.join('') + t.open;
}

// Whether a finished answer is what was typed (blank ends aside): compared
// piece by piece first, so that a long answer is not joined once more.
function sameAsTyped(t, text) {
  let at = 0;
  let same = true;
  for (const piece of t.kept) {
    if (!text.startsWith(piece, at)) {
      same = false;
      break;
    }
    at += piece.length;
  }
  if (same && at + t.open.length === text.length && text.startsWith(t.open, at)) return true;
  return typedText(t).trim() === text.trim();
}

function typedLength(t) {
  let n = t.open.length;
  for (const k of t.kept) n += k.length;
  return n;
}

function clearTyping(chat) {
  if (chat.typing) chat.typing.el.remove();
  chat.typing = null;
  afterPaint(function () { chunksAgain(chat); });
}
