'use strict';
// A long answer on the phone's page, served by the real qox-relay in a
// phone-sized headless Chromium: its pieces come through the link's own
// opening of sealed frames and the page's own drawing, and what the page
// does for them is counted (changes to the document, characters written,
// layouts forced), not timed.
const { test } = require('node:test');
const assert = require('node:assert');
const { startRelay, openPhone } = require('./support/relay');

test('a long answer on the phone: every character written once and a bounded amount of work per piece', async () => {
  const relay = await startRelay();
  let phone;
  try {
    phone = await openPhone();
    const { page } = phone;
    await page.goto(relay.web + '/');
    await page.locator('#screen-start').waitFor();
    const got = await page.evaluate(async () => {
      // The chat screen as the person opens it (the PC is not there: the
      // chat is open all the same, with the note that says so).
      await openChat({ cwd: '/home/ana/longo', title: 'longo' }, 'claude');
      const key = ui.chat.key;
      // A session of the link with a key made here: the frames are opened
      // by the link itself, in order.
      const aes = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      const aad = (t) => new TextEncoder().encode(t);
      const pc = { key: aes, aad: aad('h2d'), counter: 0 };
      const ws = { send() {}, close() {} };
      link.ws = ws;
      link.keys = { h2d: { key: aes, aad: aad('h2d'), counter: 0 }, d2h: { key: aes, aad: aad('d2h'), counter: 0 } };
      const deliver = async (plain) => {
        const c = await QoxCrypto.seal(pc, JSON.stringify(plain));
        await link.serial(() => link.receive(ws, JSON.stringify({ t: 'm', c })));
      };
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));

      // What the page does to the document and how often it makes the
      // browser lay it out to answer a question.
      const counts = { changes: 0, chars: 0, layouts: 0 };
      new MutationObserver((list) => { counts.changes += list.length; })
        .observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      const append = CharacterData.prototype.appendData;
      CharacterData.prototype.appendData = function (s) {
        counts.chars += String(s).length;
        return append.call(this, s);
      };
      const text = Object.getOwnPropertyDescriptor(Node.prototype, 'textContent');
      Object.defineProperty(Node.prototype, 'textContent', {
        configurable: true,
        get() { return text.get.call(this); },
        set(v) {
          counts.chars += String(v === null || v === undefined ? '' : v).length;
          text.set.call(this, v);
        },
      });
      for (const name of ['scrollHeight', 'offsetHeight', 'clientHeight']) {
        const proto = name === 'offsetHeight' ? HTMLElement.prototype : Element.prototype;
        const d = Object.getOwnPropertyDescriptor(proto, name);
        Object.defineProperty(proto, name, { configurable: true, get() { counts.layouts++; return d.get.call(this); } });
      }

      // 20,000 pieces (a line ends every 50), two hundred to a frame as the
      // PC groups them for a phone that is behind, and single ones too.
      const N = 20000;
      const delta = (t) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } } });
      const pieces = [];
      for (let i = 0; i < N; i++) pieces.push('palavra ' + i + (i % 50 === 49 ? '\n' : ' '));
      const all = pieces.join('');
      let frames = 0;
      for (let i = 0; i < N - 200; i += 200) {
        await deliver({ ev: 'chat', key, lines: pieces.slice(i, i + 200).map(delta) });
        await frame();
        frames++;
      }
      for (let i = N - 200; i < N; i++) await deliver({ ev: 'chat', key, line: delta(pieces[i]) });
      await frame();
      await frame();
      frames += 2;
      const typed = document.querySelector('#chat-col .msg.ai.typing .md.typed');
      const shown = typed ? typed.textContent : '';
      const blocks = typed ? typed.children.length : 0;
      const before = Object.assign({}, counts);
      // The whole answer, drawn once as the PC stored it.
      await deliver({ ev: 'chat', key, line: { type: 'assistant', message: { content: [{ type: 'text', text: all }] } } });
      await frame();
      return {
        counts: before, frames, pieces: N, length: all.length, same: shown === all, blocks,
        typing: document.querySelectorAll('#chat-col .msg.ai.typing').length,
        answer: (document.querySelector('#chat-col .msg.ai:not(.typing)') || { textContent: '' }).textContent.length,
      };
    });
    assert.ok(got.same, 'o texto digitado é a resposta inteira, na ordem');
    // Each character reaches the document once.
    assert.ok(got.counts.chars <= got.length + 4096, JSON.stringify(got));
    // A bounded amount of work per piece: the page changes the document a
    // few times a frame, not for every piece, and lays it out at most about
    // once a frame.
    assert.ok(got.counts.changes <= got.pieces / 5, JSON.stringify(got));
    assert.ok(got.counts.layouts <= 2 * got.frames + 10, JSON.stringify(got));
    // The typed text goes in blocks of a bounded size, so laying out the
    // last one never means laying out the whole answer.
    assert.ok(got.blocks >= got.length / (8 * 2048) && got.blocks <= got.length / 2048 + 2, JSON.stringify(got));
    // The stored answer takes the typed text's place.
    assert.strictEqual(got.typing, 0);
    assert.ok(got.answer >= got.length - 2 * got.pieces / 50, JSON.stringify(got));
    assert.deepStrictEqual(await phone.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems, [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    await relay.stop();
  }
});
