'use strict';
// The WhatsApp group of the settings against the real core driving a
// stand-in service (native/tests/whatsapp/fake_service.mjs) through a
// stand-in `node` that reports a chosen version.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

const ROOT = path.resolve(__dirname, '..', '..');
const FAKE = path.join(ROOT, 'native', 'tests', 'whatsapp', 'fake_service.mjs');

function standIns(version) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-wa-'));
  fs.mkdirSync(path.join(root, 'bin'));
  fs.mkdirSync(path.join(root, 'svc'));
  fs.writeFileSync(path.join(root, 'bin', 'node'),
    '#!/bin/sh\nif [ "$1" = --version ]; then echo \'' + version + '\'; exit 0; fi\nexec ' + process.execPath + ' "$@"\n',
    { mode: 0o755 });
  fs.copyFileSync(FAKE, path.join(root, 'svc', 'service.mjs'));
  return root;
}

function waDir(bridge) {
  return path.join(bridge.dirs.data, 'zud.iruvoro.rozazov', 'whatsapp');
}

function inject(bridge, event) {
  fs.appendFileSync(path.join(waDir(bridge), 'inject.jsonl'), JSON.stringify(event) + '\n');
}

function received(bridge) {
  let text = '';
  try {
    text = fs.readFileSync(path.join(waDir(bridge), 'received.jsonl'), 'utf8');
  } catch (e) {
    return [];
  }
  return text.split('\n').filter(Boolean).map((l) => JSON.parse(JSON.parse(l)));
}

async function openAccounts(page) {
  await page.click('#openSettings');
  await page.waitForFunction(() => document.getElementById('settings').open);
  await page.click('#setNav .set-tab[data-pane="contas"]');
  await page.waitForFunction(() => !document.getElementById('accountsCard').hidden);
}

async function stateText(page, text) {
  await page.waitForFunction((t) => document.getElementById('zapState').textContent === t, text, { timeout: BOUND });
}

async function toastText(page, text) {
  await page.waitForFunction((t) => {
    const el = document.getElementById('toast');
    return el.classList.contains('show') && el.textContent === t;
  }, text, { timeout: BOUND });
}

test('linking by QR code, the history, an approval and the disconnect', async () => {
  const root = standIns('v22.13.0');
  const bridge = await startBridge({
    env: {
      PATH: path.join(root, 'bin') + ':' + process.env.PATH,
      QOX_BRIDGE_WA_SERVICE: path.join(root, 'svc'),
    },
    keyring: true,
    prepare(dirs) {
      const wa = path.join(dirs.data, 'zud.iruvoro.rozazov', 'whatsapp');
      fs.mkdirSync(wa, { recursive: true });
      fs.writeFileSync(path.join(wa, 'script.json'), JSON.stringify({
        noSent: false,
        starts: [[
          { emit: { event: 'state', state: 'pairing' } },
          { emit: { event: 'state', state: 'qr', qr: '2@' + 'Q'.repeat(180) } },
        ]],
      }));
    },
  });
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openAccounts(page);
    await stateText(page, 'Não conectado');
    assert.strictEqual(await page.textContent('#zapAct'), 'Conectar');
    assert.strictEqual(await page.isDisabled('#zapAct'), false);

    await page.click('#zapAct');
    await stateText(page, 'Esperando você ler o código no celular');
    const src = await page.getAttribute('#zapQr', 'src');
    assert.ok(src.startsWith('data:image/svg+xml'), src);
    assert.strictEqual(await page.getAttribute('#zapQr', 'alt'), 'Código em QR para conectar o WhatsApp');
    assert.strictEqual(await page.textContent('#zapAct'), 'Cancelar');

    // The phone reads the code.
    inject(bridge, {
      event: 'state', state: 'open', me: { name: 'Ana', jid: '5511987654321:4@s.whatsapp.net' },
      chats: 12, messages: 3456, contacts: 40, oldest: Math.floor(new Date(2024, 2, 5).getTime() / 1000), newest: 1,
    });
    await stateText(page, 'Conectado como Ana · +5511987654321');
    await page.waitForFunction(() => {
      const el = document.getElementById('zapHistory');
      return el && el.textContent === '3.456 mensagens de 12 conversas guardadas neste PC, desde março de 2024.';
    });
    assert.strictEqual(await page.textContent('#zapAct'), 'Desconectar');

    // An assistant wants to send: the dialog, "Não enviar" focused.
    inject(bridge, { event: 'approval', id: 'm1', jid: '5511999990000@s.whatsapp.net', name: 'Bia', text: 'chego às 9', via: 'claude' });
    await page.waitForFunction(() => {
      const d = document.getElementById('zapSend');
      return d && d.open;
    });
    assert.strictEqual(await page.textContent('#zapSendTitle'), 'O Claude quer enviar pelo seu WhatsApp');
    assert.strictEqual(await page.textContent('#zapSendTo'), 'Para Bia · +5511999990000');
    assert.strictEqual(await page.textContent('#zapSendText'), 'chego às 9');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'zapSendNo');
    await page.click('#zapSendYes');
    await toastText(page, 'Mensagem enviada pelo WhatsApp.');
    assert.deepStrictEqual(received(bridge).filter((c) => c.cmd === 'approve'), [{ cmd: 'approve', id: 'm1', allow: true }]);
    await page.waitForFunction(() => !document.getElementById('zapSend').open);

    // The assistant's switch asks first.
    await page.click('#zapQox');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Ouvir a sua conversa com você mesmo?');
    await page.click('#confirmOk');
    await page.waitForFunction(() => document.getElementById('zapQox') && document.getElementById('zapQox').checked);
    assert.deepStrictEqual(view.calls('whatsapp_qox').map((c) => c.args), [{ on: true, who: 'claude', mode: 'write' }]);
    const config = JSON.parse(fs.readFileSync(path.join(waDir(bridge), 'config.json'), 'utf8'));
    assert.deepStrictEqual(config, { enabled: true, qox: { on: true, who: 'claude', mode: 'write' } });

    // Disconnecting asks, logs the PC out and erases what was downloaded.
    await page.click('#zapAct');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Desconectar o WhatsApp?');
    await page.click('#confirmOk');
    await toastText(page, 'WhatsApp desconectado e o que foi baixado, apagado.');
    await stateText(page, 'Não conectado');
    assert.deepStrictEqual(received(bridge).pop(), { cmd: 'logout' });
    await assertClean(assert, view);
  } finally {
    await view.close();
    await bridge.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

async function closeSettings(page) {
  await page.evaluate(() => document.getElementById('settings').close());
}

// Written beside and renamed over, as an installer does: the program may be
// running the old one at that moment (a busy file cannot be rewritten).
function setNodeVersion(root, version) {
  const next = path.join(root, 'bin', '.node-next');
  fs.writeFileSync(next,
    '#!/bin/sh\nif [ "$1" = --version ]; then echo \'' + version + '\'; exit 0; fi\nexec ' + process.execPath + ' "$@"\n',
    { mode: 0o755 });
  fs.renameSync(next, path.join(root, 'bin', 'node'));
}

test('a Node.js installed while the view is open is found when the group comes into sight and at the press', async () => {
  const root = standIns('v20.11.1');
  const bridge = await startBridge({
    env: { PATH: path.join(root, 'bin') + ':' + process.env.PATH, QOX_BRIDGE_WA_SERVICE: path.join(root, 'svc') },
    keyring: true,
    prepare(dirs) {
      const wa = path.join(dirs.data, 'zud.iruvoro.rozazov', 'whatsapp');
      fs.mkdirSync(wa, { recursive: true });
      fs.writeFileSync(path.join(wa, 'script.json'), JSON.stringify({
        starts: [[{ emit: { event: 'state', state: 'qr', qr: '2@' + 'Q'.repeat(180) } }]],
      }));
    },
  });
  const view = await openPage(bridge);
  const { page } = view;
  const warned = (v) => page.waitForFunction((t) => document.getElementById('zapDetail').textContent.includes(t),
    'Esta máquina tem o Node.js ' + v + '; o WhatsApp precisa do 22.13 ou mais novo.', { timeout: BOUND });
  try {
    await openAccounts(page);
    await warned('v20.11.1');
    assert.strictEqual(await page.isDisabled('#zapAct'), false, 'pressing it looks again');

    // Installed while the settings are closed: seen when the group shows again.
    setNodeVersion(root, 'v22.13.0');
    await closeSettings(page);
    await openAccounts(page);
    await page.waitForFunction(() => !document.getElementById('zapDetail').textContent.includes('Node.js v20'));
    assert.strictEqual(await page.textContent('#zapAct'), 'Conectar');

    // An old one again, then a new one installed while the group is on screen:
    // each press looks afresh.
    setNodeVersion(root, 'v20.11.1');
    await page.click('#zapAct');
    await toastText(page, 'WhatsApp: o WhatsApp precisa do Node.js 22.13 ou mais novo; esta máquina tem o v20.11.1');
    await warned('v20.11.1');
    setNodeVersion(root, 'v22.14.0');
    await page.click('#zapAct');
    await stateText(page, 'Esperando você ler o código no celular');
    await assertClean(assert, view);
  } finally {
    await view.close();
    await bridge.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('cancelling a start asks first and names what goes; a failed link can be erased from the view', async () => {
  const root = standIns('v22.13.0');
  const bridge = await startBridge({
    env: { PATH: path.join(root, 'bin') + ':' + process.env.PATH, QOX_BRIDGE_WA_SERVICE: path.join(root, 'svc') },
    keyring: true,
    prepare(dirs) {
      const wa = path.join(dirs.data, 'zud.iruvoro.rozazov', 'whatsapp');
      fs.mkdirSync(wa, { recursive: true });
      // A linked session that starts with the program and stays "starting";
      // its second start fails for good.
      fs.writeFileSync(path.join(wa, 'config.json'), JSON.stringify({ enabled: true, qox: { on: false, who: 'claude', mode: 'write' } }));
      fs.writeFileSync(path.join(wa, 'mensagens.db'), 'guardado');
      fs.writeFileSync(path.join(wa, 'script.json'), JSON.stringify({
        starts: [[{ sleep: 600000 }], [{ emit: { event: 'state', state: 'failed', error: 'a sessão não abriu' } }]],
      }));
    },
  });
  const view = await openPage(bridge);
  const { page } = view;
  const stored = path.join(waDir(bridge), 'mensagens.db');
  try {
    await openAccounts(page);
    await stateText(page, 'Iniciando…');
    assert.strictEqual(await page.textContent('#zapAct'), 'Cancelar');

    // "Cancelar" asks, naming what is erased; saying no keeps everything.
    await page.click('#zapAct');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Desconectar o WhatsApp e apagar o que está neste PC?');
    assert.match(await page.textContent('#confirmNote'), /as mensagens guardadas, as fotos, os áudios e os documentos baixados e a chave/);
    await page.click('#confirmCancel');
    await page.waitForFunction(() => !document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#zapState'), 'Iniciando…');
    assert.ok(fs.existsSync(stored));
    assert.deepStrictEqual(received(bridge).filter((c) => c.cmd === 'logout'), []);
    assert.deepStrictEqual(view.calls('whatsapp_disconnect'), []);

    // A service that ends in "failed": the view offers to let it all go.
    await page.evaluate(() => invoke('whatsapp_disconnect'));
    fs.writeFileSync(stored, 'guardado');
    await page.evaluate(() => invoke('whatsapp_connect'));
    await stateText(page, 'Não deu para conectar');
    await page.click('#zapErase');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Desconectar o WhatsApp e apagar o que está neste PC?');
    await page.click('#confirmOk');
    await toastText(page, 'WhatsApp desconectado e o que foi baixado, apagado.');
    await stateText(page, 'Não conectado');
    assert.strictEqual(fs.existsSync(stored), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
    await bridge.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
