'use strict';
// The phone's page served by the real qox-relay, in a phone-sized headless
// Chromium, against the real core (qox-page-bridge) whose remote access is
// linked to that relay, with the real claude talking to the scripted model
// server: pairing from the link, the chat list, a streamed answer, an
// approved tool, a file sent to the PC, a reload that reconnects without
// pairing, and a device removed on the PC being refused.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv, haveClaude } = require('./support/agents');
const { startRelay, call, waitFor, linkBridge, openPhone } = require('./support/relay');

const WAIT = BOUND;

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

async function shot(page, name) {
  const dir = process.env.QOX_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, 'aparelho-' + name + '.png') });
}

async function assertCleanPhone(phone) {
  assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
  assert.deepStrictEqual(phone.problems, [], 'erros no console do celular');
}

const SCRIPT = [
  { say: 'Este projeto é uma **loja** feita com Vite.\n\nPara subir:\n\n```bash\nnpm run dev\n```' },
  { tool: 'Bash', input: { command: 'touch do-celular.txt', description: 'Cria o arquivo' }, text: 'Vou criar o arquivo.' },
  { say: 'Criei o arquivo `do-celular.txt`.' },
];

test('a phone pairs from the link, chats with the real claude, approves a tool, sends a file, reconnects after a reload and is refused once removed', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer(SCRIPT, scratch);
  const relay = await startRelay();
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let phone;
  try {
    const cwd = path.join(bridge.dirs.home, 'projetos', 'loja');
    fs.mkdirSync(cwd, { recursive: true });
    await call(bridge, 'fav_save', { fav: { name: 'Loja', steps: [{ command: 'npm run dev', cwd }] } });
    await linkBridge(bridge, relay);
    const offer = await call(bridge, 'remote_pair');
    assert.ok(offer.link.startsWith(relay.web + '/#qox1.'), offer.link);

    // Pairing from the link: the fragment goes, the device is stored on the PC and connected.
    phone = await openPhone();
    const { page } = phone;
    await page.goto(offer.link);
    await page.locator('#screen-chats').waitFor({ timeout: WAIT });
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    assert.ok(!page.url().includes('qox1.'), 'o código sai do endereço: ' + page.url());
    const status = await waitFor('o aparelho conectado', async () => {
      const st = await call(bridge, 'remote_status');
      return st.devices.length === 1 && st.devices[0].connected ? st : null;
    });
    assert.strictEqual(status.devices[0].name, 'Android · Chrome');

    // The chat list has the favourite's folder.
    const row = page.locator('#chat-list .pick-row', { hasText: 'Loja' });
    await row.waitFor({ timeout: WAIT });
    assert.strictEqual(await row.getAttribute('data-cwd'), cwd);
    await shot(page, 'conversas');

    // A message, its answer streaming in, then the finished answer.
    await row.click();
    await page.locator('#screen-chat .note-line', { hasText: 'Conversa nova com o Claude em Loja.' }).waitFor({ timeout: WAIT });
    await page.evaluate(() => {
      window.__seenTyping = false;
      new MutationObserver((list) => {
        for (const m of list) for (const n of m.addedNodes) if (n.classList && n.classList.contains('typing')) window.__seenTyping = true;
      }).observe(document.getElementById('chat-col'), { childList: true, subtree: true });
    });
    assert.ok(await page.isDisabled('#send'), 'nada a mandar ainda');
    await page.fill('#draft', 'O que é este projeto?');
    await page.click('#send');
    await page.locator('#chat-col .msg.me', { hasText: 'O que é este projeto?' }).waitFor({ timeout: WAIT });
    const answer = page.locator('#chat-col .msg.ai:not(.typing)', { hasText: 'Este projeto é uma loja' });
    await answer.waitFor({ timeout: WAIT });
    assert.strictEqual(await answer.locator('b').textContent(), 'loja');
    assert.strictEqual(await answer.locator('pre code').textContent(), 'npm run dev');
    assert.ok(await page.evaluate(() => window.__seenTyping), 'a resposta chegou digitando');
    await page.locator('#chat-col .note-line', { hasText: /^Respondido em/ }).waitFor({ timeout: WAIT });
    await until(page, () => document.getElementById('stop').hidden);

    // A tool that asks first: approved from the phone, it runs on the PC.
    await page.fill('#draft', 'Crie um arquivo para mim');
    await page.click('#send');
    const card = page.locator('#chat-col .perm:not(.settled)');
    await card.waitFor({ timeout: WAIT });
    assert.strictEqual(await card.locator('.perm-title').textContent(), 'O Claude quer rodar um comando');
    assert.strictEqual(await card.locator('.perm-sum').textContent(), 'touch do-celular.txt');
    assert.ok(!(await page.isHidden('#stop')), 'dá para interromper enquanto espera');
    await shot(page, 'permissao');
    await card.locator('button', { hasText: 'Permitir' }).first().click();
    await page.locator('#chat-col .msg.ai', { hasText: 'Criei o arquivo' }).waitFor({ timeout: WAIT });
    await page.locator('#chat-col .perm.settled.ok', { hasText: 'Permitido' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#chat-col .tool[data-tool="Bash"] .tool-state'), 'ok');
    assert.ok(fs.existsSync(path.join(cwd, 'do-celular.txt')), 'o comando rodou no PC');
    await until(page, () => document.getElementById('stop').hidden);
    await shot(page, 'conversa');

    // A file of several pieces lands whole in the received folder.
    await page.click('#chat-back');
    await page.locator('#screen-chats').waitFor({ timeout: WAIT });
    const bytes = Buffer.alloc(450 * 1024);
    for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 7 + (i >> 10)) & 0xff;
    await page.setInputFiles('#send-file', { name: 'notas da reunião.pdf', mimeType: 'application/pdf', buffer: bytes });
    const arrived = page.locator('#send-file-state small.ok');
    await arrived.waitFor({ timeout: WAIT });
    const saved = await page.getAttribute('#send-file-state', 'data-path');
    const received = path.join(bridge.dirs.home, '.qox-util', 'recebidos');
    assert.strictEqual(path.dirname(saved), received);
    assert.match(path.basename(saved), /^\d+-\d+-notas da reunião\.pdf$/);
    assert.ok(fs.readFileSync(saved).equals(bytes), 'o arquivo chegou inteiro');
    assert.strictEqual(await arrived.textContent(), 'Chegou no PC: ' + saved);
    await shot(page, 'arquivo');

    // A reload keeps the pairing: a new session, the same device, and the chat replayed.
    await page.reload();
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await row.click();
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada. O Claude lembra dela.' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual(await page.locator('#chat-col .msg.me').allTextContents(), ['O que é este projeto?', 'Crie um arquivo para mim']);
    const after = await call(bridge, 'remote_status');
    assert.strictEqual(after.devices.length, 1, 'nenhum pareamento novo');
    assert.strictEqual(after.devices[0].id, status.devices[0].id);

    // Removed on the PC: the phone is dropped, comes back, and is refused;
    // it keeps its pairing (the refusal is not signed) until the person
    // chooses to forget it.
    await call(bridge, 'remote_forget', { id: status.devices[0].id });
    const refused = page.locator('.refused b');
    await refused.waitFor({ timeout: WAIT });
    assert.match(await refused.textContent(), /^O PC recusou este aparelho: ele diz que não está pareado\./);
    assert.strictEqual(await page.textContent('#status-text'), 'Recusado pelo PC; tentando de novo…');
    assert.ok(await page.isVisible('#unpair'), 'esquecer o PC continua ao alcance');
    assert.ok(await page.evaluate(() => PairingStore.load().then((p) => !!(p && p.dev))), 'o pareamento continua guardado');
    await shot(page, 'recusado');
    await assertCleanPhone(phone);
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('pairing links that cannot pair: a foreign text, a wrong code, a code already used', async () => {
  const relay = await startRelay();
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;

    // Not a pairing link at all.
    await page.goto(relay.web + '/#qox1.bad');
    await page.locator('#start-error', { hasText: 'Este link não é um código de pareamento do Qox Util.' }).waitFor({ timeout: WAIT });
    await shot(page, 'inicio');

    // A code the PC never made: the proof does not match.
    const offer = await call(bridge, 'remote_pair');
    const payload = JSON.parse(Buffer.from(offer.code.slice(5), 'base64url').toString());
    payload.s = Buffer.alloc(16, 7).toString('base64url');
    const forged = relay.web + '/#qox1.' + Buffer.from(JSON.stringify(payload)).toString('base64url');
    await page.goto(forged);
    await page.locator('#start-error', { hasText: 'O PC recusou o pareamento: o código de pareamento não confere.' }).waitFor({ timeout: WAIT });

    // The real code pairs once; a second phone with the same link is refused.
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    const second = await openPhone();
    try {
      await second.page.goto(offer.link);
      await second.page.locator('#start-error', { hasText: 'O PC recusou o pareamento: o código de pareamento não vale mais; gere outro no PC.' }).waitFor({ timeout: WAIT });
    } finally {
      await second.close();
    }
    assert.strictEqual((await call(bridge, 'remote_status')).devices.length, 1);
    await assertCleanPhone(phone);
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

// The name the PC gives in its pairing links.
function pcNameOf(offer) {
  return JSON.parse(Buffer.from(offer.code.slice(5), 'base64url').toString()).n;
}

test('a phone paired with one PC asks before a link of another PC pairs it; the PC it leaves forgets it, and so does one it forgets', async () => {
  const relay = await startRelay();
  const pcA = await startBridge();
  const pcB = await startBridge();
  let phone;
  try {
    await linkBridge(pcA, relay);
    await linkBridge(pcB, relay);
    phone = await openPhone();
    const { page } = phone;
    const offerA = await call(pcA, 'remote_pair');
    const name = pcNameOf(offerA);
    assert.ok(name, 'o PC dá um nome no link');
    await page.goto(offerA.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    assert.match(await page.textContent('#device-about'), new RegExp('^Pareado com “' + name + '” como “Android · Chrome” em '));
    await waitFor('o aparelho no PC A', async () => (await call(pcA, 'remote_status')).devices.length === 1);

    // Another PC's link asks first, naming both; saying no keeps everything.
    const offerB = await call(pcB, 'remote_pair');
    const asked = [];
    page.once('dialog', (d) => { asked.push(d.message()); d.dismiss(); });
    await page.goto(offerB.link);
    await waitFor('a pergunta', async () => asked.length === 1);
    assert.strictEqual(asked[0], 'Este celular está pareado com “' + name + '”. Parear com “' + name + '” no lugar? O pareamento com “' + name + '” será esquecido.');
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    assert.ok(!page.url().includes('qox1.'), 'o código sai do endereço');
    assert.strictEqual((await call(pcB, 'remote_status')).devices.length, 0);
    assert.strictEqual((await call(pcA, 'remote_status')).devices.length, 1);

    // Saying yes pairs with the other PC, and the PC it leaves forgets it.
    page.once('dialog', (d) => { asked.push(d.message()); d.accept(); });
    await page.goto(offerB.link);
    await waitFor('o aparelho no PC B', async () => {
      const st = await call(pcB, 'remote_status');
      return st.devices.length === 1 && st.devices[0].connected;
    });
    await waitFor('o PC A esqueceu o aparelho', async () => (await call(pcA, 'remote_status')).devices.length === 0);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });

    // Forgetting on the phone tells the PC too.
    page.once('dialog', (d) => d.accept());
    await page.click('#unpair');
    await page.locator('#screen-start').waitFor({ timeout: WAIT });
    await waitFor('o PC B esqueceu o aparelho', async () => (await call(pcB, 'remote_status')).devices.length === 0);
    await assertCleanPhone(phone);
  } finally {
    if (phone) await phone.close();
    await pcA.stop();
    await pcB.stop();
    await relay.stop();
  }
});

test('a frozen PC is noticed, a request that gets no answer fails in words and the link starts over, and both come back', async () => {
  // The relay drops a PC silent for longer than its pings' period (25 s),
  // so that only a frozen one is dropped, however busy the machine.
  const relay = await startRelay(['--host-idle', '40000']);
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    await phone.context.addInitScript(() => { window.QOX_CALL_LIMIT_MS = 15000; });
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });

    // The PC freezes: the relay drops it and the phone says so instead of "Conectado".
    process.kill(bridge.pid, 'SIGSTOP');
    try {
      await until(page, () => /o PC saiu do ar/.test(document.getElementById('status-text').textContent));
    } finally {
      process.kill(bridge.pid, 'SIGCONT');
    }
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });

    // The relay freezes with the link open: the request fails in words,
    // the link gives up and tries again.
    await page.fill('#folder', path.join(bridge.dirs.home, 'projetos', 'parado'));
    process.kill(relay.pid, 'SIGSTOP');
    try {
      await page.click('#folder-form button[type="submit"]');
      await page.locator('#chat-col .note-line', { hasText: 'Não consegui abrir a conversa: o PC não respondeu a tempo; tente de novo' }).waitFor({ timeout: WAIT });
      await until(page, () => /o PC não responde\. Tentando de novo/.test(document.getElementById('status-text').textContent));
    } finally {
      process.kill(relay.pid, 'SIGCONT');
    }
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.locator('#chat-col .note-line', { hasText: 'Conversa nova com o Claude em parado.' }).waitFor({ timeout: WAIT });
    // Connections given up or refused while a side was frozen are the
    // browser's own network notes, not faults of the page.
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems.filter((p) => !/WebSocket connection to .* failed/.test(p)), [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

test('the header follows the last time the PC answered, and the status tooltip goes with the status', async () => {
  // The relay keeps a frozen PC for its whole idle limit: only the phone can tell.
  const relay = await startRelay();
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    await phone.context.addInitScript(() => { window.QOX_CALL_LIMIT_MS = 20000; });
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    assert.strictEqual(await page.getAttribute('#status', 'title'), '');

    await page.fill('#folder', path.join(bridge.dirs.home, 'projetos', 'calado'));
    process.kill(bridge.pid, 'SIGSTOP');
    let said;
    try {
      await page.click('#folder-form button[type="submit"]');
      // A request waits and the PC says nothing: no longer "Conectado".
      await page.locator('#status[data-state="calado"]').waitFor({ timeout: WAIT });
      said = await page.textContent('#status-text');
      assert.match(said, /^O PC não responde há \d+ s$/);
      assert.strictEqual(await page.getAttribute('#status', 'title'), said);
    } finally {
      process.kill(bridge.pid, 'SIGCONT');
    }
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#status-text'), 'Conectado');
    assert.strictEqual(await page.getAttribute('#status', 'title'), '', 'the old text left with its status');
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems.filter((p) => !/WebSocket connection to .* failed/.test(p)), [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

test('a refusal the relay could have written keeps the pairing: the phone says so, tries again and is served', async () => {
  const relay = await startRelay();
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    await phone.context.addInitScript(() => { window.QOX_REFUSED_RETRY_MS = 1500; });
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });

    // A "no" in clear, as any relay can send it, while the PC still lists the phone.
    await page.evaluate(() => link.ws.onmessage({ data: JSON.stringify({ t: 'no', why: 'este aparelho não está pareado com este PC' }) }));
    await page.locator('.refused b', { hasText: 'O PC recusou este aparelho' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#status-text'), 'Recusado pelo PC; tentando de novo…');
    assert.ok(await page.evaluate(() => PairingStore.load().then((p) => !!(p && p.dev))), 'o pareamento continua guardado');
    assert.strictEqual(await page.locator('.refused button').count(), 0, 'nada que apague o pareamento num toque');

    // It tries again by itself and is served: the list is back.
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await until(page, () => document.getElementById('screen-chats').dataset.refused === '');
    const st = await call(bridge, 'remote_status');
    assert.strictEqual(st.devices.length, 1);
    await waitFor('o aparelho conectado de novo', async () => (await call(bridge, 'remote_status')).devices[0].connected);
    await assertCleanPhone(phone);
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

test('a list load still waiting when a refusal comes does not cover the refusal', async () => {
  const relay = await startRelay();
  const bridge = await startBridge();
  let phone;
  let paused = false;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    // No retry within the test: the notice is what is looked at.
    await phone.context.addInitScript(() => { window.QOX_REFUSED_RETRY_MS = 600000; });
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });

    // The PC paused: the list's requests wait, then fail with the link.
    process.kill(bridge.pid, 'SIGSTOP');
    paused = true;
    await page.evaluate(() => { loadList(); });
    await page.evaluate(() => link.ws.onmessage({ data: JSON.stringify({ t: 'no', why: 'este aparelho não está pareado com este PC' }) }));
    const notice = page.locator('.refused b', { hasText: 'O PC recusou este aparelho' });
    await notice.waitFor({ timeout: WAIT });
    await page.waitForTimeout(500);
    assert.strictEqual(await notice.count(), 1, 'the refusal is still shown');
    assert.strictEqual(await page.locator('#chat-list .pick-row').count(), 0);
  } finally {
    if (paused) process.kill(bridge.pid, 'SIGCONT');
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

test('a request sent while the PC is paused, given up on by the phone, is not carried out when the PC wakes', async () => {
  const relay = await startRelay();
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    await phone.context.addInitScript(() => { window.QOX_CALL_LIMIT_MS = 15000; });
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    const received = path.join(bridge.dirs.home, '.qox-util', 'recebidos');
    const files = () => (fs.existsSync(received) ? fs.readdirSync(received) : []);

    // Paused, the PC leaves the request in its socket; the phone gives up in words.
    process.kill(bridge.pid, 'SIGSTOP');
    try {
      await page.setInputFiles('#send-file', { name: 'depois.txt', mimeType: 'text/plain', buffer: Buffer.from('tarde') });
      await page.locator('#send-file-state small.err', { hasText: 'Não foi: o PC não respondeu a tempo; tente de novo' }).waitFor({ timeout: WAIT });
    } finally {
      process.kill(bridge.pid, 'SIGCONT');
    }
    // Following the advice runs it once. The PC reads what sat in its socket
    // before anything the phone sends after it, so by the answer the old
    // request was seen: it left nothing.
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.setInputFiles('#send-file', { name: 'agora.txt', mimeType: 'text/plain', buffer: Buffer.from('a tempo') });
    await page.locator('#send-file-state small.ok').waitFor({ timeout: WAIT });
    const left = files();
    assert.strictEqual(left.length, 1, 'só o pedido feito a tempo: ' + left.join(', '));
    assert.match(left[0], /^\d+-\d+-agora\.txt$/);
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});

test('a message whose connection falls on its way is told as one that may have arrived, and the chat shows what happened once back', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: 'Recebi a mensagem da queda.' }], scratch);
  // A frozen PC is dropped by the relay, and its devices with it; one silent
  // for less than its pings' period (25 s) is not, however busy the machine.
  const relay = await startRelay(['--host-idle', '40000']);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let phone;
  let paused = false;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    const cwd = path.join(bridge.dirs.home, 'projetos', 'queda');
    fs.mkdirSync(cwd, { recursive: true });
    await page.fill('#folder', cwd);
    await page.click('#folder-form button[type="submit"]');
    await page.locator('#chat-col .note-line', { hasText: 'Conversa nova com o Claude em queda.' }).waitFor({ timeout: WAIT });

    // The PC freezes with the message in its socket; the relay drops it and
    // the phone's connection falls before any answer.
    process.kill(bridge.pid, 'SIGSTOP');
    paused = true;
    await page.fill('#draft', 'Mensagem durante a queda');
    await page.click('#send');
    await page.locator('#chat-col .note-line.error', { hasText: 'A conexão caiu com a mensagem a caminho: ela pode ter chegado ao PC.' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.locator('#chat-col .note-line', { hasText: 'caiu antes da resposta.' }).count(), 0);

    // The PC wakes and carries it out; once the phone is back, the chat
    // shows it, and says it arrived.
    process.kill(bridge.pid, 'SIGCONT');
    paused = false;
    await page.locator('#chat-col .note-line', { hasText: 'A mensagem “Mensagem durante a queda” chegou ao PC.' }).waitFor({ timeout: WAIT });
    await page.locator('#chat-col .msg.ai', { hasText: 'Recebi a mensagem da queda.' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual(await page.locator('#chat-col .msg.me .bubble').allTextContents(), ['Mensagem durante a queda']);
    assert.strictEqual(await page.inputValue('#draft'), '', 'nada a mandar de novo');
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems.filter((p) => !/WebSocket connection to .* failed/.test(p)), [], 'erros no console do celular');
  } finally {
    if (paused) process.kill(bridge.pid, 'SIGCONT');
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('a message lost with its connection goes back to the draft once the phone is back and the chat shows it never arrived', async () => {
  let relay = await startRelay();
  const port = new URL(relay.web).port;
  const bridge = await startBridge();
  let phone;
  try {
    await linkBridge(bridge, relay);
    phone = await openPhone();
    const { page } = phone;
    const offer = await call(bridge, 'remote_pair');
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    const cwd = path.join(bridge.dirs.home, 'projetos', 'perdida');
    fs.mkdirSync(cwd, { recursive: true });
    await page.fill('#folder', cwd);
    await page.click('#folder-form button[type="submit"]');
    await page.locator('#chat-col .note-line', { hasText: 'Conversa nova com o Claude em perdida.' }).waitFor({ timeout: WAIT });

    // The relay freezes with the message in its socket, then dies: the
    // message is lost with it, which the phone cannot know.
    process.kill(relay.pid, 'SIGSTOP');
    await page.fill('#draft', 'Mensagem que se perdeu');
    await page.click('#send');
    await page.locator('#chat-col .msg.me .bubble', { hasText: 'Mensagem que se perdeu' }).waitFor({ timeout: WAIT });
    process.kill(relay.pid, 'SIGKILL');
    await relay.stop(true);
    await page.locator('#chat-col .note-line.error', { hasText: 'ela pode ter chegado ao PC' }).waitFor({ timeout: WAIT });

    // A relay comes back at the same address; once the phone is back, the
    // chat shows the message never came, and it is in the draft again.
    relay = await startRelay(['--port', port]);
    await page.locator('#chat-col .note-line.error', { hasText: 'A mensagem “Mensagem que se perdeu” não chegou ao PC. Ela voltou para a caixa de texto.' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.inputValue('#draft'), 'Mensagem que se perdeu');
    assert.strictEqual(await page.locator('#chat-col .msg.me').count(), 0);
    assert.ok(!(await page.isDisabled('#send')), 'pode mandar de novo');
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems.filter((p) => !/WebSocket connection to .* failed/.test(p)), [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
  }
});
