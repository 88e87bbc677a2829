// The "Servidor" window: the machine read over ssh, its watched services
// (restart, log), the machine's reboot, the publish command run on this
// computer, the watched addresses and the settings.
'use strict';

const SRV_LINES = 600;

const srv = {
  config: null,      // Config from server_get
  deploy: null,      // DeployState from server_get
  status: null,      // the last MachineStatus
  error: '',         // the last reading's error
  reading: false,
  gen: 0,            // counts the address changes
  busy: '',          // a service being restarted, or 'reboot'
  said: '',          // the last action's sentence
  log: null,         // { name, text } (text null while reading)
  last: 'machine',   // the tab shown last
  dlg: null,
  timer: null,
  chain: Promise.resolve(),
  inRun: false,      // a run is going, as the "server" events tell it
  events: 0,         // "server" events received
  live: null,        // { at, lines }: output lines received since event number `at`
};

const SRV_TABS = [
  { id: 'machine', label: 'Máquina', icon: 'server' },
  { id: 'services', label: 'Serviços', icon: 'layers' },
  { id: 'sites', label: 'Endereços', icon: 'globe' },
  { id: 'deploy', label: 'Publicar', icon: 'play' },
  { id: 'config', label: 'Configurar', icon: 'sliders' },
];

function srvSsh() {
  return srv.config ? String(srv.config.ssh || '').trim() : '';
}

function srvOpen() {
  return !!(srv.dlg && srv.dlg.dialog.open);
}

// ---- pure helpers (also run under node --test) --------------------------------

// "0,75": the load with two decimals and a comma.
function srvLoad(load) {
  return Number(load || 0).toFixed(2).replace('.', ',');
}

// A meter's numbers from kilobytes in use and in total; `warnAt` is the
// percentage from which it says "quase cheio".
function srvMeter(usedKb, totalKb, warnAt) {
  const total = Math.max(0, Number(totalKb) || 0);
  const used = Math.min(total, Math.max(0, Number(usedKb) || 0));
  const pct = total ? (used * 100) / total : 0;
  return {
    used: fmtSize(used * 1024),
    total: fmtSize(total * 1024),
    free: fmtSize((total - used) * 1024),
    percent: Math.round(pct),
    width: Math.max(2, Math.min(100, pct)),
    full: pct >= warnAt,
  };
}

// What a service row says.
function srvServiceLine(s, restarting) {
  if (restarting) return 'reiniciando…';
  if (!s) return 'ainda sem leitura';
  if (!s.found) return 'não existe nesta máquina';
  if (s.active === 'active') {
    const parts = [];
    if (s.since !== null && s.since !== undefined) parts.push(fmtSpan(s.since));
    if (s.mem_bytes !== null && s.mem_bytes !== undefined) parts.push(fmtSize(s.mem_bytes));
    return parts.length ? 'no ar há ' + parts.join(' · ') : 'no ar';
  }
  if (s.active === 'failed') return 'parou com erro';
  if (s.active === 'activating') return 'iniciando';
  return 'parado';
}

// The publish row's sentence.
function srvDeployLine(d, now) {
  if (!d) return 'Ainda não publicou por aqui.';
  if (d.running) return 'Publicando há ' + fmtSpan(now - d.started) + '. Continua mesmo com esta janela fechada.';
  if (d.ended === null || d.ended === undefined) return 'Ainda não publicou por aqui.';
  if (d.ok) return 'Publicado ' + fmtAgo(d.ended) + ', em ' + fmtSpan(d.ended - d.started) + '.';
  return 'Falhou ' + fmtAgo(d.ended) + '.';
}

// The settings as typed: services split at commas, addresses at commas and blanks.
function srvTyped(fields) {
  const split = function (text, re) {
    return String(text || '').split(re).map(function (s) { return s.trim(); }).filter(Boolean);
  };
  return {
    ssh: String(fields.ssh || ''),
    services: split(fields.services, /,/),
    deploy_dir: String(fields.deploy_dir || ''),
    deploy_cmd: String(fields.deploy_cmd || ''),
    watch: split(fields.watch, /[\s,]+/),
  };
}

// ---- drawing ------------------------------------------------------------------

function srvRow(title, sub, action) {
  return h('div', { class: 'row' }, [
    h('div', { class: 'row-text' }, [h('span', { class: 'row-title' }, title), h('span', { class: 'row-sub' }, sub)]),
    action,
  ]);
}

function srvMeterCard(label, m) {
  const fill = h('span', { class: ['meter-fill', m.full ? 'full' : ''] });
  fill.style.width = m.width.toFixed(1) + '%';
  return h('div', { class: 'card srv-meter', role: 'group', 'aria-label': label + ': ' + m.percent + '% em uso' }, [
    h('div', { class: 'card-head' }, [h('span', { class: 'card-label' }, label), h('b', {}, m.used + ' de ' + m.total)]),
    h('div', { class: 'meter' }, fill),
    h('div', { class: 'srv-meter-foot' }, [
      h('span', {}, m.percent + '% em uso'),
      m.full ? h('span', { class: 'srv-full' }, [icon('stop'), 'quase cheio']) : h('span', {}, m.free + ' livre'),
    ]),
  ]);
}

function srvDrawMachine() {
  const ssh = srvSsh();
  const st = srv.status;
  if (!st) {
    if (srv.error && !srv.reading) {
      return {
        title: 'Máquina',
        about: 'Não consegui falar com ' + ssh + ': ' + srv.error + '.',
        content: srvRow('Tentar de novo', 'Lê a máquina outra vez.', btn('Tentar de novo', { cls: 'small', onclick: srvRead })),
      };
    }
    return { title: 'Máquina', about: 'Lendo ' + ssh + '…', content: [] };
  }
  const mem = srvMeter(st.mem_total_kb - st.mem_avail_kb, st.mem_total_kb, 90);
  const disk = srvMeter(st.disk_used_kb, st.disk_total_kb, 85);
  const rebooting = srv.busy === 'reboot';
  return {
    title: st.host || 'Máquina',
    about: [ssh, st.os, 'ligada há ' + fmtSpan(st.uptime)].filter(Boolean).join(' · '),
    content: [
      srv.error ? h('p', { class: 'hint bad srv-stale' }, 'A última leitura falhou: ' + srv.error + '.') : null,
      h('div', { class: 'info-grid' }, [srvMeterCard('Memória', mem), srvMeterCard('Disco', disk)]),
      h('p', { class: 'srv-load' }, 'Carga ' + srvLoad(st.load) + ' em ' + st.cpus + (st.cpus === 1 ? ' núcleo' : ' núcleos')),
      st.reboot_required ? h('p', { class: 'hint bad' }, 'O sistema instalou atualizações que só valem depois de reiniciar a máquina.') : null,
      srvRow('Leitura', 'Feita ' + fmtAgo(st.at) + '.',
        btn(srv.reading ? 'Lendo…' : 'Atualizar', { cls: 'small', disabled: srv.reading, onclick: srvRead })),
      srvRow('Reiniciar a máquina', srv.said || 'Tudo o que roda nela cai por cerca de um minuto.',
        btn(rebooting ? 'Reiniciando…' : 'Reiniciar', { cls: 'small', disabled: !!srv.busy, onclick: srvReboot })),
    ],
  };
}

function srvStatusOf(name) {
  return srv.status ? (srv.status.services || []).find(function (s) { return s.name === name; }) : null;
}

function srvDrawServices() {
  const about = 'Os serviços do systemd que você pediu para vigiar: se estão no ar, o que dizem no log, e reiniciar.';
  const names = (srv.config && srv.config.services) || [];
  if (!names.length) {
    return { title: 'Serviços', about: about, content: h('p', { class: 'muted' }, 'Nenhum serviço na lista. Diga em Configurar quais vigiar.') };
  }
  const up = names.filter(function (n) { const s = srvStatusOf(n); return s && s.found && s.active === 'active'; }).length;
  const rows = names.map(function (name) {
    const s = srvStatusOf(name);
    const acts = s && s.found ? [
      btn('Log', { cls: 'small', disabled: !!srv.busy, onclick: function () { srvReadLog(name); } }),
      btn('Reiniciar', { cls: 'small', disabled: !!srv.busy, onclick: function () { srvRestart(name); } }),
    ] : null;
    const kind = !s ? '' : (!s.found || s.active === 'failed' ? 'bad' : (s.active === 'active' ? 'good' : 'warn'));
    return h('div', { class: 'site srv-service', 'data-service': name }, [
      h('span', { class: ['site-dot', kind] }),
      h('div', { class: 'it-main' }, [h('div', { class: 'it-name' }, name), h('div', { class: 'it-sub' }, srvServiceLine(s, srv.busy === name))]),
      acts,
    ]);
  });
  let logPanel = null;
  if (srv.log) {
    const text = srv.log.text === null ? 'Lendo…' : (srv.log.text || 'Nada no log.');
    logPanel = h('div', { class: 'card srv-log' }, [
      h('div', { class: 'card-head' }, [
        h('span', { class: 'card-label' }, 'Log de ' + srv.log.name),
        btn('Fechar o log', { icon: 'x', cls: 'round ghost small', onclick: function () { srv.log = null; srvRefresh(); } }),
      ]),
      h('pre', { class: 'srv-out' }, text),
    ]);
  }
  return {
    title: up + ' de ' + names.length + ' no ar',
    about: about,
    content: [
      h('div', { class: 'acts' }, btn(srv.reading ? 'Lendo…' : 'Atualizar', { cls: 'small', disabled: srv.reading, onclick: srvRead })),
      h('div', { class: 'sites' }, rows),
      srv.said ? h('p', { class: 'srv-said' }, srv.said) : null,
      logPanel,
    ],
  };
}

function srvOutput() {
  return h('pre', { class: 'srv-out srv-deploy-out' }, ((srv.deploy && srv.deploy.lines) || []).join('\n'));
}

function srvDrawDeploy() {
  const about = 'Roda o seu comando de publicação neste PC, no bash, e mostra aqui o que ele disser.';
  const c = srv.config || {};
  if (!c.deploy_dir || !c.deploy_cmd) {
    return { title: 'Publicar', about: about, content: h('p', { class: 'muted' }, 'Diga em Configurar a pasta do projeto e o comando que o publica.') };
  }
  const d = srv.deploy;
  const running = !!(d && d.running);
  return {
    title: 'Publicar',
    about: about,
    content: [
      h('div', { class: 'card' }, [h('code', { class: 'cmd' }, c.deploy_cmd), h('span', { class: 'note' }, 'em ' + c.deploy_dir)]),
      srvRow(running ? 'Publicando' : 'Publicação', srvDeployLine(d, nowSec()),
        running ? btn('Parar', { cls: 'small kill', icon: 'stop', onclick: srvDeployStop })
          : btn('Publicar', { cls: 'small white', icon: 'play', onclick: srvDeploy })),
      d && (d.lines || []).length ? srvOutput() : null,
    ],
  };
}

function srvField(id, label, hint, placeholder, value) {
  return labelField(h('label', { class: 'field' }, [
    h('span', { class: 'field-label' }, [label, ' ', h('small', { class: 'muted' }, hint)]),
    h('input', { type: 'text', id: id, placeholder: placeholder, autocomplete: 'off', spellcheck: 'false', value: value }),
  ]));
}

function srvDrawConfig() {
  const c = srv.config || {};
  const form = h('div', { class: 'srv-form', onkeydown: function (e) {
    // Enter saves; it must not submit the dialog's form, which would close it.
    if (e.key === 'Enter' && e.target && e.target.tagName === 'INPUT') {
      e.preventDefault();
      srvSave();
    }
  } }, [
    srvField('srvSsh', 'Servidor', 'como no terminal, depois de ssh', 'usuario@servidor', c.ssh || ''),
    srvField('srvServices', 'Serviços', 'nomes do systemd, separados por vírgula', 'caddy, meu-site', (c.services || []).join(', ')),
    srvField('srvDir', 'Pasta do projeto', 'onde o comando de publicação roda', '~/projetos/site', c.deploy_dir || ''),
    srvField('srvCmd', 'Comando de publicação', 'como você digita no bash', 'bash deploy/publish.sh', c.deploy_cmd || ''),
    srvField('srvWatch', 'Endereços para vigiar', 'separados por vírgula; o app avisa se um sair do ar', 'https://meusite.com.br', (c.watch || []).join(', ')),
    h('p', { class: 'err', id: 'srvErr' }, ''),
    h('div', { class: 'dlg-acts start' }, btn('Salvar', { cls: 'white', onclick: srvSave })),
  ]);
  return {
    title: 'Configurar',
    about: 'O Qox Util fala com a máquina por ssh, com a chave que este PC já usa no terminal. Ele não guarda senha nem chave.',
    content: form,
  };
}

function srvDraw(tab) {
  if (tab === 'services') return srvDrawServices();
  if (tab === 'sites') return watchDraw(srv.config ? srv.config.watch : null);
  if (tab === 'deploy') return srvDrawDeploy();
  if (tab === 'config') return srvDrawConfig();
  return srvDrawMachine();
}

// The tab list's notes, which tabs can be chosen and the address under the list.
function srvMarks() {
  const d = srv.dlg;
  if (!d) return;
  const has = !!srvSsh();
  for (const t of SRV_TABS) d.enable(t.id, has || t.id === 'config');
  const failed = srv.status && (srv.status.services || []).some(function (s) { return s.active === 'failed'; });
  d.note('services', failed ? 'erro' : '', true);
  d.note('deploy', srv.deploy && srv.deploy.running ? 'agora' : '', false);
  d.note('sites', watchNote(), true);
  d.foot(srvSsh());
}

// Draws the current section again, except the settings form (what was typed
// would be lost).
function srvRefresh() {
  if (!srvOpen()) return;
  srvMarks();
  if (srv.dlg.current === 'config') return;
  srv.dlg.redraw();
}

function srvShow(tab) {
  srv.last = tab;
  srv.dlg.show(tab);
  srvMarks();
}

// Keeps the deploy output at its end when it was within 40 pixels of it.
function srvStickOutput(el, wasAtEnd) {
  if (el && wasAtEnd) el.scrollTop = el.scrollHeight;
}

function srvOutputAtEnd(el) {
  return !el || el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
}

// ---- actions ------------------------------------------------------------------

async function srvGet() {
  const r = await invoke('server_get');
  srv.config = r.config;
  srv.deploy = srvLiveLines(r.deploy);
  return r;
}

// A run's lines all come after the "server" event of its start and none
// after the one of its end, so the lines received since the latest "server"
// event are the whole output of the run going: they win over a reading of the
// state, which may have been taken before some of them (or after, and they
// would show twice).
function srvLiveLines(deploy) {
  if (deploy && srv.live && srv.live.at === srv.events) deploy.lines = srv.live.lines;
  return deploy;
}

// One reading at a time; a reading of an address that was changed meanwhile
// is dropped and the new address is read right after it.
async function srvRead() {
  if (srv.reading || !srvSsh()) return;
  const gen = srv.gen;
  srv.reading = true;
  srvRefresh();
  try {
    const st = await invoke('server_status');
    if (gen === srv.gen) {
      srv.status = st;
      srv.error = '';
    }
  } catch (e) {
    if (gen === srv.gen) srv.error = String(e);
  } finally {
    srv.reading = false;
    srvRefresh();
    if (gen !== srv.gen) srvRead();
  }
}

async function srvRestart(name) {
  const ok = await confirmDialog({
    title: 'Reiniciar ' + name + '?',
    note: 'O serviço para e sobe de novo em ' + srvSsh() + '. Quem estiver usando cai por alguns segundos.',
    okLabel: 'Reiniciar',
  });
  if (!ok) return;
  srv.busy = name;
  srvRefresh();
  try {
    await invoke('server_restart', { service: name });
    srv.said = name + ' foi reiniciado.';
  } catch (e) {
    srv.said = 'Não deu para reiniciar ' + name + ': ' + e + '.';
  }
  srv.busy = '';
  srvRefresh();
  srvRead();
}

async function srvReadLog(name) {
  srv.log = { name: name, text: null };
  srvRefresh();
  let text;
  try {
    text = String((await invoke('server_log', { service: name })) || '').trim();
  } catch (e) {
    text = 'Erro: ' + e;
  }
  if (!srv.log || srv.log.name !== name) return;
  srv.log.text = text;
  srvRefresh();
  const out = srv.dlg && srv.dlg.content.querySelector('.srv-log .srv-out');
  if (out) out.scrollTop = out.scrollHeight;
}

async function srvReboot() {
  const who = (srv.status && srv.status.host) || srvSsh();
  const ok = await confirmDialog({
    title: 'Reiniciar a máquina?',
    note: who + ' desliga e liga de novo. Tudo o que roda nela fica fora do ar por cerca de um minuto.',
    okLabel: 'Reiniciar a máquina',
  });
  if (!ok) return;
  srv.busy = 'reboot';
  srvRefresh();
  try {
    await invoke('server_reboot');
    srv.said = 'Pedido aceito: a máquina está reiniciando. Toque em Atualizar daqui a um minuto.';
  } catch (e) {
    srv.said = 'Não deu para reiniciar: ' + e + '.';
  }
  srv.busy = '';
  srvRefresh();
}

async function srvDeploy() {
  try {
    await invoke('server_deploy');
  } catch (e) {
    const now = nowSec();
    srv.deploy = { running: false, started: now, ended: now, ok: false, lines: [String(e)] };
    srvRefresh();
  }
}

async function srvDeployStop() {
  try {
    await invoke('server_deploy_stop');
  } catch (e) {
    toast('Erro: ' + e);
  }
}

async function srvSave() {
  const before = srvSsh();
  const typed = srvTyped({
    ssh: $('srvSsh').value,
    services: $('srvServices').value,
    deploy_dir: $('srvDir').value,
    deploy_cmd: $('srvCmd').value,
    watch: $('srvWatch').value,
  });
  let saved;
  try {
    saved = await invoke('server_set', { config: typed });
  } catch (e) {
    setText($('srvErr'), String(e));
    return;
  }
  srv.config = saved;
  if (srvSsh() !== before) {
    srv.gen += 1;
    srv.status = null;
    srv.error = '';
    srv.log = null;
    srv.said = '';
  }
  if (srvSsh()) {
    srvShow('machine');
    srvRead();
  } else {
    setText($('srvErr'), '');
    srvMarks();
  }
  watchCheck();
}

// ---- the dialog ----------------------------------------------------------------

function srvDialog() {
  if (srv.dlg) return srv.dlg;
  srv.dlg = sectionsDialog({
    title: 'Servidor',
    cls: 'server',
    tabs: SRV_TABS.map(function (t) { return { id: t.id, label: t.label, mark: icon(t.icon, 'mark') }; }),
    draw: srvDraw,
    drawn: function (tab) {
      srv.last = tab;
      const out = srv.dlg && srv.dlg.content.querySelector('.srv-deploy-out');
      if (out) out.scrollTop = out.scrollHeight;
      if (tab === 'config') {
        const first = $('srvSsh');
        if (first && !srvSsh()) first.focus();
      }
    },
  });
  srv.dlg.dialog.addEventListener('close', function () {
    clearInterval(srv.timer);
    srv.timer = null;
    watchView.redraw = null;
  });
  return srv.dlg;
}

async function srvOpenDialog() {
  const d = srvDialog();
  if (!d.dialog.open) d.dialog.showModal();
  watchView.redraw = srvRefresh;
  try {
    await srvGet();
  } catch (e) {
    srv.config = srv.config || { ssh: '', services: [], deploy_dir: '', deploy_cmd: '', watch: [] };
    toast('Erro: ' + e);
  }
  if (!srvSsh()) {
    srvShow('config');
  } else {
    srvShow(srv.last === 'config' ? 'machine' : srv.last);
    srvRead();
  }
  clearInterval(srv.timer);
  // The ages and running times on screen move on.
  srv.timer = setInterval(function () {
    if (srvOpen() && srvSsh() && !srv.log) srvRefresh();
  }, 30000);
}

// ---- events ---------------------------------------------------------------------

// Every run sends "server" once when it starts and once when it ends, in
// order; which of the two an event is follows from whether a run was going.
function srvOnServer() {
  srv.events += 1;
  srv.chain = srv.chain.then(async function () {
    const ending = !!srv.inRun;
    srv.inRun = !ending;
    let r;
    try {
      r = await srvGet();
    } catch (e) {
      return;
    }
    const d = r.deploy;
    if (ending && !d.running && d.ended !== null) {
      toast(d.ok ? 'Publicado.' : 'A publicação falhou.');
      if (d.ok && srvOpen()) srvRead();
    }
    srvRefresh();
  });
}

function srvOnLine(line) {
  let lines;
  if (srv.events === 0) {
    // A run that was going when the page loaded: its reading holds the start.
    if (!srv.deploy) return;
    lines = srv.deploy.lines || (srv.deploy.lines = []);
  } else {
    if (!srv.live || srv.live.at !== srv.events) srv.live = { at: srv.events, lines: [] };
    lines = srv.live.lines;
    if (srv.deploy) srv.deploy.lines = lines;
  }
  lines.push(String(line));
  if (lines.length > SRV_LINES) lines.splice(0, lines.length - SRV_LINES);
  if (!srv.deploy || !srvOpen() || srv.dlg.current !== 'deploy') return;
  const out = srv.dlg.content.querySelector('.srv-deploy-out');
  if (!out) {
    srvRefresh();
    return;
  }
  const atEnd = srvOutputAtEnd(out);
  setText(out, lines.join('\n'));
  srvStickOutput(out, atEnd);
}

if (typeof document !== 'undefined' && $('openServer')) {
  // Whether a run goes at load, so that its end is told apart from a start.
  srv.chain = invoke('server_get').then(function (r) {
    srv.config = srv.config || r.config;
    srv.deploy = srv.deploy || srvLiveLines(r.deploy);
    srv.inRun = !!r.deploy.running;
  }, function () {});
  listen('server', function () { srvOnServer(); });
  listen('server-line', function (ev) { srvOnLine(ev.payload); });
}
