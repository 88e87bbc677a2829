// The "Acesso remoto" section of the settings: the switch, the relay address,
// pairing by QR code, the paired devices and the web push line. It shows what
// the core says and passes on what the person picks; the work is the core's.
'use strict';

const remote = {
  status: null,  // the last RemoteStatus
  offer: null,   // the pairing code on screen
  timer: null,   // its countdown
  applying: Promise.resolve(),
  // The switch as the person set it, until the core has answered the
  // change that carries it: a status drawn before then does not undo it.
  wanted: null,
  // Statuses are drawn in the order they were asked for: an answer that
  // overtakes a later one is old news.
  asked: 0,
  drawn: 0,
};

// A number for a status about to be asked; remoteDrawAsked draws it only
// when nothing asked later was drawn first.
function remoteAsk() {
  remote.asked += 1;
  return remote.asked;
}

function remoteDrawAsked(n, st) {
  if (n < remote.drawn) return;
  remote.drawn = n;
  remoteDraw(st);
}

// Results go to the hint: a toast would sit behind the settings dialog.
function remoteSay(text, bad) {
  const el = $('remoteHint');
  setText(el, text);
  el.classList.toggle('bad', !!bad);
}

function remoteLoad() {
  const n = remoteAsk();
  return invoke('remote_status').then(function (st) { remoteDrawAsked(n, st); }, function (e) {
    remoteSay('Erro: ' + e, true);
  });
}

function remoteStatusText(st) {
  if (!st.enabled) return ['Desligado: nada deste PC pode ser alcançado de fora.', false];
  if (st.online) {
    return ['Conectado ao servidor de retransmissão. Ele repassa as mensagens cifradas entre este PC e os aparelhos pareados.', false];
  }
  return ['Ligado, mas sem conexão com o servidor de retransmissão. O Qox Util continua tentando.', true];
}

function remoteDeviceRow(d) {
  let seen = 'ainda não conectou';
  if (d.connected) seen = 'conectado agora';
  else if (d.last_seen) seen = 'visto ' + fmtAgo(d.last_seen);
  const trash = h('button', {
    type: 'button',
    class: 'btn small ghost round',
    title: 'Remover este aparelho',
    'aria-label': 'Remover ' + d.name,
    onclick: function () { remoteForget(d); },
  }, icon('trash'));
  return h('div', { class: ['device', d.connected && 'up'], 'data-id': d.id }, [
    h('span', { class: 'device-dot' }),
    h('span', { class: 'device-text' }, [h('b', {}, d.name), h('span', { class: 'device-seen' }, seen)]),
    trash,
  ]);
}

function remoteDraw(st) {
  pushRefresh();
  const devices = st.devices || [];
  const before = remote.status ? (remote.status.devices || []).length : devices.length;
  remote.status = st;

  $('optRemote').checked = remote.wanted === null ? !!st.enabled : remote.wanted;
  const relay = $('remoteRelay');
  // The person may be typing in it.
  if (document.activeElement !== relay && relay.value !== (st.relay || '')) relay.value = st.relay || '';
  $('remotePair').disabled = !st.enabled;
  const said = remoteStatusText(st);
  remoteSay(said[0], said[1]);

  const list = $('remoteDevices');
  list.replaceChildren.apply(list, devices.map(remoteDeviceRow));

  if (remote.offer && devices.length > before) {
    remoteHideCode();
    remoteSay(devices[devices.length - 1].name + ' foi pareado.', false);
  }
}

function pushRefresh() {
  return invoke('push_devices').catch(function () { return []; }).then(function (names) {
    const list = Array.isArray(names) ? names : [];
    setText($('pushState'), list.length ? 'Avisos no celular: ' + list.join(', ') : 'Avisos no celular: nenhum aparelho ainda');
    $('pushTest').disabled = list.length === 0;
  });
}

function pushTestNow() {
  $('pushTest').disabled = true;
  return invoke('push_test').then(function (answer) {
    toast(answer);
  }, function (e) {
    toast('Avisos: ' + e);
  }).then(pushRefresh);
}

// One change at a time, each as the controls stand when it goes: leaving the
// field for the switch changes both, and the core must see them in order.
function remoteApply() {
  remote.applying = remote.applying.then(remoteApplyNow);
  return remote.applying;
}

function remoteApplyNow() {
  const carried = remote.wanted;
  const on = carried === null ? $('optRemote').checked : carried;
  const n = remoteAsk();
  const settled = function () {
    if (remote.wanted === carried) remote.wanted = null;
  };
  return invoke('remote_set', { enabled: on, relay: $('remoteRelay').value }).then(function (st) {
    settled();
    remoteDrawAsked(n, st);
    if (!on) remoteHideCode();
  }, function (e) {
    settled();
    $('optRemote').checked = !!(remote.status && remote.status.enabled);
    remoteSay('Não deu: ' + e + '.', true);
  });
}

async function remoteSwitch() {
  const box = $('optRemote');
  const on = box.checked;
  if (on) {
    const yes = await confirmDialog({
      title: 'Ligar o acesso remoto?',
      note: 'Os aparelhos que você parear vão poder conversar com os assistentes deste PC de qualquer lugar, com o Qox Util aberto ou na bandeja. Só entra quem você parear aqui. As mensagens vão cifradas, mas a página do celular vem do servidor de retransmissão: um servidor que a altere pode ler tudo, então use um que você mesmo roda ou de alguém em quem confia. De longe ninguém liga o modo “Não perguntar”.',
      okLabel: 'Ligar',
      danger: false,
      turnsOn: true,
    });
    if (!yes) {
      box.checked = false;
      return;
    }
  }
  // A status drawn while the question was open, or the answer to a change
  // sent before it, may have put it back: what was picked here is what goes.
  remote.wanted = on;
  box.checked = on;
  await remoteApply();
}

function remoteTick() {
  if (!remote.offer) return;
  const left = remote.offer.expires - nowSec();
  if (left <= 0) {
    remoteHideCode();
    return;
  }
  setText($('remoteCodeLeft'), 'Vale por ' + Math.floor(left / 60) + ':' + pad(left % 60) + ' e pareia um aparelho só.');
}

function remotePairNow() {
  return invoke('remote_pair').then(function (offer) {
    clearInterval(remote.timer);
    remote.offer = offer;
    $('remoteQr').src = 'data:image/svg+xml;utf8,' + encodeURIComponent(offer.qr);
    $('remoteCodeText').value = offer.link;
    $('remoteCode').hidden = false;
    remoteTick();
    if (remote.offer) remote.timer = setInterval(remoteTick, 1000);
  }, function (e) {
    remoteSay('Não deu: ' + e + '.', true);
  });
}

function remoteHideCode() {
  clearInterval(remote.timer);
  remote.timer = null;
  if (remote.offer) invoke('remote_pair_cancel').catch(function () {});
  remote.offer = null;
  $('remoteCode').hidden = true;
  $('remoteQr').removeAttribute('src');
}

function remoteCopyText(text) {
  return clipboardWrite(text, $('remoteCode'));
}

function remoteCopy() {
  const link = $('remoteCodeText').value;
  return remoteCopyText(link).then(function (ok) {
    if (ok) remoteSay('Link copiado. Quem abrir esse link pode parear um aparelho enquanto ele valer.', false);
    else remoteSay('Não consegui copiar.', true);
  });
}

async function remoteForget(d) {
  const yes = await confirmDialog({
    title: 'Remover ' + d.name + '?',
    note: 'Ele perde o acesso na hora. Para voltar, é preciso parear de novo.',
    okLabel: 'Remover',
    danger: true,
  });
  if (!yes) return;
  try {
    const n = remoteAsk();
    remoteDrawAsked(n, await invoke('remote_forget', { id: d.id }));
  } catch (e) {
    remoteSay('Erro: ' + e, true);
  }
}

$('optRemote').addEventListener('change', remoteSwitch);
$('remoteRelay').addEventListener('change', remoteApply);
$('remoteRelay').addEventListener('keydown', function (e) {
  // Enter only leaves the field; the change that follows applies it.
  if (e.key === 'Enter') {
    e.preventDefault();
    e.target.blur();
  }
});
$('remotePair').addEventListener('click', remotePairNow);
$('remoteCodeCancel').addEventListener('click', remoteHideCode);
$('remoteCodeCopy').addEventListener('click', remoteCopy);
$('pushTest').addEventListener('click', pushTestNow);
$('settings').addEventListener('close', remoteHideCode);
listen('remote', function () {
  if ($('settings').open) remoteLoad();
});
