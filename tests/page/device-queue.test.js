'use strict';
// Messages queued from the phone while an answer had not started: the phone's
// page served by the real qox-relay, the real core (qox-page-bridge) linked
// to it, and the real claude talking to the scripted model server, which
// holds its answers back until the messages are queued. The chat reads in
// the order it was lived, live and once loaded again from the PC; the
// queue shows what waits, and "Interromper" marks what waited as not sent.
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

// What the chat shows, top to bottom: the person's bubbles with their mark,
// the answers, the notes (a turn's timing as "Respondido").
function chatSeen(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#chat-col > *')).filter((e) => !e.hidden).map((e) => {
    if (e.matches('.msg.me')) {
      const mark = e.querySelector('.msg-mark').textContent;
      return 'eu: ' + e.querySelector('.bubble').textContent + (mark ? ' [' + mark + ']' : '');
    }
    if (e.matches('.msg.ai')) return 'ia: ' + e.textContent;
    if (e.matches('.note-line')) return /^Respondido em/.test(e.textContent) ? 'Respondido' : 'nota: ' + e.textContent;
    return e.className;
  }));
}

const queueShown = (page) => page.evaluate(() => ($('queue').hidden ? [] : Array.from($('queue').children).map((e) => e.textContent)));

async function send(page, text) {
  await page.fill('#draft', text);
  await page.click('#send');
  await page.locator('#chat-col .msg.me', { hasText: text }).waitFor({ timeout: WAIT });
}

test('messages queued on the phone before an answer started stay below it, live and reopened; a stop marks the waiting ones not sent', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([
    { say: 'Com calma: a loja lê o README primeiro.' },
    { say: 'Resposta da fila: um e dois.' },
    { say: 'O maior é b.txt.' },
    { say: 'O menor é a.txt.' },
  ], scratch);
  const relay = await startRelay();
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let phone;
  try {
    const cwd = path.join(bridge.dirs.home, 'projetos', 'loja');
    fs.mkdirSync(cwd, { recursive: true });
    await linkBridge(bridge, relay);
    const offer = await call(bridge, 'remote_pair');
    phone = await openPhone();
    const { page } = phone;
    await page.goto(offer.link);
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.fill('#folder', cwd);
    await page.press('#folder', 'Enter');
    await page.locator('#chat-col .note-line', { hasText: 'Conversa nova com o Claude em loja.' }).waitFor({ timeout: WAIT });

    // The model is slow to start answering: the turn runs, nothing typed yet.
    await model.hold();
    await send(page, 'Explique com calma');
    await waitFor('o claude perguntando ao modelo', async () => model.requests.length >= 1);
    await send(page, 'fila um');
    await send(page, 'fila dois');
    await until(page, () => $('queue').children.length === 2);
    assert.deepStrictEqual(await queueShown(page), ['na fila fila um', 'na fila fila dois']);
    assert.deepStrictEqual(await chatSeen(page), [
      'nota: Conversa nova com o Claude em loja.', 'eu: Explique com calma', 'eu: fila um [na fila]', 'eu: fila dois [na fila]',
    ]);
    assert.strictEqual(await page.locator('#chat-col .msg.ai').count(), 0, 'nada digitado ainda');

    await model.release();
    await page.locator('#chat-col .msg.ai', { hasText: 'Resposta da fila' }).waitFor({ timeout: WAIT });
    await until(page, () => $('stop').hidden && $('queue').hidden);
    const lived = [
      'eu: Explique com calma', 'ia: Com calma: a loja lê o README primeiro.', 'Respondido',
      'eu: fila um', 'eu: fila dois', 'ia: Resposta da fila: um e dois.', 'Respondido',
    ];
    assert.deepStrictEqual((await chatSeen(page)).slice(1), lived, 'ao vivo');
    // The two waiting messages went to the model together, after the first answer.
    const asked = JSON.stringify(model.requests[model.requests.length - 1].messages);
    assert.ok(asked.includes('fila um') && asked.includes('fila dois'), asked);

    // Loaded again from the PC: the same order. A stored turn's timing is not
    // drawn again.
    const reopened = lived.filter((t) => t !== 'Respondido');
    await page.reload();
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.locator('#chat-list .pick-row[data-cwd="' + cwd + '"]').click();
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada.' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual((await chatSeen(page)).slice(0, -1), reopened, 'reaberta');

    // Loaded again while the turn waits for the model, one message queued:
    // it still waits, below the answer that comes after.
    await model.hold();
    await send(page, 'Qual o maior arquivo?');
    await waitFor('o claude perguntando ao modelo outra vez', async () => model.requests.length >= 3);
    await send(page, 'e o menor');
    await until(page, () => $('queue').children.length === 1);
    await page.reload();
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.locator('#chat-list .pick-row[data-cwd="' + cwd + '"]').click();
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada.' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual((await chatSeen(page)).slice(reopened.length), [
      'eu: Qual o maior arquivo?', 'eu: e o menor [na fila]', 'nota: Conversa anterior carregada. O Claude lembra dela.',
    ]);
    assert.deepStrictEqual(await queueShown(page), ['na fila e o menor']);
    assert.ok(!(await page.isHidden('#stop')), 'a resposta ainda corre');
    await model.release();
    await page.locator('#chat-col .msg.ai', { hasText: 'O menor é a.txt.' }).waitFor({ timeout: WAIT });
    await until(page, () => $('stop').hidden && $('queue').hidden);
    const midway = (await chatSeen(page)).slice(reopened.length).filter((t) => t !== 'Respondido');
    assert.deepStrictEqual(midway, [
      'eu: Qual o maior arquivo?', 'ia: O maior é b.txt.', 'eu: e o menor', 'nota: Conversa anterior carregada. O Claude lembra dela.', 'ia: O menor é a.txt.',
    ], 'reaberta no meio da resposta');
    reopened.push('eu: Qual o maior arquivo?', 'ia: O maior é b.txt.', 'eu: e o menor', 'ia: O menor é a.txt.');
    await page.reload();
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.locator('#chat-list .pick-row[data-cwd="' + cwd + '"]').click();
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada.' }).waitFor({ timeout: WAIT });
    assert.deepStrictEqual((await chatSeen(page)).slice(0, -1), reopened, 'reaberta de novo');

    // Held again, two queued and "Interromper": both waiting messages read
    // "não enviada", live and reopened, and the queue empties.
    await model.hold();
    await send(page, 'Conte até dez');
    await waitFor('o claude perguntando ao modelo de novo', async () => model.requests.length >= 5);
    await send(page, 'pare de contar');
    await send(page, 'só o maior');
    await until(page, () => $('queue').children.length === 2);
    assert.deepStrictEqual(await queueShown(page), ['na fila pare de contar', 'na fila só o maior']);
    await page.click('#stop');
    await page.locator('#chat-col .note-line', { hasText: 'Parado.' }).waitFor({ timeout: WAIT });
    await until(page, () => $('stop').hidden && $('queue').hidden && document.querySelectorAll('#chat-col .msg.me.dropped').length === 2);
    await model.release();
    // (What the interrupted turn's timing says is not looked at.)
    const stopped = (await chatSeen(page)).slice(reopened.length + 1).filter((t) => t !== 'Respondido');
    assert.deepStrictEqual(stopped.slice(0, 4), ['eu: Conte até dez', 'eu: pare de contar [não enviada]', 'eu: só o maior [não enviada]', 'nota: Parado.'], stopped.join(' | '));

    await page.reload();
    await page.locator('#status[data-state="pronto"]').waitFor({ timeout: WAIT });
    await page.locator('#chat-list .pick-row[data-cwd="' + cwd + '"]').click();
    await page.locator('#chat-col .note-line', { hasText: 'Conversa anterior carregada.' }).waitFor({ timeout: WAIT });
    const again = await chatSeen(page);
    assert.deepStrictEqual(again.slice(0, reopened.length), reopened, 'reaberta depois da parada');
    assert.deepStrictEqual(again.slice(reopened.length, reopened.length + 4), stopped.slice(0, 4), again.join(' | '));
    assert.deepStrictEqual(await queueShown(page), []);
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems, [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await bridge.stop();
    await relay.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
