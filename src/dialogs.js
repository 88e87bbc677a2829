// The confirmation box, the dialog in sections and the scheme editor.
'use strict';

function confirmDialog(opts) {
  const o = Object.assign({ title: '', items: [], note: '', okLabel: 'Encerrar', danger: true, turnsOn: false, hideCancel: false }, opts || {});
  const dlg = $('confirm');
  const ok = $('confirmOk');
  const cancel = $('confirmCancel');
  const list = $('confirmList');
  const note = $('confirmNote');
  if (dlg.open) dlg.close('cancel');

  setText($('confirmTitle'), o.title);
  const items = o.items || [];
  list.replaceChildren.apply(list, items.map(function (pair) {
    return h('li', {}, [h('span', { class: 'cl' }, pair[0]), h('span', { class: 'cr' }, pair[1] || '')]);
  }));
  list.hidden = items.length === 0;
  setText(note, o.note || '');
  note.hidden = !o.note;
  setText(ok, o.okLabel);
  ok.className = o.danger ? 'btn kill' : 'btn white';
  cancel.hidden = !!o.hideCancel;

  return new Promise(function (resolve) {
    const onCancel = function () { dlg.close('cancel'); };
    cancel.addEventListener('click', onCancel);
    dlg.addEventListener('close', function () {
      cancel.removeEventListener('click', onCancel);
      resolve(dlg.returnValue === 'ok');
    }, { once: true });
    dlg.returnValue = '';
    dlg.showModal();
    // A confirmation that destroys, lowers safety or turns something on
    // starts on the safe button, so an Enter meant for something else (the
    // one that flipped the switch) does not confirm it.
    if ((o.danger || o.turnsOn) && !o.hideCancel) cancel.focus();
    else ok.focus();
  });
}

// Marks the shown tab of a dialog in sections; opening the dialog puts the
// focus on it (not on the first tab) through its autofocus.
function markCurrentTab(buttons, current) {
  for (const b of buttons) {
    if (b === current) {
      b.setAttribute('aria-current', 'page');
      b.setAttribute('autofocus', '');
    } else {
      b.removeAttribute('aria-current');
      b.removeAttribute('autofocus');
    }
  }
}

function sectionsDialog(opts) {
  const o = opts || {};
  const heading = h('h3', {}, '');
  const about = h('p', {}, '');
  const content = h('div', { class: 'set-content' });
  const foot = h('div', { class: 'set-foot' });
  const tabButtons = {};
  const handle = {
    dialog: null,
    content: content,
    current: o.tabs && o.tabs.length ? o.tabs[0].id : null,
    redraw: function () {
      const r = o.draw(handle.current) || {};
      setText(heading, r.title || '');
      setText(about, r.about || '');
      const nodes = [].concat(r.content === undefined ? [] : r.content).flat(Infinity).filter(Boolean);
      content.replaceChildren.apply(content, nodes);
      if (o.drawn) o.drawn(handle.current);
    },
    show: function (id) {
      handle.current = id;
      markCurrentTab(Object.keys(tabButtons).map(function (k) { return tabButtons[k]; }), tabButtons[id]);
      // Opened first and turned to its tab after: the focus follows the tab.
      const at = document.activeElement;
      if (handle.dialog && handle.dialog.open && at && at !== tabButtons[id] && at.classList.contains('set-tab') &&
          handle.dialog.contains(at) && tabButtons[id]) tabButtons[id].focus();
      body.scrollTop = 0;
      handle.redraw();
    },
    note: function (id, text, warn) {
      const b = tabButtons[id];
      if (!b) return;
      const n = b.querySelector('.set-tab-note');
      setText(n, text || '');
      n.classList.toggle('warn', !!(warn && text));
    },
    enable: function (id, on) {
      if (tabButtons[id]) tabButtons[id].disabled = !on;
    },
    // Text, or a node such as a path (pathText).
    foot: function (text) {
      if (text && typeof text === 'object') {
        if (foot.firstChild !== text) foot.replaceChildren(text);
      } else {
        setText(foot, text || '');
      }
    },
  };

  const tabs = (o.tabs || []).map(function (t) {
    const b = h('button', {
      type: 'button',
      class: 'set-tab',
      'data-tab': t.id,
      onclick: function () { handle.show(t.id); },
    }, [t.mark, h('span', { class: 'set-tab-label' }, t.label), h('span', { class: 'set-tab-note' })]);
    tabButtons[t.id] = b;
    return b;
  });
  const nav = h('nav', { class: 'set-nav', 'aria-label': 'Seções de ' + o.title }, [h('h2', {}, o.title), tabs, foot]);
  const body = h('div', { class: 'set-body' }, h('section', {}, [h('header', { class: 'set-head' }, [heading, about]), content]));
  const close = h('button', { type: 'submit', class: 'gear set-close', value: 'ok', title: 'Fechar', 'aria-label': 'Fechar ' + o.title }, icon('x'));
  const dialog = h('dialog', { class: ['sections', o.cls] }, h('form', { method: 'dialog', class: 'set-form' }, [nav, body, close]));
  document.body.appendChild(dialog);
  handle.dialog = dialog;
  return handle;
}

function stepRow(step) {
  const s = step || { command: '', cwd: '' };
  const cmd = h('input', { type: 'text', class: 's-cmd', placeholder: 'Comando, ex.: npm run dev', 'aria-label': 'Comando', autocomplete: 'off', spellcheck: 'false', value: s.command || '' });
  const drop = btn('Remover passo', { icon: 'x', cls: 'round ghost small', title: 'Remover passo', onclick: function () { row.remove(); } });
  // One "Remover passo" per step: each names the command it removes.
  nameBy(drop, [drop, cmd]);
  const row = h('div', { class: 'step-edit' }, [
    cmd,
    h('input', { type: 'text', class: 's-cwd', placeholder: 'Pasta, ex.: ~/projetos/app', 'aria-label': 'Pasta', autocomplete: 'off', spellcheck: 'false', value: s.cwd || '' }),
    drop,
  ]);
  return row;
}

// Checks the editor's fields in order; answers the first failure's text, or the
// favourite to save.
function schemeCheck(initial, fields) {
  const fav = initial || {};
  const name = String(fields.name || '').trim();
  if (!name) return 'Dê um nome ao esquema.';
  const steps = fields.steps || [];
  if (!steps.length) return 'Adicione pelo menos um passo.';
  const clean = [];
  for (const st of steps) {
    const command = String(st.command || '').trim();
    const cwd = String(st.cwd || '').trim();
    if (!command) return 'Todo passo precisa de um comando.';
    if (!cwd) return 'Todo passo precisa de uma pasta.';
    clean.push({ command: command, cwd: cwd });
  }
  const portList = [];
  for (const piece of String(fields.ports || '').split(/[\s,;]+/)) {
    if (!piece) continue;
    const n = /^[0-9]+$/.test(piece) ? Number(piece) : NaN;
    if (!(n >= 1 && n <= 65535)) return 'Portas devem ser números de 1 a 65535.';
    portList.push(n);
  }
  const url = String(fields.url || '').trim();
  if (url && !/^https?:\/\/[^\s"<>]+$/i.test(url)) {
    return 'O link precisa começar com http:// ou https:// e não ter espaços.';
  }
  return {
    id: fav.id || '',
    name: name,
    steps: clean,
    ports: portList,
    url: url,
    auto_open: !!fields.auto_open,
    created: fav.created || 0,
    last_run: fav.last_run === undefined ? null : fav.last_run,
  };
}

function schemeDialog(initial, title) {
  const fav = initial || {};
  const dlg = $('scheme');
  const form = $('schemeForm');
  const steps = $('schemeSteps');
  const add = $('schemeAdd');
  const cancel = $('schemeCancel');
  const err = $('schemeErr');
  if (dlg.open) dlg.close('cancel');

  const example = (fav.steps && fav.steps[0] && folderName(fav.steps[0].cwd)) || fav.name || 'meu-app';
  setText($('schemeTitle'), title || 'Salvar esquema');
  $('schemeName').value = fav.name || '';
  $('schemeName').placeholder = 'Ex.: ' + example + ' + banco local';
  $('schemePorts').value = (fav.ports || []).join(', ');
  $('schemeUrl').value = fav.url || '';
  $('schemeAuto').checked = fav.auto_open !== undefined && fav.auto_open !== null
    ? !!fav.auto_open
    : webPort(fav.ports || []) !== null;
  setText($('schemeAutoLabel'), 'Abrir sozinho ' + browserName() + ' depois de religar');
  setText(err, '');
  const rows = fav.steps && fav.steps.length ? fav.steps.map(function (s) { return stepRow(s); }) : [stepRow()];
  steps.replaceChildren.apply(steps, rows);

  return new Promise(function (resolve) {
    let result = null;
    const onSubmit = function (e) {
      e.preventDefault();
      const r = schemeCheck(fav, {
        name: $('schemeName').value,
        steps: Array.from(steps.querySelectorAll('.step-edit')).map(function (row) {
          return { command: row.querySelector('.s-cmd').value, cwd: row.querySelector('.s-cwd').value };
        }),
        ports: $('schemePorts').value,
        url: $('schemeUrl').value,
        auto_open: $('schemeAuto').checked,
      });
      if (typeof r === 'string') {
        setText(err, r);
        return;
      }
      result = r;
      dlg.close('save');
    };
    const onAdd = function () {
      const row = stepRow();
      steps.appendChild(row);
      row.querySelector('.s-cmd').focus();
    };
    const onCancel = function () { dlg.close('cancel'); };
    form.addEventListener('submit', onSubmit);
    add.addEventListener('click', onAdd);
    cancel.addEventListener('click', onCancel);
    dlg.addEventListener('close', function () {
      form.removeEventListener('submit', onSubmit);
      add.removeEventListener('click', onAdd);
      cancel.removeEventListener('click', onCancel);
      resolve(dlg.returnValue === 'save' ? result : null);
    }, { once: true });
    dlg.returnValue = '';
    dlg.showModal();
    // A filled name is chosen whole: typing replaces it, an arrow keeps it.
    $('schemeName').focus();
    $('schemeName').select();
  });
}

// ---- tooltips and dialogs that open on their own ---------------------------------------

let tooltipsOn = true;

// While a dialog or a menu is open no tooltip shows: the window would bring
// back the one of whatever element was under the resting pointer, over the
// dialog. Called when a menu opens or closes; dialogs are watched below.
function tooltipsFollowDialogs() {
  const on = !document.querySelector('dialog[open], .menu');
  if (on === tooltipsOn) return;
  tooltipsOn = on;
  if (QOX && QOX.tooltips) Promise.resolve(QOX.tooltips(on)).catch(function () {});
}

// A new view came in under the pointer: the tooltip of what was there goes at
// once, instead of staying over the new view until the pointer moves.
function dropTooltip() {
  if (!tooltipsOn || !QOX || !QOX.tooltips) return;
  Promise.resolve(QOX.tooltips(false)).then(function () {
    // A dialog or menu opened meanwhile keeps them off.
    if (tooltipsOn) return QOX.tooltips(true);
    return null;
  }).catch(function () {});
}

// (Pure helpers of the page are also read without a document, by their tests.)
if (typeof MutationObserver === 'function' && typeof document !== 'undefined' && document.body) {
  new MutationObserver(tooltipsFollowDialogs).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open'] });
}

const modalQueue = [];

// Shows a dialog that opens by itself (a notice, a run that waits) as modal,
// but never over another open dialog: it waits until that one closes. The
// focus goes to `focus` (its main button) once it is shown.
function showModalWhenFree(dlg, focus) {
  const entry = modalQueue.find(function (q) { return q.dlg === dlg; });
  if (entry) entry.focus = focus;
  else modalQueue.push({ dlg: dlg, focus: focus });
  showWaitingModal();
}

function showWaitingModal() {
  for (let i = 0; i < modalQueue.length; i++) {
    const q = modalQueue[i];
    if (!q.dlg.isConnected) {
      modalQueue.splice(i--, 1);
      continue;
    }
    const other = Array.from(document.querySelectorAll('dialog[open]')).some(function (d) { return d !== q.dlg; });
    if (other) return;
    modalQueue.splice(i--, 1);
    if (!q.dlg.open) q.dlg.showModal();
    if (q.focus && q.focus.isConnected) q.focus.focus();
    return;
  }
}

// A dialog that stops waiting (answered elsewhere, nothing left to say) leaves the queue.
function dropWaitingModal(dlg) {
  const at = modalQueue.findIndex(function (q) { return q.dlg === dlg; });
  if (at >= 0) modalQueue.splice(at, 1);
}

// Closing a dialog lets the next waiting one in, once the closing one's own
// handlers (which may open a follow-up) have run.
if (typeof document !== 'undefined' && document.addEventListener) {
  document.addEventListener('close', function (e) {
    if (modalQueue.length && e.target && e.target.tagName === 'DIALOG') setTimeout(showWaitingModal, 0);
  }, true);
}
