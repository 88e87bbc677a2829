'use strict';
// The phone's page: pairing from the link's fragment, the chat list, one
// chat at a time, files sent to the PC and web push notices.

const PROVIDER_IDS = ['claude', 'codex', 'antigravity', 'kilo'];
// From far away nobody turns on "Não perguntar" or full access: only the
// modes that still ask are offered.
const MODES = {
  claude: [['manual', 'Perguntar sempre'], ['acceptEdits', 'Aceitar edições'], ['plan', 'Só planejar']],
  other: [['read', 'Só ler'], ['write', 'Editar na pasta']],
};
const ORQ_MODES = [['', 'Um só'], ['auto', 'Orquestra automática'], ['fallback', 'Reserva'], ['relay', 'Revezamento'], ['compare', 'Comparar']];
const RUN_HINT = 'Quando sugerir um comando para a pessoa rodar, mostre-o num bloco de código bash de uma linha só: o Qox Util põe um botão para rodá-lo.';
const TURN_HINT = 'Não inicie servidores que ficam rodando sem terminar (eles travam a resposta): mostre o comando num bloco bash de uma linha.';
const ORQ_NO_ASK = 'A pessoa escolheu o modo sem perguntas: não peça confirmação e não faça perguntas. Decida o que for razoável, faça, e diga no fim o que decidiu.';
const RECENT_KEY = 'qox.aparelho.recentes';
const PREFS_KEY = 'qox.aparelho.preferencias';
// Raw bytes per piece: sealed and wrapped, a piece stays well under what the relay takes in one message.
const CHUNK = 192 * 1024;
const MAX_FILE = 300 * 1024 * 1024;

const $ = function (id) { return document.getElementById(id); };

// `unsure`: messages whose connection fell before the PC answered, checked
// against the chat once it is loaded again.
const ui = { screen: null, chat: null, pairing: null, pendingFiles: [], unsure: [] };

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.hidden = false;
  clearTimeout(toast.timer);
  toast.timer = setTimeout(function () { t.hidden = true; }, 4000);
}

function readJson(key, fallback) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return v === null ? fallback : v;
  } catch (e) {
    return fallback;
  }
}
function writeJson(key, v) {
  try {
    localStorage.setItem(key, JSON.stringify(v));
  } catch (e) {
    // The choice lasts only for this page then.
  }
}

function prefs() {
  const p = readJson(PREFS_KEY, {});
  return isObj(p) ? p : {};
}
function setPref(k, v) {
  const p = prefs();
  p[k] = v;
  writeJson(PREFS_KEY, p);
}

function norm(path) {
  const p = String(path || '');
  const c = p.replace(/\/+$/, '');
  return c === '' && p !== '' ? '/' : c;
}
function chatKey(provider, cwd) { return (provider === 'claude' ? '' : provider + ':') + 'dir:' + norm(cwd); }
function folderName(cwd) { return norm(cwd).split('/').filter(Boolean).pop() || cwd; }

function show(screen) {
  ui.screen = screen;
  for (const s of ['start', 'chats', 'chat']) $('screen-' + s).hidden = s !== screen;
  document.body.dataset.screen = screen;
}

// ---- the link ------------------------------------------------------------------------

const link = new PcLink({
  state: function (name, text) {
    $('status').dataset.state = name;
    $('status-text').textContent = name === 'pronto' ? 'Conectado' : text;
    // The tooltip says no more than the status: cleared with it.
    $('status').title = name === 'pronto' ? '' : text;
    syncComposer();
  },
  chat: function (key, line) {
    const c = ui.chat;
    if (!c || key !== c.key) return;
    if (c.buffer) c.buffer.push(line);
    else {
      drawLine(c.view, line, true);
      afterLineSoon(c);
    }
  },
  // Lines of the chat were dropped on the way: it is loaded again.
  reload: function (key) {
    const c = ui.chat;
    if (c && key === c.key) openChat(c.target, c.provider, true);
  },
  paired: function (pairing) {
    ui.pairing = pairing;
    history.replaceState(null, '', location.pathname);
    showChats();
    toast(pairing.pcName ? 'Pareado com “' + pairing.pcName + '”.' : 'Pareado com o PC.');
  },
  ready: function () {
    if ($('screen-chats').dataset.refused === '1') showChats();
    else if (ui.screen === 'chats') loadList();
    if (ui.chat) openChat(ui.chat.target, ui.chat.provider, true);
    refreshPush().then(tiePush);
  },
  // Only while pairing: there is no pairing to keep yet.
  refused: function (text) {
    showStart(text);
    $('status').dataset.state = 'fora';
    $('status-text').textContent = 'Recusado';
  },
  // A paired phone turned away: the pairing stays and the link tries again;
  // forgetting it is the person's choice ("Esquecer o pareamento").
  turnedAway: function (text) {
    if (ui.screen === 'chat') ui.chat = null;
    show('chats');
    $('screen-chats').dataset.refused = '1';
    $('chat-list').replaceChildren(el('div', { class: 'refused card' }, [
      el('b', {}, text),
      el('small', {}, 'O pareamento continua guardado neste celular, e ele tenta conectar de novo de tempos em tempos.'),
    ]));
    $('chat-list-hint').hidden = true;
  },
});

function showStart(error) {
  show('start');
  $('start-error').hidden = !error;
  $('start-error').textContent = error || '';
}

// The PC this phone is paired with, as the pairing link named it.
function pcLabel(p) { return p && p.pcName ? p.pcName : 'o PC de antes'; }

// Leaving a PC: its notices stop here and on the PC, and the PC forgets
// this device, as far as it can be reached.
async function leavePc(pairing) {
  const sub = await currentSub().catch(function () { return null; });
  if (sub) {
    if (link.keys) await link.call('push_forget', { endpoint: sub.endpoint }, { limit: 5000 }).catch(function () {});
    await sub.unsubscribe().catch(function () {});
  }
  if (pairing) await link.leave(pairing);
  else link.stop();
  try {
    await PairingStore.clear();
  } catch (e) {
    // Nothing kept to clear.
  }
  ui.pairing = null;
  ui.chat = null;
}

async function forget() {
  await leavePc(link.keys ? ui.pairing : null);
  showStart('');
}

// A pairing link: pairs this phone, but never trades the PC it is paired
// with for another one without asking.
async function startPairing(text) {
  const offer = QoxCrypto.readPayload(text);
  if (!offer) {
    showStart('Este link não é um código de pareamento do Qox Util. Gere um código novo no PC.');
    return;
  }
  history.replaceState(null, '', location.pathname);
  const current = ui.pairing;
  let keyPair = null;
  if (current && current.host !== offer.host) {
    const next = offer.name || 'outro PC';
    const yes = window.confirm('Este celular está pareado com “' + pcLabel(current) + '”. Parear com “' + next +
      '” no lugar? O pareamento com “' + pcLabel(current) + '” será esquecido.');
    if (!yes) {
      if (ui.screen !== 'chats' && ui.screen !== 'chat') showChats();
      if (!link.ws && !link.keys) link.start(current);
      return;
    }
    await leavePc(current);
  } else if (current) {
    // The same PC again: same key, same device on the PC.
    keyPair = current.keyPair;
    link.stop();
  }
  show('start');
  $('start-error').hidden = true;
  link.pair(offer, keyPair);
}

// ---- chat list -----------------------------------------------------------------------

function recents() {
  const r = readJson(RECENT_KEY, []);
  return Array.isArray(r) ? r.filter(function (x) { return isObj(x) && typeof x.cwd === 'string' && x.cwd; }) : [];
}
function remember(target) {
  const list = recents().filter(function (x) { return norm(x.cwd) !== norm(target.cwd); });
  list.unshift({ cwd: target.cwd, title: target.title, at: Date.now() });
  writeJson(RECENT_KEY, list.slice(0, 20));
}

function showChats() {
  show('chats');
  $('screen-chats').dataset.refused = '';
  const p = ui.pairing;
  const day = p ? new Date(p.pairedAt).toLocaleDateString('pt-BR') : '';
  $('device-about').textContent = !p ? '' : p.pcName
    ? 'Pareado com “' + p.pcName + '” como “' + p.name + '” em ' + day + '.'
    : 'Pareado como “' + p.name + '” em ' + day + '.';
  drawWho();
  loadList();
}

function defaultProvider() {
  const p = prefs().provider;
  return PROVIDER_IDS.includes(p) ? p : 'claude';
}

function drawWho() {
  const box = $('folder-who');
  const cur = defaultProvider();
  box.replaceChildren.apply(box, PROVIDER_IDS.map(function (id) {
    const b = el('button', { class: 'chip', type: 'button', 'aria-pressed': id === cur ? 'true' : 'false' }, NAMES[id]);
    b.addEventListener('click', function () {
      setPref('provider', id);
      drawWho();
    });
    return b;
  }));
}

let listLoads = 0;

async function loadList() {
  if (link.state !== 'pronto' && !link.ws) return;
  const mine = ++listLoads;
  const seen = new Set();
  const rows = [];
  const addRow = function (cwd, title, where) {
    if (typeof cwd !== 'string' || !cwd || seen.has(norm(cwd))) return;
    seen.add(norm(cwd));
    rows.push({ cwd: cwd, title: title || folderName(cwd), where: where });
  };
  for (const r of recents()) addRow(r.cwd, r.title, 'aberta neste celular');
  const [favs, hist] = await Promise.all([
    link.call('fav_list', {}).catch(function () { return []; }),
    link.call('history_list', {}).catch(function () { return []; }),
  ]);
  for (const f of Array.isArray(favs) ? favs : []) {
    const step = (Array.isArray(f.steps) ? f.steps : []).find(function (s) { return isObj(s) && typeof s.cwd === 'string' && s.cwd; });
    if (step) addRow(step.cwd, typeof f.name === 'string' ? f.name : '', 'favorito');
  }
  for (const h of Array.isArray(hist) ? hist : []) if (isObj(h)) addRow(h.cwd, '', 'rodou no PC');
  // A newer load, or a refusal heard meanwhile (whose notice holds the
  // list's place), shows instead of this one.
  if (mine !== listLoads || ui.screen !== 'chats' || $('screen-chats').dataset.refused === '1') return;
  const list = $('chat-list');
  list.replaceChildren.apply(list, rows.map(function (r) {
    const row = el('button', { class: 'pick-row', type: 'button', 'data-cwd': r.cwd }, [
      el('span', { class: 'blob' }, (r.title || '?').slice(0, 1).toUpperCase()),
      el('span', { class: 'pick-main' }, [el('b', {}, r.title), el('small', {}, r.cwd)]),
      el('small', { class: 'pick-where' }, r.where),
    ]);
    row.addEventListener('click', function () { openChat({ cwd: r.cwd, title: r.title }, defaultProvider()); });
    return row;
  }));
  $('chat-list-hint').hidden = rows.length > 0;
}

// ---- one chat ----------------------------------------------------------------------

function fillSelect(sel, options, value) {
  sel.replaceChildren.apply(sel, options.map(function (o) { return el('option', { value: o[0] }, o[1]); }));
  sel.value = value;
  if (sel.value !== value) sel.value = options[0][0];
}

function modeFor(provider) {
  const list = provider === 'claude' ? MODES.claude : MODES.other;
  const m = (prefs().modes || {})[provider];
  return list.some(function (x) { return x[0] === m; }) ? m : list[0][0];
}

async function openChat(target, provider, again) {
  const old = ui.chat;
  if (old && !again && old.key !== chatKey(provider, target.cwd)) link.call('chat_leave', { key: old.key }).catch(function () {});
  const chat = {
    key: chatKey(provider, target.cwd), provider: provider, target: target, cwd: target.cwd, title: target.title || folderName(target.cwd),
    busy: false, orq: false, queued: [], buffer: [], steps: new Map(), echo: [],
    changed: function () { scrollSoon(); },
    respond: function (key, requestId, args) { return link.call('chat_respond', Object.assign({ key: key, requestId: requestId }, args)); },
  };
  chat.view = newView(chat, chat.key, $('chat-col'), provider);
  ui.chat = chat;
  if (!again) remember(target);
  show('chat');
  $('chat-title').textContent = chat.title;
  $('chat-cwd').textContent = target.cwd;
  fillSelect($('chat-who'), PROVIDER_IDS.map(function (id) { return [id, NAMES[id]]; }), provider);
  fillSelect($('chat-mode'), provider === 'claude' ? MODES.claude : MODES.other, modeFor(provider));
  fillSelect($('orq-mode'), ORQ_MODES, prefs().orq || '');
  $('chat-col').replaceChildren();
  syncComposer();
  let st;
  try {
    st = await link.call('chat_open', { key: chat.key, provider: provider, replay: true });
  } catch (e) {
    if (ui.chat !== chat) return;
    chat.buffer = null;
    note(chat.view, 'Não consegui abrir a conversa: ' + e, 'error');
    return;
  }
  if (ui.chat !== chat) return;
  const lines = Array.isArray(st.lines) ? st.lines : [];
  for (const text of lines) drawLine(chat.view, parseLine(text), false);
  if (lines.length) note(chat.view, 'Conversa anterior carregada. O ' + NAMES[provider] + ' lembra dela.');
  else note(chat.view, 'Conversa nova com o ' + NAMES[provider] + ' em ' + chat.title + '.');
  chat.queued = Array.isArray(st.queued) ? st.queued.slice() : [];
  settleQueued(chat.view, chat.queued.length, st.busy === true);
  chat.view.busy = st.busy === true;
  if (!chat.view.busy) settleTools(chat.view);
  for (const req of Array.isArray(st.pending) ? st.pending : []) drawLine(chat.view, parseLine(req), true);
  if (st.orq === true) {
    chat.orq = true;
    chat.view.busy = true;
    for (const text of Array.isArray(st.live) ? st.live : []) drawLine(chat.view, parseLine(text), true);
  }
  const seen = new Set(lines.slice(-200).concat(Array.isArray(st.live) ? st.live : []));
  const buffered = chat.buffer;
  chat.buffer = null;
  for (const line of buffered) if (!seen.has(JSON.stringify(line))) drawLine(chat.view, line, true);
  afterLine(chat);
  scrollSoon(true);
  settleUnsure(chat);
}

function parseLine(v) {
  if (typeof v !== 'string') return v;
  try {
    return JSON.parse(v);
  } catch (e) {
    return null;
  }
}

function afterLine(chat) {
  if (chat.view.busy === false && chat.orq) chat.view.busy = true;
  drawQueue(chat);
  syncComposer();
}

// Live lines come by the thousand in a long answer: the queue and the
// composer follow them once a frame.
function afterLineSoon(chat) {
  if (chat.afterFrame) return;
  chat.afterFrame = true;
  nextFrame(function () {
    chat.afterFrame = false;
    if (ui.chat === chat) afterLine(chat);
  });
}

function drawQueue(chat) {
  const q = $('queue');
  q.hidden = !chat.queued.length;
  q.replaceChildren.apply(q, chat.queued.map(function (t) { return el('div', { class: 'queued' }, [el('small', {}, 'na fila'), ' ', cutText(t, 120)]); }));
}

let scrollTimer = null;
function scrollSoon(force) {
  const col = $('chat-col');
  const near = col.scrollHeight - col.scrollTop - col.clientHeight < 160;
  if (!near && !force) return;
  cancelAnimationFrame(scrollTimer);
  scrollTimer = requestAnimationFrame(function () { col.scrollTop = col.scrollHeight; });
}

function syncComposer() {
  const chat = ui.chat;
  if (!chat) return;
  const ready = link.state === 'pronto' || link.state === 'calado';
  const busy = chat.view.busy || chat.orq;
  const draft = $('draft').value.trim();
  $('send').disabled = !ready || (!draft && !ui.pendingFiles.length);
  $('stop').hidden = !busy;
  $('stop-label').textContent = chat.orq ? 'Parar orquestra' : 'Interromper';
  $('stop').disabled = !ready;
  $('send').dataset.state = busy ? 'busy' : 'idle';
  drawFiles();
}

function drawFiles() {
  const box = $('files');
  box.hidden = !ui.pendingFiles.length;
  box.replaceChildren.apply(box, ui.pendingFiles.map(function (f, i) {
    const x = el('button', { class: 'file-chip', type: 'button', 'aria-label': 'Tirar ' + f.name }, [f.name, f.path ? svgIcon('x') : el('span', { class: 'pct' }, f.pct + '%')]);
    x.addEventListener('click', function () {
      ui.pendingFiles.splice(i, 1);
      syncComposer();
    });
    return x;
  }));
}

function message(chat, text, files) {
  const provider = chat.provider;
  const team = {};
  for (const id of PROVIDER_IDS) team[id] = { mode: modeFor(id), model: '', effort: '' };
  return {
    provider: provider, cwd: chat.cwd, addDirs: [],
    context: [RUN_HINT, provider === 'claude' ? '' : TURN_HINT].filter(Boolean).join(' '),
    mode: modeFor(provider), model: '', effort: '', team: team, policy: {}, text: text, files: files,
  };
}

async function submit() {
  const chat = ui.chat;
  if (!chat) return;
  const text = $('draft').value.trim();
  if (ui.pendingFiles.some(function (f) { return !f.path; })) {
    toast('Espere o arquivo terminar de subir.');
    return;
  }
  const files = ui.pendingFiles.map(function (f) { return f.path; });
  if (!text && !files.length) return;
  const orq = $('orq-mode').value;
  if (orq && (chat.view.busy || chat.orq)) {
    toast('Espere esta resposta terminar para chamar a orquestra.');
    return;
  }
  $('draft').value = '';
  ui.pendingFiles = [];
  syncComposer();
  // The PC keeps this mark with the message, so what it holds can be asked
  // by it when the answer is lost.
  const mark = Array.from(crypto.getRandomValues(new Uint8Array(12)), function (b) { return b.toString(16).padStart(2, '0'); }).join('');
  ownMessage(chat.view, { text: text, files: files, queued: !orq && (chat.view.busy || chat.orq) });
  chat.echo.push(text);
  try {
    if (orq) {
      chat.orq = true;
      chat.view.busy = true;
      const prefsOf = {};
      for (const id of PROVIDER_IDS) prefsOf[id] = { mode: modeFor(id), model: '', effort: '' };
      await link.call('orq_run', {
        key: chat.key,
        req: {
          provider: chat.provider, cwd: chat.cwd, addDirs: [], folder: norm(chat.cwd), context: RUN_HINT, turnHint: TURN_HINT,
          noAskHint: ORQ_NO_ASK, text: text, files: files, choice: orq, noAsk: false, prefs: prefsOf,
        },
      });
    } else {
      chat.view.busy = true;
      await link.call('chat_send', { key: chat.key, msg: message(chat, text, files), sent: mark });
    }
  } catch (e) {
    // Late or cut off, the message may be running on the PC all the same.
    const unsure = !orq && (e === MAYBE_ARRIVED || e === LATE);
    if (unsure) ui.unsure.push({ key: chat.key, text: text, files: files, mark: mark });
    if (ui.chat !== chat) return;
    if (orq) {
      chat.orq = false;
      chat.view.busy = false;
    }
    if (unsure) {
      note(chat.view, e === LATE
        ? 'O PC demorou a responder com a mensagem a caminho: ela pode ter chegado ao PC. Assim que ele responder, a conversa mostra o que aconteceu.'
        : 'A conexão caiu com a mensagem a caminho: ela pode ter chegado ao PC. Quando a conexão voltar, a conversa é carregada de novo e mostra o que aconteceu.', 'error');
      if (e === LATE) settleUnsure(chat);
    } else {
      note(chat.view, String(e), 'error');
    }
    if (!orq) chat.view.busy = false;
  }
  syncComposer();
}

// Once a chat is loaded again: the PC says, by each message's mark, which
// of those whose answer was lost it holds. Only what it says it never got
// goes back to the draft; when it cannot tell (it is older, or still does
// not answer), the message may have arrived and nothing is sent again.
async function settleUnsure(chat) {
  const mine = ui.unsure.filter(function (u) { return u.key === chat.key; });
  if (!mine.length) return;
  ui.unsure = ui.unsure.filter(function (u) { return u.key !== chat.key; });
  let told;
  try {
    told = await link.call('chat_sent', { key: chat.key, marks: mine.map(function (u) { return u.mark; }) });
  } catch (e) {
    // Asked again once the link is back, or in a while if it stays.
    if (e === MAYBE_ARRIVED || e === LATE || e === 'Sem conexão com o PC.') {
      ui.unsure = ui.unsure.concat(mine);
      if (e === LATE) setTimeout(function () { if (ui.chat === chat) settleUnsure(chat); }, 3000);
      return;
    }
    told = null;
  }
  if (ui.chat !== chat) {
    ui.unsure = ui.unsure.concat(mine);
    return;
  }
  for (const u of mine) {
    const said = isObj(told) ? told[u.mark] : undefined;
    if (said === 'chegou' || said === 'na fila') {
      note(chat.view, 'A mensagem “' + cutText(u.text, 80) + '” chegou ao PC.');
      continue;
    }
    if (said === 'não chegou') {
      note(chat.view, 'A mensagem “' + cutText(u.text, 80) + '” não chegou ao PC. Ela voltou para a caixa de texto.', 'error');
      if (!$('draft').value.trim()) {
        $('draft').value = u.text;
        for (const f of u.files) ui.pendingFiles.push({ name: f.split(/[\\/]/).pop(), pct: 100, path: f });
      }
      continue;
    }
    note(chat.view, 'Não deu para saber se a mensagem “' + cutText(u.text, 80) + '” chegou ao PC: ela pode ter chegado. Confira a conversa antes de mandar de novo.', 'error');
  }
  syncComposer();
  scrollSoon(true);
}

async function stop() {
  const chat = ui.chat;
  if (!chat) return;
  try {
    if (chat.orq) await link.call('orq_stop', { key: chat.key });
    else await link.call('chat_interrupt', { key: chat.key });
  } catch (e) {
    toast(String(e));
  }
}

// ---- files --------------------------------------------------------------------------

// Sends one file in order; `progress(sent, size)` follows it. Answers the
// path on the PC, or throws the PC's own text.
async function upload(file, progress) {
  if (file.size > MAX_FILE) throw 'o arquivo é grande demais (o limite é 300 MB)';
  const begun = await link.call('file_begin', { name: file.name, size: file.size });
  const id = begun.id;
  try {
    let at = 0;
    while (at < file.size) {
      const piece = new Uint8Array(await file.slice(at, at + CHUNK).arrayBuffer());
      const got = await link.call('file_chunk', { id: id, at: at, data: QoxCrypto.b64e(piece) });
      at += piece.length;
      if (!isObj(got) || got.tot !== at) throw 'o PC recebeu um pedaço diferente do que foi mandado';
      progress(at, file.size);
    }
    const done = await link.call('file_end', { id: id });
    return done.path;
  } catch (e) {
    link.call('file_cancel', { id: id }).catch(function () {});
    throw e;
  }
}

async function sendLoose(file) {
  const box = $('send-file-state');
  box.hidden = false;
  const bar = el('span', { class: 'meter-fill' });
  bar.style.width = '0%';
  box.replaceChildren(el('b', {}, file.name), el('div', { class: 'meter' }, bar), el('small', {}, 'Enviando…'));
  try {
    const path = await upload(file, function (sent, size) { bar.style.width = Math.round(100 * sent / size) + '%'; });
    box.replaceChildren(el('b', {}, file.name), el('small', { class: 'ok' }, 'Chegou no PC: ' + path));
    box.dataset.path = path;
  } catch (e) {
    box.replaceChildren(el('b', {}, file.name), el('small', { class: 'err' }, 'Não foi: ' + e));
  }
}

async function attach(file) {
  const f = { name: file.name, pct: 0, path: '' };
  ui.pendingFiles.push(f);
  syncComposer();
  try {
    f.path = await upload(file, function (sent, size) {
      f.pct = Math.round(100 * sent / size);
      drawFiles();
    });
  } catch (e) {
    ui.pendingFiles = ui.pendingFiles.filter(function (x) { return x !== f; });
    toast('O arquivo não foi: ' + e);
  }
  syncComposer();
}

// ---- push notices --------------------------------------------------------------------

function pushSupported() { return 'serviceWorker' in navigator && 'PushManager' in window && 'Notification' in window; }

async function currentSub() {
  if (!pushSupported()) return null;
  const reg = await navigator.serviceWorker.getRegistration();
  return reg ? reg.pushManager.getSubscription() : null;
}

async function refreshPush() {
  if (!pushSupported()) {
    $('push-hint').textContent = 'Este navegador não recebe avisos. No iPhone, adicione esta página à tela de início primeiro.';
    $('push-on').hidden = true;
    return;
  }
  const sub = await currentSub().catch(function () { return null; });
  $('push-on').hidden = !!sub;
  $('push-off').hidden = !sub;
}

// A subscription this browser already holds is handed over again, so the PC
// knows which device it belongs to (and forgets it with the device).
async function tiePush() {
  const sub = await currentSub().catch(function () { return null; });
  if (!sub || !link.keys) return;
  const j = sub.toJSON();
  await link.call('push_subscribe', { endpoint: j.endpoint, p256dh: j.keys.p256dh, auth: j.keys.auth, name: ui.pairing ? ui.pairing.name : '' })
    .catch(function () {});
}

async function pushOn() {
  try {
    const perm = await Notification.requestPermission();
    if (perm !== 'granted') throw 'o navegador não deixou mostrar avisos';
    const reg = await navigator.serviceWorker.register('sw.js');
    await navigator.serviceWorker.ready;
    const key = await link.call('push_key', {});
    const sub = await reg.pushManager.subscribe({ userVisibleOnly: true, applicationServerKey: QoxCrypto.b64d(key.key) });
    const j = sub.toJSON();
    const got = await link.call('push_subscribe', { endpoint: j.endpoint, p256dh: j.keys.p256dh, auth: j.keys.auth, name: ui.pairing ? ui.pairing.name : '' });
    toast(got.devices === 1 ? 'Avisos ligados.' : 'Avisos ligados (' + got.devices + ' aparelhos recebem).');
  } catch (e) {
    toast('Não consegui ligar os avisos: ' + (e && e.message ? e.message : e));
  }
  refreshPush();
}

async function pushOff() {
  try {
    const sub = await currentSub();
    if (sub) {
      await link.call('push_forget', { endpoint: sub.endpoint }).catch(function () {});
      await sub.unsubscribe();
    }
    toast('Avisos desligados.');
  } catch (e) {
    toast('Não consegui desligar os avisos: ' + (e && e.message ? e.message : e));
  }
  refreshPush();
}

// ---- start --------------------------------------------------------------------------

function wire() {
  $('paste-form').addEventListener('submit', function (e) {
    e.preventDefault();
    const v = $('paste').value.trim();
    startPairing(v.includes('#') ? v.slice(v.indexOf('#') + 1) : v);
  });
  $('folder-form').addEventListener('submit', function (e) {
    e.preventDefault();
    const cwd = $('folder').value.trim();
    if (!cwd) return;
    openChat({ cwd: cwd, title: folderName(cwd) }, defaultProvider());
  });
  $('chat-back').addEventListener('click', function () {
    const chat = ui.chat;
    ui.chat = null;
    if (chat) link.call('chat_leave', { key: chat.key }).catch(function () {});
    ui.pendingFiles = [];
    showChats();
  });
  $('chat-who').addEventListener('change', function () {
    const chat = ui.chat;
    if (!chat) return;
    setPref('provider', $('chat-who').value);
    openChat(chat.target, $('chat-who').value);
  });
  $('chat-mode').addEventListener('change', function () {
    const chat = ui.chat;
    if (!chat) return;
    const m = prefs().modes || {};
    m[chat.provider] = $('chat-mode').value;
    setPref('modes', m);
  });
  $('orq-mode').addEventListener('change', function () { setPref('orq', $('orq-mode').value); });
  $('draft').addEventListener('input', function () {
    const d = $('draft');
    d.style.height = 'auto';
    d.style.height = Math.min(d.scrollHeight, 160) + 'px';
    syncComposer();
  });
  $('draft').addEventListener('keydown', function (e) {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && window.matchMedia('(pointer: fine)').matches) {
      e.preventDefault();
      submit();
    }
  });
  $('send').addEventListener('click', submit);
  $('stop').addEventListener('click', stop);
  $('attach-file').addEventListener('change', function (e) {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (f) attach(f);
  });
  $('send-file').addEventListener('change', function (e) {
    const f = e.target.files && e.target.files[0];
    e.target.value = '';
    if (f) sendLoose(f);
  });
  $('push-on').addEventListener('click', pushOn);
  $('push-off').addEventListener('click', pushOff);
  // A pairing link opened while the page is already open.
  window.addEventListener('hashchange', function () {
    const hash = decodeURIComponent(location.hash.replace(/^#/, ''));
    if (!hash.startsWith('qox1.')) return;
    startPairing(hash);
  });
  $('unpair').addEventListener('click', function () {
    if (window.confirm('Esquecer o pareamento com este PC? Para usar de novo, gere outro código no PC.')) forget();
  });
}

async function boot() {
  wire();
  if (!globalThis.crypto || !crypto.subtle || !window.indexedDB) {
    showStart('Esta página precisa de uma conexão segura (https) para guardar a chave do aparelho. Abra o link do QR code pelo endereço https do servidor.');
    return;
  }
  const hash = decodeURIComponent(location.hash.replace(/^#/, ''));
  let stored = null;
  try {
    stored = await PairingStore.load();
  } catch (e) {
    stored = null;
  }
  if (hash.startsWith('qox1.')) {
    // A new link pairs anew; a phone paired with another PC is asked first.
    if (stored && stored.keyPair && stored.dev) ui.pairing = stored;
    startPairing(hash);
    return;
  }
  if (stored && stored.keyPair && stored.dev) {
    ui.pairing = stored;
    showChats();
    link.start(stored);
    return;
  }
  showStart('');
}

if ('serviceWorker' in navigator) navigator.serviceWorker.register('sw.js').catch(function () {});
boot();
