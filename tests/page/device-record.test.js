'use strict';
// What the phone shows after its link fell is what the PC's record holds:
// a message whose answer was lost is asked about by its mark, and a chat
// larger than the replay is loaded again with its newest lines, its
// question and a mark where it was cut (the real qox-relay, the real core
// and the real claude against the scripted model server, in Chromium).
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv, haveClaude } = require('./support/agents');
const { startRelay, call, linkBridge, openPhone } = require('./support/relay');

const WAIT = BOUND;

// An answer larger than the replay a phone is given (400,000 bytes).
function bigAnswer(lines) {
  const out = [];
  for (let i = 0; i < lines; i++) out.push('linha ' + String(i).padStart(5, '0') + ' da resposta comprida, sem nada de especial');
  return out.join('\n');
}

async function pairedPhone(bridge, relay, folder) {
  await linkBridge(bridge, relay);
  const phone = await openPhone();
  const { page } = phone;
  const offer = await call(bridge, 'remote_pair');
  await page.goto(offer.link);
  await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
  const cwd = path.join(bridge.dirs.home, 'projetos', folder);
  fs.mkdirSync(cwd, { recursive: true });
  await page.fill('#folder', cwd);
  await page.click('#folder-form button[type="submit"]');
  await page.locator('#chat-col .note-line', { hasText: 'Conversa nova com o Claude em ' + folder + '.' }).waitFor({ timeout: WAIT });
  return phone;
}

async function answered(page, text) {
  await page.fill('#draft', text);
  await page.click('#send');
  await page.locator('#chat-col .note-line.done', { hasText: 'Respondido em' }).last().waitFor({ timeout: WAIT });
  await page.locator('#send[data-state="idle"]').waitFor({ timeout: WAIT });
}

function cleanPhone(phone) {
  return phone.problems.filter((p) => !/WebSocket connection to .* failed/.test(p));
}

test('a PC frozen past the phone\'s wait then woken: the phone asks it by the mark, draws the message once with its answer and sends nothing again', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  // A first answer larger than the replay, so the chat loaded again does
  // not start where it did on the phone.
  const model = await startModelServer([{ say: bigAnswer(9000) }, { say: 'Recebi a mensagem da queda.' }], scratch);
  // A frozen PC is dropped by the relay at once, and its devices with it.
  const relay = await startRelay(['--host-idle', '1500']);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let phone;
  let paused = false;
  try {
    phone = await pairedPhone(bridge, relay, 'congelado');
    const { page } = phone;
    await answered(page, 'Primeira pergunta');

    process.kill(bridge.pid, 'SIGSTOP');
    paused = true;
    await page.fill('#draft', 'Mensagem durante a queda');
    await page.click('#send');
    await page.locator('#chat-col .note-line.error', { hasText: 'ela pode ter chegado ao PC' }).waitFor({ timeout: WAIT });
    process.kill(bridge.pid, 'SIGCONT');
    paused = false;

    // Back: the PC says it holds the message; its answer comes below it.
    await page.locator('#chat-col .note-line', { hasText: 'A mensagem “Mensagem durante a queda” chegou ao PC.' }).waitFor({ timeout: WAIT });
    await page.locator('#chat-col .msg.ai', { hasText: 'Recebi a mensagem da queda.' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.locator('#chat-col .note-line', { hasText: 'não chegou' }).count(), 0);
    assert.strictEqual(await page.locator('#chat-col .msg.me .bubble', { hasText: 'Mensagem durante a queda' }).count(), 1);
    assert.strictEqual(await page.inputValue('#draft'), '', 'nada a mandar de novo');
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(cleanPhone(phone), [], 'erros no console do celular');
  } finally {
    if (paused) process.kill(bridge.pid, 'SIGCONT');
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});

test('a relay restarted during an answer larger than the replay, then a slow phone loading the chat twice: the question, the end of the answer under the mark of its cut, the chat\'s name', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: bigAnswer(12000) }], scratch);
  let relay = await startRelay();
  const port = new URL(relay.web).port;
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let phone;
  try {
    phone = await pairedPhone(bridge, relay, 'grande');
    const { page } = phone;
    await page.fill('#draft', 'Pergunta da resposta grande');
    await page.click('#send');
    await page.locator('#chat-col .msg.ai', { hasText: 'linha 00000' }).waitFor({ timeout: WAIT });
    process.kill(relay.pid, 'SIGKILL');
    await relay.stop(true);
    relay = await startRelay(['--port', port]);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    // The answer ends on the PC; the phone loads the chat twice over.
    await page.locator('#send[data-state="idle"]').waitFor({ timeout: WAIT });
    await page.evaluate(() => {
      openChat(ui.chat.target, ui.chat.provider, true);
      return openChat(ui.chat.target, ui.chat.provider, true);
    });
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada.' }).waitFor({ timeout: WAIT });
    assert.strictEqual(await page.textContent('#chat-title'), 'grande');
    assert.strictEqual(await page.locator('#chat-col .note-line', { hasText: 'Conversa nova' }).count(), 0);
    assert.deepStrictEqual(await page.locator('#chat-col .msg.me .bubble').allTextContents(), ['Pergunta da resposta grande']);
    const answer = await page.locator('#chat-col .msg.ai').last().textContent();
    const mark = answer.indexOf('cortado aqui: a mensagem inteira está no PC');
    assert.ok(mark >= 0, 'a marca do corte');
    assert.ok(answer.indexOf('linha 11999') > mark, 'o fim da resposta, sob a marca');
    assert.ok(!answer.includes('linha 00000'), 'o começo fica no PC');
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(cleanPhone(phone), [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
