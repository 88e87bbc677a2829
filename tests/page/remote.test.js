'use strict';
// The remote access card against the real core and the real relay: the
// switch and its confirmation, refused addresses, the status line, pairing a
// real device (device.py, written apart from the core), a file it sends, its
// removal, the code's countdown and the web push line against a loopback
// push service.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const readline = require('node:readline');
const { startBridge, openPage, assertClean, ROOT, BOUND } = require('./support/harness');

const WAIT = BOUND;
const DEVICE_PY = path.join(ROOT, 'native', 'tests', 'remote', 'device.py');

function relayExe() {
  const near = process.env.QOX_BRIDGE_EXE
    ? [path.resolve(path.dirname(process.env.QOX_BRIDGE_EXE), '..', 'relay', 'qox-relay')] : [];
  const all = near.concat(['build-test', 'build'].map((b) => path.join(ROOT, b, 'native', 'src', 'relay', 'qox-relay')));
  const found = all.find((p) => fs.existsSync(p));
  if (!found) throw new Error('qox-relay não encontrado: construa-o junto com qox-page-bridge');
  return found;
}

// A child spoken to in lines: each `next()` is its next line.
function lineChild(argv) {
  const proc = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  proc.stderr.on('data', (c) => { err += c; });
  const lines = [];
  const waiting = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => {
    if (waiting.length) waiting.shift()(l);
    else lines.push(l);
  });
  return {
    proc,
    next() {
      if (lines.length) return Promise.resolve(lines.shift());
      return new Promise((resolve, reject) => {
        const t = setTimeout(() => reject(new Error(argv[0] + ' não respondeu: ' + err)), BOUND);
        waiting.push((l) => { clearTimeout(t); resolve(l); });
      });
    },
    stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
    },
  };
}

async function startRelay() {
  const child = lineChild([relayExe(), '--port', '0']);
  const line = await child.next();
  const m = /^qox-relay: ouvindo em (\S+)$/.exec(line);
  if (!m) throw new Error('linha inesperada do qox-relay: ' + line);
  return { address: m[1], stop: () => child.stop() };
}

// The independent device on the real relay (device.py live).
function liveDevice() {
  const child = lineChild(['/usr/bin/python3', DEVICE_PY, 'live']);
  return {
    async call(command) {
      child.proc.stdin.write(JSON.stringify(command) + '\n');
      const answer = JSON.parse(await child.next());
      if (answer.exception) throw new Error('aparelho: ' + answer.exception);
      return answer;
    },
    stop() {
      child.proc.stdin.end();
      child.stop();
    },
  };
}

// One device request through the relay and its reply.
async function ask(device, id, cmd, args) {
  await device.call({ op: 'request', cmd, args, id });
  for (;;) {
    const got = await device.call({ op: 'next', timeout: 20 });
    assert.ok(got.plain, 'resposta do PC: ' + JSON.stringify(got));
    if (got.plain.id === id) return got.plain;
  }
}

async function openSettings(page) {
  await page.click('#openSettings');
  await page.waitForFunction(() => document.getElementById('settings').open);
  await page.click('.set-tab[data-pane="remoto"]');
}

async function hint(page, text, bad) {
  await page.waitForFunction((t) => document.getElementById('remoteHint').textContent === t, text, { timeout: WAIT });
  assert.strictEqual(await page.evaluate(() => document.getElementById('remoteHint').classList.contains('bad')), bad, text);
}

async function confirmWith(page, title, button) {
  await page.waitForFunction(() => document.getElementById('confirm').open);
  assert.strictEqual(await page.textContent('#confirmTitle'), title);
  await page.click(button === 'cancel' ? '#confirmCancel' : '#confirmOk');
  await page.waitForFunction(() => !document.getElementById('confirm').open);
}

let relay;

before(async () => {
  relay = await startRelay();
});

after(() => {
  if (relay) relay.stop();
});

test('switching on asks first, refused addresses say why, and a device pairs, sends a file and is removed', async () => {
  const bridge = await startBridge();
  const view = await openPage(bridge);
  const { page } = view;
  const device = liveDevice();
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: bridge.url });
    await openSettings(page);
    await hint(page, 'Desligado: nada deste PC pode ser alcançado de fora.', false);
    assert.strictEqual(await page.isDisabled('#remotePair'), true);
    assert.strictEqual(await page.textContent('#pushState'), 'Avisos no celular: nenhum aparelho ainda');
    assert.strictEqual(await page.isDisabled('#pushTest'), true);

    // Refusing the confirmation leaves it off and sends nothing.
    await page.click('#optRemote');
    await confirmWith(page, 'Ligar o acesso remoto?', 'cancel');
    await page.waitForFunction(() => !document.getElementById('optRemote').checked);
    assert.strictEqual(view.calls('remote_set').length, 0);

    // An address the PC refuses leaves the switch as it was.
    await page.fill('#remoteRelay', 'http://127.0.0.1:1');
    await page.press('#remoteRelay', 'Enter');
    await hint(page, 'Não deu: o endereço do servidor deve começar com wss://.', true);
    assert.strictEqual(await page.evaluate(() => document.getElementById('settings').open), true, 'Enter keeps the dialog');
    await page.click('#optRemote');
    await confirmWith(page, 'Ligar o acesso remoto?', 'ok');
    await hint(page, 'Não deu: o endereço do servidor deve começar com wss://.', true);
    await page.waitForFunction(() => !document.getElementById('optRemote').checked);

    await page.fill('#remoteRelay', relay.address);
    await page.click('#optRemote');
    await confirmWith(page, 'Ligar o acesso remoto?', 'ok');
    await hint(page, 'Conectado ao servidor de retransmissão. Ele repassa as mensagens cifradas entre este PC e os aparelhos pareados.', false);
    // What a relay can do is said plainly: it serves the phone's page.
    assert.match(await page.textContent('#remoteTrust'), /um servidor que altere a página pode ler tudo, até o código de pareamento\. Use um servidor que você mesmo roda/);
    assert.deepStrictEqual(view.calls('remote_set').at(-1).args, { enabled: true, relay: relay.address });
    assert.strictEqual(await page.isDisabled('#remotePair'), false);

    // A "remote" event while the person types does not overwrite the field.
    await page.click('#remoteRelay');
    await page.keyboard.press('End');
    await page.keyboard.type('/outro');
    const loads = view.calls('remote_status').length;
    await page.evaluate(() => invoke('remote_forget', { id: 'nenhum' }));
    for (let i = 0; i < 50 && view.calls('remote_status').length === loads; i++) await page.waitForTimeout(50);
    assert.ok(view.calls('remote_status').length > loads, 'the event reloaded the status');
    assert.strictEqual(await page.inputValue('#remoteRelay'), relay.address + '/outro');
    await page.fill('#remoteRelay', relay.address);

    // Pairing: the QR, the link, the countdown, the copy.
    await page.click('#remotePair');
    await page.waitForSelector('#remoteCode:not([hidden])');
    const link = await page.inputValue('#remoteCodeText');
    assert.ok(link.includes('/#qox1.'), link);
    assert.ok((await page.getAttribute('#remoteQr', 'src')).startsWith('data:image/svg+xml;utf8,%3Csvg'));
    assert.match(await page.textContent('#remoteCodeLeft'), /^Vale por [0-9]+:[0-5][0-9] e pareia um aparelho só\.$/);
    await page.click('#remoteCodeCopy');
    await hint(page, 'Link copiado. Quem abrir esse link pode parear um aparelho enquanto ele valer.', false);
    assert.strictEqual(await page.evaluate(() => navigator.clipboard.readText()), link);

    const payload = link.slice(link.indexOf('/#') + 2);
    const offer = JSON.parse(Buffer.from(payload.slice(5), 'base64url').toString());
    assert.deepStrictEqual(await device.call({ op: 'connect', url: relay.address + '/v1/device/' + offer.h }), { ok: true });
    const paired = await device.call({ op: 'pair', payload, name: 'Celular da Ana' });
    assert.strictEqual(paired.ok, true, JSON.stringify(paired));
    await hint(page, 'Celular da Ana foi pareado.', false);
    assert.strictEqual(await page.isHidden('#remoteCode'), true);
    assert.strictEqual(await page.getAttribute('#remoteQr', 'src'), null);
    assert.strictEqual(view.calls('remote_pair_cancel').length, 1);
    await page.waitForFunction(() => document.querySelector('#remoteDevices .device .device-seen').textContent === 'ainda não conectou');

    // The device comes in (connected from its first request) and sends a file.
    assert.deepStrictEqual(await device.call({ op: 'hello' }), { ok: true });
    const body = Buffer.from('nota do celular\n');
    const begun = await ask(device, 1, 'file_begin', { name: '../fotos/nota.txt', size: body.length });
    assert.match(begun.result.id, /^[0-9a-f]+$/, JSON.stringify(begun));
    await page.waitForSelector('#remoteDevices .device.up', { timeout: WAIT });
    assert.strictEqual(await page.textContent('#remoteDevices .device .device-seen'), 'conectado agora');
    assert.strictEqual(await page.textContent('#remoteDevices .device b'), 'Celular da Ana');
    assert.strictEqual(await page.getAttribute('#remoteDevices .device button', 'aria-label'), 'Remover Celular da Ana');
    const sent = await ask(device, 2, 'file_chunk', { id: begun.result.id, data: body.toString('base64url'), at: 0 });
    assert.deepStrictEqual(sent.result, { tot: body.length });
    const ended = await ask(device, 3, 'file_end', { id: begun.result.id });
    const saved = ended.result.path;
    assert.strictEqual(path.dirname(saved), path.join(bridge.dirs.home, '.qox-util', 'recebidos'));
    assert.match(path.basename(saved), /^[0-9]+-0-nota\.txt$/);
    assert.strictEqual(fs.readFileSync(saved, 'utf8'), 'nota do celular\n');

    if (process.env.QOX_SCREENSHOTS) await shoot(page, 'pareado');

    // Removing asks first, then the device loses its place at once.
    await page.click('#remoteDevices .device button');
    await confirmWith(page, 'Remover Celular da Ana?', 'ok');
    await page.waitForFunction(() => document.querySelectorAll('#remoteDevices .device').length === 0, null, { timeout: WAIT });
    assert.deepStrictEqual(view.calls('remote_forget').at(-1).args, { id: paired.dev });

    // Off: nothing reachable, and pairing is not offered.
    await page.click('#optRemote');
    await hint(page, 'Desligado: nada deste PC pode ser alcançado de fora.', false);
    assert.strictEqual(await page.isDisabled('#remotePair'), true);
    await assertClean(assert, view);
  } finally {
    device.stop();
    await view.close();
    await bridge.stop();
  }
});

async function shoot(page, name) {
  const dir = process.env.QOX_SCREENSHOTS;
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    // Colours change with a short transition.
    await page.waitForTimeout(500);
    await page.locator('#settings').screenshot({ path: path.join(dir, 'remoto-' + theme + '-' + name + '.png') });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
}

test('the code disappears when its time runs out and is cancelled on the PC', async () => {
  const bridge = await startBridge();
  const view = await openPage(bridge, { clock: true, clockTime: new Date() });
  const { page } = view;
  try {
    await openSettings(page);
    await page.fill('#remoteRelay', relay.address);
    await page.click('#optRemote');
    await confirmWith(page, 'Ligar o acesso remoto?', 'ok');
    await page.waitForFunction(() => !document.getElementById('remotePair').disabled).catch(async (e) => {
      console.log('DEBUG', JSON.stringify(view.invokes), await page.textContent('#remoteHint'));
      throw e;
    });
    await page.click('#remotePair');
    await page.waitForSelector('#remoteCode:not([hidden])');
    if (process.env.QOX_SCREENSHOTS) await shoot(page, 'codigo');
    const first = await page.textContent('#remoteCodeLeft');
    await page.clock.runFor(2000);
    assert.notStrictEqual(await page.textContent('#remoteCodeLeft'), first, 'the countdown moves');
    assert.strictEqual(view.calls('remote_pair_cancel').length, 0);
    await page.clock.runFor(10 * 60 * 1000);
    await page.waitForSelector('#remoteCode', { state: 'hidden' });
    for (let i = 0; i < 50 && view.calls('remote_pair_cancel').length === 0; i++) await page.waitForTimeout(50);
    assert.strictEqual(view.calls('remote_pair_cancel').length, 1);

    // Closing the settings hides a code on screen and cancels it too (the
    // page's clock back at the PC's, so the new code is still good).
    await page.clock.setSystemTime(new Date());
    await page.click('#remotePair');
    await page.waitForSelector('#remoteCode:not([hidden])');
    await page.evaluate(() => document.getElementById('settings').close());
    await page.waitForSelector('#remoteCode', { state: 'hidden' });
    for (let i = 0; i < 50 && view.calls('remote_pair_cancel').length === 1; i++) await page.waitForTimeout(50);
    assert.strictEqual(view.calls('remote_pair_cancel').length, 2);
    await assertClean(assert, view);
  } finally {
    await view.close();
    await bridge.stop();
  }
});

// A slow core: the answers to the card's calls are held until "Ligar" is
// confirmed, so the change the relay field sent as it lost the focus is
// answered (switch still off) after the person turned it on. The switch
// still ends on, and stays on.
test('turning remote access on while the core answers late still ends on', async () => {
  const bridge = await startBridge();
  const view = await openPage(bridge);
  const { page } = view;
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  try {
    await page.route('**/invoke', async (route) => {
      const cmd = JSON.parse(route.request().postData() || '{}').cmd;
      if (cmd !== 'remote_set' && cmd !== 'remote_status') return route.continue();
      const answer = await route.fetch();
      await held;
      return route.fulfill({ response: answer });
    });
    await openSettings(page);
    await page.fill('#remoteRelay', relay.address);
    await page.click('#optRemote');
    // The answers come once the page has taken the person's: a listener
    // added after the page's own runs after it.
    await page.waitForFunction(() => document.getElementById('confirm').open);
    await page.evaluate(() => document.getElementById('confirm').addEventListener('close', () => {
      window.confirmTaken = true;
    }, { once: true }));
    await confirmWith(page, 'Ligar o acesso remoto?', 'ok');
    await page.waitForFunction(() => window.confirmTaken === true);
    release();
    await page.waitForFunction(() => !document.getElementById('remotePair').disabled);
    const sets = view.calls('remote_set').map((c) => c.args.enabled);
    assert.strictEqual(sets[sets.length - 1], true, JSON.stringify(sets));
    assert.strictEqual(await page.isChecked('#optRemote'), true);
    await assertClean(assert, view);
  } finally {
    release();
    await view.close();
    await bridge.stop();
  }
});

// A push service on 127.0.0.1 that answers 201 and counts what it got.
function pushService() {
  const got = [];
  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      got.push({ url: req.url, headers: req.headers, body: Buffer.concat(parts) });
      res.writeHead(201);
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    got,
    endpoint: 'http://127.0.0.1:' + server.address().port + '/push/ana',
    stop: () => new Promise((r) => server.close(r)),
  })));
}

test('the push line names the subscribed devices and its button sends a test notice', async () => {
  const service = await pushService();
  const subscriber = crypto.createECDH('prime256v1');
  subscriber.generateKeys();
  const bridge = await startBridge({
    prepare(dirs) {
      const data = path.join(dirs.data, 'zud.iruvoro.rozazov');
      fs.mkdirSync(data, { recursive: true, mode: 0o700 });
      const key = crypto.createECDH('prime256v1');
      key.generateKeys();
      fs.writeFileSync(path.join(data, 'push.json'), JSON.stringify({
        key: key.getPrivateKey('hex').padStart(64, '0'),
        devices: [{
          endpoint: service.endpoint,
          p256dh: subscriber.getPublicKey().toString('base64url'),
          auth: crypto.randomBytes(16).toString('base64url'),
          name: 'Celular da Ana',
        }],
      }), { mode: 0o600 });
    },
  });
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openSettings(page);
    await page.waitForFunction(() => document.getElementById('pushState').textContent === 'Avisos no celular: Celular da Ana');
    assert.strictEqual(await page.isDisabled('#pushTest'), false);
    await page.click('#pushTest');
    await page.waitForFunction(() => document.getElementById('toast').textContent === 'Aviso enviado a 1 aparelho.', null, { timeout: WAIT });
    assert.strictEqual(service.got.length, 1);
    assert.strictEqual(service.got[0].headers['content-encoding'], 'aes128gcm');
    assert.strictEqual(service.got[0].headers.ttl, '43200');
    // The button comes back once the answer is in.
    await page.waitForFunction(() => !document.getElementById('pushTest').disabled);
    await assertClean(assert, view);
  } finally {
    await view.close();
    await bridge.stop();
    await service.stop();
  }
});
