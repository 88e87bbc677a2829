// The orchestra in the chat view: the two composer controls, the hand-over of
// a message to the native conductor, and the drawing of its lines (plan card,
// step headings, comparison columns, delegation consoles). The conductor runs
// natively, so an orchestra goes on with the window closed: this only picks,
// hands over and draws.
'use strict';

const ORQ_MODES = [
  { id: '', label: 'Sem orquestra', hint: 'A mensagem vai só para o assistente desta aba.' },
  { id: 'auto', label: 'Orquestra automática', hint: 'O assistente desta aba decide a melhor forma, ou segue o que você explicar na mensagem. Gasta uma resposta curta a mais.' },
  { id: 'fallback', label: 'Reserva', hint: 'Um trabalha; se parar por limite ou erro, o próximo continua de onde ele parou.' },
  { id: 'relay', label: 'Revezamento', hint: 'Um planeja, outro faz, outro revisa, na mesma conversa.' },
  { id: 'compare', label: 'Comparar', hint: 'Todos respondem à mesma pergunta lado a lado, sem alterar arquivos.' },
];

const ORQ_TITLE = { fallback: 'Reserva', relay: 'Revezamento', compare: 'Comparar', delegate: 'Delegação' };
const ORQ_ROLE = { planejar: 'planeja', implementar: 'implementa', revisar: 'revisa', responder: 'responde' };
const ORQ_NO_ASK = 'A pessoa escolheu o modo sem perguntas: não peça confirmação e não faça perguntas. Decida o que for razoável, faça, e diga no fim o que decidiu.';
const SPEC_STATE = { connecting: 'conectando', live: 'ao vivo', done: 'concluído', failed: 'parou' };
const ORQ_KEY_PREFIXES = ['orq:', 'orq-plan:'];
const ORQ_KINDS = ['claude', 'codex', 'antigravity', 'kilo'];
const ORQ_NAMES = { claude: 'Claude', codex: 'Codex', antigravity: 'Antigravity', kilo: 'Kilo' };
const ORQ_TYPE_STEP = 2;
const ORQ_TYPE_MS = 12;
const ORQ_RETURN_MS = 2600;

// ---- the stored choice ("qox.orq") ------------------------------------------------

function orqReadChoice(raw) {
  let v = null;
  try {
    v = typeof raw === 'string' ? JSON.parse(raw) : null;
  } catch (e) {
    v = null;
  }
  const o = v && typeof v === 'object' ? v : {};
  const mode = ORQ_MODES.some(function (m) { return m.id === o.mode; }) ? o.mode : '';
  return { mode: mode, noAsk: o.noAsk === true };
}

let orqPick = null;

function orqGetChoice() {
  if (!orqPick) {
    let raw = null;
    try {
      raw = localStorage.getItem('qox.orq');
    } catch (e) {
      raw = null;
    }
    orqPick = orqReadChoice(raw);
  }
  return orqPick;
}

function orqSaveChoice() {
  try {
    localStorage.setItem('qox.orq', JSON.stringify(orqGetChoice()));
  } catch (e) {
    // The choice then lasts for this page only.
  }
}

// What the composer sends through: the picked kind, '' for none.
function orqChoice() {
  return orqGetChoice().mode;
}

// ---- keys ---------------------------------------------------------------------------

// A participant's conversation key, as the native side forms it: the prefix,
// then that assistant's chat key for the folder.
function orqKey(prefix, provider, folder) {
  const kind = provider || 'claude';
  return prefix + (kind === 'claude' ? '' : kind + ':') + 'dir:' + norm(folder);
}

// Every participant and maestro conversation of a folder.
function orqForgetKeys(cwd) {
  const out = [];
  for (const kind of ORQ_KINDS) {
    for (const prefix of ORQ_KEY_PREFIXES) out.push(orqKey(prefix, kind, cwd));
  }
  return out;
}

function orqName(kind) {
  return ORQ_NAMES[kind] || String(kind || '');
}

// ---- the composer's controls --------------------------------------------------------

function orqConfirmNoAsk() {
  // Nobody asks before acting: as weighty as any other trust switch.
  return confirmDialog({
    title: 'Ligar o modo sem perguntas?',
    note: 'Os assistentes passam a editar arquivos e rodar comandos na pasta do projeto sem pedir sua permissão e sem fazer perguntas. Cada ação continua aparecendo na conversa, e você pode parar a qualquer momento.',
    okLabel: 'Ligar',
    danger: true,
  });
}

function orqPickMode(chat, id) {
  const p = orqGetChoice();
  if (!ORQ_MODES.some(function (m) { return m.id === id; })) return;
  p.mode = id;
  orqSaveChoice();
  refreshPickers(chat);
}

async function orqToggleNoAsk(chat) {
  const p = orqGetChoice();
  if (!p.noAsk) {
    const ok = await orqConfirmNoAsk();
    if (!ok) return;
  }
  p.noAsk = !p.noAsk;
  orqSaveChoice();
  refreshPickers(chat);
}

function orqControls(chat) {
  const p = orqGetChoice();
  const mode = ORQ_MODES.find(function (m) { return m.id === p.mode; }) || ORQ_MODES[0];
  const picker = pill(chat, 'orq', mode.label, mode.hint, !!mode.id, function () {
    return {
      title: 'Orquestra',
      options: ORQ_MODES.map(function (m) { return { id: m.id, label: m.label, hint: m.hint }; }),
      current: orqGetChoice().mode,
      pick: function (id) { return orqPickMode(chat, id); },
    };
  });
  picker.setAttribute('aria-label', 'Orquestra: ' + mode.label);
  picker.setAttribute('data-widest', ORQ_MODES.reduce(function (a, m) { return m.label.length > a.length ? m.label : a; }, ''));
  // The switch shows only while a kind is picked. The composer counts its
  // room even while it is hidden (fitComposerBar), so showing it moves
  // nothing that was under the pointer; its knob says whether it is on.
  const noAsk = h('button', {
    type: 'button',
    class: ['pill', 'orq-noask', p.noAsk ? 'hot' : ''],
    'aria-pressed': p.noAsk ? 'true' : 'false',
    'aria-label': 'Sem perguntas',
    hidden: !mode.id,
    title: 'Na orquestra, ninguém pede permissão nem faz perguntas: editam e rodam comandos direto. Tudo fica registrado na conversa.',
    onclick: function () { orqToggleNoAsk(chat); },
  }, [h('span', { class: 'noask-knob' }), h('span', { class: 'noask-label' }, 'Sem perguntas')]);
  return h('span', { class: 'orq-controls' }, [picker, noAsk]);
}

// ---- handing a message over ---------------------------------------------------------

function orqRequest(chat, text, files, choice) {
  const all = getPrefs();
  const team = {};
  for (const p of PROVIDERS) {
    const x = all[p.id] || {};
    team[p.id] = { mode: x.mode || '', model: x.model || '', effort: x.effort || '' };
  }
  // The open tab sends what is on screen.
  team[chat.provider] = { mode: team[chat.provider] ? team[chat.provider].mode : chat.mode, model: chat.model || '', effort: effortInUse(chat) || '' };
  return {
    provider: chat.provider,
    cwd: chat.cwd,
    addDirs: chat.addDirs || [],
    folder: norm(chat.cwd),
    context: [chat.context, RUN_HINT].filter(function (s) { return s; }).join(' '),
    turnHint: TURN_HINT,
    noAskHint: ORQ_NO_ASK,
    text: text,
    files: files || [],
    choice: choice,
    noAsk: orqGetChoice().noAsk,
    prefs: team,
  };
}

function orqMark(chat) {
  if (chat.orq && chat.busy) return;
  chat.orq = true;
  chat.busy = true;
  updateComposer(chat);
  patchChat();
}

function orqRun(chat, text, files, choice) {
  chat.echo.push(text);
  follow(chat, function () { addItem(chat, userBubble(chat, text, files, '')); }, true);
  orqMark(chat);
  showDots(chat);
  return invoke('orq_run', { key: chat.key, req: orqRequest(chat, text, files, choice) }).catch(function (e) {
    const i = chat.echo.indexOf(text);
    if (i >= 0) chat.echo.splice(i, 1);
    orqLive(chat, { type: 'qox_orq', kind: 'error', text: String(e) });
    orqLive(chat, { type: 'qox_orq', kind: 'end' });
  });
}

function orqStop(chat) {
  return invoke('orq_stop', { key: chat.key }).catch(function () {});
}

function orqForget(chat) {
  for (const key of orqForgetKeys(chat.cwd)) {
    invoke('chat_clear', { key: key }).catch(function () {});
    chats.delete(key);
  }
  chat.orqStage = null;
}

// ---- the stage: what an orchestra has drawn in a chat -------------------------------

function orqStage(chat) {
  if (!chat.orqStage) chat.orqStage = { steps: new Map(), cols: null, deciding: null, tasks: [] };
  return chat.orqStage;
}

// A participant's view stands in for a chat: its lines are drawn into `col`,
// the chat's log scrolls, and permission requests answer on its own key.
function orqView(chat, key, provider, col) {
  logOf(chat);
  return {
    key: key || orqKey('orq:', provider, chat.cwd),
    provider: ORQ_KINDS.indexOf(provider) >= 0 ? provider : chat.provider,
    cwd: chat.cwd,
    title: chat.title,
    addDirs: chat.addDirs,
    context: chat.context,
    busy: false,
    loaded: true,
    buffer: null,
    perms: new Map(),
    files: [],
    draft: '',
    tools: new Map(),
    asks: new Map(),
    typing: null,
    queued: [],
    echo: [],
    orq: false,
    log: chat.log,
    col: col,
    dots: null,
    composer: null,
    accounts: [],
    drawn: 0,
    participantOf: chat,
  };
}

function orqRoleLabel(role) {
  return ORQ_ROLE[role] || String(role || '');
}

function orqHeading(provider, role) {
  const state = h('span', { class: 'orq-state' }, [h('span', { class: 'dots' }, [h('i'), h('i'), h('i')])]);
  const el = h('div', { class: 'orq-step-head', 'data-provider': provider }, [
    brandIcon(provider),
    h('b', {}, orqName(provider)),
    role ? h('span', { class: 'orq-role' }, orqRoleLabel(role)) : null,
    state,
  ]);
  el.orqState = state;
  return el;
}

function orqFinishHeading(head, ok) {
  if (!head || !head.orqState) return;
  head.classList.add(ok ? 'ok' : 'stopped');
  head.orqState.replaceChildren(icon(ok ? 'check' : 'x'), ok ? 'feito' : 'parou');
}

function orqPlanCard(plan) {
  const p = plan && typeof plan === 'object' ? plan : {};
  const mode = typeof p.mode === 'string' ? p.mode : '';
  const steps = Array.isArray(p.steps) ? p.steps.filter(function (s) { return s && typeof s === 'object'; }) : [];
  const deleg = mode === 'delegate';
  let by = null;
  if (typeof p.decidedBy === 'string' && p.decidedBy) {
    const name = orqName(p.decidedBy);
    by = deleg
      ? 'o ' + name + (steps.length === 1 ? ' passou uma tarefa' : ' passou ' + steps.length + ' tarefas')
      : 'decidido pelo ' + name;
  }
  const arrow = mode === 'fallback' || mode === 'relay' ? '→' : '+';
  const lanes = [];
  steps.forEach(function (s, i) {
    if (i > 0) lanes.push(h('span', { class: 'orq-sep', 'aria-hidden': 'true' }, arrow));
    lanes.push(h('span', { class: 'orq-lane' }, [
      brandIcon(s.who),
      h('span', {}, orqName(s.who)),
      mode === 'relay' && s.role ? h('span', { class: 'orq-role' }, orqRoleLabel(s.role)) : null,
    ]));
  });
  return h('div', { class: ['orq-plan', deleg ? 'deleg' : ''], 'data-mode': mode }, [
    h('div', { class: 'orq-plan-title' }, [icon('layers'), h('b', {}, deleg ? 'Delegação' : 'Orquestra · ' + (ORQ_TITLE[mode] || mode))]),
    by ? h('div', { class: 'orq-plan-by' }, by) : null,
    typeof p.why === 'string' && p.why ? h('p', { class: 'orq-why' }, p.why) : null,
    h('div', { class: 'orq-lanes' }, lanes),
  ]);
}

function orqFinalText(text) {
  const body = h('div', { class: 'md' }, markdown(String(text || ''), { chat: null, links: [] }));
  return h('div', { class: 'msg ai orq-final' }, h('div', { class: 'answer' }, body));
}

// ---- delegation consoles -------------------------------------------------------------

let orqFull = null;

function orqReducedMotion() {
  return typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;
}

function orqClock(secs) {
  const s = Math.max(0, Math.floor(secs));
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function orqSetFull(con, on) {
  if (on && orqFull && orqFull !== con) orqSetFull(orqFull, false);
  con.el.classList.toggle('full', on);
  con.fullBtn.title = on ? 'Voltar para a conversa (Esc)' : 'Ampliar o console';
  con.fullBtn.setAttribute('aria-label', con.fullBtn.title);
  con.fullBtn.setAttribute('aria-pressed', on ? 'true' : 'false');
  orqFull = on ? con : orqFull === con ? null : orqFull;
}

function orqSetFolded(con, folded) {
  con.el.classList.toggle('folded', folded);
  con.foldBtn.setAttribute('aria-expanded', folded ? 'false' : 'true');
}

function orqConsoleShell(chat, from, to, withText, task) {
  const state = h('span', { class: 'con-state' }, '');
  const clock = h('span', { class: 'con-clock' }, '');
  const fullBtn = h('button', { type: 'button', class: 'gear con-full', title: 'Ampliar o console', 'aria-label': 'Ampliar o console', 'aria-pressed': 'false' }, icon('share'));
  const foldBtn = h('button', { type: 'button', class: 'gear con-fold', title: 'Recolher ou abrir o console', 'aria-label': 'Recolher ou abrir o console', 'aria-expanded': 'true' }, icon('chevron'));
  const rows = h('div', { class: 'con-rows' });
  const lines = h('div', { class: 'con-lines' });
  const el = h('section', {
    class: 'orq-console',
    'aria-label': 'Console: o ' + orqName(from) + ' delegou ao ' + orqName(to),
  }, [
    h('header', { class: 'con-head' }, [
      h('span', { class: 'con-wire' }, [brandIcon(from), h('span', { class: 'wire', 'aria-hidden': 'true' }, h('i')), brandIcon(to)]),
      h('span', { class: 'con-title' }, [h('b', {}, orqName(from) + ' → ' + orqName(to)), h('span', { class: 'con-with' }, withText || 'tarefa delegada')]),
      state,
      clock,
      fullBtn,
      foldBtn,
    ]),
    h('div', { class: 'con-body' }, [rows, lines]),
  ]);
  const con = { el: el, state: state, clock: clock, rows: rows, lines: lines, fullBtn: fullBtn, foldBtn: foldBtn,
    from: from, to: to, task: task || '', withText: withText || '', touched: false, finished: false, timer: null, typing: null };
  fullBtn.addEventListener('click', function () {
    con.touched = true;
    orqSetFull(con, !el.classList.contains('full'));
  });
  foldBtn.addEventListener('click', function () {
    con.touched = true;
    if (el.classList.contains('full')) orqSetFull(con, false);
    orqSetFolded(con, !el.classList.contains('folded'));
  });
  return con;
}

function orqTaskRow(con) {
  const text = h('span', { class: 'con-task-text' }, con.task);
  const row = h('div', { class: 'con-row con-task', title: 'Mostrar a tarefa inteira' }, [h('span', { class: 'con-label' }, 'tarefa'), text]);
  row.addEventListener('click', function () { row.classList.toggle('whole'); });
  return row;
}

function orqSetState(con, key) {
  setText(con.state, SPEC_STATE[key]);
  con.el.setAttribute('data-state', key);
}

// Types the opening rows, two characters at a time, unless motion is reduced.
function orqTypeRows(con, texts, done) {
  const instant = orqReducedMotion();
  let i = 0;
  const next = function () {
    if (i >= texts.length) {
      con.typing = null;
      done();
      return;
    }
    const row = h('div', { class: 'con-row typed' }, '');
    con.rows.appendChild(row);
    const full = texts[i++];
    if (instant) {
      row.textContent = full;
      next();
      return;
    }
    const chars = Array.from(full);
    let at = 0;
    const step = function () {
      at = Math.min(chars.length, at + ORQ_TYPE_STEP);
      row.textContent = chars.slice(0, at).join('');
      if (at < chars.length) con.typing = setTimeout(step, ORQ_TYPE_MS);
      else next();
    };
    step();
  };
  next();
}

function orqOpenConsole(chat, stage, step, line) {
  const from = typeof line.from === 'string' && line.from ? line.from : chat.provider;
  const to = typeof line.provider === 'string' ? line.provider : '';
  const con = orqConsoleShell(chat, from, to, typeof line.with === 'string' ? line.with : '', typeof line.task === 'string' ? line.task : '');
  const view = orqView(chat, line.key, to, con.lines);
  const entry = { console: con, view: view, head: null, live: true, done: false, provider: to, role: 'delegado' };
  stage.steps.set(step, entry);
  follow(chat, function () { addItem(chat, con.el); });
  orqSetState(con, 'connecting');
  const started = Date.now();
  setText(con.clock, orqClock(0));
  con.timer = setInterval(function () { setText(con.clock, orqClock((Date.now() - started) / 1000)); }, 1000);
  const texts = ['abrindo canal com o ' + orqName(to), 'pasta ' + chat.title + ' · conversa própria do ' + orqName(to)];
  if (con.withText) texts.push(con.withText);
  orqTypeRows(con, texts, function () {
    con.rows.appendChild(h('div', { class: 'con-row con-ok' }, [icon('check'), 'conectado']));
    con.rows.appendChild(orqTaskRow(con));
    if (!con.finished) {
      orqSetState(con, 'live');
      view.busy = true;
      showDots(view);
    }
  });
  return entry;
}

function orqFinishConsole(chat, entry, ok) {
  const con = entry.console;
  if (!con || con.finished) return;
  con.finished = true;
  clearInterval(con.timer);
  if (con.typing) {
    clearTimeout(con.typing);
    con.typing = null;
  }
  if (entry.view.busy) endTurn(entry.view);
  hideDots(entry.view);
  orqSetState(con, ok ? 'done' : 'failed');
  con.rows.appendChild(h('div', { class: ['con-row', 'con-last', ok ? 'con-ok' : 'con-bad'] },
    ok ? 'resultado entregue ao ' + orqName(con.from) : 'parou sem entregar um resultado'));
  con.el.classList.add('returning');
  setTimeout(function () {
    con.el.classList.remove('returning');
    if (!con.touched) orqSetFolded(con, true);
  }, ORQ_RETURN_MS);
}

// A delegated task of a reopened chat: closed and folded.
function orqClosedConsole(chat, task, line) {
  const t = task && typeof task === 'object' ? task : {};
  const to = typeof line.provider === 'string' ? line.provider : t.who;
  const con = orqConsoleShell(chat, chat.provider, to, '', typeof t.task === 'string' ? t.task : '');
  con.finished = true;
  const ok = line.ok === true;
  orqSetState(con, ok ? 'done' : 'failed');
  con.rows.appendChild(orqTaskRow(con));
  if (typeof line.text === 'string' && line.text.trim()) con.lines.appendChild(orqFinalText(line.text));
  con.rows.appendChild(h('div', { class: ['con-row', 'con-last', ok ? 'con-ok' : 'con-bad'] },
    ok ? 'resultado entregue ao ' + orqName(chat.provider) : 'parou sem entregar um resultado'));
  orqSetFolded(con, true);
  follow(chat, function () { addItem(chat, con.el); });
}

// ---- lines ---------------------------------------------------------------------------------

function orqBegin(chat, stage, line) {
  const step = Number(line.step);
  const provider = typeof line.provider === 'string' ? line.provider : '';
  const role = typeof line.role === 'string' ? line.role : '';
  if (role === 'delegado') {
    hideDots(chat);
    return orqOpenConsole(chat, stage, step, line);
  }
  const head = orqHeading(provider, role);
  const body = h('div', { class: 'orq-step-body' });
  if (typeof line.cols === 'number') {
    if (!stage.cols) {
      stage.cols = h('div', { class: ['orq-cols', 'n' + Math.max(1, Math.min(line.cols, 3))] });
      follow(chat, function () { addItem(chat, stage.cols); });
    }
    stage.cols.appendChild(h('div', { class: 'orq-col', 'data-col': String(line.col) }, [head, body]));
  } else {
    follow(chat, function () { addItem(chat, h('section', { class: 'orq-stepbox' }, [head, body])); });
  }
  const view = orqView(chat, line.key, provider, body);
  const entry = { head: head, view: view, col: typeof line.cols === 'number', live: true, done: false, provider: provider, role: role, body: body };
  stage.steps.set(step, entry);
  hideDots(chat);
  view.busy = true;
  showDots(view);
  return entry;
}

function orqStepLive(chat, stage, line) {
  const entry = stage.steps.get(Number(line.step));
  if (!entry || !entry.live || entry.done) {
    orqReplay(chat, line);
    return;
  }
  entry.done = true;
  const ok = line.ok === true;
  if (entry.console) {
    orqFinishConsole(chat, entry, ok);
    // The delegating assistant takes over again.
    if (chat.busy) showDots(chat);
    return;
  }
  if (entry.view.busy) endTurn(entry.view);
  hideDots(entry.view);
  orqFinishHeading(entry.head, ok);
  if (entry.col && ok) {
    const name = orqName(entry.provider);
    const text = typeof line.text === 'string' ? line.text : '';
    entry.body.parentNode.appendChild(h('div', { class: 'orq-follow' }, btn('Seguir com esta', {
      cls: 'small white',
      title: 'Põe a proposta do ' + name + ' na caixa de mensagem, para você mandar aplicar',
      onclick: function () { fillComposer(chat, 'Siga esta proposta do ' + name + ':\n\n' + text); },
    })));
  }
}

function orqEnd(chat, stage) {
  for (const entry of stage.steps.values()) {
    if (!entry.live || entry.done) continue;
    entry.done = true;
    if (entry.console) {
      orqFinishConsole(chat, entry, false);
    } else {
      if (entry.view.busy) endTurn(entry.view);
      hideDots(entry.view);
      orqFinishHeading(entry.head, false);
    }
  }
  if (stage.deciding) stage.deciding.remove();
  chat.orqStage = null;
  endTurn(chat);
  follow(chat, function () {});
}

function orqLive(chat, line) {
  if (!line || typeof line !== 'object') return;
  const kind = line.kind;
  if (kind !== 'end') orqMark(chat);
  const stage = orqStage(chat);
  if (kind === 'plan') {
    const plan = line.plan && typeof line.plan === 'object' ? line.plan : {};
    follow(chat, function () { addItem(chat, orqPlanCard(plan)); });
  } else if (kind === 'note') {
    if (typeof line.text === 'string' && line.text) note(chat, line.text);
  } else if (kind === 'error') {
    errorNote(chat, typeof line.text === 'string' ? line.text : '');
  } else if (kind === 'deciding') {
    if (stage.deciding) stage.deciding.remove();
    stage.deciding = line.on === true ? note(chat, 'O ' + orqName(line.provider) + ' está decidindo a orquestra…') : null;
  } else if (kind === 'begin') {
    orqBegin(chat, stage, line);
  } else if (kind === 'line') {
    const entry = stage.steps.get(Number(line.step));
    if (!entry || !entry.live || entry.done) return;
    follow(chat, function () { handleChatEvent(entry.view, line.line, true); });
  } else if (kind === 'step') {
    orqStepLive(chat, stage, line);
  } else if (kind === 'end') {
    orqEnd(chat, stage);
  }
}

function orqReplay(chat, line) {
  if (!line || typeof line !== 'object') return;
  const stage = orqStage(chat);
  if (line.kind === 'plan') {
    const plan = line.plan && typeof line.plan === 'object' ? line.plan : {};
    if (plan.mode === 'delegate') stage.tasks = Array.isArray(plan.steps) ? plan.steps.slice() : [];
    follow(chat, function () { addItem(chat, orqPlanCard(plan)); });
  } else if (line.kind === 'note') {
    if (typeof line.text === 'string' && line.text) note(chat, line.text);
  } else if (line.kind === 'step') {
    if (line.role === 'delegado') {
      orqClosedConsole(chat, stage.tasks.shift(), line);
      return;
    }
    const provider = typeof line.provider === 'string' ? line.provider : '';
    const head = orqHeading(provider, typeof line.role === 'string' ? line.role : '');
    orqFinishHeading(head, line.ok === true);
    const kids = [head];
    if (typeof line.text === 'string' && line.text.trim()) kids.push(orqFinalText(line.text));
    follow(chat, function () { addItem(chat, h('section', { class: 'orq-stepbox done' }, kids)); });
  }
}

// A chat opened while its orchestra plays: everything so far, as if arriving.
function orqResume(chat, lines) {
  orqMark(chat);
  for (const text of lines || []) handleChatEvent(chat, text, true);
}

// A "chat" event under a participant's own key (an answer to one of its
// permission requests, for instance) goes to the view that stands for it.
function orqParticipantLine(payload) {
  for (const chat of chats.values()) {
    const stage = chat.orqStage;
    if (!stage) continue;
    for (const entry of stage.steps.values()) {
      if (entry.live && !entry.done && entry.view.key === payload.key) {
        follow(chat, function () { handleChatEvent(entry.view, payload.line, true); });
        return;
      }
    }
  }
}

if (typeof document !== 'undefined' && document.addEventListener) {
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && orqFull) {
      // Leaving full-window is all this Escape does: the chat stays open.
      e.preventDefault();
      e.stopImmediatePropagation();
      orqSetFull(orqFull, false);
    }
  });
}
