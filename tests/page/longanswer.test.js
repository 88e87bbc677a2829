'use strict';
// A very long answer in the real page: streamed or drawn whole, it keeps the
// elements of a few screens; what scrolls back into view is drawn again.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

const LINES = 20000;

// A conversation log of a fixed height on the page, outside any view.
async function logOnPage(page) {
  await page.waitForFunction(() => state.firstLoad === false, null, { timeout: BOUND });
  await page.evaluate(() => {
    window.__chat = chatFor('claude', { cwd: '/tmp/loja', title: 'loja' });
    const log = logOf(window.__chat);
    log.style.cssText = 'position: fixed; inset: 0; height: 600px; overflow: auto; z-index: 50; background: #000';
    document.body.appendChild(log);
  });
}

const frames = (page, n) => page.evaluate((k) => new Promise((done) => {
  const step = () => (k-- > 0 ? requestAnimationFrame(step) : done());
  step();
}), n);

function answerText() {
  const rows = [];
  for (let i = 0; i < LINES; i++) rows.push(i % 40 === 39 ? '' : `Linha ${i}: veja \`src/app.js\` e **um destaque**.`);
  // A link far above the end still makes the answer's link chip.
  rows[5] = 'Abra http://localhost:5173/app para ver.';
  return rows.join('\n');
}

test('a streamed answer of 20,000 lines keeps few elements, follows the end and draws back what the reader scrolls to', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await logOnPage(page);
    const text = answerText();
    // Streamed as live lines, many per frame, as the window's feed brings them.
    await page.evaluate((t) => {
      const rows = t.split('\n');
      const c = window.__chat;
      c.busy = true;
      for (let i = 0; i < rows.length; i += 500) {
        const part = rows.slice(i, i + 500).map((r, j) => (i + j + 1 < rows.length ? r + '\n' : r));
        for (const r of part) {
          onChatEvent({ key: c.key, line: JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text: r } } }) });
        }
      }
    }, text);
    await frames(page, 4);
    await page.evaluate((t) => {
      handleChatEvent(window.__chat, JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: t }] } }));
    }, text);
    await frames(page, 4);
    const after = await page.evaluate(() => {
      const log = window.__chat.log;
      const chunks = Array.from(log.querySelectorAll('.md-chunk'));
      return {
        elements: log.getElementsByTagName('*').length,
        chunks: chunks.length,
        empty: chunks.filter((c) => !c.childNodes.length).length,
        atEnd: log.scrollHeight - log.scrollTop - log.clientHeight < 80 || [log.scrollHeight, log.scrollTop, log.clientHeight].join(),
        last: log.querySelector('.msg.ai .md').textContent.slice(-60),
        acts: !!log.querySelector('.msg.ai .msg-acts'),
        chip: (log.querySelector('.msg.ai .lchip') || {}).title,
      };
    });
    assert.ok(after.acts, 'the typed bubble became the answer');
    assert.strictEqual(after.atEnd, true, 'the log follows the end');
    assert.strictEqual(after.chip, 'http://localhost:5173/app');
    assert.match(after.last, /Linha 19998: veja src\/app\.js e um destaque\.$/);
    assert.ok(after.chunks > 20, 'the answer is cut in chunks: ' + after.chunks);
    assert.ok(after.empty > after.chunks - 8, 'chunks far from the view hold no elements: ' + after.empty + ' of ' + after.chunks);
    assert.ok(after.elements < 8000, 'a few screens of elements, not 20,000 lines of them: ' + after.elements);

    // Back at the top: the first lines are drawn again, with their path buttons.
    await page.evaluate(() => { window.__chat.log.scrollTop = 0; });
    await frames(page, 4);
    const top = await page.evaluate(() => {
      const first = window.__chat.log.querySelector('.md-chunk');
      return { text: first.textContent.slice(0, 40), paths: first.querySelectorAll('.md-path').length };
    });
    assert.strictEqual(top.text, 'Linha 0: veja src/app.js e um destaque. ');
    assert.ok(top.paths > 100, 'the chunk is Markdown again: ' + top.paths);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a saved answer of 20,000 lines is drawn in chunks too, and its copy holds the whole text', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await logOnPage(page);
    const text = answerText();
    await page.evaluate((t) => {
      handleChatEvent(window.__chat, JSON.stringify({ type: 'assistant', message: { content: [{ type: 'text', text: t }] } }), false);
    }, text);
    await frames(page, 4);
    const got = await page.evaluate(() => {
      const log = window.__chat.log;
      const chunks = Array.from(log.querySelectorAll('.md-chunk'));
      // A group stands undrawn for many pieces until it comes near.
      const pieces = chunks.reduce((all, c) => all.concat(c.mdChunk.group || c.mdChunk.parts), []);
      return {
        elements: log.getElementsByTagName('*').length,
        pieces: pieces.length,
        groups: chunks.filter((c) => c.mdChunk.group).length,
        texts: pieces.join('').length,
      };
    });
    assert.ok(got.pieces > 20, 'pieces: ' + got.pieces);
    assert.ok(got.groups >= 1, 'far pieces are grouped: ' + got.groups);
    assert.strictEqual(got.texts, text.length, 'the chunks hold the whole text, cut between blocks');
    assert.ok(got.elements < 8000, 'elements: ' + got.elements);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

// The window joins a stream's text deltas and sends them as read lines, a
// frame's worth at a time, then the answer line that repeats them.
const TYPED_LINE = `(text) => ({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: text } }, parent_tool_use_id: null })`;

test('typing joined per frame, then the answer, ends as the typed answer; scrolling back draws it', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await logOnPage(page);
    const text = answerText();
    await page.evaluate(([t, make]) => {
      const typedLine = eval(make);
      const c = window.__chat;
      c.busy = true;
      const step = 200000;
      let at = 0;
      const send = () => {
        onChatEvent({ key: c.key, line: typedLine(t.slice(at, at + step)) });
        at += step;
        if (at < t.length) requestAnimationFrame(send);
      };
      send();
    }, [text, TYPED_LINE]);
    await page.waitForFunction((n) => !!window.__chat.typing && typedLength(window.__chat.typing) === n, text.length, { timeout: BOUND });
    await frames(page, 2);
    const streaming = await page.evaluate(() => window.__chat.log.getElementsByTagName('*').length);
    assert.ok(streaming < 3000, 'following the stream draws its end only: ' + streaming);
    await page.evaluate((t) => {
      onChatEvent({ key: window.__chat.key, line: { type: 'assistant', message: { content: [{ type: 'text', text: t }] }, parent_tool_use_id: null } });
    }, text);
    await frames(page, 4);
    const after = await page.evaluate(() => {
      const log = window.__chat.log;
      return {
        typing: !!window.__chat.typing,
        acts: !!log.querySelector('.msg.ai .msg-acts'),
        answers: log.querySelectorAll('.msg.ai').length,
        chip: (log.querySelector('.msg.ai .lchip') || {}).title,
        atEnd: log.scrollHeight - log.scrollTop - log.clientHeight < 80,
      };
    });
    assert.deepStrictEqual(after, { typing: false, acts: true, answers: 1, chip: 'http://localhost:5173/app', atEnd: true });
    // "Copiar" copies the whole typed text.
    const copied = await page.evaluate(() => {
      let got = null;
      const keep = window.copyText;
      window.copyText = (t) => { got = t; };
      try {
        window.__chat.log.querySelector('.msg.ai .msg-acts button').click();
      } finally {
        window.copyText = keep;
      }
      return got;
    });
    assert.strictEqual(copied, text);
    await page.evaluate(() => { window.__chat.log.scrollTop = 0; });
    await frames(page, 6);
    const top = await page.evaluate(() => window.__chat.log.querySelector('.md-chunk').textContent.slice(0, 40));
    assert.strictEqual(top, 'Linha 0: veja src/app.js e um destaque. ');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
