// The project memory window: what the assistants did in a folder, the
// person's notes for it, what they know about the person and their skills.
// It also draws the chat line that says an assistant got news from it.
'use strict';

const MEM_TABS = [
  { id: 'feito', label: 'O que foi feito', icon: 'clock' },
  { id: 'notas', label: 'Suas notas', icon: 'pencil' },
  { id: 'voce', label: 'Sobre você', icon: 'star' },
  { id: 'habilidades', label: 'Habilidades', icon: 'layers' },
];

const MEM_NOTES_MAX = 4000;

const mem = {
  shell: null,
  cwd: '',
  title: '',
  view: { entries: [], notes: '', off: false },
  know: { user: '', user_max: 3000, skills: [] },
  skill: '',
  skillText: '',
  // The text box drawn now and the stored text it started from.
  area: null,
  areaOf: '',
};

function memName(kind) {
  const p = typeof providerOf === 'function' ? providerOf(kind) : null;
  return p && p.id === kind ? p.name : String(kind || '');
}

function memEmptyView() {
  return { entries: [], notes: '', off: false };
}

function memReadView(v) {
  const out = memEmptyView();
  if (!v || typeof v !== 'object') return out;
  out.entries = Array.isArray(v.entries) ? v.entries.filter(function (e) { return e && typeof e === 'object'; }) : [];
  out.notes = typeof v.notes === 'string' ? v.notes : '';
  out.off = v.off === true;
  return out;
}

function memReadKnow(k) {
  const out = { user: '', user_max: 3000, skills: [] };
  if (!k || typeof k !== 'object') return out;
  out.user = typeof k.user === 'string' ? k.user : '';
  if (typeof k.user_max === 'number' && k.user_max > 0) out.user_max = k.user_max;
  out.skills = Array.isArray(k.skills) ? k.skills.filter(function (s) { return s && typeof s.name === 'string'; }) : [];
  return out;
}

function memOpen() {
  return !!(mem.shell && mem.shell.dialog.open);
}

function memShell() {
  if (mem.shell) return mem.shell;
  mem.shell = sectionsDialog({
    title: 'Memória',
    cls: 'memory',
    tabs: MEM_TABS.map(function (t) { return { id: t.id, label: t.label, mark: icon(t.icon, 'mark') }; }),
    draw: memSection,
  });
  return mem.shell;
}

// The stored text behind the box of a tab.
function memStored(id) {
  if (id === 'notas') return mem.view.notes;
  if (id === 'voce') return mem.know.user;
  return null;
}

// Redraws the open dialog. Unless forced, a tab whose box holds unsaved
// typing keeps its content: only the badges and the footer change.
function memRedraw(force) {
  if (!memOpen()) return;
  const d = mem.shell;
  const n = mem.view.entries.length;
  d.note('feito', n ? String(n) : '');
  d.note('notas', mem.view.notes ? 'sim' : '');
  d.note('voce', mem.know.user ? 'sim' : '');
  d.note('habilidades', String(mem.know.skills.length));
  d.foot(pathText(mem.cwd));
  const stored = memStored(d.current);
  if (!force && stored !== null && mem.area && mem.area.isConnected && mem.area.value !== mem.areaOf) return;
  d.redraw();
}

function memLoad() {
  const cwd = mem.cwd;
  return Promise.all([invoke('memory_get', { cwd: cwd }), invoke('knowledge_get')]).then(function (r) {
    // An answer for a folder that is no longer the open one is dropped.
    if (cwd !== mem.cwd) return;
    mem.view = memReadView(r[0]);
    mem.know = memReadKnow(r[1]);
  }, function () {
    // What was shown stays.
  }).then(function () { memRedraw(false); });
}

function openMemory(chat) {
  const d = memShell();
  mem.skill = '';
  mem.skillText = '';
  mem.cwd = String((chat && chat.cwd) || '');
  mem.title = String((chat && chat.title) || folderName(mem.cwd));
  mem.view = memEmptyView();
  mem.area = null;
  if (!d.dialog.open) d.dialog.showModal();
  d.show('feito');
  memRedraw(true);
  return memLoad();
}

function memSet(change, done) {
  const args = Object.assign({ cwd: mem.cwd }, change);
  return invoke('memory_set', args).then(function (v) {
    if (args.cwd === mem.cwd) mem.view = memReadView(v);
    if (done) toast(done);
  }, function (e) {
    toast('Erro: ' + e);
  }).then(function () { memRedraw(true); });
}

function memSection(id) {
  mem.area = null;
  if (id === 'notas') return memNotes();
  if (id === 'voce') return memYou();
  if (id === 'habilidades') return memSkills();
  return memDone();
}

function memSwitch(title, sub, on, change) {
  const box = h('input', { type: 'checkbox', class: 'switch', checked: on });
  box.addEventListener('change', function () { change(box.checked); });
  return labelField(h('label', { class: 'row' }, [
    h('span', { class: 'row-text' }, [h('span', { class: 'row-title' }, title), h('span', { class: 'row-sub' }, sub)]),
    box,
  ]));
}

// The journal keeps what an assistant answered as it wrote it, in markdown:
// read as plain sentences here, without its marks.
function memPlain(md) {
  return String(md || '').split('\n').filter(function (l) { return !/^\s*(```|~~~)/.test(l); }).map(function (l) {
    return l
      .replace(/^\s{0,3}#{1,6}\s+/, '')
      .replace(/^(\s*)[-*+]\s+/, '$1• ')
      .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
      .replace(/(\*\*|__)(.+?)\1/g, '$2')
      .replace(/(^|[^\w*])\*(?!\s)([^*\n]+?)\*(?!\w)/g, '$1$2')
      .replace(/`([^`]*)`/g, '$1');
  }).join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

function memEntry(e) {
  const who = typeof e.who === 'string' ? e.who : '';
  const asked = typeof e.asked === 'string' && e.asked ? e.asked : '(sem texto)';
  const did = typeof e.did === 'string' ? e.did : '';
  const files = Array.isArray(e.files) ? e.files.filter(function (f) { return typeof f === 'string' && f; }) : [];
  return h('li', { class: 'mem-entry' }, [
    h('div', { class: 'mem-who' }, [brandIcon(who), h('b', {}, memName(who)), h('span', { class: 'hint' }, fmtAgo(e.at))]),
    h('p', { class: 'mem-asked' }, asked),
    did ? h('p', { class: 'mem-did' }, memPlain(did)) : null,
    files.length ? h('div', { class: 'mem-files' }, files.map(function (f) {
      return h('span', { class: 'file-chip', title: f }, [icon('file'), folderName(f)]);
    })) : null,
  ]);
}

async function memForget() {
  const ok = await confirmDialog({
    title: 'Esquecer o que foi feito?',
    note: 'Os assistentes deixam de saber, uns dos outros, o que já fizeram em ' + mem.title +
      '. As conversas de cada um e as suas notas continuam como estão.',
    okLabel: 'Esquecer',
  });
  if (ok) await memSet({ clear: true }, 'Memória do projeto esquecida.');
}

function memDone() {
  const v = mem.view;
  const on = !v.off;
  const content = [memSwitch('Compartilhar entre os assistentes',
    on ? 'cada um chega sabendo o que os outros fizeram' : 'desligado: nada é anotado nem contado neste projeto',
    on, function (now) { memSet({ off: !now }); })];
  const n = v.entries.length;
  if (n) {
    content.push(h('div', { class: 'mem-count' }, [
      h('b', {}, n === 1 ? '1 turno anotado' : n + ' turnos anotados'),
      btn('Esquecer', { cls: 'small', onclick: memForget }),
    ]));
    const newest = v.entries.slice().sort(function (a, b) { return (Number(b.at) || 0) - (Number(a.at) || 0); });
    content.push(h('ol', { class: 'mem-entries' }, newest.map(memEntry)));
  } else {
    content.push(h('p', { class: 'hint mem-empty' }, v.off
      ? 'Nada anotado. Ligue o compartilhamento para os assistentes saberem uns dos outros.'
      : 'Nada anotado ainda. Depois que um assistente responder nesta pasta, o que ele fez aparece aqui e é contado aos outros na próxima mensagem que você mandar a eles.'));
  }
  return {
    title: 'O que foi feito em ' + mem.title,
    about: 'Cada vez que um assistente termina de responder nesta pasta, o Qox Util anota o pedido, como ele respondeu e os arquivos que escreveu. Na próxima mensagem a outro assistente, ele já chega sabendo disso, e de quem está trabalhando naquele momento. Fica só neste PC.',
    content: content,
  };
}

function memBox(rows, max, text, placeholder) {
  const area = h('textarea', {
    class: 'mem-box',
    rows: String(rows),
    maxlength: String(max),
    spellcheck: 'false',
    placeholder: placeholder,
  });
  area.value = text;
  mem.area = area;
  mem.areaOf = text;
  return area;
}

function memNotes() {
  const area = memBox(9, MEM_NOTES_MAX, mem.view.notes,
    'Ex.: Responder sempre em português. Nunca mexer na pasta legacy. O deploy é pelo painel Servidor, não pela Vercel.');
  return {
    title: 'Suas notas',
    about: 'O que você escrever aqui é dito aos quatro assistentes em ' + mem.title +
      ': regras do projeto, decisões já tomadas, o que vem a seguir. Cada um as recebe uma vez, e de novo quando você as mudar.',
    content: [
      area,
      h('div', { class: 'dlg-acts start' }, [
        btn('Salvar notas', { cls: 'white', onclick: function () {
          memSet({ notes: area.value }, 'Notas salvas. Cada assistente as recebe na próxima mensagem.');
        } }),
        mem.view.off ? h('span', { class: 'hint' }, 'O compartilhamento está desligado neste projeto: as notas não são contadas.') : null,
      ]),
    ],
  };
}

async function memSaveUser(text) {
  try {
    const stored = await invoke('knowledge_set_user', { text: text });
    mem.know.user = typeof stored === 'string' ? stored : text;
    toast('Salvo. Vale para todos os assistentes, em qualquer projeto, a partir da próxima mensagem.');
  } catch (e) {
    toast('Erro: ' + e);
  }
  memRedraw(true);
}

function memYou() {
  const max = mem.know.user_max;
  // The explanation stays in sight once the box has text; the box shows an example.
  const area = memBox(10, max, mem.know.user,
    'Ex.:\n- Prefere respostas curtas, em português.\n- Publica pelo painel Servidor, nunca direto na Vercel.\n- Não mexer na pasta legacy sem perguntar.');
  area.setAttribute('aria-label', 'Sobre você');
  area.setAttribute('aria-describedby', 'memYouHow');
  const how = h('p', { class: 'hint mem-how', id: 'memYouHow' },
    'Os assistentes escrevem aqui quando aprendem algo durável sobre você: como prefere as respostas, como publica, o que nunca fazer. ' +
    'Você também pode escrever: uma linha por item, começando com “- ”. Tudo o que estiver aqui vai junto com cada mensagem, para todos eles.');
  const counter = h('span', { class: 'hint mem-counter' });
  const count = function () { setText(counter, Array.from(area.value).length + ' de ' + max + ' caracteres'); };
  area.addEventListener('input', count);
  count();
  return {
    title: 'Sobre você',
    about: 'O que os quatro assistentes sabem de você em qualquer projeto. Eles mesmos acrescentam uma linha quando aprendem algo que vale daqui em diante; aqui você confere, corrige ou apaga. Fica só neste PC.',
    content: [
      how,
      area,
      h('div', { class: 'dlg-acts start' }, [
        btn('Salvar', { cls: 'white', onclick: function () { memSaveUser(area.value); } }),
        counter,
      ]),
    ],
  };
}

async function memToggleSkill(name) {
  if (mem.skill === name) {
    mem.skill = '';
    mem.skillText = '';
    memRedraw(true);
    return;
  }
  try {
    const text = await invoke('skill_read', { name: name });
    mem.skill = name;
    mem.skillText = typeof text === 'string' ? text : '';
  } catch (e) {
    toast('Erro: ' + e);
  }
  memRedraw(true);
}

async function memDeleteSkill(name) {
  const ok = await confirmDialog({
    title: 'Apagar a habilidade “' + name + '”?',
    note: 'Os assistentes deixam de vê-la na lista e de poder lê-la. Não dá para desfazer.',
    okLabel: 'Apagar',
  });
  if (!ok) return;
  try {
    await invoke('skill_delete', { name: name });
  } catch (e) {
    toast('Erro: ' + e);
  }
  mem.skill = '';
  mem.skillText = '';
  await memLoad();
}

function memSkills() {
  const list = mem.know.skills;
  const content = list.length ? h('ul', { class: 'mem-skills' }, list.map(function (s) {
    const open = mem.skill === s.name;
    return h('li', { class: ['mem-skill', open ? 'open' : ''], 'data-skill': s.name }, [
      h('div', { class: 'mem-skill-row' }, [
        h('button', {
          type: 'button',
          class: 'mem-skill-name',
          'aria-expanded': open ? 'true' : 'false',
          onclick: function () { memToggleSkill(s.name); },
        }, [h('b', {}, s.name), typeof s.about === 'string' && s.about ? h('span', {}, s.about) : null]),
        h('span', { class: 'hint' }, fmtAgo(s.at)),
        btn('Apagar esta habilidade', { icon: 'trash', cls: 'round ghost small', title: 'Apagar esta habilidade', onclick: function () { memDeleteSkill(s.name); } }),
      ]),
      open ? h('pre', { class: 'mem-skill-text' }, mem.skillText) : null,
    ]);
  })) : h('p', { class: 'hint mem-empty' },
    'Nenhuma habilidade guardada ainda. Elas aparecem conforme os assistentes forem resolvendo coisas, ou quando você pedir que guardem um procedimento.');
  return {
    title: 'Habilidades',
    about: 'Quando um assistente resolve algo trabalhoso que pode se repetir (uma publicação com pegadinhas, um conserto que exigiu descoberta), ele escreve o procedimento aqui. Na próxima vez, qualquer um dos quatro lê em vez de redescobrir. Você pode pedir: “guarda isso como habilidade”.',
    content: content,
  };
}

// The part of a memory block meant for the person: its first and last
// paragraphs speak to the assistant.
function memInner(text) {
  const parts = String(text || '').split(/\n\s*\n/);
  return parts.length > 2 ? parts.slice(1, -1).join('\n\n') : String(text || '');
}

function memNewsText(name, n) {
  return name + ' recebeu ' + (n === 1 ? '1 novidade' : n + ' novidades') + ' da memória do projeto';
}

// The chat line {news, text, provider}: returned for the chat view to place.
function memoryNote(chat, line) {
  const n = typeof line.news === 'number' ? line.news : 0;
  const kind = typeof line.provider === 'string' && line.provider ? line.provider : chat.provider;
  return h('details', { class: 'mem-note' }, [
    h('summary', {}, [icon('layers'), memNewsText(memName(kind), n)]),
    h('div', { class: 'mem-text' }, memInner(line.text)),
    btn('Abrir a memória do projeto', { cls: 'small', onclick: function () { openMemory(chat); } }),
  ]);
}

if (typeof document !== 'undefined' && typeof listen === 'function') {
  listen('memory', function (ev) {
    if (memOpen() && norm(mem.cwd) === ev.payload) memLoad();
  });
}
