// The "Agentes" section: automations on a board, one agent as a flow of its
// steps with its runs, the dialog of a run that waits for the person, the
// notices agents left, and the agent card drawn in chat answers.
'use strict';

const AG_DAYS = ['dom', 'seg', 'ter', 'qua', 'qui', 'sex', 'sáb'];
const AG_MODE = { read: 'só lê', write: 'edita na pasta', full: 'acesso total' };
const AG_RUN = {
  running: 'rodando', asking: 'esperando você', done: 'concluído', nothing: 'nada a fazer',
  failed: 'falhou', refused: 'você não deixou seguir', stopped: 'parado',
};
const AG_STEP = {
  running: 'rodando', asking: 'esperando você', done: 'feito', failed: 'falhou', refused: 'recusado', skipped: 'não rodou',
};
const AG_WHO = { claude: 'Claude', codex: 'Codex', antigravity: 'Antigravity', kilo: 'Kilo' };
const AG_CROSS = ['failed', 'refused', 'stopped'];

const ag = {
  view: { agents: [], runs: [], live: [], notices: [], home: '', hint: '' },
  tab: 'fluxo',
  node: -1,
  open: new Set(),
  askRun: null,
  askAside: null,
  loading: null,
};

// ---- words --------------------------------------------------------------------

function agPad(n) {
  return (n < 10 ? '0' : '') + n;
}

function agDate(ymd) {
  const n = Number(ymd) || 0;
  return agPad(n % 100) + '/' + agPad(Math.floor(n / 100) % 100) + '/' + Math.floor(n / 10000);
}

function agWhen(ts) {
  const d = new Date(ts * 1000);
  return agPad(d.getDate()) + '/' + agPad(d.getMonth() + 1) + ' ' + agPad(d.getHours()) + ':' + agPad(d.getMinutes());
}

// A trigger in words: [title, sub].
function agTrigger(t) {
  const tr = t || { kind: 'manual' };
  if (tr.kind === 'schedule') {
    if (tr.every) return [tr.every % 60 === 0 ? 'A cada ' + tr.every / 60 + ' h' : 'A cada ' + tr.every + ' min', 'enquanto o Qox Util estiver aberto'];
    if (tr.on) return ['Às ' + tr.at, 'uma vez só, em ' + agDate(tr.on)];
    const days = (tr.days || []).filter(function (d) { return d >= 0 && d <= 6; });
    return ['Às ' + tr.at, days.length >= 1 && days.length <= 6 ? days.map(function (d) { return AG_DAYS[d]; }).join(', ') : 'todo dia'];
  }
  if (tr.kind === 'whatsapp') {
    const chats = (tr.chats || []).length ? tr.chats.join(', ') : 'qualquer conversa';
    const words = (tr.words || []).map(function (w) { return '“' + w + '”'; }).join(' ou ');
    return ['Mensagem no WhatsApp', chats + (words ? ' · com ' + words : '')];
  }
  if (tr.kind === 'panel') {
    return [tr.what === 'site_up' ? 'Endereço voltou ao ar' : 'Endereço saiu do ar', tr.target || 'qualquer endereço vigiado'];
  }
  return ['Você manda rodar', 'pelo botão Rodar'];
}

function agManual(a) {
  return !a.trigger || a.trigger.kind === 'manual';
}

function agRuns(id) {
  return (ag.view.runs || []).filter(function (r) { return r.agent === id; });
}

function agLive(id) {
  return (ag.view.live || []).includes(id);
}

function agAsking(id) {
  return agRuns(id).find(function (r) { return r.state === 'asking' && r.asking; }) || null;
}

// The status word of an agent on the board and in the list.
function agStatus(a) {
  if (agLive(a.id)) return agAsking(a.id) ? 'espera você' : 'rodando';
  // A manual agent has no switch to wait for: it runs when the person says so.
  if (a.pending && !agManual(a)) return 'espera você ligar';
  if (a.enabled || agManual(a)) return '';
  const t = a.trigger;
  if (t.kind === 'schedule' && t.on && a.fired_day >= t.on) return 'já disparou';
  return 'desligado';
}

function agFind(id) {
  return (ag.view.agents || []).find(function (a) { return a.id === id; }) || null;
}

// Words of a task (folded) that needs a deploy account: the services, or
// publishing ("publica o site", not "a API pública").
const AG_DEPLOY_WORDS = /\b(vercel|supabase|deploy|publicar|publique|publicac|publica (o|a|os|as|no|na|nos|nas|em)\b)/;

// Nobody watches an agent's turns, so they get no deploy-account tokens:
// said wherever a step's task reads like it needs one.
function agTokenNote(a) {
  const needs = (a.steps || []).filter(function (s) {
    return s.kind === 'assistant' && AG_DEPLOY_WORDS.test(agFold(s.task));
  });
  if (!needs.length) return null;
  const names = needs.map(function (s) { return '“' + s.name + '”'; }).join(', ');
  return h('p', { class: 'hint ag-tokens' }, (needs.length === 1 ? 'O passo ' + names + ' parece precisar' : 'Os passos ' + names + ' parecem precisar') +
    ' de uma conta da Vercel ou da Supabase, mas o que roda sem ninguém olhando (agentes, WhatsApp, celular) não recebe os tokens dessas contas. Publicar ou mexer nelas fica para um chat que você acompanha.');
}

// ---- loading and commands -------------------------------------------------------

function agentsLoad() {
  const ask = invoke('agents_list').then(function (v) {
    if (v && typeof v === 'object') ag.view = v;
  }, function () {}).then(function () {
    if (state.focus.agents && !agFind(state.focus.agents)) state.focus.agents = null;
    if (state.mode === 'agents' && !state.chat) {
      state.sidebarSig = '';
      render();
    } else {
      updateModes();
    }
    agAskingDialog();
    agNoticesDialog();
  });
  ag.loading = ask;
  return ask;
}

// One way for every command of the view: the toast, the error, the reload.
function agDo(name, args, done) {
  return invoke(name, args).then(function (r) {
    if (done) toast(done);
    return r;
  }, function (e) {
    toast('Agentes: ' + e);
    return undefined;
  }).then(function (r) {
    agentsLoad();
    return r;
  });
}

function agOpenAgent(id) {
  agCloseAsking();
  leaveChat();
  state.mode = 'agents';
  state.focus.agents = id;
  ag.node = -1;
  state.sidebarSig = '';
  state.paneSig = '';
  render();
}

// What the chat that makes agents offers to start with: automations, not
// questions about a project.
const AG_STARTERS = [
  'Todo dia às 9h, me mande um resumo do que mudou nos meus projetos',
  'Me lembre toda sexta às 16h de revisar os pull requests',
  'Quando meu site sair do ar, me avise no celular',
];

// The chat in which agents are made, in the agents folder, with the rule.
function agBuildChat(draft) {
  return agentsLoad().then(function () {
    if (!ag.view.home) {
      toast('Não consegui abrir a pasta dos agentes.');
      return;
    }
    const chat = openChat({ cwd: ag.view.home, title: 'Criar agentes', context: ag.view.hint, starters: AG_STARTERS });
    if (chat && draft && !String(chat.draft || '').trim()) fillComposer(chat, draft);
  });
}

function agCreateButton(cls) {
  return btn('Criar com a IA', { icon: 'plus', cls: cls || 'white', onclick: function () { agBuildChat(''); } });
}

// ---- flow ---------------------------------------------------------------------------

function agStepWho(s) {
  if (s.kind === 'gate') return 'você confere';
  if (s.kind === 'notice') return 'aviso para você';
  return s.name + ' · ' + (AG_MODE[s.mode] || AG_MODE.read);
}

function agStepMark(s) {
  if (s.kind === 'gate') return icon('lock');
  if (s.kind === 'notice') return icon('send');
  return brandIcon(s.who || 'claude');
}

function agFlow(a, run, pick) {
  const nodes = [];
  const tt = agTrigger(a.trigger);
  nodes.push(h('div', { class: 'ag-node trig' }, [icon(agManual(a) ? 'play' : 'clock'), h('span', { class: 'ag-node-name' }, tt[0])]));
  (a.steps || []).forEach(function (s, i) {
    const sr = run && run.steps && run.steps[i];
    const st = sr ? sr.state : '';
    const link = st === 'running' || st === 'asking' ? 'live' : (st === 'done' ? 'done' : '');
    nodes.push(h('span', { class: ['ag-link', link] }));
    nodes.push(h('button', {
      type: 'button',
      class: ['ag-node', 'k-' + s.kind, s.mode === 'full' && s.kind === 'assistant' && 'hot', st && 's-' + st, pick && ag.node === i && 'on'],
      'data-step': String(i),
      disabled: !pick,
      onclick: pick ? function () { ag.node = ag.node === i ? -1 : i; state.paneSig = ''; render(); } : null,
    }, [
      agStepMark(s),
      h('span', { class: 'ag-node-name' }, s.kind === 'assistant' ? agStepWho(s) : s.name),
      s.kind !== 'assistant' ? h('span', { class: 'ag-node-sub' }, agStepWho(s)) : null,
      st && AG_STEP[st] ? h('span', { class: 'ag-node-state' }, AG_STEP[st]) : null,
    ]));
  });
  const end = run && AG_RUN[run.state] && run.state !== 'running' && run.state !== 'asking';
  nodes.push(h('span', { class: ['ag-link', end && 'done'] }));
  nodes.push(h('div', { class: ['ag-node', 'end', run && 's-' + run.state] }, [
    icon(run && AG_CROSS.includes(run.state) ? 'x' : 'check'),
    h('span', { class: 'ag-node-name' }, end ? AG_RUN[run.state] : 'Fim'),
  ]));
  return h('div', { class: 'ag-flow' }, nodes);
}

function agStepDetail(a, run) {
  if (ag.node < 0 || !a.steps[ag.node]) {
    return h('p', { class: 'muted ag-detail' }, 'Toque num passo para ver a tarefa dele e o que ele respondeu.');
  }
  const s = a.steps[ag.node];
  let who;
  if (s.kind === 'gate') who = 'pausa para você conferir';
  else if (s.kind === 'notice') who = 'aviso para você, sem assistente';
  else who = (AG_WHO[s.who] || 'Claude') + ' · ' + (AG_MODE[s.mode] || AG_MODE.read) + (s.model ? ' · ' + s.model : '') + (s.effort ? ' · força ' + s.effort : '');
  const sr = run && run.steps && run.steps[ag.node];
  return h('div', { class: 'card ag-detail' }, [
    h('b', {}, (ag.node + 1) + '. ' + s.name),
    h('span', { class: 'muted' }, who),
    h('div', { class: 'ag-text' }, s.task || '(sem texto)'),
    sr && sr.text ? [h('span', { class: 'card-label' }, 'O que respondeu (' + agWhen(sr.ended || sr.began || run.began) + ')'), h('div', { class: 'ag-text' }, sr.text)] : null,
  ]);
}

// ---- sidebar and board ---------------------------------------------------------------

function agMatches(a, q) {
  if (!q) return true;
  return String(a.name || '').toLowerCase().includes(q) || String(a.about || '').toLowerCase().includes(q);
}

function agLastRun(a) {
  return agRuns(a.id)[0] || null;
}

function agentsSidebar(list) {
  const q = queryText(state.query);
  const agents = (ag.view.agents || []).filter(function (a) { return agMatches(a, q); });
  const sig = 'agents|' + q + '|' + Math.floor(nowSec() / 60) + '|' + JSON.stringify(agents) + '|' + (ag.view.live || []).join(',') +
    '|' + agents.map(function (a) { const r = agLastRun(a); return r ? r.id + r.state : ''; }).join(',');
  if (state.sidebarSig === sig) return;
  state.sidebarSig = sig;
  if (!agents.length) {
    list.replaceChildren(sideEmpty('Nenhum agente ainda', 'Crie o primeiro conversando com um assistente.', 'share'));
    return;
  }
  list.replaceChildren.apply(list, agents.map(function (a) {
    const t = agTrigger(a.trigger);
    const last = agLastRun(a);
    let right = agStatus(a);
    if (!right && last) right = fmtShort(nowSec() - last.began);
    return sideRow({ class: 'item ag-row', 'data-id': a.id, onclick: function () { ag.node = -1; focusSection('agents', a.id); } }, [
      h('span', { class: 'row-mark' }, icon('share')),
      h('div', { class: 'it-main' }, [
        h('div', { class: 'it-title' }, h('span', { class: 'it-name' }, a.name)),
        h('div', { class: 'it-sub' }, t[0] + ' · ' + t[1]),
      ]),
      h('span', { class: ['it-right', agLive(a.id) && 'live-text'] }, right),
    ]);
  }));
}

function agentsFoot(foot) {
  foot.replaceChildren(agCreateButton('small'));
}

function agBoard() {
  const agents = ag.view.agents || [];
  if (!agents.length) {
    return [
      paneHead(null, 'Agentes', 'Trabalhos que você monta conversando com um assistente e que rodam quando algo acontece.', null),
      h('div', { class: 'empty' }, [
        h('span', { class: 'empty-tile' }, icon('share')),
        h('b', {}, 'Nenhum agente ainda'),
        h('p', {}, 'Diga a um assistente o que você quer que aconteça sozinho. Ele monta o agente, você vê o fluxo e salva.'),
        h('p', { class: 'muted ag-examples' }, 'Exemplos: “quando chegar mensagem no grupo de demandas, entenda o pedido, me mostre o plano e, se eu aprovar, faça no projeto”; “todo dia às 8h, me diga o que ficou sem resposta no WhatsApp”; “se o site cair, veja o motivo no servidor e me conte”.'),
      ]),
      h('div', { class: 'acts center' }, agCreateButton()),
    ];
  }
  return [
    paneHead(null, 'Agentes', 'Trabalhos que você monta conversando com um assistente e que rodam quando algo acontece.', agCreateButton()),
    h('div', { class: 'ag-board' }, agents.map(function (a) {
      const live = agLive(a.id);
      const runs = agRuns(a.id);
      const last = runs[0] || null;
      const status = agStatus(a);
      return h('div', { class: ['card', 'ag-card', live && 'live'], 'data-id': a.id }, [
        h('div', { class: 'card-head' }, [
          h('button', { type: 'button', class: 'ag-name', onclick: function () { agOpenAgent(a.id); } }, a.name),
          status ? h('span', { class: ['tag', live && 'live-text'] }, status) : null,
        ]),
        a.about ? h('p', { class: 'muted ag-about' }, a.about) : null,
        agFlow(a, live ? last : null, false),
        h('div', { class: 'card-head' }, [
          h('span', { class: 'muted ag-last' }, last ? AG_RUN[last.state] + ' · ' + fmtShort(nowSec() - last.began) : 'ainda não rodou'),
          live
            ? btn('Parar', { icon: 'stop', cls: 'small kill', onclick: function () { agDo('agents_stop', { id: a.id }); } })
            : btn('Rodar', { icon: 'play', cls: 'small', onclick: function () { agDo('agents_run', { id: a.id }); } }),
        ]),
      ]);
    })),
  ];
}

// ---- an agent's page ------------------------------------------------------------------

function agShownRun(a) {
  const runs = agRuns(a.id);
  const last = runs[0] || null;
  if (!last) return null;
  if (agLive(a.id) || nowSec() - last.began < 12 * 3600) return last;
  return null;
}

function agSwitch(label, sub, checked, disabled, onchange) {
  const input = h('input', { type: 'checkbox', class: 'switch', checked: !!checked, disabled: !!disabled });
  input.checked = !!checked;
  input.addEventListener('change', function () { onchange(input); });
  return h('label', { class: 'card ag-switch' }, [h('div', { class: 'row-text' }, [h('b', {}, label), h('span', { class: 'muted' }, sub)]), input]);
}

function agChangeTrust(a, input) {
  if (!input.checked) {
    agDo('agents_set', { id: a.id, trusted: false });
    return;
  }
  input.checked = false;
  confirmDialog({
    title: 'Deixar este agente alterar sem perguntar?',
    note: 'Quando o disparo acontecer, os passos que editam arquivos (ou têm acesso total) rodam sozinhos, sem a sua aprovação. Vale até você desligar, ou até o agente ser mudado.',
    okLabel: 'Deixar',
    danger: true,
  }).then(function (ok) {
    if (ok) agDo('agents_set', { id: a.id, trusted: true });
  });
}

function agDelete(a) {
  confirmDialog({
    title: 'Apagar o agente “' + a.name + '”?',
    note: 'O agente e o histórico das execuções dele somem. O que ele já fez nos projetos fica como está.',
    okLabel: 'Apagar',
    danger: true,
  }).then(function (ok) {
    if (ok) agDo('agents_delete', { id: a.id }, 'Agente apagado.');
  });
}

function agRunCard(a, r) {
  const open = ag.open.has(r.id);
  const dur = (r.ended || nowSec()) - r.began;
  const det = h('details', { class: 'card ag-run', 'data-run': r.id, open: open }, [
    h('summary', {}, [
      h('b', {}, AG_RUN[r.state] || r.state),
      h('span', { class: 'muted' }, ' · ' + r.cause + ' · ' + agWhen(r.began) + ' · ' + fmtSpan(dur)),
    ]),
    r.payload ? [h('span', { class: 'card-label' }, 'O que veio com o disparo'), h('div', { class: 'ag-text' }, r.payload)] : null,
    (a.steps || []).map(function (s, i) {
      const sr = (r.steps || [])[i] || {};
      return h('div', { class: 'ag-run-step' }, [
        h('b', {}, (i + 1) + '. ' + s.name + ' · ' + (AG_STEP[sr.state] || 'esperando')),
        sr.text ? h('div', { class: 'ag-text' }, sr.text) : null,
      ]);
    }),
    r.note ? h('p', { class: 'muted ag-note' }, r.note) : null,
  ]);
  det.addEventListener('toggle', function () {
    if (det.open) ag.open.add(r.id);
    else ag.open.delete(r.id);
  });
  return det;
}

function agPage(a) {
  const live = agLive(a.id);
  const runs = agRuns(a.id);
  const asking = agAsking(a.id);
  const t = agTrigger(a.trigger);
  const status = agStatus(a);
  const acts = [
    live
      ? btn('Parar', { icon: 'stop', cls: 'kill', onclick: function () { agDo('agents_stop', { id: a.id }); } })
      : btn('Rodar agora', { icon: 'play', cls: 'white', onclick: function () { agDo('agents_run', { id: a.id }); } }),
    btn('Editar com a IA', { icon: 'pencil', onclick: function () { agBuildChat('Quero mudar o agente “' + a.name + '”: '); } }),
    a.cwd ? btn('Abrir a pasta', { icon: 'folder', onclick: function () { invoke('reveal_path', { path: a.cwd }).catch(function (e) { toast('Agentes: ' + e); }); } }) : null,
    btn('Apagar', { icon: 'trash', cls: 'ghost kill', onclick: function () { agDelete(a); } }),
  ];
  const out = [
    paneHead(blob(a.name, 'share', 'lg'), a.name, a.about || (t[0] + ' · ' + t[1]), status ? statusPill(status, live ? 'on' : 'off') : null),
    h('div', { class: 'acts' }, acts),
  ];
  if (asking) {
    const step = a.steps[asking.asking.step] || { name: '' };
    out.push(h('div', { class: 'card ag-banner' }, [
      h('b', {}, 'Esperando você no passo “' + step.name + '”'),
      asking.asking.why ? h('p', {}, asking.asking.why) : null,
      h('div', { class: 'acts' }, [
        btn('Não seguir', { onclick: function () { agDo('agents_answer', { run: asking.id, allow: false }); } }),
        btn('Continuar', { cls: 'white', onclick: function () { agDo('agents_answer', { run: asking.id, allow: true }); } }),
      ]),
    ]));
  }
  if (!agManual(a)) {
    let sub;
    if (a.pending) sub = 'um assistente montou este agente: ele só passa a valer quando você ligar';
    else if (a.enabled) sub = 'dispara sozinho: ' + t[0].toLowerCase() + ' · ' + t[1] + (a.ephemeral ? ' · e se apaga depois de disparar' : '');
    else sub = 'desligado: só roda se você mandar';
    out.push(agSwitch('Ligado', sub, a.enabled, false, function (input) { agDo('agents_set', { id: a.id, enabled: input.checked }); }));
    const changes = (a.steps || []).some(function (s) { return s.kind === 'assistant' && s.mode !== 'read'; });
    if (changes) {
      const wa = a.trigger.kind === 'whatsapp';
      const tsub = wa
        ? 'não vale para este agente: quem o dispara é uma mensagem escrita por outra pessoa, então ele sempre para antes de alterar algo'
        : (a.trusted ? 'ligado: os passos que alteram arquivos rodam sem a sua aprovação' : 'desligado: ele para e espera o seu sim antes do primeiro passo que altera algo');
      out.push(agSwitch('Deixar alterar sem me perguntar', tsub, !wa && a.trusted, wa, function (input) { agChangeTrust(a, input); }));
    }
  }
  out.push(agTokenNote(a));
  const tabs = [['fluxo', 'Fluxo'], ['passos', 'Passos'], ['execucoes', 'Execuções' + (runs.length ? ' (' + runs.length + ')' : '')]];
  out.push(tabGroup(h('div', { class: 'ptabs ag-tabs', role: 'tablist' }, tabs.map(function (tb) {
    return h('button', {
      type: 'button', class: 'ptab', role: 'tab', 'data-tab': tb[0], 'aria-selected': ag.tab === tb[0] ? 'true' : 'false',
      onclick: function (e) {
        const had = document.activeElement === e.currentTarget;
        ag.tab = tb[0];
        state.paneSig = '';
        render();
        // The pane is drawn anew: the keyboard keeps its place on the chosen tab.
        const again = had && document.querySelector('#pane .ag-tabs [data-tab="' + tb[0] + '"]');
        if (again) again.focus();
      },
    }, tb[1]);
  }))));
  if (ag.tab === 'passos') {
    out.push(h('ol', { class: 'ag-steps' }, [
      h('li', { class: 'ag-trig' }, [h('b', {}, t[0]), h('span', { class: 'muted' }, ' · ' + t[1])]),
    ].concat((a.steps || []).map(function (s) {
      const who = s.kind === 'gate' ? 'você confere' : s.kind === 'notice' ? 'aviso para você' : (AG_WHO[s.who] || 'Claude') + ' · ' + (AG_MODE[s.mode] || AG_MODE.read);
      return h('li', {}, [h('b', {}, s.name), h('span', { class: 'muted' }, ' · ' + who), h('div', { class: 'ag-text' }, s.task || '(sem texto)')]);
    }))));
  } else if (ag.tab === 'execucoes') {
    out.push(runs.length ? runs.map(function (r) { return agRunCard(a, r); }) : h('p', { class: 'muted' }, 'Este agente ainda não rodou.'));
  } else {
    const shown = agShownRun(a);
    out.push(agFlow(a, shown, true));
    if (shown) {
      out.push(h('p', { class: 'muted ag-shown' }, 'Mostrando ' + (live ? 'a execução em andamento' : 'a última execução (' + agWhen(shown.began) + ')') + ': ' + shown.cause + '.'));
    }
    out.push(agStepDetail(a, shown));
  }
  return out;
}

function agSignature() {
  const v = ag.view;
  const runs = (v.runs || []).slice(0, 40).map(function (r) {
    return r.id + ':' + r.state + ':' + (r.steps || []).map(function (s) { return s.state + (s.text || '').length; }).join('.');
  }).join(',');
  return (v.agents || []).map(function (a) { return [a.id, a.updated, a.enabled, a.pending, a.trusted].join(':'); }).join(',') +
    '|' + (v.live || []).join(',') + '|' + ag.tab + '|' + ag.node + '|' + runs;
}

function agentsView() {
  const a = state.focus.agents ? agFind(state.focus.agents) : null;
  return {
    sig: (a ? a.id : 'board') + '|' + agSignature(),
    build: function () { return a ? agPage(a) : agBoard(); },
  };
}

// ---- dialogs --------------------------------------------------------------------------------

function agDialog(id) {
  let dlg = $(id);
  if (!dlg) {
    dlg = h('dialog', { id: id, class: 'ag-dialog' });
    document.body.appendChild(dlg);
  }
  return dlg;
}

function agCloseAsking() {
  const dlg = $('agAsk');
  if (dlg) dropWaitingModal(dlg);
  if (dlg && dlg.open) dlg.close();
  ag.askRun = null;
}

// The run that has waited longest, unless the person is on its agent's page.
function agAskingDialog() {
  const runs = (ag.view.runs || []).filter(function (r) { return r.state === 'asking' && r.asking && agFind(r.agent); });
  const run = runs.length ? runs[runs.length - 1] : null;
  const onPage = run && state.mode === 'agents' && !state.chat && state.focus.agents === run.agent;
  // A run put aside with Escape waits on its agent's page and in the list's
  // mark; it does not pop up again over whatever comes next.
  if (!run || onPage || run.id === ag.askAside) {
    agCloseAsking();
    return;
  }
  const dlg = agDialog('agAsk');
  dlg.oncancel = function () { ag.askAside = ag.askRun; ag.askRun = null; };
  if (ag.askRun === run.id && (dlg.open || modalQueue.some(function (q) { return q.dlg === dlg; }))) return;
  ag.askRun = run.id;
  const a = agFind(run.agent);
  const step = a.steps[run.asking.step] || { name: '' };
  let made = null;
  for (let i = Math.min(run.asking.step, a.steps.length) - 1; i >= 0; i--) {
    const sr = run.steps[i];
    if (sr && String(sr.text || '').trim()) {
      made = [a.steps[i].name, sr.text];
      break;
    }
  }
  const answer = function (allow) {
    agCloseAsking();
    agDo('agents_answer', { run: run.id, allow: allow });
  };
  const no = btn('Não seguir', { onclick: function () { answer(false); } });
  dlg.replaceChildren(h('form', { method: 'dialog' }, [
    h('h2', {}, 'O agente “' + a.name + '” espera você'),
    h('p', {}, ['Disparado por: ' + run.cause + '. Parou no passo ', h('b', {}, step.name)]),
    run.asking.why ? h('p', { class: 'ag-text' }, run.asking.why) : null,
    made ? [h('span', { class: 'card-label' }, 'O que “' + made[0] + '” produziu'), h('div', { class: 'ag-text ag-made' }, made[1])] : null,
    h('div', { class: 'dlg-acts' }, [
      btn('Ver o agente', { cls: 'ghost', onclick: function () { agOpenAgent(a.id); } }),
      no,
      btn('Continuar', { cls: 'white', onclick: function () { answer(true); } }),
    ]),
  ]));
  showModalWhenFree(dlg, no);
}

function agNoticesDialog() {
  const list = ag.view.notices || [];
  const dlg = agDialog('agNotices');
  // Escape is an answer too: the notices were seen, so they do not come back later.
  dlg.oncancel = function () { agDo('agents_noticed', {}); };
  if (!list.length) {
    dropWaitingModal(dlg);
    if (dlg.open) dlg.close();
    return;
  }
  const one = list.length === 1;
  const seen = btn('Vi', { cls: 'white', onclick: function () {
    dlg.close();
    agDo('agents_noticed', {});
  } });
  dlg.replaceChildren(h('form', { method: 'dialog' }, [
    h('h2', {}, one ? list[0].agent : list.length + ' avisos'),
    list.map(function (n) {
      return h('div', { class: 'ag-notice' }, [
        h('span', { class: 'card-label' }, one ? 'Aviso das ' + fmtClock(n.at) : n.agent + ' · ' + fmtClock(n.at)),
        h('div', { class: 'ag-text' }, n.text),
      ]);
    }),
    h('div', { class: 'dlg-acts' }, seen),
  ]));
  showModalWhenFree(dlg, seen);
}

// ---- the agent card in chat answers ---------------------------------------------------

// A name as the core compares agent names: composed, lower case, the
// Portuguese accents on a, c, e, i, o, u removed, trimmed.
function agFold(text) {
  return String(text || '').normalize('NFC').toLowerCase()
    .replace(/[àáâãä]/g, 'a').replace(/ç/g, 'c').replace(/[èéêë]/g, 'e').replace(/[ìíîï]/g, 'i')
    .replace(/[òóôõö]/g, 'o').replace(/[ùúûü]/g, 'u')
    .trim();
}

// The saved agent that saving `a` replaces, found as the save finds it: by
// its id when one with that id exists, else by its folded name; or null.
function agReplaced(agents, a) {
  const list = agents || [];
  const byId = a.id ? list.find(function (k) { return k.id === a.id; }) : null;
  if (byId) return byId;
  const name = agFold(a.name);
  return list.find(function (k) { return agFold(k.name) === name; }) || null;
}

function agSameAs(known, a) {
  const pick = function (x) { return JSON.stringify([x.trigger, x.steps, x.about, x.cwd]); };
  return pick(known) === pick(a);
}

function agentCard(chat, body) {
  const block = '```agente\n' + body + '\n```';
  const card = h('div', { class: 'card ag-chat-card' }, h('p', { class: 'muted' }, 'Conferindo o agente…'));
  invoke('agents_preview', { block: block }).then(function (a) {
    const known = agReplaced(ag.view.agents, a);
    const t = agTrigger(a.trigger);
    const foot = h('div', { class: 'card-head ag-card-foot' });
    const open = function (id) { return btn('Abrir', { icon: 'share', cls: 'small', onclick: function () { agOpenAgent(id); } }); };
    if (known && agSameAs(known, a)) {
      foot.replaceChildren(h('span', { class: 'muted' }, 'Este agente já está salvo assim.'), open(known.id));
    } else {
      const save = btn(known ? 'Salvar alterações' : 'Salvar agente', { cls: 'small white', onclick: function () {
        save.disabled = true;
        invoke('agents_save', { block: block }).then(function (saved) {
          toast(known ? 'Alterações salvas.' : 'Agente salvo e ligado.');
          foot.replaceChildren(h('span', { class: 'muted' }, known ? 'Alterações salvas.' : 'Agente salvo e ligado.'), open(saved.id));
          agentsLoad();
        }, function (e) {
          save.disabled = false;
          toast('Agentes: ' + e);
        });
      } });
      foot.replaceChildren(h('span', { class: 'muted' }, known ? 'Substitui o agente “' + known.name + '” que já existe.' : 'Ainda não foi salvo. Peça mudanças no chat, ou salve.'), save);
    }
    card.replaceChildren(
      h('b', { class: 'ag-name' }, a.name),
      h('span', { class: 'muted' }, t[0] + ' · ' + t[1]),
      a.about ? h('p', {}, a.about) : null,
      agFlow(a, null, false),
      agTokenNote(a),
      foot);
  }, function (e) {
    card.classList.add('bad');
    card.replaceChildren(h('p', {}, 'Este agente não pode ser salvo assim: ' + e + '. Peça ao assistente para corrigir.'));
  });
  return card;
}

// Loaded when the page is ready and on every "agents" event.
listen('agents', function () { agentsLoad(); });
afterPaint(agentsLoad);
