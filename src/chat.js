// The chat view: one conversation per project folder and assistant, drawn from
// the lines the native side pushes. The native side owns the conversation
// (turns, queue, permission rules); this script draws it and sends what the
// person does. Answers are built from elements and text nodes only: no text of
// an agent ever becomes markup.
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
    missing: 'O Qox Util procura o comando claude no PATH e em ~/.local/bin. Instale com “npm install -g @anthropic-ai/claude-code” e toque em “Verificar de novo”.',
    hello: 'O Claude Code lê o projeto, roda comandos e edita arquivos nesta pasta. Antes de mexer em algo, ele pede sua permissão aqui mesmo.',
  },
  {
    id: 'codex', name: 'Codex', tool: 'Codex', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto rodando sem perguntar comandos que só leem, e responde. Não altera nenhum arquivo.',
      write: 'Edita arquivos e roda comandos dentro da pasta do projeto, sem perguntar. Sem internet e sem instalar programas.',
      full: 'Sem cercas: instala programas, usa a internet e mexe em qualquer arquivo do PC, sem perguntar.',
    },
    missing: 'O Qox Util procura o comando codex no PATH e em ~/.local/bin. Instale com “npm install -g @openai/codex” e toque em “Verificar de novo”.',
    hello: 'O Codex responde uma mensagem por vez, nesta pasta. Escolha abaixo o que ele pode fazer sem perguntar.',
  },
  {
    id: 'antigravity', name: 'Antigravity', tool: 'Antigravity CLI', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto e responde. Não altera nenhum arquivo.',
      write: 'Cria e edita arquivos sem perguntar. Comandos só rodam se estiverem liberados nas configurações do agy.',
      full: 'Tudo é aprovado sozinho: roda comandos, instala programas, usa a internet e mexe em qualquer arquivo do PC.',
    },
    missing: 'O Qox Util procura o comando agy no PATH e em ~/.local/bin. Instale o Antigravity e toque em “Verificar de novo”.',
    hello: 'O Antigravity responde uma mensagem por vez, nesta pasta. Escolha abaixo o que ele pode fazer sem perguntar.',
  },
  {
    id: 'kilo', name: 'Kilo', tool: 'Kilo Code', turns: true, def: 'read', modes: CODEX_LIKE_MODES,
    hints: {
      read: 'Lê o projeto e responde. Não altera nenhum arquivo nem roda comandos.',
      write: 'Cria e edita arquivos da pasta sem perguntar. Não roda comandos: o Kilo não tem uma cerca para rodá-los dentro.',
      full: 'Tudo é aprovado sozinho: roda comandos, instala programas, usa a internet e mexe em qualquer arquivo do PC.',
    },
    missing: 'O Qox Util procura o comando kilo no PATH e em ~/.local/bin. Instale com “npm install -g @kilocode/cli” e toque em “Verificar de novo”.',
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

// ---- cards and rendering tables -------------------------------------------------

const FENCE = '```';
const ASK_FENCE = FENCE + 'perguntas';
const DELEGATE_FENCE = FENCE + 'delegar';
const AGENT_FENCE = FENCE + 'agente';
const ASK_TOOL = 'AskUserQuestion';
// The shells of this system: a one-line block in one of them runs through /bin/sh -c.
const SHELLS = ['bash', 'sh', 'shell', 'zsh'];
const SHELL_TOOLS = ['Bash', 'PowerShell'];

const TOOL_LABEL = {
  Bash: 'Comando', PowerShell: 'Comando', Read: 'Leu', Write: 'Escrever', Edit: 'Editar',
  Glob: 'Procurou arquivos', Grep: 'Buscou no código', WebFetch: 'Abriu página', WebSearch: 'Pesquisou',
  TodoWrite: 'Lista de tarefas', Task: 'Subagente', Agent: 'Subagente',
};

const ASK_LABEL = {
  Bash: 'rodar um comando', PowerShell: 'rodar um comando', Read: 'ler um arquivo', Write: 'escrever um arquivo',
  Edit: 'editar um arquivo', NotebookEdit: 'editar um notebook', Glob: 'procurar arquivos', Grep: 'buscar no código',
  WebFetch: 'abrir uma página', WebSearch: 'pesquisar na web', Task: 'usar um subagente', Agent: 'usar um subagente',
};

const OWN_TOOL = {
  conversas_buscar: 'Buscou nas conversas',
  conversa_ler: 'Leu uma conversa',
  memoria: 'Memória sobre você',
  habilidades: 'Listou as habilidades',
  habilidade_ler: 'Leu uma habilidade',
  habilidade_salvar: 'Guardou uma habilidade',
  habilidade_apagar: 'Apagou uma habilidade',
  agentes: 'Listou os agentes',
  lembrete_criar: 'Criou um lembrete',
  agente_criar: 'Criou um agente',
};

// The program's own tools in the permission cards: "O Claude quer …".
const OWN_ASK = {
  conversas_buscar: 'buscar nas suas conversas',
  conversa_ler: 'ler uma conversa',
  memoria: 'usar a memória sobre você',
  habilidades: 'listar as habilidades',
  habilidade_ler: 'ler uma habilidade',
  habilidade_salvar: 'guardar uma habilidade',
  habilidade_apagar: 'apagar uma habilidade',
  agentes: 'ver os agentes',
  lembrete_criar: 'criar um lembrete',
  agente_criar: 'criar um agente',
};

const TOOL_OUTPUT_MAX = 4000;
const PREVIEW_MAX = 1500;
const CUT_MARK = '\n… (cortado)';

// ---- small helpers ---------------------------------------------------------------

function providerOf(id) {
  return PROVIDERS.find(function (p) { return p.id === id; }) || PROVIDERS[0];
}

function hookFn(name) {
  const f = globalThis[name];
  return typeof f === 'function' ? f : null;
}

function cutText(s, n, mark) {
  const t = String(s);
  return t.length > n ? t.slice(0, n) + (mark === undefined ? '…' : mark) : t;
}

// Accent- and case-insensitive form of a text, for menu search.
function foldSearch(s) {
  return String(s || '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

function isObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return undefined;
  }
}

function copyText(text) {
  const done = function () { toast('Copiado.'); };
  const fallback = function () {
    const area = h('textarea', { class: 'copy-buf', readonly: true });
    area.value = String(text);
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (e) {
      ok = false;
    }
    area.remove();
    if (ok) done();
    else toast('Não deu para copiar.');
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(String(text)).then(done, fallback);
  } else {
    fallback();
  }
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
    };
    chats.set(key, chat);
  }
  if (t.title) chat.title = t.title;
  chat.addDirs = Array.isArray(t.addDirs) ? t.addDirs.slice() : chat.addDirs;
  if (typeof t.context === 'string') chat.context = t.context;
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
    for (const chat of seen.keys()) flushTyping(chat);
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

// ---- assistant status and models ------------------------------------------------------

const statusAsks = {};

// The status of an assistant's program, from a 20 s cache unless forced. A
// failed check counts as a program not found.
function checkStatus(provider, force) {
  const cur = state[provider];
  if (!force && cur && Date.now() - cur.at < STATUS_TTL) return Promise.resolve(cur);
  if (statusAsks[provider]) return statusAsks[provider];
  const ask = invoke(provider + '_info').then(function (r) {
    return { found: !!(r && r.found), logged_in: !!(r && r.logged_in), path: (r && r.path) || '', at: Date.now() };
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
  const seen = new Set(lines.slice(-REPLAY_DEDUP).concat(st.live || []));
  const buffered = chat.buffer || [];
  chat.buffer = null;
  followAll(function () {
    for (const line of buffered) {
      if (!seen.has(line)) handleChatEvent(chat, line, true);
    }
  });
  updateQueueBox(chat);
  updateComposer(chat);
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
  const memory = hookFn('openMemory');
  return h('header', { class: 'chat-head' }, [
    btn('Voltar', { icon: 'back', cls: 'round ghost', title: 'Voltar', onclick: goBack }),
    h('div', { class: 'ch-text' }, [
      h('h2', { title: chat.title }, chat.title),
      h('span', { class: 'ch-sub', title: chat.cwd }, [h('span', { class: 'ch-tool' }, prov.tool), h('span', { class: 'ch-path' }, ' · ' + chat.cwd)]),
    ]),
    badgeEl,
    tabs,
    memory ? btn('Memória do projeto', { icon: 'layers', cls: 'round ghost', title: 'Memória do projeto', onclick: function () { memory(chat); } }) : null,
    screen === 'chat' ? btn('Nova conversa', { icon: 'plus', cls: 'small', title: 'Começar uma conversa nova', onclick: function () { newConversation(chat); } }) : null,
  ]);
}

function statusScreen(chat, screen) {
  const prov = providerOf(chat.provider);
  if (screen === 'checking') {
    return h('div', { class: 'chat-screen' }, [
      h('span', { class: 'screen-mark' }, brandIcon(prov.id, 'lg')),
      h('b', {}, 'Procurando o ' + prov.name + '…'),
      h('p', {}, 'Verificando se o ' + prov.tool + ' está instalado e conectado.'),
    ]);
  }
  if (screen === 'missing') {
    return h('div', { class: 'chat-screen' }, [
      h('span', { class: 'screen-mark' }, brandIcon(prov.id, 'lg')),
      h('b', {}, prov.tool + ' não encontrado'),
      h('p', {}, prov.missing),
      h('div', { class: 'acts center' }, btn('Verificar de novo', { cls: 'white', onclick: function () { recheck(chat); } })),
    ]);
  }
  return h('div', { class: 'chat-screen' }, [
    h('span', { class: 'screen-mark' }, brandIcon(prov.id, 'lg')),
    h('b', {}, 'Conecte o ' + prov.name),
    h('p', {}, 'O ' + prov.tool + ' está instalado, mas ainda não está conectado à sua conta. O login abre num terminal e no seu navegador; o Qox Util não vê sua senha.'),
    h('div', { class: 'acts center' }, [
      btn(prov.id === 'codex' ? 'Conectar o Codex' : 'Fazer login', { cls: 'white', onclick: function () { signIn(chat); } }),
      btn('Já conectei', { onclick: function () { recheck(chat, true); } }),
    ]),
  ]);
}

async function signIn(chat) {
  const prov = providerOf(chat.provider);
  try {
    await invoke(prov.id + '_login');
  } catch (e) {
    toast('Erro: ' + e);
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
    return;
  }
  const forget = hookFn('orqForget');
  if (forget) forget(chat);
  resetLog(chat);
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

// Adds an element to the conversation, before the thinking dots.
function addItem(chat, el) {
  const col = colOf(chat);
  if (chat.intro) {
    chat.intro.remove();
    chat.intro = null;
  }
  chat.drawn += 1;
  if (chat.typedAt && chat.typedAt.parentNode === col) col.insertBefore(el, chat.typedAt);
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
  kids.push(h('div', { class: 'starters' }, STARTERS.map(function (s) {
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

// A replayed log cannot tell which queued messages were sent since: only as
// many of the last queued bubbles as still wait keep their mark.
function markQueuedAfterReplay(chat) {
  const list = waitingBubbles(chat);
  const keep = chat.queued.length;
  list.forEach(function (el, i) {
    if (i < list.length - keep) setMark(el, '');
  });
}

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
  const box = h('div', { class: 'composer' }, [files, area, h('div', { class: 'comp-bar' }, [attach, pickers, h('span', { class: 'grow' }), send])]);
  const wrap = h('div', { class: 'composer-wrap' }, [queue, box]);
  chat.composer = { wrap: wrap, area: area, files: files, pickers: pickers, send: send, queue: queue, box: box };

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
  c.send.replaceChildren(icon(st === 'stop' ? 'stop' : 'send', st === 'stop' ? 'solid' : ''), h('span', { class: 'send-label' }, label));
  c.send.setAttribute('aria-label', label);
  c.send.title = st === 'queue' ? 'Enviar por cima: ele termina o que está fazendo e lê esta em seguida (Enter)'
    : st === 'stop' ? 'Parar a resposta' : 'Enviar (Enter)';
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

// ---- pickers ----------------------------------------------------------------------------------

function refreshPickers(chat) {
  const c = chat.composer;
  if (!c) return;
  const prov = providerOf(chat.provider);
  const mode = prov.modes.find(function (m) { return m.id === chat.mode; }) || prov.modes[0];
  const model = modelEntry(chat) || modelsOf(chat.provider)[0];
  const pills = [];
  const orq = hookFn('orqControls');
  if (orq) {
    try {
      pills.push(orq(chat));
    } catch (e) {
      console.error(e);
    }
  }
  pills.push(pill(chat, 'mode', mode.label, prov.hints[mode.id], !!mode.hot, function () {
    return {
      title: prov.turns ? 'O que o ' + prov.name + ' pode fazer' : 'Permissões',
      options: prov.modes.map(function (m) { return { id: m.id, label: m.label, hint: prov.hints[m.id], hot: m.hot }; }),
      current: chat.mode,
      pick: function (id) { pickMode(chat, id); },
    };
  }));
  pills.push(pill(chat, 'model', model ? model.label : 'Modelo padrão', model && model.hint, false, function () {
    return {
      title: 'Modelo',
      options: modelsOf(chat.provider).map(function (m) { return { id: m.id, label: m.label, hint: m.hint, group: m.group }; }),
      current: chat.model,
      pick: function (id) { pickModel(chat, id); },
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
        pick: function (id) { pickEffort(chat, id); },
      };
    }));
  }
  c.pickers.replaceChildren.apply(c.pickers, pills.filter(Boolean));
}

function pill(chat, kind, label, hint, hot, menu) {
  const b = h('button', {
    type: 'button',
    class: ['pill', hot ? 'hot' : ''],
    'data-picker': kind,
    title: hint || null,
    'aria-haspopup': 'menu',
  }, [h('span', {}, label), icon('chevron')]);
  b.addEventListener('click', function (e) {
    e.stopPropagation();
    openMenu(b, menu());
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

function closeMenu() {
  if (!menuOpen) return;
  const m = menuOpen;
  menuOpen = null;
  m.el.remove();
  document.removeEventListener('mousedown', m.outside, true);
  document.removeEventListener('keydown', m.esc, true);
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
        onclick: function () {
          closeMenu();
          spec.pick(o.id);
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
    outside: function (e) { if (!el.contains(e.target) && e.target !== anchor) closeMenu(); },
    esc: function (e) {
      if (e.key === 'Escape') {
        e.stopPropagation();
        closeMenu();
      }
    },
  };
  menuOpen = m;
  document.addEventListener('mousedown', m.outside, true);
  document.addEventListener('keydown', m.esc, true);
  if (search) search.focus();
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
  follow(chat, function () { addItem(chat, bubble); }, true);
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
      h('span', { class: 'tile-text' }, [h('b', {}, f.name || folderName(f.path)), h('small', {}, f.is_dir ? 'pasta' : fmtSize(f.size || 0))]),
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

// ---- the lines ------------------------------------------------------------------------------

// Live lines: buffered while a chat's saved conversation is drawn; keys not
// opened in this page are ignored.
function onChatEvent(payload) {
  if (!isObj(payload) || typeof payload.key !== 'string' || typeof payload.line !== 'string') return;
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
    if (live) {
      const i = chat.echo.indexOf(text);
      if (i >= 0) {
        chat.echo.splice(i, 1);
        return;
      }
    }
    follow(chat, function () { addItem(chat, userBubble(chat, text, files, line.queued === true ? 'waiting' : '')); }, true);
  },
  qox_turn: function (chat, line) {
    if (line.stopped === true) note(chat, 'Parado.');
    else if (typeof line.error === 'string' && line.error) errorNote(chat, line.error);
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
    if (line.sending === true) {
      for (const el of waitingBubbles(chat)) setMark(el, '');
      chat.busy = true;
      showDots(chat);
    }
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      for (const el of waitingBubbles(chat)) setMark(el, 'dropped');
    }
    updateQueueBox(chat);
    updateComposer(chat);
  },
  qox_orq: function (chat, line, live) {
    const f = hookFn(live ? 'orqLive' : 'orqReplay');
    if (f) f(chat, line);
  },
  qox_note: function (chat, line) {
    // A stored cancel: the bubbles still waiting above it were never sent.
    if (typeof line.dropped === 'number' && line.dropped > 0) {
      for (const el of waitingBubbles(chat)) setMark(el, 'dropped');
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
    chat.typedAt = chat.typing && chat.typing.el.isConnected ? chat.typing.el : null;
    try {
      for (const block of content) {
        if (!isObj(block)) continue;
        if (block.type === 'text' && typeof block.text === 'string' && block.text.trim()) {
          const adopted = adoptTyped(chat, block.text, live);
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
    if (!live || line.is_error === true || typeof line.duration_ms !== 'number') return;
    const secs = (line.duration_ms / 1000).toLocaleString('pt-BR', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
    note(chat, 'Respondido em ' + secs + ' s', 'done');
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
  const draw = LINE_DRAW[typeof line.type === 'string' ? line.type : ''];
  if (!draw) return;
  try {
    draw(chat, line, live !== false);
  } catch (e) {
    // One damaged line never stops the conversation from drawing.
    console.error(e);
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
      if (el && el.nodeType) addItem(chat, el);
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
  follow(chat, function () { addItem(chat, box); });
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
    if (!t || !t.el.isConnected) {
      hideDots(chat);
      const body = h('div', { class: 'md typed' });
      const el = h('div', { class: 'msg ai typing' }, [h('div', { class: 'answer' }, body)]);
      t = chat.typing = {
        el: el, body: body, text: '', wait: null, dirty: false, scanned: 0,
        done: 0, links: [], tail: [], tailLinks: [],
      };
      addItem(chat, el);
    }
    t.text += delta;
    t.dirty = true;
    // Inside a batch the drawing waits for the batch's end.
    if (!followBatch) flushTyping(chat);
  });
}

// Where the typed text may be cut into kept blocks, from `from` (never inside
// a code block): after its last blank line, or else after its last line when
// what follows `from` is already long. -1 when nowhere.
function typedCut(text, from) {
  let pos = from;
  let inFence = false;
  let blank = -1;
  let line = -1;
  for (;;) {
    const nl = text.indexOf('\n', pos);
    if (nl < 0) break;
    const row = text.slice(pos, nl);
    if (row.indexOf(FENCE) >= 0 && row.split(FENCE).length % 2 === 0) inFence = !inFence;
    if (!inFence) {
      if (!row.trim()) blank = nl + 1;
      else if (!TABLE_ROW.test(row)) line = nl + 1;
    }
    pos = nl + 1;
  }
  if (blank > from) return blank;
  if (line > from && text.length - from > TYPED_TAIL_MAX) return line;
  return -1;
}

// Draws what was typed since the last drawing.
function flushTyping(chat) {
  const t = chat.typing;
  if (!t || !t.dirty || t.wait) return;
  t.dirty = false;
  let text = t.text;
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
  const cut = typedCut(text, t.done);
  if (cut > t.done) {
    for (const el of t.tail) el.remove();
    t.tail = [];
    t.body.append.apply(t.body, markdown(text.slice(t.done, cut), answer));
    t.done = cut;
  }
  for (const el of t.tail) el.remove();
  const tailAnswer = { chat: chat, links: [] };
  t.tail = markdown(text.slice(t.done), tailAnswer);
  t.tailLinks = tailAnswer.links;
  if (wait) {
    t.wait = wait;
    t.tail.push(h('div', { class: 'preparing' }, wait));
  }
  t.body.append.apply(t.body, t.tail);
}

function clearTyping(chat) {
  if (chat.typing) chat.typing.el.remove();
  chat.typing = null;
}

// ---- answers -------------------------------------------------------------------------------

// The answer that was typed live becomes the finished one in place, when it
// holds the same text, instead of being drawn again whole.
function adoptTyped(chat, text, live) {
  const t = chat.typing;
  if (!t || t.wait || !t.el.isConnected) return null;
  if (t.dirty) flushTyping(chat);
  if (t.text.trim() !== text.trim() || t.wait) return null;
  chat.typing = null;
  hideDots(chat);
  t.body.classList.remove('typed');
  t.el.classList.remove('typing');
  const chips = linkChips(t.links.concat(t.tailLinks));
  follow(chat, function () {
    if (chips) t.body.parentNode.appendChild(chips);
    t.el.appendChild(h('div', { class: 'msg-acts' }, btn('Copiar', { icon: 'copy', cls: 'small ghost', title: 'Copiar a resposta', onclick: function () { copyText(text); } })));
  });
  if (live && chat.busy) showDots(chat);
  return t.el;
}

function drawAnswer(chat, text, live) {
  hideDots(chat);
  const answer = { chat: chat, links: [] };
  const body = h('div', { class: 'md' }, markdown(text, answer));
  const chips = linkChips(answer.links);
  const el = h('div', { class: 'msg ai' }, [
    h('div', { class: 'answer' }, [body, chips]),
    h('div', { class: 'msg-acts' }, btn('Copiar', { icon: 'copy', cls: 'small ghost', title: 'Copiar a resposta', onclick: function () { copyText(text); } })),
  ]);
  follow(chat, function () { addItem(chat, el); });
  if (live && chat.busy) showDots(chat);
  return el;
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
  { kind: 'bare', re: /https?:\/\/[^\s<>"'`)\]]+|(?<![\w.-])(?:localhost|127\.0\.0\.1):\d{2,5}(?!\d)(?:\/[^\s<>"'`)\]]*)?/g },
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
    return h('button', { type: 'button', class: 'md-path', title: 'Mostrar na pasta', onclick: function () { revealPath(full); } },
      h('code', {}, code));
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

// ---- tool cards -----------------------------------------------------------------------------

function ownTool(name) {
  const m = /(?:^|__)qox(?:__|\.|\/)([a-z_]+)$/.exec(name);
  return m ? m[1] : null;
}

function toolLabel(name) {
  if (TOOL_LABEL[name]) return TOOL_LABEL[name];
  const zap = hookFn('zapToolLabel');
  const z = zap ? zap(name) : null;
  if (z) return z;
  const own = ownTool(name);
  if (own && OWN_TOOL[own]) return OWN_TOOL[own];
  return name;
}

function toolSummary(name, input) {
  const inp = isObj(input) ? input : {};
  const zap = hookFn('zapToolSummary');
  const z = zap ? zap(name, inp) : null;
  if (z) return z;
  if (ownTool(name)) {
    return cutText(['projeto', 'nome', 'texto', 'antigo']
      .filter(function (k) { return typeof inp[k] === 'string' && inp[k]; })
      .map(function (k) { return inp[k]; }).join(' · '), 160);
  }
  if (SHELL_TOOLS.includes(name)) return typeof inp.command === 'string' ? inp.command : '';
  for (const k of ['file_path', 'notebook_path', 'pattern', 'url', 'query', 'description', 'prompt']) {
    if (typeof inp[k] === 'string' && inp[k]) {
      let s = inp[k];
      if (k === 'pattern' && typeof inp.path === 'string' && inp.path) s += '  em ' + inp.path;
      return cutText(s, 140);
    }
  }
  const keys = Object.keys(inp);
  return keys.length ? cutText(JSON.stringify(inp), 160) : '';
}

function toolOutput(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.filter(function (c) { return isObj(c) && typeof c.text === 'string'; })
      .map(function (c) { return c.text; }).join('\n');
  }
  return '';
}

function toolCard(chat, block) {
  const id = typeof block.id === 'string' ? block.id : '';
  const name = typeof block.name === 'string' ? block.name : '';
  if (name === ASK_TOOL) {
    if (id && chat.asks.has(id)) return chat.asks.get(id);
    const qs = askFromTool(block.input);
    const card = askCard(chat, qs || [], null, true);
    if (id) chat.asks.set(id, card);
    follow(chat, function () { addItem(chat, card.el); });
    return card;
  }
  if (id && chat.tools.has(id)) return chat.tools.get(id);
  const input = isObj(block.input) ? block.input : {};
  const summary = toolSummary(name, input);
  const out = h('pre', { class: 'tool-out', hidden: true });
  const state_ = h('span', { class: 'tool-state run' }, [h('i', { class: 'spin' })]);
  const path = typeof input.file_path === 'string' ? input.file_path : typeof input.notebook_path === 'string' ? input.notebook_path : '';
  const extra = [];
  if (path) {
    extra.push(btn('Mostrar na pasta', { icon: 'folder', cls: 'round ghost small', title: 'Mostrar na pasta', onclick: function (e) {
      e.stopPropagation();
      revealPath(resolvePath(chat.cwd, path));
    } }));
  }
  if (SHELL_TOOLS.includes(name) && summary) {
    extra.push(btn('Copiar comando', { icon: 'copy', cls: 'round ghost small', title: 'Copiar comando', onclick: function (e) {
      e.stopPropagation();
      copyText(summary);
    } }));
  }
  const head = h('button', { type: 'button', class: 'tool-head', 'aria-expanded': 'false' }, [
    icon(SHELL_TOOLS.includes(name) ? 'terminal' : path ? 'file' : 'grid'),
    h('b', {}, toolLabel(name)),
    h('span', { class: 'tool-sum' }, summary),
    state_,
  ]);
  const el = h('div', { class: 'tool' }, [h('div', { class: 'tool-row' }, [head, extra]), out]);
  head.addEventListener('click', function () {
    if (!out.textContent) return;
    out.hidden = !out.hidden;
    head.setAttribute('aria-expanded', out.hidden ? 'false' : 'true');
  });
  const card = { el: el, out: out, state: state_, done: false, name: name };
  if (id) chat.tools.set(id, card);
  follow(chat, function () { addItem(chat, el); });
  return card;
}

function toolDone(chat, block) {
  const id = typeof block.tool_use_id === 'string' ? block.tool_use_id : '';
  const text = toolOutput(block.content);
  const ask = chat.asks.get(id);
  if (ask) {
    if (!ask.settled) {
      const said = askResult(text);
      if (said) ask.settle({ answers: said });
      else if (block.is_error === true) ask.settle({ text: 'Sem resposta.' });
    }
    return;
  }
  const card = chat.tools.get(id);
  if (!card || card.done) return;
  card.done = true;
  const failed = block.is_error === true;
  card.state.className = 'tool-state ' + (failed ? 'bad' : 'ok');
  card.state.replaceChildren(failed ? 'falhou' : 'ok');
  card.out.textContent = cutText(text, TOOL_OUTPUT_MAX, CUT_MARK);
  card.el.classList.toggle('failed', failed);
}

function settleOpenTools(chat) {
  for (const card of chat.tools.values()) {
    if (card.done) continue;
    card.done = true;
    card.state.className = 'tool-state none';
    card.state.replaceChildren('—');
  }
}

// ---- permission cards --------------------------------------------------------------------------

function askLabel(name) {
  if (ASK_LABEL[name]) return ASK_LABEL[name];
  const zap = hookFn('zapAskLabel');
  const z = zap ? zap(name) : null;
  if (z) return z;
  const own = ownTool(name);
  if (own && OWN_ASK[own]) return OWN_ASK[own];
  // Another tool server's tool: its name and its server's, in words.
  const m = /^mcp__([^_]+(?:_[^_]+)*?)__(.+)$/.exec(name);
  if (m) return 'usar a ferramenta “' + m[2] + '” do servidor “' + m[1] + '”';
  return 'usar ' + name;
}

function askPermission(chat, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  if (!id || chat.perms.has(id)) return;
  const req = line.request;
  const name = typeof req.tool_name === 'string' ? req.tool_name : '';
  const input = isObj(req.input) ? req.input : {};
  const prov = providerOf(chat.provider);
  const label = askLabel(name);
  const summary = toolSummary(name, input);
  let preview = null;
  for (const k of ['command', 'content', 'new_string']) {
    if (typeof input[k] === 'string') {
      preview = input[k];
      break;
    }
  }
  const kinds = Array.isArray(req.qox_kinds) ? req.qox_kinds.filter(function (k) { return typeof k === 'string' && k; }) : [];
  let always = null;
  if (SHELL_TOOLS.includes(name)) {
    if (kinds.length) always = kinds.map(function (k) { return '“' + k + '”'; }).join(' e ');
  } else {
    always = label;
  }
  const p = { id: id, name: name, input: input, label: label, summary: summary, settled: false, el: null };
  const answer = function (allow, alw) {
    for (const b of p.el.querySelectorAll('button')) b.disabled = true;
    invoke('chat_respond', { key: chat.key, requestId: id, allow: allow, always: alw }).catch(function (e) {
      for (const b of p.el.querySelectorAll('button')) b.disabled = false;
      errorNote(chat, e);
    });
  };
  p.el = h('div', { class: 'perm', 'data-request': id }, [
    h('div', { class: 'perm-title' }, [brandIcon(prov.id), h('b', {}, 'O ' + prov.name + ' quer ' + label)]),
    summary ? h('div', { class: 'perm-sum' }, summary) : null,
    preview !== null && preview !== summary ? h('pre', { class: 'perm-pre' }, cutText(preview, PREVIEW_MAX, CUT_MARK)) : null,
    h('div', { class: 'acts' }, [
      btn('Permitir', { cls: 'white small', icon: 'check', onclick: function () { answer(true, false); } }),
      btn('Negar', { cls: 'small', icon: 'x', onclick: function () { answer(false, false); } }),
      always ? btn('Sempre permitir ' + always + ' nesta conversa', { cls: 'small ghost', onclick: function () { answer(true, true); } }) : null,
    ]),
  ]);
  chat.perms.set(id, p);
  follow(chat, function () { addItem(chat, p.el); }, true);
}

function settledLine(outcome, label, summary) {
  return h('div', { class: ['perm', 'settled', /^Permitido/.test(outcome) ? 'ok' : 'no'] }, [
    icon(/^Permitido/.test(outcome) ? 'check' : 'x'),
    h('b', {}, outcome + ': ' + label),
    summary ? h('span', { class: 'perm-sum' }, summary) : null,
  ]);
}

function settlePerm(chat, p, outcome) {
  p.settled = true;
  const el = settledLine(outcome, p.label, p.summary);
  p.el.replaceWith(el);
  p.el = el;
}

function permOutcome(line) {
  if (line.by === 'rule') return line.allow === true ? 'Permitido automaticamente' : 'Negado neste passo (só leitura)';
  return line.allow === true ? 'Permitido' : 'Negado';
}

// A qox_perm line settles its card, whichever screen answered.
function permAnswered(chat, line) {
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  const name = typeof line.tool_name === 'string' ? line.tool_name : '';
  if (name === ASK_TOOL) {
    const useId = typeof line.tool_use_id === 'string' ? line.tool_use_id : '';
    let card = (useId && chat.asks.get(useId)) || (id && chat.asks.get('req:' + id)) || null;
    if (!card) {
      card = askCard(chat, askFromTool(line.input) || [], null, true);
      if (useId) chat.asks.set(useId, card);
      follow(chat, function () { addItem(chat, card.el); });
    }
    if (card.settled) return;
    const input = isObj(line.input) ? line.input : {};
    if (line.allow === true && line.by === 'person' && isObj(input.answers)) card.settle({ answers: input.answers });
    else if (line.by === 'rule') card.settle({ text: 'Ninguém é perguntado neste modo: o assistente decide sozinho.' });
    else card.settle({ text: 'Sem resposta.' });
    return;
  }
  const p = chat.perms.get(id);
  if (p) {
    if (!p.settled) settlePerm(chat, p, permOutcome(line));
    return;
  }
  const input = isObj(line.input) ? line.input : {};
  const el = settledLine(permOutcome(line), askLabel(name), toolSummary(name, input));
  if (id) chat.perms.set(id, { id: id, name: name, settled: true, el: el, label: askLabel(name), summary: '' });
  follow(chat, function () { addItem(chat, el); });
}

// ---- question cards -----------------------------------------------------------------------------

const RECOMMENDED = /\s*\((recomendad[oa])\)\s*$/i;

// Questions of an AskUserQuestion input.
function askFromTool(input) {
  const list = isObj(input) && Array.isArray(input.questions) ? input.questions : null;
  if (!list) return null;
  const qs = [];
  for (const q of list) {
    if (!isObj(q) || typeof q.question !== 'string') continue;
    qs.push({
      question: q.question,
      multi: q.multiSelect === true,
      options: (Array.isArray(q.options) ? q.options : []).map(function (o) {
        if (typeof o === 'string') return { label: o, description: '' };
        if (!isObj(o) || typeof o.label !== 'string') return null;
        return { label: o.label, description: typeof o.description === 'string' ? o.description : '' };
      }).filter(Boolean),
    });
  }
  return qs.length ? qs : null;
}

// Questions of a "perguntas" block (or a json block with "pergunta").
function askParse(body) {
  const v = parseJson(String(body || '').trim());
  let list = Array.isArray(v) ? v : isObj(v) ? (Array.isArray(v.perguntas) ? v.perguntas : Array.isArray(v.questions) ? v.questions : [v]) : null;
  if (!list) return null;
  const pick = function (o, keys) {
    for (const k of keys) if (o[k] !== undefined) return o[k];
    return undefined;
  };
  const qs = [];
  for (const q of list) {
    if (!isObj(q)) continue;
    const text = pick(q, ['pergunta', 'question']);
    if (typeof text !== 'string' || !text.trim()) continue;
    const opts = pick(q, ['opcoes', 'opções', 'options']);
    qs.push({
      question: text,
      multi: pick(q, ['varias', 'várias', 'multiSelect']) === true,
      options: (Array.isArray(opts) ? opts : []).slice(0, 8).map(function (o) {
        if (typeof o === 'string') return { label: o, description: '' };
        if (!isObj(o)) return null;
        const label = pick(o, ['rotulo', 'label', 'texto']);
        if (typeof label !== 'string') return null;
        const d = pick(o, ['descricao', 'descrição', 'description']);
        return { label: label, description: typeof d === 'string' ? d : '' };
      }).filter(Boolean),
    });
  }
  return qs.length ? qs : null;
}

// The answers a tool result lists: "question"="answer" pairs.
function askResult(text) {
  const out = {};
  const re = /"((?:[^"\\]|\\.)*)"="((?:[^"\\]|\\.)*)"/g;
  let m;
  let any = false;
  while ((m = re.exec(String(text || '')))) {
    out[m[1]] = m[2];
    any = true;
  }
  return any ? out : null;
}

// Whether an answer names an option: equal, or a ", "-joined list holding it.
function answerHolds(answer, label) {
  const a = String(answer);
  return a === label || a.split(', ').includes(label);
}

// A card of questions. `how` answers through the tool ({answer(said), skip()});
// without it the answers go back as the next message; without a chat the card
// only shows what was asked.
function askCard(chat, questions, how, fromTool) {
  const viaTool = !!how || fromTool === true;
  const several = questions.length > 1;
  const card = { el: null, settled: false, closed: !chat, viaTool: viaTool, how: how || null, chat: chat };
  const qstate = questions.map(function () { return { picked: [], typed: '' }; });
  const submitBtn = btn('Enviar respostas', { cls: 'white small', disabled: true });
  const skipBtn = btn('Pular', { cls: 'small' });
  const hint = several ? h('p', { class: 'ask-hint' }, 'Escolha uma opção em cada pergunta.') : null;
  const blocks = questions.map(function (q, qi) {
    const st = qstate[qi];
    const typed = h('input', { type: 'text', class: 'ask-typed', placeholder: 'Sua resposta', autocomplete: 'off', hidden: q.options.length > 0 });
    const optsEl = h('div', { class: 'ask-opts' });
    const saidEl = h('p', { class: 'ask-said', hidden: true });
    const optButtons = q.options.map(function (o) {
      const rec = RECOMMENDED.test(o.label);
      const shown = rec ? o.label.replace(RECOMMENDED, '') : o.label;
      const value = viaTool ? o.label : shown;
      const b = h('button', { type: 'button', class: 'ask-opt', 'aria-pressed': 'false', title: o.description || null }, [
        h('span', { class: 'ao-row' }, [h('span', { class: 'ao-label' }, shown), rec ? h('span', { class: 'tag' }, 'recomendado') : null]),
        o.description ? h('span', { class: 'ao-hint' }, o.description) : null,
      ]);
      b.addEventListener('click', function () {
        if (card.closed) return;
        if (q.multi) {
          const i = st.picked.indexOf(value);
          if (i >= 0) st.picked.splice(i, 1);
          else st.picked.push(value);
        } else {
          st.picked = [value];
          st.typed = '';
          typed.value = '';
        }
        syncOpts();
        if (!several && !q.multi) send();
      });
      b._value = value;
      return b;
    });
    const syncOpts = function () {
      for (const b of optButtons) b.setAttribute('aria-pressed', st.picked.includes(b._value) ? 'true' : 'false');
      syncSubmit();
    };
    optsEl.replaceChildren.apply(optsEl, optButtons);
    const other = h('button', { type: 'button', class: 'ask-other link' }, q.options.length ? 'Outra resposta' : 'Escrever a resposta');
    other.addEventListener('click', function () {
      if (card.closed) return;
      typed.hidden = false;
      other.hidden = true;
      typed.focus();
    });
    if (!q.options.length) other.hidden = true;
    typed.addEventListener('input', function () {
      st.typed = typed.value;
      if (!q.multi && st.typed.trim()) st.picked = [];
      syncOpts();
    });
    typed.addEventListener('keydown', function (e) {
      if (e.key === 'Enter') {
        e.preventDefault();
        if (!submitBtn.disabled) send();
      }
    });
    const title = (several ? (qi + 1) + '. ' : '') + q.question;
    return {
      q: q, st: st, opts: optButtons, typed: typed, said: saidEl,
      el: h('div', { class: 'ask-q' }, [
        h('b', { class: 'ask-title' }, title),
        q.multi ? h('small', {}, 'pode marcar mais de uma') : null,
        optsEl, other, typed, saidEl,
      ]),
    };
  });
  const answerOf = function (st) {
    const parts = st.picked.slice();
    if (st.typed.trim()) parts.push(st.typed.trim());
    return parts.join(', ');
  };
  const ready = function () {
    return blocks.length > 0 && blocks.every(function (b) { return answerOf(b.st) !== ''; });
  };
  const syncSubmit = function () { submitBtn.disabled = card.closed || !ready(); };
  const close = function () {
    card.closed = true;
    card.el.classList.add('closed');
    for (const b of card.el.querySelectorAll('button, input')) b.disabled = true;
  };
  const send = function () {
    if (card.closed || !ready()) return;
    if (viaTool) {
      const said = {};
      for (const b of blocks) said[b.q.question] = answerOf(b.st);
      close();
      card.how.answer(said);
      return;
    }
    if (chat.busy) {
      toast('Espere o ' + providerOf(chat.provider).name + ' terminar para responder.');
      return;
    }
    const text = blocks.length === 1 ? answerOf(blocks[0].st)
      : blocks.map(function (b, i) { return (i + 1) + '. ' + b.q.question + ' → ' + answerOf(b.st); }).join('\n');
    close();
    card.settled = true;
    sendText(chat, text, []);
  };
  submitBtn.addEventListener('click', send);
  skipBtn.addEventListener('click', function () {
    if (card.closed || !card.how) return;
    close();
    card.how.skip();
  });
  const foot = h('div', { class: 'acts' }, [submitBtn, viaTool ? skipBtn : null]);
  const result = h('p', { class: 'ask-result', hidden: true });
  card.el = h('div', { class: 'ask' }, [
    h('div', { class: 'ask-head' }, [icon('chat'), h('b', {}, several ? 'Perguntas' : 'Pergunta')]),
    blocks.map(function (b) { return b.el; }),
    hint, foot, result,
  ]);
  card.blocks = blocks;
  // Makes a tool's card answerable once its permission request arrives.
  card.enable = function (answerWith) {
    card.how = answerWith;
    card.viaTool = true;
    card.closed = false;
    card.el.classList.remove('closed');
    for (const b of card.el.querySelectorAll('button, input')) b.disabled = false;
    if (!foot.contains(skipBtn)) foot.appendChild(skipBtn);
    syncSubmit();
  };
  // Settled by the answers given (here or on another screen), or by a text.
  card.settle = function (outcome) {
    card.settled = true;
    close();
    foot.hidden = true;
    if (hint) hint.hidden = true;
    if (outcome.answers) {
      for (const b of blocks) {
        const said = outcome.answers[b.q.question];
        if (typeof said !== 'string') continue;
        let any = false;
        for (const o of b.opts) {
          const on = answerHolds(said, o._value);
          o.setAttribute('aria-pressed', on ? 'true' : 'false');
          if (on) any = true;
        }
        const mine = answerOf(b.st);
        if (!any && said !== b.st.typed.trim() && said !== mine) {
          b.said.hidden = false;
          b.said.textContent = said;
        }
      }
    } else if (outcome.text) {
      result.hidden = false;
      result.textContent = outcome.text;
    }
  };
  card.el._card = card;
  // A tool's card waits closed for its permission request.
  if (!chat || (viaTool && !how)) close();
  syncSubmit();
  return card;
}

// Closes the open question cards of blocks when the person writes again.
function closeAskCards(chat) {
  if (!chat.col) return;
  for (const el of chat.col.querySelectorAll('.ask:not(.closed)')) {
    const card = el._card;
    if (card && !card.viaTool) {
      card.closed = true;
      el.classList.add('closed');
      for (const b of el.querySelectorAll('button, input')) b.disabled = true;
    }
  }
}

// An AskUserQuestion request held for the person: its card becomes answerable.
function askQuestion(chat, line) {
  const req = line.request;
  const id = typeof line.request_id === 'string' ? line.request_id : '';
  const useId = typeof req.tool_use_id === 'string' ? req.tool_use_id : '';
  let card = (useId && chat.asks.get(useId)) || (id && chat.asks.get('req:' + id)) || null;
  if (!card) {
    card = askCard(chat, askFromTool(req.input) || [], null, true);
    chat.asks.set(useId || 'req:' + id, card);
    follow(chat, function () { addItem(chat, card.el); }, true);
  }
  if (card.settled) return;
  const respond = function (args) {
    invoke('chat_respond', Object.assign({ key: chat.key, requestId: id, always: false }, args)).catch(function (e) {
      errorNote(chat, e);
    });
  };
  card.enable({
    answer: function (said) { respond({ allow: true, answers: said }); },
    skip: function () { respond({ allow: false }); },
  });
  toEnd(chat);
}

// The card and rendering pieces, also for the orchestration view and the
// conversation viewer.
const askSettle = function (card, outcome) { card.settle(outcome); };
