// The "Favoritos" and "Histórico" sections (saved schemes, what ran and how it
// ended) and the watched addresses shown in the server window's "Endereços" tab.
'use strict';

// ---- pure helpers ------------------------------------------------------------

// The running groups of a scheme: for each step the first group, not protected,
// in the step's folder with the step's command or one of the scheme's ports.
function favRunning(fav, entries) {
  const favPorts = fav.ports || [];
  const found = [];
  for (const step of fav.steps || []) {
    const cwd = norm(step.cwd);
    const e = (entries || []).find(function (g) {
      if (g.protected || !g.cwd || norm(g.cwd) !== cwd) return false;
      if (sameCommand(g.command, step.command)) return true;
      return (g.ports || []).some(function (p) { return favPorts.includes(p); });
    });
    if (e && !found.includes(e)) found.push(e);
  }
  return found;
}

function favMatches(fav, q) {
  if (!q) return true;
  const texts = [fav.name, (fav.ports || []).join(' ')];
  for (const s of fav.steps || []) texts.push(s.command, s.cwd);
  return texts.some(function (t) { return String(t || '').toLowerCase().includes(q); });
}

function histMatches(item, q) {
  if (!q) return true;
  return [item.name, item.command, item.cwd, (item.ports || []).join(' ')].some(function (t) {
    return String(t || '').toLowerCase().includes(q);
  });
}

function isFinished(item) {
  return item.ended !== null && item.ended !== undefined;
}

// The history list: newest start first, a day heading wherever the day changes.
function histRows(history, query) {
  const q = queryText(query);
  const items = (history || []).filter(function (it) { return histMatches(it, q); }).reverse();
  items.sort(function (a, b) { return b.started - a.started; });
  const rows = [];
  let day = null;
  for (const it of items) {
    const d = fmtDay(it.started);
    if (d !== day) {
      rows.push({ day: d });
      day = d;
    }
    rows.push({ item: it });
  }
  return rows;
}

function stepCount(n) {
  return n + (n === 1 ? ' passo' : ' passos');
}

function favStatus(running, steps) {
  if (!running) return 'parado';
  if (running >= steps) return 'rodando';
  return 'rodando ' + running + '/' + steps;
}

function histHow(item) {
  if (!isFinished(item)) return 'ao vivo';
  if (item.how === 'killed') return 'Encerrado pelo Qox Util';
  if (item.how === 'ended') return 'Terminou sozinho';
  return 'Encerrado';
}

function histCategory(category) {
  return category === 'dev' || category === 'db' ? CATEGORY_LABEL[category] : category;
}

// ---- starting steps ----------------------------------------------------------

// What a failed start says first: the cause in words when it is known (a port
// already taken), then the output's last meaningful line (a traceback ends
// with its error), then the whole text.
function failureText(error) {
  const text = String(error || '');
  const lines = text.split('\n').map(function (l) { return l.trimEnd(); });
  let last = '';
  for (let i = lines.length - 1; i >= 1; i--) {
    // Stack frames ("    at …") are not the message.
    if (/[\p{L}\p{N}]/u.test(lines[i]) && !/^\s+at\s/.test(lines[i])) {
      last = lines[i].trim();
      break;
    }
  }
  let cause = '';
  if (/EADDRINUSE|address already in use|endereço já está em uso/i.test(text)) {
    const m = /(?:port[a]?\s*:?\s*|:::?|\d+\.\d+\.\d+\.\d+:|localhost:)(\d{2,5})\b/i.exec(text);
    cause = m ? 'A porta ' + m[1] + ' já está em uso por outro programa.' : 'A porta já está em uso por outro programa.';
  }
  const first = [cause, last].filter(Boolean);
  return first.length ? first.join('\n') + '\n\n' + text : text;
}

// Starts steps through the core; true only when none failed.
async function startSteps(steps, name, favId) {
  toast('Iniciando…');
  let res;
  try {
    res = await invoke('play', { steps: steps, name: name, favId: favId || null });
  } catch (e) {
    toast('Erro: ' + e);
    return false;
  }
  const failed = [];
  (res || []).forEach(function (r, i) {
    if (!r.ok) failed.push({ step: steps[i], error: r.error || '' });
  });
  if (!failed.length) {
    toast(steps.length > 1 ? steps.length + ' passos iniciados.' : 'Iniciado. Já já aparece em Ao vivo.');
  } else {
    confirmDialog({
      title: failed.length === steps.length ? 'Não consegui iniciar' : failed.length + ' de ' + steps.length + ' passos falharam',
      items: failed.map(function (f) { return [f.step.command, folderName(f.step.cwd)]; }),
      note: failed.map(function (f) { return failureText(f.error); }).join('\n\n'),
      okLabel: 'Ok',
      danger: false,
      hideCancel: true,
    });
  }
  await refresh();
  return failed.length === 0;
}

async function replayFavorite(fav) {
  const favPorts = fav.ports || [];
  const busy = state.entries.filter(function (e) {
    return (e.ports || []).some(function (p) { return favPorts.includes(p); });
  });
  if (busy.length) {
    const go = await confirmDialog({
      title: 'Há portas já em uso',
      items: busy.map(function (e) { return [e.project || e.name, portText(e.ports)]; }),
      note: 'Iniciar mesmo assim pode falhar, ou o servidor pode subir em outra porta.',
      okLabel: 'Iniciar mesmo assim',
      danger: false,
    });
    if (!go) return;
  }
  const ok = await startSteps(fav.steps || [], fav.name, fav.id);
  const url = favUrl(fav);
  if (ok && fav.auto_open && url) openWhenUp(url);
}

async function deleteFavorite(fav) {
  const ok = await confirmDialog({
    title: 'Excluir “' + fav.name + '”?',
    note: 'Só remove o esquema salvo. Nada que esteja rodando é encerrado.',
    okLabel: 'Excluir',
  });
  if (!ok) return;
  try {
    await invoke('fav_delete', { id: fav.id });
  } catch (e) {
    toast('Erro: ' + e);
    return;
  }
  if (state.focus.fav === fav.id) state.focus.fav = null;
  state.paneSig = '';
  await refresh();
}

async function editFavorite(fav) {
  const edited = await schemeDialog(fav, 'Editar esquema');
  if (edited) await saveFavoriteChecked(edited);
}

async function newFavorite() {
  const fav = await schemeDialog({}, 'Novo esquema');
  if (!fav) return;
  const saved = await saveFavoriteChecked(fav);
  if (saved && saved.id) openFavorite(saved.id);
}

function focusSection(mode, id) {
  leaveChat();
  state.focus[mode] = id;
  syncSelection();
  renderPane();
}

// "criado hoje", "criado ontem", "criado em 05/03/2024": the day inside a sentence.
function createdDay(ts) {
  const d = fmtDay(ts);
  return d === 'Hoje' || d === 'Ontem' ? d.toLowerCase() : 'em ' + d;
}

// ---- "Favoritos" ---------------------------------------------------------------

function favRow(fav, running) {
  const right = running ? 'ao vivo' : (fav.last_run ? fmtShort(nowSec() - fav.last_run) : '');
  const n = (fav.steps || []).length;
  return sideRow({
    class: 'item fav-row',
    'data-id': fav.id,
    onclick: function () { focusSection('fav', fav.id); },
  }, [
    h('span', { class: 'row-mark' }, icon('star', 'solid')),
    h('div', { class: 'it-main' }, [
      h('div', { class: 'it-title' }, h('span', { class: 'it-name' }, fav.name)),
      h('div', { class: 'it-sub' }, stepCount(n) + ((fav.ports || []).length ? ' · ' + portText(fav.ports) : '')),
    ]),
    h('span', { class: ['it-right', running && 'live-text'] }, right),
  ]);
}

function favSidebar(list) {
  const q = queryText(state.query);
  const favs = state.favorites.filter(function (f) { return favMatches(f, q); });
  const counts = favs.map(function (f) { return favRunning(f, state.entries).length; });
  const sig = 'fav|' + q + '|' + Math.floor(nowSec() / 60) + '|' +
    favs.map(function (f, i) { return JSON.stringify(f) + '#' + counts[i]; }).join(';');
  if (state.sidebarSig === sig) return;
  state.sidebarSig = sig;
  if (!favs.length) {
    list.replaceChildren(sideEmpty('Nenhum esquema', 'Salve um servidor ou crie um esquema.', 'star'));
    return;
  }
  list.replaceChildren.apply(list, favs.map(function (f, i) { return favRow(f, counts[i]); }));
}

function favFoot(foot) {
  foot.replaceChildren(btn('Novo esquema', { icon: 'plus', cls: 'small', onclick: newFavorite }));
}

function favEmptyView() {
  const none = state.favorites.length === 0;
  return {
    sig: 'none:' + none,
    build: function () {
      return [
        paneHead(null, 'Favoritos', 'Esquemas salvos: um clique religa tudo, na ordem certa.', null),
        none
          ? [
            emptyState('Nenhum esquema salvo',
              'Em Ao vivo, abra um servidor e toque em “Salvar como favorito”. Ou crie um do zero.', 'star'),
            h('div', { class: 'acts center' }, btn('Novo esquema', { icon: 'plus', cls: 'white', onclick: newFavorite })),
          ]
          : emptyState('Escolha um esquema', 'Selecione um item na lista para ver os passos e religar.', 'star'),
      ];
    },
  };
}

function favView() {
  const fav = state.favorites.find(function (f) { return f.id === state.focus.fav; });
  if (!fav) return favEmptyView();
  const running = favRunning(fav, state.entries);
  const steps = fav.steps || [];
  const url = favUrl(fav);
  const sig = 'fav:' + JSON.stringify(fav) + '|' + running.map(function (e) { return e.root; }).join(',') + '|' + state.busy;
  return {
    sig: sig,
    build: function () {
      const first = steps[0] && steps[0].cwd;
      const acts = [
        running.length
          ? btn('Parar', {
            icon: 'stop',
            cls: 'kill',
            disabled: state.busy,
            onclick: function () { killEntries(favRunning(fav, state.entries)); },
          })
          : btn('Religar', { icon: 'play', cls: 'white', onclick: function () { replayFavorite(fav); } }),
      ];
      if (url) {
        acts.push(btn(openLabel(), {
          icon: 'globe',
          disabled: !running.length,
          title: running.length ? null : 'Religue o esquema primeiro',
          onclick: function () { openUrl(url); },
        }));
      }
      acts.push(btn('Claude', {
        mark: 'claude',
        title: 'Conversar com o Claude sobre este esquema',
        disabled: !first,
        onclick: function () {
          chatAbout({
            cwd: first,
            title: fav.name,
            addDirs: uniq(steps.map(function (s) { return s.cwd; }).filter(function (c) { return c && norm(c) !== norm(first); })),
            steps: steps,
            ports: fav.ports || [],
            running: favRunning(fav, state.entries).length > 0,
          });
        },
      }));
      acts.push(btn('Editar', { icon: 'pencil', onclick: function () { editFavorite(fav); } }));
      acts.push(btn('Excluir', { icon: 'trash', cls: 'ghost kill', onclick: function () { deleteFavorite(fav); } }));
      const status = favStatus(running.length, steps.length);
      return [
        paneHead(blob(fav.name, 'star', 'lg'), fav.name,
          stepCount(steps.length) + ' · criado ' + createdDay(fav.created),
          statusPill(status, running.length ? 'on' : 'off')),
        h('div', { class: 'acts' }, acts),
        h('div', { class: 'info-grid' }, [
          infoCard('layers', 'Passos, em ordem', h('ol', { class: 'steps' }, steps.map(function (s) {
            return h('li', {}, [h('code', { class: 'cmd' }, s.command), pathText(s.cwd, 'muted step-cwd')]);
          })), 'wide'),
          infoCard('plug', 'Portas', (fav.ports || []).length ? ports(fav.ports) : h('span', { class: 'muted' }, 'Nenhuma informada')),
          infoCard('clock', 'Último uso', h('span', { class: 'big', 'data-live': 'last' }, fmtAgo(fav.last_run))),
          infoCard('globe', 'Navegador', url
            ? [h('code', { class: 'cmd' }, url), h('span', { class: 'muted' }, fav.auto_open
              ? 'Abre sozinho ' + browserName() + ' quando você religar.'
              : 'Só abre quando você clica em Abrir.')]
            : h('span', { class: 'muted' }, 'Nenhum link. Edite o esquema para definir um.'), 'wide'),
        ]),
      ];
    },
    patch: function (pane) {
      setText(pane.querySelector('[data-live="last"]'), fmtAgo(fav.last_run));
    },
  };
}

// ---- "Histórico" ---------------------------------------------------------------

function histRow(it) {
  const running = !isFinished(it);
  const has = (it.ports || []).length > 0;
  return sideRow({
    class: 'item hist-row',
    'data-id': it.id,
    onclick: function () { focusSection('hist', it.id); },
  }, [
    h('span', { class: 'row-mark' }, icon(CAT_ICON[it.category] || 'grid')),
    h('div', { class: 'it-main' }, [
      h('div', { class: 'it-title' }, [h('span', { class: 'it-name' }, it.name), savedMark(it)]),
      subLine(has ? portText(it.ports) + ' · ' + it.command : it.command),
    ]),
    h('span', { class: ['it-right', 'num', running && 'live-text'] }, running ? 'ao vivo' : fmtClock(it.started)),
  ]);
}

function histSidebar(list) {
  const rows = histRows(state.history, state.query);
  const sig = 'hist|' + queryText(state.query) + '|' + new Date().toDateString() + '|' + rows.map(function (r) {
    if (r.day) return '@' + r.day;
    const it = r.item;
    return [it.id, it.name, (it.ports || []).join(','), it.command, it.ended, savedKey(it)].join('/');
  }).join(';');
  if (state.sidebarSig === sig) return;
  state.sidebarSig = sig;
  if (!rows.length) {
    list.replaceChildren(sideEmpty('Histórico vazio', 'O que você abrir aparece aqui, com hora e como terminou.', 'clock'));
    return;
  }
  list.replaceChildren.apply(list, rows.map(function (r) {
    return r.day ? h('div', { class: 'day' }, r.day) : histRow(r.item);
  }));
}

async function clearHistory() {
  const n = state.history.filter(isFinished).length;
  if (!n) return;
  const ok = await confirmDialog({
    title: 'Limpar ' + n + ' ' + (n === 1 ? 'registro' : 'registros') + ' do histórico?',
    note: 'O que ainda está rodando continua na lista. Seus favoritos não são afetados.',
    okLabel: 'Limpar',
  });
  if (!ok) return;
  try {
    await invoke('history_clear');
  } catch (e) {
    toast('Erro: ' + e);
    return;
  }
  state.focus.hist = null;
  state.paneSig = '';
  await refresh();
}

function histFoot(foot) {
  foot.replaceChildren(btn('Limpar histórico', {
    icon: 'trash',
    cls: 'small',
    disabled: !state.history.some(isFinished),
    onclick: clearHistory,
  }));
}

function histSpan(it) {
  return fmtSpan((isFinished(it) ? it.ended : nowSec()) - it.started);
}

function histView() {
  const it = state.history.find(function (x) { return x.id === state.focus.hist; });
  if (!it) {
    const none = state.history.length === 0;
    return {
      sig: 'none:' + none,
      build: function () {
        return [
          paneHead(null, 'Histórico', 'Tudo o que rodou enquanto o Qox Util esteve ligado.', null),
          none
            ? emptyState('Histórico vazio', 'Os servidores e bancos que você abrir aparecem aqui.', 'clock')
            : emptyState('Escolha um registro', 'Selecione um item na lista para ver os detalhes e religar.', 'clock'),
        ];
      },
    };
  }
  const running = !isFinished(it);
  const favs = favoritesOf(it);
  const wp = running ? webPort(it.ports || []) : null;
  // Not `last_seen`: it moves once a minute while the item runs, and the span is patched anyway.
  const sig = 'hist:' + JSON.stringify([it.id, it.name, it.category, it.ports, it.command, it.cwd, it.started, it.ended, it.how]) + '|' +
    favs.map(function (f) { return f.id + '=' + f.name + '#' + (f.steps || []).length; }).join(',');
  return {
    sig: sig,
    build: function () {
      const acts = [];
      // No command: the program wrote its own title over its arguments, or
      // what ran cannot be told; nothing is started or saved in its name.
      const restartable = !!it.cwd && String(it.command || '').trim() !== '';
      if (!running) {
        acts.push(btn('Religar', {
          icon: 'play',
          cls: 'white',
          disabled: !restartable,
          onclick: function () { startSteps([{ command: it.command, cwd: it.cwd }], it.name, null); },
        }));
      }
      if (wp !== null) acts.push(btn(openLabel(), { icon: 'globe', onclick: function () { openUrl(localUrl(wp)); } }));
      if (it.cwd) {
        acts.push(btn('Claude', {
          mark: 'claude',
          title: 'Conversar com o Claude sobre este projeto',
          onclick: function () {
            chatAbout({
              cwd: it.cwd,
              title: it.name,
              steps: [{ command: it.command, cwd: it.cwd }],
              ports: it.ports || [],
              running: !isFinished(it),
            });
          },
        }));
      }
      acts.push(favs.length
        ? btn('Salvo em favoritos', {
          icon: 'star',
          solid: true,
          title: 'Abrir “' + favs[0].name + '”',
          onclick: function () { openFavorite(favs[0].id); },
        })
        : btn('Salvar como favorito', {
          icon: 'star',
          disabled: !restartable,
          onclick: async function () {
            const held = favoritesOf(it)[0];
            if (held) {
              openFavorite(held.id);
              return;
            }
            const fav = await schemeDialog({
              name: it.name,
              steps: [{ command: it.command, cwd: it.cwd }],
              ports: it.ports || [],
            }, 'Salvar como favorito');
            if (fav) await saveFavoriteChecked(fav);
          },
        }));
      const note = favoritesNote(favs);
      const how = histHow(it);
      return [
        paneHead(blob(it.name, CAT_ICON[it.category] || 'grid', 'lg'), it.name,
          histCategory(it.category) + ' · ' + fmtDay(it.started) + ', ' + fmtClock(it.started),
          statusPill(how, running ? 'on' : (it.how === 'killed' ? 'attn' : 'off'))),
        h('div', { class: 'acts' }, acts),
        note ? h('p', { class: 'ph-note' }, note) : null,
        h('div', { class: 'info-grid' }, [
          infoCard('plug', 'Portas', (it.ports || []).length ? ports(it.ports) : h('span', { class: 'muted' }, 'Nenhuma')),
          infoCard('clock', running ? 'No ar há' : 'Durou', h('span', { class: 'big', 'data-live': 'span' }, histSpan(it))),
          infoCard('terminal', 'Comando', h('code', { class: 'cmd' }, it.command || '—'), 'wide'),
          infoCard('folder', 'Pasta', h('code', { class: 'cmd' }, it.cwd ? pathText(it.cwd) : '—'), 'wide'),
          !running ? infoCard('stop', 'Fim', h('span', { class: 'big' }, fmtClock(it.ended))) : null,
        ]),
      ];
    },
    patch: function (pane) {
      if (running) setText(pane.querySelector('[data-live="span"]'), histSpan(it));
    },
  };
}

// ---- watched addresses -------------------------------------------------------
// The server window hosts the "Endereços" tab: it draws it with `watchDraw` and
// sets `watchView.redraw` while the tab is on screen, so a "watch" event or a
// finished check draws it again.

const watchView = { checking: false, redraw: null };

function siteShort(url) {
  return String(url || '').replace(/^https?:\/\//i, '').replace(/\/$/, '');
}

function siteKind(s) {
  if (!s.up) return 'bad';
  return s.fails ? 'warn' : 'good';
}

function siteLine(s, now) {
  if (!s.checked) return 'ainda não conferido';
  if (!s.up) return 'fora do ar há ' + fmtSpan(now - s.since) + (s.error ? ': ' + s.error : '');
  if (s.fails) return 'falhou na última conferência (' + s.error + '); se repetir, aviso';
  return 'no ar · conferido ' + fmtAgo(s.checked);
}

// One row per configured address, with what the watch last knew of it.
function watchRows(configured, sites) {
  return (configured || []).map(function (url) {
    return (sites || []).find(function (s) { return s.url === url; }) ||
      { url: url, up: true, since: 0, checked: 0, fails: 0, error: '' };
  });
}

function watchHeading(rows) {
  const down = rows.filter(function (s) { return !s.up; }).length;
  if (down) return down + ' de ' + rows.length + ' fora do ar';
  if (rows.length === 1) return 'No ar';
  return 'Os ' + rows.length + ' no ar';
}

function watchDown() {
  return (state.sites || []).filter(function (s) { return !s.up; });
}

// The tab's note on the server window's list.
function watchNote() {
  return watchDown().length ? 'fora' : '';
}

// The server button in the brand row carries the alert while an address is down.
function watchMarks() {
  const b = $('openServer');
  if (!b) return;
  const down = watchDown();
  b.classList.toggle('alert', down.length > 0);
  const title = down.length
    ? 'Servidor · ' + down.map(function (s) { return siteShort(s.url); }).join(', ') + ' fora do ar'
    : 'Servidor: publicar e cuidar da sua máquina';
  // A check that changed nothing touches no element.
  if (b.title !== title) b.title = title;
}

async function watchCheck() {
  if (watchView.checking) return;
  watchView.checking = true;
  if (watchView.redraw) watchView.redraw();
  try {
    state.sites = (await invoke('watch_check')) || [];
    watchMarks();
  } catch (e) {
    toast('Erro: ' + e);
  } finally {
    watchView.checking = false;
    if (watchView.redraw) watchView.redraw();
  }
}

// The "Endereços" tab for a dialog in sections: its title, about text and
// content, from the configured addresses (the settings' watch list).
function watchDraw(configured) {
  const about = 'O Qox Util pede cada endereço a cada 3 minutos, enquanto estiver aberto ou na bandeja. ' +
    'Se um falhar duas vezes seguidas, ele avisa aqui e na barra de tarefas; quando voltar, avisa de novo.';
  const list = configured || (state.sites || []).map(function (s) { return s.url; });
  if (!list.length) {
    return {
      title: 'Endereços',
      about: about,
      content: h('p', { class: 'muted' }, 'Nenhum endereço vigiado. Diga em Configurar quais vigiar: o seu site, por exemplo.'),
    };
  }
  const rows = watchRows(list, state.sites);
  const now = nowSec();
  return {
    title: watchHeading(rows),
    about: about,
    content: [
      h('div', { class: 'acts' }, btn(watchView.checking ? 'Conferindo…' : 'Conferir agora', {
        icon: 'check',
        cls: 'small',
        disabled: watchView.checking,
        onclick: watchCheck,
      })),
      h('div', { class: 'sites' }, rows.map(function (s) {
        const name = h('div', { class: 'it-name' }, siteShort(s.url));
        const open = btn('Abrir no navegador', { icon: 'globe', cls: 'small', onclick: function () { openUrl(s.url); } });
        // One button per site: each names the site it opens.
        nameBy(open, [open, name]);
        return h('div', { class: 'site', 'data-url': s.url }, [
          h('span', { class: ['site-dot', siteKind(s)] }),
          h('div', { class: 'it-main' }, [name, h('div', { class: 'it-sub' }, siteLine(s, now))]),
          open,
        ]);
      })),
    ],
  };
}

function onWatchEvent(payload) {
  const p = payload || {};
  state.sites = p.sites || [];
  const said = (p.changed || []).map(function (s) {
    return s.up ? siteShort(s.url) + ' voltou ao ar.' : siteShort(s.url) + ' saiu do ar: ' + s.error + '.';
  });
  if (said.length) toast(said.join(' '));
  watchMarks();
  if (watchView.redraw) watchView.redraw();
}

function watchStart() {
  invoke('watch_get').then(function (sites) {
    state.sites = sites || [];
    watchMarks();
    if (watchView.redraw) watchView.redraw();
  }, function () {});
  listen('watch', function (ev) { onWatchEvent(ev.payload); });
}
