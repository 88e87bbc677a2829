// The WhatsApp group of the "Contas" section: linking by QR code, the
// history kept on this PC, voice notes, the messaging assistant, and the
// dialog in which the person approves each message an assistant wants to send.
'use strict';

const ZAP_STATES = {
  off: 'Não conectado',
  starting: 'Iniciando…',
  pairing: 'Preparando o código…',
  qr: 'Esperando você ler o código no celular',
  connecting: 'Conectando…',
  expired: 'O código expirou sem ser lido',
  logged_out: 'Desconectado pelo celular',
  failed: 'Não deu para conectar',
};
const ZAP_ABOUT = 'Os três assistentes passam a ler e pesquisar as suas conversas, guardadas neste PC como texto. A foto, o áudio ou o documento de uma mensagem só é buscado quando um assistente precisa dele: fica uns minutos no PC e 2 horas, cifrado, no servidor do Qox Util, e depois some sozinho. Para enviar, cada mensagem aparece na sua tela e só vai com o seu sim. Desconectar tira este PC dos seus aparelhos e apaga o que foi baixado.';
const ZAP_NODE_URL = 'https://nodejs.org/pt/download';
// What leaving the link erases from this PC, said before anything goes.
const ZAP_ERASE = {
  title: 'Desconectar o WhatsApp e apagar o que está neste PC?',
  note: 'Se este PC já estava conectado, ele sai dos aparelhos conectados da sua conta, e daqui são apagadas as mensagens guardadas, as fotos, os áudios e os documentos baixados e a chave que protege esses dados. As conversas no seu celular continuam como estão.',
  okLabel: 'Desconectar e apagar',
};
const ZAP_WHO = [['claude', 'Claude'], ['codex', 'Codex'], ['antigravity', 'Antigravity'], ['kilo', 'Kilo']];

let zapView = null;
let zapBusy = false;
let zapShownSend = null;

function zapStateLine(v) {
  if (v.state === 'open') {
    const who = [v.name, v.phone].filter(Boolean).join(' · ');
    return who ? 'Conectado como ' + who : 'Conectado';
  }
  return ZAP_STATES[v.state] || v.state;
}

function zapIsOn(state) {
  return !['off', 'expired', 'logged_out', 'failed'].includes(state);
}

function zapActLabel(state) {
  if (zapIsOn(state)) return state === 'open' || state === 'connecting' ? 'Desconectar' : 'Cancelar';
  if (state === 'expired') return 'Gerar outro código';
  if (state === 'failed') return 'Tentar de novo';
  return 'Conectar';
}

const ZAP_MONTHS = ['janeiro', 'fevereiro', 'março', 'abril', 'maio', 'junho', 'julho', 'agosto', 'setembro',
  'outubro', 'novembro', 'dezembro'];

function zapHistoryLine(v) {
  let text;
  if (v.messages > 0) {
    const d = new Date(v.oldest * 1000);
    text = v.messages.toLocaleString('pt-BR') + ' mensagens de ' + v.chats.toLocaleString('pt-BR') +
      ' conversas guardadas neste PC, desde ' + ZAP_MONTHS[d.getMonth()] + ' de ' + d.getFullYear() + '.';
  } else {
    text = 'Nenhuma mensagem guardada ainda: o histórico começa a chegar em instantes.';
  }
  if (v.progress !== null && v.progress !== undefined) text += ' Baixando o histórico… ' + v.progress + '%';
  return text;
}

function zapWarn(text) {
  return h('p', { class: 'hint bad zap-warn' }, text);
}

function zapSpeechBlock(v) {
  const s = v.speech || {};
  if (s.ready && s.ffmpeg) return [h('p', { class: 'zap-speech' }, 'Áudios: quando um assistente precisa de um, ele é transcrito neste PC (nada sai daqui).')];
  if (s.ready) return [h('p', { class: 'zap-speech' }, 'Áudios: o transcritor está pronto, mas falta o ffmpeg nesta máquina para ler o som. Instale com: sudo apt install ffmpeg')];
  if (s.preparing) return [h('p', { class: 'zap-speech' }, 'Baixando o transcritor de áudios… ' + s.progress + '%')];
  const mb = Math.round((s.bytes || 0) / 1048576);
  return [
    h('p', { class: 'zap-speech' }, 'Áudios: nenhum assistente ouve. Para eles saberem o que foi dito, o Qox Util transcreve o áudio neste PC, com o Whisper (nada sai daqui).'),
    s.error ? zapWarn(' ' + s.error + '.') : null,
    btn('Preparar a transcrição (baixa ' + mb + ' MB, uma vez)', { cls: 'small', onclick: zapSpeech }),
  ];
}

function zapChips(label, options, current, pick) {
  return h('div', { class: 'zap-chips' }, [
    h('span', { class: 'field-label' }, label),
    h('div', { class: 'chips' }, options.map(function (o) {
      return h('button', {
        type: 'button',
        class: 'chip',
        'aria-pressed': o[0] === current ? 'true' : 'false',
        onclick: function () { pick(o[0]); },
      }, o[1]);
    })),
  ]);
}

function zapAssistantBlock(v) {
  const q = v.qox || { on: false, who: 'claude', mode: 'write' };
  const sw = h('input', { type: 'checkbox', class: 'switch', id: 'zapQox' });
  sw.checked = !!q.on;
  sw.addEventListener('change', async function () {
    if (sw.checked) {
      sw.checked = false;
      const yes = await confirmDialog({
        title: 'Ouvir a sua conversa com você mesmo?',
        note: 'O Qox Util passa a ler o que a sua conta escreve na conversa “Você” do WhatsApp. Quando a mensagem tiver a palavra Qox, um assistente faz o pedido neste PC e a resposta volta na mesma conversa.\n\nSó vale o que a sua própria conta escreve ali. Quem estiver com o seu WhatsApp destravado na mão consegue pedir o mesmo: por isso, de lá, o assistente lê ou edita dentro da pasta, e nunca tem acesso total.',
        okLabel: 'Ligar',
        danger: false,
        turnsOn: true,
      });
      if (!yes) return;
      zapSetQox({ on: true });
    } else {
      zapSetQox({ on: false });
    }
  });
  const out = [
    labelField(h('label', { class: 'row' }, [
      h('span', { class: 'row-text' }, [
        h('span', { class: 'row-title' }, 'Falar com o Qox pelo WhatsApp'),
        h('span', { class: 'row-sub' }, q.on ? 'ligado: escreva para você mesmo uma mensagem com a palavra Qox' : 'desligado'),
      ]),
      sw,
    ])),
  ];
  if (q.on) {
    out.push(zapChips('Quem responde', ZAP_WHO, q.who, function (who) { zapSetQox({ who: who }); }));
    out.push(zapChips('Pode', [['read', 'Só ler'], ['write', 'Criar e editar arquivos']], q.mode === 'read' ? 'read' : 'write',
      function (mode) { zapSetQox({ mode: mode }); }));
    out.push(h('p', { class: 'note' }, 'Vale na pasta do projeto citado (ou na pasta própria do Qox), na Área de Trabalho, em Documentos e em Downloads. Daqui ele nunca roda comandos nem instala nada.'));
    out.push(h('p', { class: 'note' }, 'Exemplos: “Qox status”, “Qox, o que mudou no site hoje?”, “Qox codex: roda os testes do Meet”, “Qox rodar resumo da manhã”.'));
  }
  return out;
}

function zapDraw() {
  const v = zapView;
  if (!v) return;
  setText($('zapState'), zapStateLine(v));
  const act = $('zapAct');
  setText(act, zapActLabel(v.state));
  // Without a usable Node.js the button stays on: pressing it looks again,
  // so a Node.js installed meanwhile is found without a restart.
  act.disabled = zapBusy;

  const parts = [];
  if (!(v.node && v.node.ok) && !zapIsOn(v.state)) {
    parts.push(h('p', { class: 'note' }, ZAP_ABOUT));
    parts.push(zapWarn(v.node && v.node.found
      ? 'Esta máquina tem o Node.js ' + v.node.version + '; o WhatsApp precisa do 22.13 ou mais novo.'
      : 'O WhatsApp precisa do Node.js (22.13 ou mais novo) instalado nesta máquina.'));
    parts.push(h('a', { class: 'link', role: 'button', tabindex: '0', onclick: function () { openUrl(ZAP_NODE_URL); } }, 'Baixar o Node.js'));
  } else if (v.state === 'qr' && v.qr) {
    parts.push(h('div', { class: 'card pair zap-pair' }, [
      h('img', { class: 'qr', id: 'zapQr', width: 196, height: 196, alt: 'Código em QR para conectar o WhatsApp',
        src: 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(v.qr) }),
      h('div', { class: 'pair-text' }, [
        h('p', {}, 'Leia este código com o WhatsApp do celular'),
        h('ol', { class: 'zap-steps' }, [
          h('li', {}, 'Abra o WhatsApp no celular.'),
          h('li', {}, 'Toque em Mais opções (⋮) ou Configurações › Aparelhos conectados.'),
          h('li', {}, 'Toque em Conectar um aparelho e aponte para este código.'),
        ]),
        h('p', { class: 'hint' }, 'O código se renova sozinho. Este PC aparece no celular como “Chrome (Linux)”, igual ao WhatsApp Web, e você pode tirá-lo de lá quando quiser.'),
      ]),
    ]));
  } else if (v.state === 'open' || (v.state === 'connecting' && v.messages > 0)) {
    parts.push(h('p', { id: 'zapHistory' }, zapHistoryLine(v)));
    if (v.error) parts.push(zapWarn(v.error));
    parts.push.apply(parts, zapSpeechBlock(v));
    parts.push.apply(parts, zapAssistantBlock(v));
    parts.push(h('p', { class: 'note' }, 'Peça a qualquer assistente: “o que o fulano me mandou ontem?”, “procura no meu WhatsApp o endereço que a Ana passou”, “responde para ele que chego às 9” (essa última você aprova antes de ir).'));
  } else {
    if (v.error) parts.push(zapWarn(v.error));
    parts.push(h('p', { class: 'note' }, ZAP_ABOUT));
  }
  if (v.state === 'failed') {
    // The restarts gave up: the link and the data stay on this PC until the
    // person lets them go.
    const erase = btn('Desconectar e apagar deste PC', { cls: 'small', disabled: zapBusy, onclick: zapErase });
    erase.id = 'zapErase';
    parts.push(erase);
  }
  const detail = $('zapDetail');
  detail.replaceChildren.apply(detail, parts);
  zapShowSend();
}

// `fresh` asks the core to look for Node.js again.
async function zapLoad(fresh) {
  try {
    zapView = await invoke('whatsapp_get', fresh === true ? { fresh: true } : {});
  } catch (e) {
    setText($('zapState'), 'Erro: ' + e);
    return;
  }
  zapDraw();
}

// Runs a command of the group; a failure is told and the view read again.
async function zapRun(name, args) {
  zapBusy = true;
  zapDraw();
  try {
    const r = await invoke(name, args || {});
    if (r && typeof r === 'object' && r.state !== undefined) zapView = r;
    return { ok: true, value: r };
  } catch (e) {
    toast('WhatsApp: ' + e);
    await zapLoad();
    return { ok: false };
  } finally {
    zapBusy = false;
    zapDraw();
  }
}

async function zapAct() {
  const v = zapView;
  if (!v) return;
  if (!zapIsOn(v.state)) {
    await zapRun('whatsapp_connect');
    return;
  }
  const wasOpen = v.state === 'open';
  if (v.state === 'open' || v.state === 'connecting') {
    const yes = await confirmDialog({
      title: 'Desconectar o WhatsApp?',
      note: 'Este PC sai dos aparelhos conectados da sua conta e as mensagens baixadas são apagadas daqui. As conversas no seu celular continuam como estão.',
      okLabel: 'Desconectar',
    });
    if (!yes) return;
  } else if (v.state === 'starting') {
    // A linked session also starts here (at every start of the program):
    // cancelling it would erase all of it.
    if (!(await confirmDialog(ZAP_ERASE))) return;
  }
  const r = await zapRun('whatsapp_disconnect');
  if (r.ok && wasOpen) toast('WhatsApp desconectado e o que foi baixado, apagado.');
}

async function zapErase() {
  if (!(await confirmDialog(ZAP_ERASE))) return;
  const r = await zapRun('whatsapp_disconnect');
  if (r.ok) toast('WhatsApp desconectado e o que foi baixado, apagado.');
}

// Node.js may have been installed since the last look: the group asks
// afresh each time it comes into sight (the settings opened on "Contas",
// or "Contas" picked).
function zapWatchSight() {
  const dlg = $('settings');
  const card = $('accountsCard');
  if (!dlg || !card || typeof MutationObserver === 'undefined') return;
  let seen = false;
  const look = function () {
    const now = dlg.open && !card.hidden;
    if (now && !seen) zapLoad(true);
    seen = now;
  };
  const watch = new MutationObserver(look);
  watch.observe(dlg, { attributes: true, attributeFilter: ['open'] });
  watch.observe(card, { attributes: true, attributeFilter: ['hidden'] });
}

async function zapSpeech() {
  await zapRun('whatsapp_speech');
  await zapLoad();
}

function zapSetQox(change) {
  const q = Object.assign({ on: false, who: 'claude', mode: 'write' }, (zapView && zapView.qox) || {}, change);
  return zapRun('whatsapp_qox', { on: !!q.on, who: q.who, mode: q.mode });
}

function zapSendDialog() {
  let dlg = $('zapSend');
  if (dlg) return dlg;
  dlg = h('dialog', { id: 'zapSend', class: 'confirm zap-send' }, [
    h('form', { method: 'dialog' }, [
      h('h2', { id: 'zapSendTitle' }, ''),
      h('p', { id: 'zapSendTo', class: 'hint' }, ''),
      h('p', { id: 'zapSendText', class: 'zap-send-text' }, ''),
      h('p', { id: 'zapSendNote', class: 'confirm-note' }, ''),
      h('div', { class: 'dlg-acts' }, [
        h('button', { type: 'submit', id: 'zapSendNo', class: 'btn', value: 'no' }, 'Não enviar'),
        h('button', { type: 'submit', id: 'zapSendYes', class: 'btn white', value: 'yes' }, 'Enviar'),
      ]),
    ]),
  ]);
  document.body.appendChild(dlg);
  dlg.addEventListener('close', function () {
    const id = zapShownSend;
    zapShownSend = null;
    if (!id) return;
    const allow = dlg.returnValue === 'yes';
    invoke('whatsapp_answer', { id: id, allow: allow }).then(function () {
      if (allow) toast('Mensagem enviada pelo WhatsApp.');
    }, function (e) {
      toast('WhatsApp: ' + e);
    });
  });
  return dlg;
}

function zapAssistantName(via) {
  const found = ZAP_WHO.find((w) => w[0] === via);
  return found ? found[1] : (via ? String(via) : '');
}

// The oldest waiting send in its own dialog; the dialog closes when none waits.
function zapShowSend() {
  const pending = (zapView && zapView.pending) || [];
  const dlg = $('zapSend');
  if (!pending.length) {
    if (dlg && dlg.open) {
      zapShownSend = null;
      dlg.close();
    }
    return;
  }
  const p = pending[0];
  if (dlg && dlg.open && zapShownSend === p.id) {
    setText($('zapSendNote'), zapSendNote(pending.length - 1));
    return;
  }
  const d = zapSendDialog();
  if (d.open) {
    zapShownSend = null;
    d.close();
  }
  const name = zapAssistantName(p.via);
  setText($('zapSendTitle'), name ? 'O ' + name + ' quer enviar pelo seu WhatsApp' : 'Um assistente quer enviar pelo seu WhatsApp');
  const to = p.group ? 'grupo ' + p.name : [p.name, p.phone !== p.name ? p.phone : ''].filter(Boolean).join(' · ');
  setText($('zapSendTo'), 'Para ' + to);
  setText($('zapSendText'), p.text);
  setText($('zapSendNote'), zapSendNote(pending.length - 1));
  d.returnValue = 'no';
  zapShownSend = p.id;
  d.showModal();
  $('zapSendNo').focus();
}

function zapSendNote(more) {
  return more > 0
    ? 'A mensagem vai em seu nome, exatamente como está. Há mais ' + more + ' esperando depois desta.'
    : 'A mensagem vai em seu nome, exatamente como está. Sem resposta em 5 minutos, ela não é enviada.';
}

$('zapAct').addEventListener('click', zapAct);
listen('whatsapp', function () { zapLoad(); });
zapWatchSight();
afterPaint(function () { zapLoad(); });
