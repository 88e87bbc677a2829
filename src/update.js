// The update card of the settings: the running version, what the last check
// found, the check button and the install button.
'use strict';

// The core's error for a build without an update key: not a failed attempt.
const UPDATES_OFF = 'as atualizações não estão configuradas nesta compilação';

function updateDraw(s) {
  if (!s) return;
  const av = s.available || null;
  const off = !av && s.error === UPDATES_OFF;
  setText($('updateVersion'), 'Versão ' + s.current);
  const hint = $('updateHint');
  let text;
  if (av) {
    text = 'A versão ' + av.version + ' está disponível.' + (av.notes ? ' ' + av.notes : '');
  } else if (off) {
    text = 'As atualizações não estão configuradas nesta compilação.';
  } else if (s.error) {
    text = 'Não deu para procurar agora: ' + s.error;
  } else if (s.checked_at) {
    text = 'Esta é a versão mais nova (conferido ' + fmtAgo(s.checked_at) + ').';
  } else {
    text = 'Ainda não procurei por uma versão nova.';
  }
  setText(hint, text);
  hint.classList.toggle('bad', !av && !off && !!s.error);
  $('updateCheck').disabled = off;
  const install = $('updateInstall');
  install.hidden = !av;
  if (av) setText(install, 'Atualizar para a ' + av.version);
  setText($('setFoot'), 'Qox Util ' + s.current);
  $('openSettings').classList.toggle('has-update', !!av);
  $('setTabUpdate').classList.toggle('has-update', !!av);
  const title = av ? 'Ajustes · versão ' + av.version + ' disponível' : 'Ajustes';
  if ($('openSettings').title !== title) $('openSettings').title = title;
}

function updateLoad() {
  return invoke('update_status').then(updateDraw, function () {});
}

$('updateCheck').addEventListener('click', function () {
  const btn = $('updateCheck');
  const hint = $('updateHint');
  btn.disabled = true;
  setText(hint, 'Procurando…');
  invoke('update_check').then(function (s) {
    btn.disabled = false;
    updateDraw(s);
  }, function (e) {
    btn.disabled = false;
    setText(hint, 'Não deu para procurar: ' + e);
  });
});

$('updateInstall').addEventListener('click', function () {
  confirmDialog({
    title: 'Atualizar o Qox Util agora?',
    note: 'Ele baixa a versão nova, fecha, instala e abre de novo sozinho. Leva menos de um minuto. As conversas ficam salvas; servidores que estão rodando continuam rodando.',
    okLabel: 'Atualizar',
    danger: false,
  }).then(function (yes) {
    if (!yes) return;
    const btn = $('updateInstall');
    const hint = $('updateHint');
    btn.disabled = true;
    hint.classList.remove('bad');
    setText(hint, 'Baixando a versão nova…');
    invoke('update_install').then(function () {}, function (e) {
      setText(hint, 'Não atualizei: ' + e + '.');
      hint.classList.add('bad');
      btn.disabled = false;
    });
  });
});

listen('update', function (ev) { updateDraw(ev.payload); });
afterPaint(updateLoad);
