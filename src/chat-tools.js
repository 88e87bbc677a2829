// What a tool call and a permission request say to the person, and the
// permission card itself: one file for the window and for the phone (the
// relay embeds it beside the phone's own files). It runs in both pages'
// global scope, so it uses nothing either page defines and builds its
// elements with the document alone.
'use strict';

const ASK_TOOL = 'AskUserQuestion';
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

// The WhatsApp bridge's tools: the card's label and what the permission asks.
const ZAP_TOOLS = {
  status: ['WhatsApp: situação', 'ver a situação do seu WhatsApp'],
  conversas: ['WhatsApp: conversas', 'listar as suas conversas do WhatsApp'],
  mensagens: ['WhatsApp: mensagens', 'ler mensagens do seu WhatsApp'],
  buscar: ['WhatsApp: busca', 'buscar nas suas mensagens do WhatsApp'],
  contatos: ['WhatsApp: contatos', 'procurar nos seus contatos do WhatsApp'],
  midia: ['WhatsApp: arquivo', 'buscar o arquivo (foto, áudio, documento) de uma mensagem do seu WhatsApp'],
  enviar: ['WhatsApp: enviar', 'pedir o envio de uma mensagem pelo seu WhatsApp (você ainda aprova o texto)'],
};

const TOOL_OUTPUT_MAX = 4000;
const PREVIEW_MAX = 1500;
const CUT_MARK = '\n… (cortado)';

function isObj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function cutText(s, n, mark) {
  const t = String(s);
  return t.length > n ? t.slice(0, n) + (mark === undefined ? '…' : mark) : t;
}

// ---- names and summaries ---------------------------------------------------------------

// The program's own tool of a tool name ("mcp__qox__memoria", "qox.memoria"), or null.
function ownTool(name) {
  const m = /(?:^|__)qox(?:__|\.|\/)([a-z_]+)$/.exec(name);
  return m ? m[1] : null;
}

// The WhatsApp tool of a tool name ("mcp__qox-whatsapp__buscar",
// "qox-whatsapp.buscar", "qox-whatsapp/buscar"), or null.
function zapTool(name) {
  const m = /^(?:mcp__qox-whatsapp__|qox-whatsapp[./])([a-z]+)$/.exec(String(name || ''));
  return m && ZAP_TOOLS[m[1]] ? m[1] : null;
}

// A tool card's label.
function toolLabel(name) {
  if (TOOL_LABEL[name]) return TOOL_LABEL[name];
  const zap = zapTool(name);
  if (zap) return ZAP_TOOLS[zap][0];
  const own = ownTool(name);
  return (own && OWN_TOOL[own]) || name;
}

// What a permission card says the assistant wants: "O Claude quer {}".
function askLabel(name) {
  if (ASK_LABEL[name]) return ASK_LABEL[name];
  const zap = zapTool(name);
  if (zap) return ZAP_TOOLS[zap][1];
  const own = ownTool(name);
  if (own && OWN_ASK[own]) return OWN_ASK[own];
  // Another tool server's tool: its name and its server's, in words.
  const m = /^mcp__([^_]+(?:_[^_]+)*?)__(.+)$/.exec(name);
  if (m) return 'usar a ferramenta “' + m[2] + '” do servidor “' + m[1] + '”';
  return 'usar ' + name;
}

// The inputs named, those present, joined with " · ".
function joinInputs(inp, keys) {
  return keys.filter(function (k) { return inp[k] !== undefined && inp[k] !== null && String(inp[k]) !== ''; })
    .map(function (k) { return String(inp[k]); }).join(' · ');
}

// One line of what a tool call is about.
function toolSummary(name, input) {
  const inp = isObj(input) ? input : {};
  if (zapTool(name)) return joinInputs(inp, ['para', 'conversa', 'texto', 'busca', 'arquivo']);
  if (ownTool(name)) return cutText(joinInputs(inp, ['projeto', 'nome', 'texto', 'antigo']), 160);
  if (SHELL_TOOLS.includes(name)) return typeof inp.command === 'string' ? inp.command : '';
  for (const k of ['file_path', 'notebook_path', 'pattern', 'url', 'query', 'description', 'prompt']) {
    if (typeof inp[k] === 'string' && inp[k]) {
      let s = inp[k];
      if (k === 'pattern' && typeof inp.path === 'string' && inp.path) s += '  em ' + inp.path;
      return cutText(s, 140);
    }
  }
  return Object.keys(inp).length ? cutText(JSON.stringify(inp), 160) : '';
}

// The text of a tool result's content.
function toolOutput(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.filter(function (c) { return isObj(c) && typeof c.text === 'string'; })
      .map(function (c) { return c.text; }).join('\n');
  }
  return '';
}

// A tool output as its card shows it.
function toolOutputShown(text) {
  return cutText(text, TOOL_OUTPUT_MAX, CUT_MARK);
}

// ---- the permission card ---------------------------------------------------------------

function permNode(tag, cls, kids) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  for (const k of kids) if (k !== null) e.append(k);
  return e;
}

// An icon of the page's sprite ("#i-{name}").
function svgIcon(name) {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('class', 'ic');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(ns, 'use');
  use.setAttribute('href', '#i-' + name);
  svg.appendChild(use);
  return svg;
}

// What a held "can_use_tool" request asks, for the assistant named `who`:
// its title, summary, preview and buttons, each button with its answer.
function permRequest(who, request) {
  const req = isObj(request) ? request : {};
  const name = typeof req.tool_name === 'string' ? req.tool_name : '';
  const input = isObj(req.input) ? req.input : {};
  const label = askLabel(name);
  const summary = toolSummary(name, input);
  let preview = null;
  for (const k of ['command', 'content', 'new_string']) {
    if (typeof input[k] === 'string') {
      preview = input[k];
      break;
    }
  }
  // "Always" names the shell's kinds of command, or the tool in words.
  let always = label;
  if (SHELL_TOOLS.includes(name)) {
    const kinds = Array.isArray(req.qox_kinds) ? req.qox_kinds.filter(function (k) { return typeof k === 'string' && k; }) : [];
    always = kinds.length ? kinds.map(function (k) { return '“' + k + '”'; }).join(' e ') : null;
  }
  const buttons = [
    { text: 'Permitir', cls: 'white small', icon: 'check', allow: true, always: false },
    { text: 'Negar', cls: 'small', icon: 'x', allow: false, always: false },
  ];
  if (always) buttons.push({ text: 'Sempre permitir ' + always + ' nesta conversa', cls: 'small ghost', icon: null, allow: true, always: true });
  return {
    name: name, input: input, label: label, summary: summary,
    title: 'O ' + who + ' quer ' + label,
    // Why a remembered command asks again (what a turn without a shell changed).
    note: typeof req.qox_note === 'string' && req.qox_note ? req.qox_note : null,
    preview: preview !== null && preview !== summary ? cutText(preview, PREVIEW_MAX, CUT_MARK) : null,
    buttons: buttons,
  };
}

// The card of a request (`permRequest`) with the id `id`. `mark` leads the
// title when given; `send({allow, always})` answers (a promise); while it
// runs the buttons wait, and when it fails they come back and `failed(error)`
// is told.
function permCard(ask, id, mark, send, failed) {
  const acts = permNode('div', 'acts', []);
  const card = permNode('div', 'perm', [
    permNode('div', 'perm-title', [mark || null, permNode('b', '', [ask.title])]),
    ask.summary ? permNode('div', 'perm-sum', [ask.summary]) : null,
    ask.note ? permNode('div', 'perm-note', [ask.note]) : null,
    ask.preview !== null ? permNode('pre', 'perm-pre', [ask.preview]) : null,
    acts,
  ]);
  card.setAttribute('data-request', id);
  const hold = function (on) {
    for (const b of acts.querySelectorAll('button')) b.disabled = on;
  };
  for (const b of ask.buttons) {
    const el = permNode('button', 'btn ' + b.cls, [b.icon ? svgIcon(b.icon) : null, b.text]);
    el.setAttribute('type', 'button');
    el.addEventListener('click', function () {
      hold(true);
      send({ allow: b.allow, always: b.always }).catch(function (e) {
        hold(false);
        failed(e);
      });
    });
    acts.appendChild(el);
  }
  return card;
}

// How a `qox_perm` line settled a request.
function permOutcome(line) {
  if (line.by === 'rule' && line.allow !== true && typeof line.reason === 'string' && line.reason)
    return 'Recusado pela regra do Qox Util (' + line.reason + ')';
  if (line.by === 'rule') return line.allow === true ? 'Permitido automaticamente' : 'Negado neste passo (só leitura)';
  return line.allow === true ? 'Permitido' : 'Negado';
}

// The settled line of a `qox_perm` line whose request has no card (one
// answered by rule).
function permSettledAlone(line) {
  const name = typeof line.tool_name === 'string' ? line.tool_name : '';
  return permSettledLine(permOutcome(line), askLabel(name), toolSummary(name, line.input));
}

// A settled request in one line: the outcome, what was asked, the summary.
function permSettledLine(outcome, label, summary) {
  const ok = /^Permitido/.test(outcome);
  return permNode('div', 'perm settled ' + (ok ? 'ok' : 'no'), [
    svgIcon(ok ? 'check' : 'x'),
    permNode('b', '', [outcome + ': ' + label]),
    summary ? permNode('span', 'perm-sum', [summary]) : null,
  ]);
}

// Where a chat's turns stand, kept alike by the window's chat view and the
// phone's, live or in the log being drawn: no turn ('closed'), a turn that
// runs ('open'), or the turn of messages queued after an answer whose
// process was still leaving, not yet heard from ('starting'). A message
// queued during a running turn waits below everything that turn still says,
// whether or not its answer had started: `place` is the view's own hold(view)
// and drop(view) of the place kept for it.
function turnStarted(view, place) {
  place.drop(view);
  view.turnState = 'open';
  view.queuedInTurn = 0;
}

// `line`, when the core told it, is the message's own "qox_user" line: one
// that did not wait for a leaving process was queued behind a turn that ran,
// so a turn still 'starting' had begun by then (its first words may come
// after), whatever the view heard of it.
function queuedDuringTurn(view, place, line) {
  if (view.turnState === 'starting' && line && line.queued === true && line.leaving !== true) {
    view.turnState = 'open';
    view.queuedInTurn = 0;
  }
  if (view.turnState !== 'open') {
    view.turnState = 'starting';
    return;
  }
  place.hold(view);
  view.queuedInTurn += 1;
}

// A turn's end ("result", then maybe "qox_turn"): what waited during it is
// the next turn, unless given up right after.
function turnEnded(view, place) {
  if (view.turnJustEnded) return;
  place.drop(view);
  view.turnState = view.queuedInTurn > 0 ? 'open' : 'closed';
  view.queuedInTurn = 0;
  view.turnJustEnded = true;
}

function queueGivenUp(view) {
  view.queuedInTurn = 0;
  if (view.turnJustEnded) view.turnState = 'closed';
}
