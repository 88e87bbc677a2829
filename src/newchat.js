// The conversations window and the "Chats" section of the sidebar: chats are
// shown per folder, one group holding what the four assistants said there.
'use strict';

const FREE_CONTEXT = 'Você está num chat livre do Qox Util, sem projeto: a pasta atual é só um rascunho do próprio app. Responda em português do Brasil, de forma direta.';
const CHATS_STORE = 'qox.chats';
const RELOAD_DELAY = 250;
const CHAT_PROVIDERS = ['claude', 'codex', 'antigravity', 'kilo'];

const convo = { list: [], shell: null, query: '', renaming: '', reloadTimer: null, tabsBody: null, loading: 0, handedOver: false };

// ---- pure helpers --------------------------------------------------------------

function msgCount(n) {
  return n === 1 ? '1 mensagem' : n + ' mensagens';
}

function twoDigits(n) {
  return String(n).padStart(2, '0');
}

function stampOf(date) {
  return twoDigits(date.getDate()) + '/' + twoDigits(date.getMonth() + 1) + ' ' +
    twoDigits(date.getHours()) + ':' + twoDigits(date.getMinutes());
}

// Groups of one kind, one per folder, latest first. A group keeps its latest
// chat's folder, title and context.
function buildGroups(list, free) {
  const byFolder = new Map();
  for (const c of list || []) {
    if (!!c.free !== free) continue;
    const id = norm(c.cwd);
    let g = byFolder.get(id);
    if (!g) {
      g = { id: id, cwd: c.cwd, title: c.title, context: c.context || '', free: !!c.free, missing: !!c.missing,
        chats: [], at: 0, messages: 0, bytes: 0 };
      byFolder.set(id, g);
    }
    g.chats.push(c);
    g.at = Math.max(g.at, c.at || 0);
    g.messages += c.messages || 0;
    g.bytes += c.bytes || 0;
  }
  const groups = Array.from(byFolder.values());
  for (const g of groups) {
    g.chats.sort(function (a, b) { return (b.at || 0) - (a.at || 0); });
    if (g.free && g.title === 'Chat livre') {
      const began = Math.min.apply(null, g.chats.map(function (c) { return c.began || c.at || 0; }));
      g.title = 'Chat livre · ' + stampOf(new Date(began * 1000));
    }
  }
  groups.sort(function (a, b) { return b.at - a.at; });
  return groups;
}

function movedOf(c) {
  return c.moved || c.at || 0;
}

// Both kinds together for the sidebar, ordered by the latest move.
function sidebarGroups(list) {
  const all = buildGroups(list, false).concat(buildGroups(list, true));
  for (const g of all) {
    g.moved = Math.max.apply(null, g.chats.map(movedOf));
    g.busy = g.chats.some(function (c) { return c.busy; });
    g.waiting = g.chats.some(function (c) { return c.waiting; });
    g.unread = g.chats.some(function (c) { return c.unread; });
  }
  all.sort(function (a, b) { return b.moved - a.moved; });
  return all;
}

// The chat a click on a group opens: one that waits for the person, else an
// unread one, else one answering, else the latest moved.
function chatsPick(group) {
  const chats = group.chats || [];
  const first = function (f) { return chats.find(f) || null; };
  return first(function (c) { return c.waiting; }) ||
    first(function (c) { return c.unread; }) ||
    first(function (c) { return c.busy; }) ||
    chats.reduce(function (best, c) { return !best || movedOf(c) > movedOf(best) ? c : best; }, null);
}

function providerName(id) {
  return providerOf(id).name;
}

function groupMatches(g, query) {
  const words = String(query || '').toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const text = [g.title, g.cwd].concat(g.chats.flatMap(function (c) {
    return [c.first || '', c.last || '', providerName(c.provider)];
  })).join('\n').toLowerCase();
  return words.every(function (w) { return text.includes(w); });
}

function sidebarMatches(g, query) {
  const q = String(query || '').toLowerCase();
  if (!q) return true;
  if (String(g.title).toLowerCase().includes(q) || String(g.cwd).toLowerCase().includes(q)) return true;
  return g.chats.some(function (c) {
    return String(c.first || '').toLowerCase().includes(q) || String(c.last || '').toLowerCase().includes(q);
  });
}

// Notes kept by older versions in local storage, made ready for "chats_note".
function storedNotes(raw) {
  let v;
  try {
    v = JSON.parse(raw);
  } catch (e) {
    return [];
  }
  if (!Array.isArray(v)) return [];
  return v.filter(function (n) {
    return n && typeof n === 'object' && !Array.isArray(n) && typeof n.cwd === 'string' && typeof n.title === 'string';
  }).map(function (n) {
    return {
      cwd: n.cwd,
      title: n.title,
      context: typeof n.context === 'string' ? n.context : '',
      at: typeof n.at === 'number' && isFinite(n.at) ? n.at : 0,
    };
  });
}

// ---- loading ---------------------------------------------------------------------

function chatsGroups() {
  return sidebarGroups(convo.list);
}

async function convoLoad() {
  // Loads under way: the first view has settled once the hand-over's load
  // is done and none is.
  convo.loading++;
  try {
    const list = await invoke('chats_list');
    if (Array.isArray(list)) convo.list = list;
  } catch (e) {
    // The last list stays.
  } finally {
    convo.loading--;
  }
  if (convo.shell && convo.shell.dialog.open) convo.shell.redraw();
  state.sidebarSig = '';
  if (state.mode === 'chats') render();
  else updateModes();
}

function scheduleReload() {
  clearTimeout(convo.reloadTimer);
  convo.reloadTimer = setTimeout(function () {
    convo.reloadTimer = null;
    convoLoad();
  }, RELOAD_DELAY);
}

function handOver() {
  let raw = null;
  try {
    raw = localStorage.getItem(CHATS_STORE);
  } catch (e) {
    raw = null;
  }
  const notes = raw === null ? [] : storedNotes(raw);
  return invoke('chats_note', { notes: notes, sweep: true }).then(function () {
    try {
      localStorage.removeItem(CHATS_STORE);
    } catch (e) {
      // Tried again on the next load.
    }
  }, function () {}).then(convoLoad).then(function () {
    convo.handedOver = true;
  });
}

function rememberChat(note) {
  invoke('chats_note', {
    notes: [{ cwd: note.cwd, title: note.title || '', context: note.context || '' }],
    sweep: false,
  }).catch(function () {});
}

// ---- opening and beginning ---------------------------------------------------------

function groupContext(g) {
  if (g.context) return g.context;
  return g.free ? FREE_CONTEXT : qoxContext(g.title, g.cwd);
}

function openGroup(g, provider, fromSidebar) {
  if (g.missing) {
    toast(fromSidebar
      ? 'A pasta desta conversa não existe mais. Dá para apagá-la em Conversas.'
      : 'A pasta desta conversa não existe mais. Dá para apagá-la da lista.');
    return;
  }
  if (convo.shell && convo.shell.dialog.open) convo.shell.dialog.close();
  const prov = provider || (fromSidebar ? chatsPick(g).provider : g.chats[0].provider);
  const key = chatKey(prov, g.cwd);
  if (state.chat && state.chat !== key) leaveChat();
  openChat({ cwd: g.cwd, title: g.title, context: groupContext(g) }, prov);
}

function closeShell() {
  if (convo.shell && convo.shell.dialog.open) convo.shell.dialog.close();
}

async function beginFree() {
  holdKeys(null, true);
  try {
    const cwd = await invoke('new_free_chat');
    closeShell();
    openChat({ cwd: cwd, title: 'Chat livre · ' + stampOf(new Date()), context: FREE_CONTEXT }, getPrefs().provider);
  } catch (e) {
    dropHeldKeys();
    toast('Erro: ' + e);
  }
}

async function beginInFolder() {
  try {
    const picked = await invoke('plugin:dialog|open', { options: { directory: true, multiple: false, title: 'Escolha a pasta do chat' } });
    const cwd = Array.isArray(picked) ? picked[0] : picked;
    if (!cwd) return;
    closeShell();
    const title = folderName(cwd);
    openChat({ cwd: cwd, title: title, context: qoxContext(title, cwd) }, getPrefs().provider);
  } catch (e) {
    toast('Erro: ' + e);
  }
}

async function beginProject(field, error) {
  const name = field.value.trim();
  if (!name) {
    field.focus();
    return;
  }
  setText(error, '');
  holdKeys(null, true);
  try {
    const cwd = await invoke('new_project', { name: name });
    closeShell();
    openChat({ cwd: cwd, title: name,
      context: qoxContext(name, cwd) + ' Este é um projeto novo: a pasta pode estar vazia.' }, getPrefs().provider);
  } catch (e) {
    dropHeldKeys();
    setText(error, String(e));
  }
}

// ---- renaming and deleting ----------------------------------------------------------

async function renameGroup(g, text) {
  const title = String(text).trim();
  if (!title || title === g.title) {
    convo.renaming = '';
    convoLoad();
    return;
  }
  try {
    await invoke('chats_rename', { cwd: g.cwd, title: text });
    for (const p of CHAT_PROVIDERS) {
      const c = chats.get(chatKey(p, g.cwd));
      if (c) c.title = title;
    }
    state.paneSig = '';
  } catch (e) {
    toast('Não deu para renomear: ' + e);
  }
  convo.renaming = '';
  convoLoad();
}

async function deleteGroups(groups) {
  for (const g of groups) {
    try {
      await invoke('chats_delete', { cwd: g.cwd });
    } catch (e) {
      toast('Não deu para apagar: ' + e);
      continue;
    }
    for (const p of CHAT_PROVIDERS) {
      const key = chatKey(p, g.cwd);
      if (state.chat === key) leaveChat();
      chats.delete(key);
    }
  }
  state.sidebarSig = '';
  state.paneSig = '';
  render();
  await convoLoad();
}

async function askDeleteGroup(g) {
  const ok = await confirmDialog({
    title: 'Apagar ' + (g.chats.length > 1 ? 'as conversas' : 'a conversa') + ' de “' + g.title + '”?',
    items: g.chats.map(function (c) { return [providerName(c.provider), msgCount(c.messages || 0)]; }),
    note: g.free
      ? 'A conversa e a pasta de rascunho dela são apagadas. Não dá para desfazer.'
      : 'O que foi conversado é apagado; os arquivos do projeto não são tocados. Não dá para desfazer.',
    okLabel: 'Apagar',
  });
  if (ok) await deleteGroups([g]);
}

async function askDeleteFree(groups) {
  const ok = await confirmDialog({
    title: groups.length === 1 ? 'Apagar o chat livre?' : 'Apagar os ' + groups.length + ' chats livres?',
    note: 'As conversas e as pastas de rascunho delas são apagadas. Seus projetos não são tocados. Não dá para desfazer.',
    okLabel: 'Apagar tudo',
  });
  if (ok) await deleteGroups(groups);
}

// ---- the dialog -----------------------------------------------------------------------

function providerChip(g, c) {
  const tip = 'Abrir com o ' + providerName(c.provider) + ': ' + msgCount(c.messages || 0) + ', a última ' + fmtAgo(c.at);
  return h('button', {
    type: 'button', class: 'chip convo-chip', 'data-provider': c.provider, title: tip, disabled: g.missing,
    onclick: function () { openGroup(g, c.provider, false); },
  }, [h('span', {}, providerName(c.provider)), h('span', { class: 'num' }, msgCount(c.messages || 0))]);
}

function nameField(g) {
  const field = h('input', { type: 'text', class: 'convo-rename', maxlength: '80', value: g.title, 'aria-label': 'Novo nome' });
  let done = false;
  const finish = function (rename) {
    if (done) return;
    done = true;
    if (rename) renameGroup(g, field.value);
    else {
      convo.renaming = '';
      convo.shell.redraw();
    }
  };
  field.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      finish(true);
    } else if (ev.key === 'Escape') {
      ev.preventDefault();
      ev.stopPropagation();
      finish(false);
    }
  });
  field.addEventListener('blur', function () { finish(true); });
  setTimeout(function () {
    field.focus();
    field.select();
  }, 0);
  return field;
}

function groupRow(g) {
  const latest = g.chats[0];
  const name = convo.renaming === g.id
    ? nameField(g)
    : h('b', { class: 'convo-title' }, g.title);
  const lines = [h('span', { class: 'convo-name' }, [name, h('span', { class: 'convo-when' }, fmtAgo(g.at))])];
  if (!g.free) lines.push(h('span', { class: 'convo-folder' }, g.missing ? g.cwd + ' · a pasta não existe mais' : g.cwd));
  if (latest.last) lines.push(h('span', { class: 'convo-last' }, latest.last));
  const main = convo.renaming === g.id
    ? h('div', { class: 'convo-main' }, lines)
    : h('button', {
      type: 'button', class: 'convo-main',
      title: g.missing ? 'A pasta não existe mais' : 'Abrir com o ' + providerName(latest.provider),
      onclick: function () { openGroup(g, null, false); },
    }, lines);
  const acts = [btn('Renomear', {
    cls: 'small', onclick: function () {
      convo.renaming = g.id;
      convo.shell.redraw();
    },
  })];
  if (!g.missing) acts.push(btn('Mostrar a pasta', { cls: 'small', onclick: function () { revealPath(g.cwd); } }));
  acts.push(btn('Apagar', { cls: 'small', onclick: function () { askDeleteGroup(g); } }));
  return h('div', { class: ['convo-row', g.missing ? 'gone' : ''], 'data-cwd': g.cwd }, [
    main,
    h('div', { class: 'convo-chips' }, g.chats.map(function (c) { return providerChip(g, c); })),
    h('div', { class: 'convo-acts' }, acts),
  ]);
}

// A section without its search box (4 groups or fewer) is never narrowed by a
// query typed in another section.
function groupRows(groups, rows) {
  const query = groups.length > 4 ? convo.query : '';
  const shown = groups.filter(function (g) { return groupMatches(g, query); });
  if (groups.length && !shown.length) {
    rows.replaceChildren(h('p', { class: 'convo-none' }, 'Nenhuma conversa com isso.'));
  } else {
    rows.replaceChildren.apply(rows, shown.map(groupRow));
  }
}

function groupSection(groups) {
  const rows = h('div', { class: 'convo-rows' });
  groupRows(groups, rows);
  if (groups.length <= 4) return [rows];
  const search = h('input', {
    type: 'search', class: 'convo-search', placeholder: 'Procurar por nome, pasta ou o que foi dito', value: convo.query,
  });
  search.addEventListener('input', function () {
    convo.query = search.value;
    groupRows(groups, rows);
  });
  search.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') ev.preventDefault();
  });
  return [search, rows];
}

function wayRow(title, line, action) {
  return h('div', { class: 'convo-way' }, [
    h('div', {}, [h('b', {}, title), h('p', {}, line)]),
    action,
  ]);
}

function newChatSection() {
  const field = h('input', {
    type: 'text', class: 'convo-project', maxlength: '60', placeholder: 'Nome da pasta, ex.: meu-novo-app', 'aria-label': 'Nome da pasta',
  });
  const error = h('p', { class: 'convo-error', role: 'alert' }, '');
  field.addEventListener('keydown', function (ev) {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      beginProject(field, error);
    }
  });
  const recent = sidebarGroups(convo.list).sort(function (a, b) { return b.at - a.at; }).slice(0, 4);
  return [
    wayRow('Chat livre', 'Sem projeto e sem compromisso: só conversar.',
      btn('Começar', { cls: 'white', onclick: beginFree })),
    wayRow('Em uma pasta', 'Escolha qualquer pasta do computador.',
      btn('Escolher…', { onclick: beginInFolder })),
    h('div', { class: 'convo-way' }, [
      h('div', {}, [
        h('b', {}, 'Novo projeto'),
        h('p', {}, 'Cria uma pasta em Documentos/SourceCode e abre o chat nela. Se já existir, abre nela.'),
        field, error,
      ]),
      btn('Criar e abrir', { onclick: function () { beginProject(field, error); } }),
    ]),
    recent.length ? [h('h4', {}, 'Continuar de onde parou'), h('div', { class: 'convo-rows' }, recent.map(groupRow))] : null,
  ];
}

function drawConvo(tab) {
  const projects = buildGroups(convo.list, false);
  const free = buildGroups(convo.list, true);
  const shell = convo.shell;
  shell.note('new', '');
  shell.note('projects', projects.length ? String(projects.length) : '');
  shell.note('free', free.length ? String(free.length) : '');
  const total = convo.list.reduce(function (s, c) { return s + (c.bytes || 0); }, 0);
  shell.foot(convo.list.length
    ? (convo.list.length === 1 ? '1 conversa guardada' : convo.list.length + ' conversas guardadas') + ' · ' + fmtSize(total).replace(' ', '\u00a0')
    : '');
  if (tab === 'projects') {
    return {
      title: 'Projetos',
      about: 'As conversas de cada pasta, com cada assistente. Abrir uma delas continua de onde parou.',
      content: projects.length
        ? groupSection(projects)
        : h('p', { class: 'convo-none' }, 'Nenhuma conversa em projeto ainda. Comece uma em Novo chat, ou pelo botão de chat de um servidor.'),
    };
  }
  if (tab === 'free') {
    const bytes = free.reduce(function (s, g) { return s + g.bytes; }, 0);
    return {
      title: 'Chats livres',
      about: 'Conversas sem projeto. Cada uma tem uma pasta de rascunho do próprio Qox Util, que é apagada junto com ela.',
      content: free.length
        ? [
          h('div', { class: 'convo-freebar' }, [
            h('span', {}, free.length + (free.length === 1 ? ' chat livre' : ' chats livres') + ' · ' + fmtSize(bytes)),
            btn('Apagar todos', { cls: 'small', onclick: function () { askDeleteFree(free); } }),
          ]),
          groupSection(free),
        ]
        : h('p', { class: 'convo-none' }, 'Nenhum chat livre guardado.'),
    };
  }
  return {
    title: 'Novo chat',
    about: 'Comece uma conversa do zero, ou volte a uma das últimas.',
    content: newChatSection(),
  };
}

function openConversations(tab) {
  if (!convo.shell) {
    convo.shell = sectionsDialog({
      title: 'Conversas',
      cls: 'convo',
      tabs: [
        { id: 'new', label: 'Novo chat', mark: icon('plus') },
        { id: 'projects', label: 'Projetos', mark: icon('folder') },
        { id: 'free', label: 'Chats livres', mark: icon('chat') },
      ],
      draw: drawConvo,
    });
  }
  convo.query = '';
  convo.renaming = '';
  convo.shell.show(tab || 'new');
  if (!convo.shell.dialog.open) convo.shell.dialog.showModal();
  convoLoad();
}

// ---- the sidebar, its footer and the main pane ----------------------------------------

function sideItem(g) {
  const pick = chatsPick(g);
  const on = state.chat && g.chats.some(function (c) { return chatKey(c.provider, c.cwd) === state.chat; });
  const right = g.waiting ? 'espera você' : g.busy ? 'respondendo' : fmtAgo(g.moved);
  // Drawn as the other sidebar lists are (a row, not a native button), with each
  // assistant's own mark instead of a bare initial.
  return sideRow({
    class: ['item', 'chat-item', g.missing ? 'gone' : '', g.unread ? 'unread' : '', on ? 'on sel' : ''],
    'data-cwd': g.cwd,
    title: g.free ? '' : g.cwd,
    onclick: function () { openGroup(g, null, true); },
  }, [
    h('span', { class: 'row-mark' }, icon(g.free ? 'chat' : 'folder')),
    h('span', { class: 'it-main chat-item-text' }, [
      h('span', { class: 'it-title' }, [
        h('b', { class: 'it-name' }, g.title),
        h('span', { class: 'chat-item-provs' }, g.chats.map(function (c) {
          return h('span', { class: ['prov', c.busy ? 'busy' : ''], 'data-provider': c.provider, title: providerName(c.provider) },
            brandIcon(c.provider));
        })),
      ]),
      h('span', { class: 'it-sub chat-item-last' }, (pick && pick.last) || (g.free ? 'chat livre' : g.cwd)),
    ]),
    h('span', { class: ['it-right', 'chat-item-when', g.unread ? 'unread' : ''] }, right),
  ]);
}

function chatsSidebar(list) {
  const q = String(state.query || '').toLowerCase();
  const groups = sidebarGroups(convo.list).filter(function (g) { return sidebarMatches(g, q); });
  const sig = 'chats|' + q + '|' + (state.chat || '') + '|' + groups.map(function (g) {
    return [g.cwd, g.title, g.moved, g.busy, g.waiting, g.unread, g.chats.length].join('\u0001');
  }).join('\u0002');
  if (state.sidebarSig === sig) return;
  state.sidebarSig = sig;
  if (!groups.length) {
    list.replaceChildren(q
      ? emptyState('Nada encontrado', 'Tente outra busca.', 'search')
      : emptyState('Nenhuma conversa ainda', 'Comece um chat num projeto, numa pasta, ou sem projeto nenhum.', 'chat'));
    list.firstChild.classList.add('side-empty');
    return;
  }
  const items = [];
  let day = '';
  for (const g of groups) {
    const d = fmtDay(g.moved);
    if (d !== day) {
      day = d;
      items.push(h('h4', { class: 'side-day' }, d));
    }
    items.push(sideItem(g));
  }
  list.replaceChildren.apply(list, items);
}

function chatsFoot(foot) {
  foot.replaceChildren(btn('Novo chat', { icon: 'plus', cls: 'small', onclick: function () { openConversations('new'); } }));
}

function chatsView() {
  const groups = sidebarGroups(convo.list);
  const calling = groups.filter(function (g) { return g.waiting || g.unread || g.busy; });
  const sig = 'chats:' + groups.length + '|' + calling.map(function (g) {
    const p = chatsPick(g);
    return [g.cwd, g.title, g.waiting, g.unread, g.busy, p && p.last].join('\u0001');
  }).join('\u0002');
  return {
    sig: sig,
    build: function () {
      const cards = calling.map(function (g) {
        const p = chatsPick(g);
        return h('button', { type: 'button', class: 'card chat-card', 'data-cwd': g.cwd, onclick: function () { openGroup(g, null, true); } }, [
          h('b', {}, g.title),
          h('span', { class: 'chat-card-status' }, g.waiting ? 'espera você' : g.busy ? 'respondendo' : 'resposta nova'),
          h('p', {}, (p && p.last) || ''),
        ]);
      });
      return [
        paneHead(null, 'Chats',
          'Suas conversas com os assistentes, por projeto. A lista ao lado fica à vista enquanto você conversa: um clique troca de projeto.',
          btn('Novo chat', { icon: 'plus', cls: 'white', onclick: function () { openConversations('new'); } })),
        cards.length
          ? h('div', { class: 'chat-cards' }, cards)
          : groups.length
            ? emptyState('Escolha uma conversa', 'Selecione um projeto na lista, ou comece um chat novo. Ctrl K busca pelo nome ou pelo que foi dito.', 'chat')
            : emptyState('Nenhuma conversa ainda', 'Comece um chat num projeto, numa pasta, ou sem projeto nenhum.', 'chat'),
        groups.length
          ? h('div', { class: 'acts center' }, btn('Gerenciar conversas', { onclick: function () { openConversations('projects'); } }))
          : null,
      ];
    },
  };
}

// The chat view's back button: the section the person was in before a chat
// took the sidebar.
function chatsBack() {
  leaveChat();
  state.mode = state.backTo && state.backTo !== 'chats' ? state.backTo : 'chats';
  state.sidebarSig = '';
  state.paneSig = '';
  render();
}

listen('chats', scheduleReload);
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', handOver);
else handOver();
