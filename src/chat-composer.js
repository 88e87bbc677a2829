// The chat's composer: the text box, the send button and its queue, sending
// a message, and the files attached to it.
'use strict';

// ---- the composer ---------------------------------------------------------------------------

function composerOf(chat) {
  if (chat.composer) {
    refreshPickers(chat);
    updateQueueBox(chat);
    updateComposer(chat);
    return chat.composer.wrap;
  }
  const area = h('textarea', {
    class: 'composer-input',
    rows: '1',
    placeholder: 'Escreva para o ' + providerOf(chat.provider).name + '…',
    spellcheck: 'true',
    'aria-label': 'Mensagem',
  });
  area.value = chat.draft || '';
  const files = h('div', { class: 'attach-row' });
  const pickers = h('div', { class: 'pickers' });
  const send = h('button', { type: 'button', class: 'btn send', 'aria-label': 'Enviar' }, [icon('send'), h('span', { class: 'send-label' }, 'Enviar')]);
  const attach = btn('Anexar arquivos', { icon: 'plus', cls: 'round ghost small', title: 'Anexar arquivos', onclick: function () { pickFiles(chat); } });
  const queue = h('div', { class: 'queue-box', hidden: true });
  const bar = h('div', { class: 'comp-bar' }, [attach, pickers, send]);
  const box = h('div', { class: 'composer' }, [files, area, bar]);
  const wrap = h('div', { class: 'composer-wrap' }, [queue, box]);
  chat.composer = { wrap: wrap, area: area, files: files, pickers: pickers, send: send, queue: queue, box: box, bar: bar };
  // The row's room changes with the window and when the pane is drawn.
  if (typeof ResizeObserver === 'function') {
    let width = 0;
    new ResizeObserver(function (list) {
      const w = list[list.length - 1].contentRect.width;
      if (w === width) return;
      width = w;
      fitComposerBar(chat);
    }).observe(bar);
  }

  area.addEventListener('input', function () {
    chat.draft = area.value;
    fitArea(area);
    updateComposer(chat);
  });
  area.addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      submit(chat);
    }
  });
  area.addEventListener('paste', function (e) { onPaste(chat, e); });
  send.addEventListener('click', function () { submit(chat); });
  refreshPickers(chat);
  drawFiles(chat);
  updateQueueBox(chat);
  updateComposer(chat);
  return wrap;
}

function fitArea(area) {
  area.style.height = 'auto';
  area.style.height = Math.min(area.scrollHeight, 220) + 'px';
}

function fillComposer(chat, text) {
  chat.draft = text;
  if (chat.composer) {
    chat.composer.area.value = text;
    fitArea(chat.composer.area);
    chat.composer.area.focus();
  }
  updateComposer(chat);
}

// ---- the typing cursor ------------------------------------------------------------------------

// The chat whose composer takes the focus as soon as it is on screen: every
// way into a chat leaves the cursor where the person types. The composer may
// come later than the chat (the assistant is still being looked for).
let composerWanted = null;

function wantComposer(chat) {
  composerWanted = chat ? chat.key : null;
  if (chat) holdKeys(chat.key);
  else heldKeys = null;
  giveComposer();
}

// Run after the pane is drawn. An ask for a chat no longer open is dropped;
// while a dialog is open it waits, the dialog holding the focus.
function giveComposer() {
  if (!composerWanted) return;
  const chat = openChatObj();
  if (!chat || chat.key !== composerWanted) {
    composerWanted = null;
    heldKeys = null;
    return;
  }
  const area = chat.composer && chat.composer.area;
  if (!area || !area.isConnected || document.querySelector('dialog[open]')) return;
  composerWanted = null;
  area.focus({ preventScroll: true });
  typeHeldKeys(chat);
}

// ---- keys typed before the composer ------------------------------------------------------

// Keys typed on the way into a chat (the chat being made, its assistant still
// being looked for, the composer not drawn yet) are held and land in the
// composer, in order, once it takes the cursor. Enter sends there as it would
// have; keys the page itself uses (Tab, arrows, shortcuts) pass.
let heldKeys = null;
const SEND_KEY = {};

// `key`: the chat the keys are for; none while it is being made. A way in
// that starts from a dialog (`fromDialog`) holds what is typed in it too.
function holdKeys(key, fromDialog) {
  if (!heldKeys) heldKeys = { key: null, keys: [], fromDialog: false };
  if (key) heldKeys.key = key;
  if (fromDialog) heldKeys.fromDialog = true;
}

function dropHeldKeys() {
  heldKeys = null;
}

function editable(el) {
  return !!el && el.nodeType === 1 && (el.matches('input, textarea, select') || el.isContentEditable);
}

function onHeldKey(e) {
  if (!heldKeys || e.defaultPrevented || e.isComposing || e.ctrlKey || e.metaKey || e.altKey) return;
  const chat = openChatObj();
  if (heldKeys.key) {
    // The chat left, or it shows a screen without a composer: nowhere to go.
    if (!chat || chat.key !== heldKeys.key || (screenOf(chat) !== 'chat' && screenOf(chat) !== 'checking')) {
      heldKeys = null;
      return;
    }
    if (chat.composer && e.target === chat.composer.area) return;
  }
  const target = e.target && e.target.nodeType === 1 ? e.target : null;
  if (!heldKeys.fromDialog && target && (editable(target) || target.closest('dialog[open]'))) return;
  if (e.key === 'Backspace') heldKeys.keys.pop();
  else if (e.key === 'Enter') heldKeys.keys.push(e.shiftKey ? '\n' : SEND_KEY);
  else if (Array.from(e.key).length === 1) heldKeys.keys.push(e.key);
  else return;
  // Not a click of the button that led here, nor a scroll of the page.
  e.preventDefault();
  e.stopPropagation();
}

if (typeof document !== 'undefined' && typeof document.addEventListener === 'function') {
  document.addEventListener('keydown', onHeldKey, true);
}

function typeHeldKeys(chat) {
  const held = heldKeys;
  heldKeys = null;
  if (!held || !held.keys.length) return;
  const area = chat.composer.area;
  for (const k of held.keys) {
    if (k === SEND_KEY) {
      submit(chat);
      continue;
    }
    area.value += k;
    chat.draft = area.value;
  }
  fitArea(area);
  area.setSelectionRange(area.value.length, area.value.length);
  updateComposer(chat);
}

// A check that ends on a screen without a composer: what was typed while it
// ran waits in the chat's unsent text, which that screen shows and the
// composer takes when it comes. Enter sends nothing from there.
function keepHeldKeys(chat) {
  const held = heldKeys;
  if (!held || held.key !== chat.key || !held.keys.length) return;
  heldKeys = null;
  let text = String(chat.draft || '');
  for (const k of held.keys) if (k !== SEND_KEY) text += k;
  chat.draft = text;
}

// After an answer given on a card the cursor goes back to the composer, unless
// the person has put it elsewhere meanwhile: it is still on the card (its
// buttons now off) or lost with the card's redraw.
function composerBack(chat, cards) {
  const a = document.activeElement;
  const lost = !a || a === document.body || cards.some(function (el) { return el && el.contains(a); });
  if (lost && onScreen(chat)) wantComposer(chat);
}

// The send button: idle, ready, queue (on top of a running turn) or stop.
function sendState(chat) {
  const has = String(chat.draft || '').trim() !== '' || chat.files.length > 0;
  if (chat.busy) return has ? 'queue' : 'stop';
  return has ? 'ready' : 'idle';
}

function updateComposer(chat) {
  const c = chat.composer;
  if (!c) return;
  const st = sendState(chat);
  if (c.send.getAttribute('data-state') === st) return;
  c.send.setAttribute('data-state', st);
  c.send.disabled = st === 'idle';
  c.send.className = 'btn send' + (st === 'stop' ? ' stop' : ' white');
  const label = st === 'stop' ? 'Parar' : 'Enviar';
  const relabel = c.send.getAttribute('aria-label') !== label;
  c.send.replaceChildren(icon(st === 'stop' ? 'stop' : 'send', st === 'stop' ? 'solid' : ''), h('span', { class: 'send-label' }, label));
  c.send.setAttribute('aria-label', label);
  c.send.title = st === 'queue' ? 'Enviar por cima: ele termina o que está fazendo e lê esta em seguida (Enter)'
    : st === 'stop' ? 'Parar a resposta' : 'Enviar (Enter)';
  if (relabel) fitComposerBar(chat);
}

function updateQueueBox(chat) {
  const c = chat.composer;
  if (!c) return;
  const n = chat.queued.length;
  if (!n) {
    c.queue.hidden = true;
    c.queue.replaceChildren();
    return;
  }
  c.queue.hidden = false;
  c.queue.replaceChildren(
    h('div', { class: 'queue-text' }, [
      h('b', {}, n === 1 ? '1 mensagem na fila' : n + ' mensagens na fila'),
      h('span', { class: 'queue-last' }, chat.queued[n - 1]),
    ]),
    btn('Enviar agora', { cls: 'small white', title: 'Para a resposta em andamento e manda o que está na fila', onclick: function () {
      invoke('chat_hurry', { key: chat.key }).catch(function () {});
    } }),
    btn('Cancelar', { cls: 'small', title: 'Desiste do que está na fila', onclick: function () {
      invoke('chat_unqueue', { key: chat.key }).catch(function () {});
    } }));
}

// ---- sending ----------------------------------------------------------------------------------

function chatMessage(chat, text, files) {
  const prov = providerOf(chat.provider);
  const auto = chat.mode === 'auto';
  const noAsk = typeof globalThis.ORQ_NO_ASK === 'string' ? globalThis.ORQ_NO_ASK : CHAT_NO_ASK;
  const context = [chat.context, RUN_HINT, prov.turns ? TURN_HINT : '', auto ? noAsk : '']
    .filter(function (s) { return s; }).join(' ');
  const p = getPrefs();
  const team = {};
  for (const x of PROVIDERS) team[x.id] = { mode: p[x.id].mode, model: p[x.id].model, effort: p[x.id].effort };
  return {
    provider: chat.provider,
    cwd: chat.cwd,
    addDirs: chat.addDirs || [],
    context: context,
    mode: auto ? 'acceptEdits' : chat.mode,
    model: chat.model,
    effort: effortInUse(chat),
    team: team,
    policy: { allowAll: auto },
    text: text,
    files: files,
  };
}

const ORQ_WORD = /^\/(orquestra|orq)(?=$|[^\p{L}\p{N}_])/iu;

function submit(chat) {
  const text = String(chat.draft || '').trim();
  const files = chat.files.map(function (f) { return f.path; });
  if (chat.busy && chat.orq) {
    const stop = hookFn('orqStop');
    if (stop) stop(chat);
    return;
  }
  if (chat.busy && !text && !files.length) {
    if (chat.provider === 'claude') note(chat, 'Parando…');
    invoke('chat_interrupt', { key: chat.key }).catch(function () {});
    return;
  }
  if (!text && !files.length) return;
  const orqRun = hookFn('orqRun');
  const m = ORQ_WORD.exec(text);
  let choice = '';
  let body = text;
  if (m) {
    body = text.slice(m[0].length).trim();
    if (!body) {
      toast('Escreva o pedido depois de /orquestra.');
      return;
    }
    choice = 'auto';
  } else if (typeof globalThis.orqChoice === 'function') {
    choice = globalThis.orqChoice() || '';
  }
  if (choice && chat.busy) {
    toast('Espere esta resposta terminar para chamar a orquestra, ou desligue a orquestra para deixar a mensagem na fila.');
    return;
  }
  closeAskCards(chat);
  clearComposer(chat);
  if (choice && orqRun) {
    orqRun(chat, body, files, choice);
    return;
  }
  if (choice) toast('A orquestra ainda não está disponível nesta versão.');
  sendText(chat, choice ? body : text, files);
}

function clearComposer(chat) {
  chat.draft = '';
  chat.files = [];
  if (chat.composer) {
    chat.composer.area.value = '';
    fitArea(chat.composer.area);
  }
  drawFiles(chat);
  updateComposer(chat);
}

// Draws the person's bubble at once and sends; on top of a running turn the
// bubble waits in the queue.
function sendText(chat, text, files) {
  const onTop = chat.busy;
  const bubble = userBubble(chat, text, files, onTop ? 'waiting' : '');
  chat.echo.push(text);
  if (!onTop) turnStarted(chat, ANSWER_PLACE);
  follow(chat, function () {
    if (onTop) queuedDuringTurn(chat, ANSWER_PLACE);
    addItem(chat, bubble);
  }, true);
  if (!onTop) {
    chat.busy = true;
    showDots(chat);
  }
  updateComposer(chat);
  patchChat();
  return invoke('chat_send', { key: chat.key, msg: chatMessage(chat, text, files) }).catch(function (e) {
    const i = chat.echo.indexOf(text);
    if (i >= 0) chat.echo.splice(i, 1);
    if (onTop) {
      setMark(bubble, 'dropped');
      errorNote(chat, e);
    } else {
      errorNote(chat, e);
      endTurn(chat);
    }
  });
}

// ---- attachments ------------------------------------------------------------------------------

async function addPaths(chat, paths) {
  const have = new Set(chat.files.map(function (f) { return norm(f.path); }));
  const fresh = [];
  for (const p of paths || []) {
    if (typeof p !== 'string' || !p) continue;
    const n = norm(p);
    if (have.has(n)) continue;
    have.add(n);
    fresh.push(p);
  }
  if (!fresh.length) return;
  const room = MAX_FILES - chat.files.length;
  if (room <= 0) {
    toast('No máximo ' + MAX_FILES + ' anexos por mensagem.');
    return;
  }
  let take = fresh;
  if (fresh.length > room) {
    take = fresh.slice(0, room);
    toast('Só couberam ' + room + ': o limite é ' + MAX_FILES + ' anexos por mensagem.');
  }
  let infos;
  try {
    infos = await invoke('file_info', { paths: take });
  } catch (e) {
    toast('Erro ao anexar: ' + e);
    return;
  }
  for (const info of Array.isArray(infos) ? infos : []) {
    if (!isObj(info) || typeof info.path !== 'string') continue;
    if (chat.files.length >= MAX_FILES) break;
    if (chat.files.some(function (f) { return norm(f.path) === norm(info.path); })) continue;
    chat.files.push(info);
  }
  drawFiles(chat);
  updateComposer(chat);
}

function drawFiles(chat) {
  const c = chat.composer;
  if (!c) return;
  c.files.hidden = chat.files.length === 0;
  c.files.replaceChildren.apply(c.files, chat.files.map(function (f) {
    const remove = btn('Tirar', { icon: 'x', cls: 'round ghost small tile-x', title: 'Tirar este anexo', onclick: function () {
      chat.files = chat.files.filter(function (x) { return x !== f; });
      drawFiles(chat);
      updateComposer(chat);
    } });
    const thumb = typeof f.thumb === 'string' && /^data:image\/(png|jpeg|gif|webp|bmp);base64,/.test(f.thumb) ? f.thumb : null;
    if (thumb) {
      return h('div', { class: 'tile pic', title: f.path }, [h('img', { src: thumb, alt: f.name || '' }), remove]);
    }
    return h('div', { class: 'tile file', title: f.path }, [
      icon(f.is_dir ? 'folder' : 'file'),
      h('span', { class: 'tile-text' }, [h('b', {}, f.name || folderName(f.path)), ' ', h('small', {}, f.is_dir ? 'pasta' : fmtSize(f.size || 0))]),
      remove,
    ]);
  }));
}

async function pickFiles(chat) {
  let got = null;
  try {
    got = QOX && QOX.dialog ? await QOX.dialog.open({ multiple: true, title: 'Anexar arquivos' }) : null;
  } catch (e) {
    toast('Erro ao anexar: ' + e);
    return;
  }
  if (!got) return;
  addPaths(chat, Array.isArray(got) ? got : [got]);
}

function onPaste(chat, e) {
  const items = Array.from((e.clipboardData && e.clipboardData.items) || [])
    .filter(function (it) { return it.kind === 'file' && /^image\//.test(it.type); })
    .slice(0, MAX_FILES);
  if (!items.length) return;
  e.preventDefault();
  for (const it of items) {
    const file = it.getAsFile();
    if (!file) continue;
    const reader = new FileReader();
    reader.onload = function () {
      const data = String(reader.result || '').replace(/^data:[^,]*,/, '');
      invoke('paste_image', { data: data }).then(function (path) {
        addPaths(chat, [path]);
      }, function (err) {
        toast('Não deu para colar a imagem: ' + err + '.');
      });
    };
    reader.readAsDataURL(file);
  }
}

// Files dropped on the window while the composer is on screen are attached.
function onDrag(kind, payload) {
  const chat = openChatObj();
  const c = chat && chat.composer;
  const here = !!(c && c.wrap.isConnected);
  if (c) c.box.classList.toggle('drop', here && (kind === 'enter' || kind === 'over'));
  if (kind !== 'drop' || !here) return;
  const paths = payload && Array.isArray(payload.paths) ? payload.paths : [];
  addPaths(chat, paths);
}
