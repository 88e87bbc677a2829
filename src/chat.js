// The chat view: one conversation per project folder and assistant, drawn from
// the lines the native side pushes. The native side owns the conversation
// (turns, queue, permission rules); this script draws it and sends what the
// person does. Answers are built from elements and text nodes only: no text of
// an agent ever becomes markup.
'use strict';

// ---- chat records ------------------------------------------------------------------

// The key that names a chat, formed as the native side forms it: "dir:" and
// the folder for Claude Code, the kind, ":dir:" and the folder for the others.
function chatKey(provider, cwd) {
  const kind = provider || 'claude';
  return (kind === 'claude' ? '' : kind + ':') + 'dir:' + norm(cwd);
}

const chats = new Map();

// The record of a chat; opening a folder again from elsewhere replaces its
// title, added folders and context.
function chatFor(provider, target) {
  const t = target || {};
  const key = chatKey(provider, t.cwd);
  let chat = chats.get(key);
  if (!chat) {
    const pr = getPrefs()[provider] || {};
    chat = {
      key: key,
      provider: provider,
      cwd: t.cwd,
      title: t.title || folderName(t.cwd),
      addDirs: [],
      context: '',
      busy: false,
      loaded: false,
      buffer: null,
      perms: new Map(),
      files: [],
      draft: '',
      mode: pr.mode,
      model: pr.model,
      effort: pr.effort,
      tools: new Map(),
      asks: new Map(),
      typing: null,
      queued: [],
      echo: [],
      orq: false,
      log: null,
      dots: null,
      composer: null,
      accounts: [],
      drawn: 0,
      // Where its turns stand (turnStarted in chat-tools.js).
      turnState: 'closed',
      queuedInTurn: 0,
      turnJustEnded: false,
      agentSide: false,
    };
    chats.set(key, chat);
  }
  if (t.title) chat.title = t.title;
  chat.addDirs = Array.isArray(t.addDirs) ? t.addDirs.slice() : chat.addDirs;
  if (typeof t.context === 'string') chat.context = t.context;
  // A chat opened for one job (making agents) offers starters of that job.
  if (Array.isArray(t.starters)) chat.starters = t.starters.slice();
  return chat;
}

function openChatObj() {
  return state.chat ? chats.get(state.chat) || null : null;
}

function atEnd(chat) {
  const log = chat && chat.log;
  if (!log) return true;
  return log.scrollHeight - log.scrollTop - log.clientHeight < 80;
}

function toEnd(chat) {
  if (chat && chat.log) chat.log.scrollTop = chat.log.scrollHeight;
}

// While lines are drawn in a batch: for each chat, whether its reader was at
// the end before the batch's first change; the scroll waits for the batch's end.
let followBatch = null;

// Runs a change to the conversation; follows the end only when the reader
// was there before it (a long answer adds far more than any margin).
function follow(chat, change, always) {
  if (followBatch) {
    if (always || !followBatch.has(chat)) followBatch.set(chat, !!always || followBatch.get(chat) || atEnd(chat));
    return change();
  }
  const was = always || atEnd(chat);
  const r = change();
  if (was) toEnd(chat);
  return r;
}

// Runs many changes with one measure before them and one scroll after them,
// so that a batch costs one layout however many lines it draws.
function followAll(changes) {
  if (followBatch) return changes();
  followBatch = new Map();
  let r;
  try {
    r = changes();
  } finally {
    const seen = followBatch;
    followBatch = null;
    for (const [chat, was] of seen) flushTyping(chat, was);
    for (const [chat, was] of seen) if (was) toEnd(chat);
  }
  return r;
}

function onScreen(chat) {
  return !!chat && state.chat === chat.key;
}

// ---- the context text other views build --------------------------------------------

function qoxContext(title, cwd, steps, portList, running) {
  const parts = ['Você está sendo usado dentro do Qox Util, um painel que liga e desliga servidores locais de desenvolvimento.'];
  parts.push('Projeto aberto: ' + (title || folderName(cwd)) + '. Pasta: ' + cwd + '.');
  if (steps && steps.length) {
    parts.push('O esquema deste projeto sobe: ' + steps.map(function (s) {
      return '"' + s.command + '" em ' + s.cwd;
    }).join('; ') + '.');
  }
  if (portList && portList.length) parts.push('Portas usadas: ' + portList.join(', ') + '.');
  if (running === true) parts.push('Agora os servidores deste projeto estão rodando.');
  else if (running === false) parts.push('Agora os servidores deste projeto estão parados.');
  parts.push('Responda em português do Brasil, de forma direta e curta.');
  return parts.join(' ');
}

// ---- opening and leaving --------------------------------------------------------------

function openChat(target, provider) {
  const t = target || {};
  if (!t.cwd) {
    toast('Esse item não tem uma pasta registrada para abrir o chat.');
    return null;
  }
  const prov = provider || getPrefs().provider;
  const chat = chatFor(prov, t);
  const remember = hookFn('rememberChat');
  if (remember) {
    try {
      remember({ cwd: t.cwd, title: chat.title, context: chat.context });
    } catch (e) {
      console.error(e);
    }
  }
  if (state.chat && state.chat !== chat.key) leaveChat();
  if (state.mode !== 'chats') state.backTo = state.mode;
  state.mode = 'chats';
  state.chat = chat.key;
  state.sidebarSig = '';
  state.paneSig = '';
  render();
  wantComposer(chat);
  checkStatus(prov);
  loadModels(prov);
  invoke('accounts_for', { cwd: chat.cwd }).then(function (list) {
    chat.accounts = Array.isArray(list) ? list : [];
  }, function () {
    chat.accounts = [];
  }).then(function () { drawIntro(chat); });
  if (!chat.loaded) loadChat(chat);
  else invoke('chat_open', { key: chat.key, provider: chat.provider, replay: false }).catch(function () {});
  return chat;
}

async function loadChat(chat) {
  chat.loaded = true;
  chat.buffer = [];
  let st;
  try {
    st = await invoke('chat_open', { key: chat.key, provider: chat.provider, replay: true });
  } catch (e) {
    // The chat stays a new one; what arrived meanwhile is dropped with it.
    chat.buffer = null;
    return;
  }
  const lines = (st && Array.isArray(st.lines)) ? st.lines : [];
  followAll(function () { follow(chat, function () {
    for (const line of lines) handleChatEvent(chat, line, false);
    if (lines.length) note(chat, 'Conversa anterior carregada. O ' + providerOf(chat.provider).name + ' lembra dela.');
    chat.queued = Array.isArray(st.queued) ? st.queued.slice() : [];
    markQueuedAfterReplay(chat);
    // An answer that is still being typed keeps its place for its line.
    if (!st.busy) dropAnswerSlot(chat);
    if (st.busy) {
      chat.busy = true;
      showDots(chat);
    } else {
      settleOpenTools(chat);
    }
    for (const req of (st.pending || [])) {
      const line = isObj(req) ? req : parseJson(req);
      if (isObj(line)) drawControlRequest(chat, line);
    }
    const resume = hookFn('orqResume');
    if (st.orq && resume) {
      chat.orq = true;
      chat.busy = true;
      resume(chat, st.live || []);
    }
  }, true); });
  const buffered = chat.buffer || [];
  chat.buffer = null;
  // A live line may have come as its text or already read: both sides are
  // compared as read and written again.
  const seen = buffered.length ? new Set(lines.slice(-REPLAY_DEDUP).concat(st.live || []).map(lineKey)) : null;
  followAll(function () {
    for (const line of buffered) {
      if (!seen.has(lineKey(line))) handleChatEvent(chat, line, true);
    }
  });
  updateQueueBox(chat);
  updateComposer(chat);
}

// One text for a line, whichever form it came in.
function lineKey(line) {
  const read = typeof line === 'string' ? parseJson(line) : line;
  return read === undefined ? String(line) : JSON.stringify(read);
}

function leaveChat() {
  closeMenu();
  if (!state.chat) return;
  const key = state.chat;
  state.chat = null;
  state.paneSig = '';
  invoke('chat_leave', { key: key }).catch(function () {});
}

function goBack() {
  const back = hookFn('chatsBack');
  if (back) {
    back();
    return;
  }
  leaveChat();
  if (state.backTo) state.mode = state.backTo;
  state.sidebarSig = '';
  render();
}

function switchProvider(chat, provider) {
  if (provider === chat.provider) return;
  const p = getPrefs();
  p.provider = provider;
  savePrefs();
  const other = chatFor(provider, { cwd: chat.cwd, title: chat.title, addDirs: chat.addDirs, context: chat.context });
  if (!other.draft && !other.files.length && (chat.draft || chat.files.length)) {
    other.draft = chat.draft;
    other.files = chat.files;
    chat.draft = '';
    chat.files = [];
    if (chat.composer) {
      chat.composer.area.value = '';
      drawFiles(chat);
    }
    if (other.composer) {
      other.composer.area.value = other.draft;
      drawFiles(other);
    }
  }
  openChat({ cwd: chat.cwd, title: chat.title, addDirs: chat.addDirs, context: chat.context }, provider);
}

// ---- the view ------------------------------------------------------------------------------

function screenOf(chat) {
  const st = state[chat.provider];
  if (!st) return 'checking';
  if (!st.found) return 'missing';
  if (!st.logged_in && st.unchecked) return 'unchecked';
  if (!st.logged_in) return 'signedout';
  return 'chat';
}

function redrawChat() {
  if (!state.chat) return;
  const chat = openChatObj();
  if (!chat) return;
  const sig = 'chat:' + chat.key + ':' + screenOf(chat);
  if (state.paneSig !== state.mode + ':' + sig) renderPane();
  else patchChat();
}

function chatView() {
  const chat = openChatObj();
  if (!chat) {
    return { sig: 'chat:none', build: function () { return emptyState('Chat', 'Esta conversa não está aberta.', 'chat'); } };
  }
  const screen = screenOf(chat);
  return {
    sig: 'chat:' + chat.key + ':' + screen,
    build: function () {
      const body = screen === 'chat' ? [logOf(chat), composerOf(chat)] : statusScreen(chat, screen);
      return h('div', { class: 'chat', 'data-key': chat.key }, [chatHead(chat, screen), body]);
    },
    patch: patchChat,
  };
}

// Cheap updates on every redraw of an unchanged pane (each process snapshot).
function patchChat() {
  const chat = openChatObj();
  if (!chat) return;
  const head = document.querySelector('#pane .chat-head');
  if (head) {
    for (const tab of head.querySelectorAll('.ptab')) {
      const other = chats.get(chatKey(tab.getAttribute('data-provider'), chat.cwd));
      const busy = !!(other && other.busy);
      if (tab.classList.contains('answering') !== busy) tab.classList.toggle('answering', busy);
    }
  }
  updateLinkDots(chat);
  updateComposer(chat);
}

function chatHead(chat, screen) {
  const prov = providerOf(chat.provider);
  const badge = hookFn('limitBadge');
  let badgeEl = null;
  if (badge) {
    try {
      badgeEl = badge(chat);
    } catch (e) {
      console.error(e);
    }
  }
  const tabs = h('div', { class: 'ptabs', role: 'tablist', 'aria-label': 'Assistentes' }, PROVIDERS.map(function (p) {
    const other = chats.get(chatKey(p.id, chat.cwd));
    return h('button', {
      type: 'button',
      class: ['ptab', other && other.busy ? 'answering' : ''],
      role: 'tab',
      'data-provider': p.id,
      'aria-selected': p.id === chat.provider ? 'true' : 'false',
      title: p.tool,
      onclick: function () { switchProvider(chat, p.id); },
    }, [brandIcon(p.id), h('span', { class: 'ptab-name' }, p.name), h('span', { class: 'busy-dot', 'aria-hidden': 'true' })]);
  }));
  tabGroup(tabs);
  const memory = hookFn('openMemory');
  const free = typeof FREE_CONTEXT === 'string' && chat.context === FREE_CONTEXT;
  return h('header', { class: 'chat-head' }, [
    btn('Voltar', { icon: 'back', cls: 'round ghost', title: 'Voltar', onclick: goBack }),
    h('div', { class: 'ch-text' }, [
      h('h2', { title: chat.title }, chat.title),
      // A free chat's folder is the program's own scratch, not the person's.
      free ? h('span', { class: 'ch-sub' }, [h('span', { class: 'ch-tool' }, prov.tool), h('span', { class: 'ch-path' }, ' · chat livre, sem pasta de projeto')])
        : h('span', { class: 'ch-sub', title: chat.cwd }, [h('span', { class: 'ch-tool' }, prov.tool), h('span', { class: 'ch-path' }, ' · ' + chat.cwd)]),
    ]),
    h('div', { class: 'ch-acts' }, [
      badgeEl,
      tabs,
      memory ? btn('Memória do projeto', { icon: 'layers', cls: 'round ghost', title: 'Memória do projeto', onclick: function () { memory(chat); } }) : null,
      screen === 'chat' ? btn('Nova conversa', { icon: 'plus', cls: 'small', title: 'Começar uma conversa nova', onclick: function () { newConversation(chat); } }) : null,
    ]),
  ]);
}

function statusScreen(chat, screen) {
  const prov = providerOf(chat.provider);
  if (screen !== 'checking') {
    keepHeldKeys(chat);
    const kept = String(chat.draft || '').trim();
    const el = statusScreenOf(chat, screen, prov);
    if (kept) el.appendChild(h('p', { class: 'kept-draft' }, 'O que você escreveu fica guardado para quando o chat abrir: “' + kept + '”'));
    return el;
  }
  return statusScreenOf(chat, screen, prov);
}

// A screen drawn in place of a dialog, a check or a chat takes the keyboard
// when it is nowhere (the dialog or the screen that had it is gone) or when
// the chat's composer was asked for and this screen came instead: its first
// control, so a Tab or an Enter does what it shows.
function giveScreenFocus(pane) {
  if (document.querySelector('dialog[open]')) return;
  const chat = openChatObj();
  const a = document.activeElement;
  const nowhere = !a || a === document.body || !a.isConnected;
  if (!nowhere && !(chat && composerWanted === chat.key)) return;
  const area = chat && chat.composer && chat.composer.area;
  const first = pane.querySelector('.chat-screen button:not([disabled])') || (area && area.isConnected ? area : null);
  if (first) first.focus({ preventScroll: true });
}

// A screen of the chat that stands in for the composer: its buttons carry
// the title and the text as their description, since focus lands on the
// first button and the reason must be heard with it.
function chatScreen(prov, title, text, buttons) {
  const head = h('b', {}, title);
  const body = h('p', {}, text);
  for (const b of buttons) describeBy(b, [head, body]);
  return h('div', { class: 'chat-screen' }, [
    h('span', { class: 'screen-mark' }, brandIcon(prov.id, 'lg')),
    head,
    body,
    buttons.length ? h('div', { class: 'acts center' }, buttons) : null,
  ]);
}

function statusScreenOf(chat, screen, prov) {
  if (screen === 'checking') {
    return chatScreen(prov, 'Procurando o ' + prov.name + '…', 'Verificando se o ' + prov.tool + ' está instalado e conectado.', []);
  }
  if (screen === 'missing') {
    return chatScreen(prov, prov.tool + ' não encontrado', prov.missing, [
      btn('Verificar de novo', { cls: 'white', onclick: function () { recheck(chat); } }),
    ]);
  }
  if (screen === 'unchecked') {
    // The check did not finish: nothing is known of the account either way.
    return chatScreen(prov, 'Não consegui verificar a conta do ' + prov.name,
      'O Qox Util não conseguiu terminar a verificação: ' + state[chat.provider].unchecked +
        '. Isso não quer dizer que ele esteja desconectado.', [
        btn('Verificar de novo', { cls: 'white', onclick: function () { recheck(chat, false); } }),
        btn('Abrir o chat assim mesmo', { onclick: function () {
          state[chat.provider] = Object.assign({}, state[chat.provider], { logged_in: true, unchecked: '' });
          redrawChat();
          wantComposer(chat);
        } }),
      ]);
  }
  return chatScreen(prov, 'Conecte o ' + prov.name,
    'O ' + prov.tool + ' está instalado, mas ainda não está conectado à sua conta. O login abre num terminal e no seu navegador; o Qox Util não vê sua senha.', [
      btn(prov.id === 'codex' ? 'Conectar o Codex' : 'Fazer login', { cls: 'white', onclick: function () { signIn(chat); } }),
      btn('Já conectei', { onclick: function () { recheck(chat, true); } }),
    ]);
}

async function signIn(chat) {
  const prov = providerOf(chat.provider);
  try {
    await invoke(prov.id + '_login');
  } catch (e) {
    // Without a terminal to open, the login is still one command away.
    const noTerminal = String(e).startsWith('não consegui abrir o terminal de login');
    toast('Erro: ' + e + (noTerminal ? '. Rode “' + prov.login + '” num terminal e toque em “Já conectei”.' : ''));
    return;
  }
  if (prov.id === 'kilo') {
    // Read the account's models again at the next open.
    delete state.models.kilo;
    delete modelAsks.kilo;
    toast('Abri o login do ' + prov.name + ' num terminal. Depois de conectar, abra o chat de novo para ver os modelos da conta.');
  } else {
    toast('Abri o login num terminal. Quando terminar, toque em “Já conectei”.');
  }
}

async function recheck(chat, afterLogin) {
  const st = await checkStatus(chat.provider, true);
  if (st.found && !st.logged_in && afterLogin !== false) {
    toast('Ainda não conectado. Termine o login no terminal e toque em “Já conectei”.');
  }
}

async function newConversation(chat) {
  if (chat.orq) {
    toast('Pare a orquestra antes de começar uma conversa nova.');
    return;
  }
  const prov = providerOf(chat.provider);
  const ok = await confirmDialog({
    title: 'Começar uma conversa nova?',
    note: 'A conversa atual com o ' + prov.name + ' em ' + chat.title + ' será apagada: ela some de Conversas e o ' +
      prov.name + ' não lembra mais dela.',
    okLabel: 'Apagar e começar outra',
    danger: true,
  });
  if (!ok) return;
  try {
    await invoke('chat_clear', { key: chat.key });
  } catch (e) {
    toast('Erro: ' + e);
    // Drawn again from what the disk kept, which is what the next start shows.
    reloadChat(chat);
    return;
  }
  const forget = hookFn('orqForget');
  if (forget) forget(chat);
  resetLog(chat);
}

// The chat drawn again from its log on disk (when it is open and not being
// answered).
function reloadChat(chat) {
  if (chats.get(chat.key) !== chat || chat.buffer) return;
  resetLog(chat);
  loadChat(chat);
}

function resetLog(chat) {
  chat.busy = false;
  chat.perms.clear();
  chat.tools.clear();
  chat.asks.clear();
  chat.typing = null;
  chat.dots = null;
  chat.queued = [];
  chat.echo = [];
  chat.drawn = 0;
  chat.turnState = 'closed';
  chat.queuedInTurn = 0;
  chat.turnJustEnded = false;
  chat.answerSlot = null;
  if (chat.chunks) chat.chunks.disconnect();
  chat.chunks = null;
  chat.chunkWait = null;
  chat.chunkLater = null;
  if (chat.log) chat.log.replaceChildren();
  drawIntro(chat);
  updateQueueBox(chat);
  updateComposer(chat);
}

// ---- the conversation log ------------------------------------------------------------------

function logOf(chat) {
  if (!chat.log) {
    chat.log = h('div', { class: 'chat-log', role: 'log', 'aria-live': 'polite' });
    chat.col = h('div', { class: 'chat-col' });
    chat.log.appendChild(chat.col);
    drawIntro(chat);
  }
  return chat.log;
}

function colOf(chat) {
  logOf(chat);
  return chat.col;
}

// Whether an element stands in the chat's column. The column is built while
// the log may not be on the page (a replay, another screen shown), so being
// in the document says nothing.
function inColumn(chat, el) {
  return !!el && !!chat.col && el.parentNode === chat.col;
}

// Adds an element to the conversation, before the thinking dots.
function addItem(chat, el) {
  const col = colOf(chat);
  if (chat.intro) {
    chat.intro.remove();
    chat.intro = null;
  }
  chat.drawn += 1;
  if (chat.typedAt && chat.typedAt.parentNode === col) col.insertBefore(el, chat.typedAt);
  else if (chat.agentSide && inColumn(chat, chat.answerSlot)) col.insertBefore(el, chat.answerSlot);
  else if (chat.dots && chat.dots.parentNode === col) col.insertBefore(el, chat.dots);
  else col.appendChild(el);
  return el;
}

function drawIntro(chat) {
  if (!chat.log || chat.drawn > 0) return;
  const prov = providerOf(chat.provider);
  const kids = [
    h('span', { class: 'screen-mark' }, brandIcon(prov.id, 'lg')),
    h('h3', {}, prov.name + ' em ' + chat.title),
    h('p', {}, prov.hello),
  ];
  if (prov.id === 'kilo') {
    kids.push(btn('Conectar conta do Kilo ou chave do OpenRouter', { cls: 'small', onclick: function () { signIn(chat); } }));
  }
  if (chat.accounts && chat.accounts.length) {
    kids.push(h('div', { class: 'acct-chips' }, chat.accounts.map(accountChip)));
  }
  kids.push(h('div', { class: 'starters' }, (chat.starters || STARTERS).map(function (s) {
    return btn(s, { cls: 'small', onclick: function () { fillComposer(chat, s); } });
  })));
  const intro = h('div', { class: 'chat-intro' }, kids);
  if (chat.intro) chat.intro.replaceWith(intro);
  else colOf(chat).insertBefore(intro, colOf(chat).firstChild);
  chat.intro = intro;
}

function accountChip(a) {
  const kind = String((a && a.kind) || '');
  const project = (a && a.project && a.project.name) || '';
  const account = String((a && a.account) || '');
  const service = kind === 'supabase' ? 'Supabase' : kind === 'vercel' ? 'Vercel' : kind;
  let title = service + ' · conta ' + account;
  if (a && a.linked === false) title += ' (reconhecido pelo nome da pasta)';
  return h('span', { class: 'acct-chip', title: title }, [brandIcon(kind), h('b', {}, project), h('span', {}, account)]);
}

function note(chat, text, cls) {
  const el = h('div', { class: ['note-line', cls] }, text);
  follow(chat, function () { addItem(chat, el); }, cls === 'error');
  return el;
}

function errorNote(chat, text) {
  return note(chat, String(text), 'error');
}

function showDots(chat) {
  if (chat.dots && chat.dots.isConnected) return;
  const prov = providerOf(chat.provider);
  chat.dots = h('div', { class: 'thinking', 'aria-label': prov.name + ' está pensando' }, [
    brandIcon(prov.id),
    h('span', { class: 'dots' }, [h('i'), h('i'), h('i')]),
  ]);
  follow(chat, function () { colOf(chat).appendChild(chat.dots); });
}

function hideDots(chat) {
  if (chat.dots) chat.dots.remove();
  chat.dots = null;
}

function userBubble(chat, text, files, mark) {
  const el = h('div', { class: ['msg', 'me', mark] }, [
    h('div', { class: 'bubble' }, [
      text ? h('div', { class: 'msg-text' }, text) : null,
      files && files.length ? h('div', { class: 'msg-files' }, files.map(function (f) {
        return h('button', { type: 'button', class: 'file-chip', title: 'Mostrar na pasta: ' + f, onclick: function () { revealPath(f); } },
          [icon('file'), folderName(f)]);
      })) : null,
    ]),
    h('span', { class: 'msg-mark' }, mark === 'waiting' ? 'na fila' : mark === 'dropped' ? 'não enviada' : ''),
  ]);
  el.dataset.text = text || '';
  return el;
}

function setMark(el, mark) {
  el.classList.remove('waiting', 'dropped');
  if (mark) el.classList.add(mark);
  const m = el.querySelector('.msg-mark');
  if (m) m.textContent = mark === 'waiting' ? 'na fila' : mark === 'dropped' ? 'não enviada' : '';
}

function waitingBubbles(chat) {
  return chat.col ? Array.from(chat.col.querySelectorAll('.msg.me.waiting')) : [];
}

// Messages given up: the last `n` bubbles still waiting. The queue leaves
// whole, so the ones waiting before them were sent with an earlier turn.
function markDropped(chat, n) {
  const list = waitingBubbles(chat);
  list.forEach(function (el, i) { setMark(el, i < list.length - n ? '' : 'dropped'); });
  dropAnswerSlot(chat);
}

// The place kept, above the messages queued during a turn, for what that
// turn still says: held from the first of them to the turn's end.
function holdAnswerPlace(chat) {
  if (!inColumn(chat, chat.answerSlot)) chat.answerSlot = addItem(chat, h('div', { class: 'answer-slot', hidden: true }));
}

function dropAnswerSlot(chat) {
  if (chat.answerSlot) chat.answerSlot.remove();
  chat.answerSlot = null;
}

// This view's acts on that place, for the turn state kept in chat-tools.js.
const ANSWER_PLACE = { hold: holdAnswerPlace, drop: dropAnswerSlot };

// A replayed log cannot tell which queued messages were sent since: only as
// many of the last queued bubbles as still wait keep their mark.
function markQueuedAfterReplay(chat) {
  const list = waitingBubbles(chat);
  const keep = chat.queued.length;
  list.forEach(function (el, i) {
    if (i < list.length - keep) setMark(el, '');
  });
}
