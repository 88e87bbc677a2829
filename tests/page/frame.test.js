'use strict';
// The page frame served by the real core: loading, sections, keyboard, the
// process feed's safety net and how a failing command is shown.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { POLICY, scriptFiles, scriptHash } = require('./support/csp');

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

test('the page loads under its security policy with no error and tells the core it is ready', async () => {
  const view = await openPage(bridge);
  try {
    const { page, response } = view;
    const csp = response.headers()['content-security-policy'];
    assert.ok(csp, 'the page is served with a Content-Security-Policy header');
    const scriptSrc = csp.split(';').map((d) => d.trim()).find((d) => d.startsWith('script-src'));
    for (const file of scriptFiles()) {
      assert.ok(scriptSrc.includes(scriptHash(file)), 'script-src holds the hash of ' + file);
    }
    assert.strictEqual(csp.replace(/ 'sha256-[A-Za-z0-9+/=]{44}'/g, ''), POLICY);

    assert.strictEqual(view.readyCalls(), 1, 'ready is called once');
    assert.strictEqual(await page.getAttribute('html', 'data-theme'), 'dark');
    assert.strictEqual(await page.title(), 'Qox Util');
    assert.deepStrictEqual(await page.$$eval('#modes .mode', (bs) => bs.map((b) => b.title)),
      ['Ao vivo', 'Chats', 'Favoritos', 'Histórico', 'Agentes']);
    assert.deepStrictEqual(await page.$$eval('#chips .chip span:first-child', (cs) => cs.map((c) => c.textContent)),
      ['Dev', 'Bancos', 'Sem porta', 'Outros', 'Todos']);
    // The marks of the account services are drawn into their tiles.
    assert.strictEqual(await page.locator('[data-brand] svg.mark').count(), 3);
    await page.waitForTimeout(300);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the served policy refuses an inline script, and the harness sees it', async () => {
  const view = await openPage(bridge);
  try {
    await view.page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__ran = true;';
      document.head.appendChild(s);
    });
    await view.page.waitForFunction(() => window.__qoxViolations.length > 0);
    assert.strictEqual(await view.page.evaluate(() => window.__ran === true), false);
    assert.match((await view.violations())[0], /^script-src/);
  } finally {
    await view.close();
  }
});

// A section's pane opens with its heading, or with the empty state of a view still to come.
function paneTitle(page) {
  return page.evaluate(() => {
    const head = document.querySelector('#pane h2') || document.querySelector('#pane .empty b');
    return head && head.textContent;
  });
}

test('the five sections switch, each button in its place, and the chips show only in "Ao vivo"', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const expected = { live: 'Ao vivo', chats: 'Chats', fav: 'Favoritos', hist: 'Histórico', agents: 'Agentes' };
    // Where each section button is: none moves whichever section is chosen.
    const places = () => page.$$eval('#modes .mode', (bs) => bs.map((b) => {
      const r = b.getBoundingClientRect();
      return [b.dataset.mode, Math.round(r.left), Math.round(r.width)];
    }));
    const home = await places();
    for (const [id, title] of Object.entries(expected)) {
      const before = await page.$eval('.mode-ind', (el) => el.style.transform);
      await page.click(`#modes .mode[data-mode="${id}"]`);
      assert.strictEqual(await page.evaluate(() => state.mode), id);
      assert.deepStrictEqual(
        await page.$$eval('#modes .mode', (bs) => bs.filter((b) => b.getAttribute('aria-selected') === 'true').map((b) => b.dataset.mode)),
        [id]);
      assert.strictEqual(await paneTitle(page), title);
      assert.strictEqual(await page.isVisible('#chips'), id === 'live');
      const ind = await page.$eval('.mode-ind', (el) => ({ t: el.style.transform, w: parseFloat(el.style.width) }));
      const sel = await page.$eval('#modes .mode[aria-selected="true"]', (b) => ({ left: b.offsetLeft, w: b.offsetWidth }));
      assert.strictEqual(ind.t, `translateX(${sel.left - 3}px)`);
      assert.strictEqual(ind.w, sel.w);
      if (id !== 'live') assert.notStrictEqual(ind.t, before);
      assert.deepStrictEqual(await places(), home, 'the section buttons stay in place with ' + id + ' chosen');
    }

    // Clicking the current section with no chat open changes nothing.
    await page.evaluate(() => { document.querySelector('#pane > *').__mark = 1; });
    await page.click('#modes .mode[data-mode="agents"]');
    assert.strictEqual(await page.evaluate(() => document.querySelector('#pane > *').__mark), 1);

    // With a chat open, the same click leaves the chat and shows the section again.
    await page.evaluate(() => { state.chat = 'dir:/tmp/x'; state.paneSig = ''; render(); });
    assert.strictEqual(await page.getAttribute('#pane', 'class'), 'pane chatting swap');
    await page.click('#modes .mode[data-mode="agents"]');
    assert.strictEqual(await page.evaluate(() => state.chat), null);
    assert.deepStrictEqual(view.calls('chat_leave').map((c) => c.args), [{ key: 'dir:/tmp/x' }]);
    assert.strictEqual(await paneTitle(page), 'Agentes');
    assert.strictEqual(await page.evaluate(() => document.getElementById('pane').classList.contains('chatting')), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('Ctrl+K focuses and selects the search; Escape clears it unless a dialog is open', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#q');
    await page.keyboard.type('vite');
    assert.strictEqual(await page.evaluate(() => state.query), 'vite');
    await page.click('#pane');
    await page.keyboard.press('Control+k');
    assert.deepStrictEqual(await page.evaluate(() => {
      const q = document.activeElement;
      return [q.id, q.selectionStart, q.selectionEnd];
    }), ['q', 0, 4]);
    await page.click('#pane');
    await page.keyboard.press('Control+Shift+K');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'q');

    await page.click('#pane');
    await page.evaluate(() => document.getElementById('confirm').showModal());
    await page.evaluate(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    assert.strictEqual(await page.evaluate(() => state.query), 'vite', 'Escape with a dialog open keeps the search');
    await page.evaluate(() => document.getElementById('confirm').close());

    await page.keyboard.press('Escape');
    assert.strictEqual(await page.evaluate(() => state.query), '');
    assert.strictEqual(await page.inputValue('#q'), '');

    // With no query, Escape unticks the ticked groups.
    await page.evaluate(() => { state.picked.add('41'); });
    await page.keyboard.press('Escape');
    assert.strictEqual(await page.evaluate(() => state.picked.size), 0);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the safety net asks "scan" only when no snapshot came for more than 4 seconds', async () => {
  const view = await openPage(bridge, { clock: true });
  const { page } = view;
  const scans = () => view.calls('scan').length;
  // Scans the page asks for, counted as it asks: the page's timers run
  // within clock.runFor, so the count is final when it returns.
  const asked = () => page.evaluate(() => window.scansAsked);
  const push = () => page.evaluate(() => {
    window.__QOX__._emit('processes', JSON.stringify({ entries: [], rev: state.rev }));
  });
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    for (let i = 0; i < BOUND / 50 && scans() < 1; i++) await page.waitForTimeout(50);
    assert.ok(scans() >= 1, 'the page asks for a snapshot when it loads');
    await page.evaluate(() => {
      const ask = invoke;
      window.scansAsked = 0;
      window.invoke = function (name, args) {
        if (name === 'scan') window.scansAsked++;
        return ask(name, args);
      };
    });

    // Pushes 3 seconds apart: no scan is asked.
    await push();
    await page.waitForFunction(() => state.lastPush === Date.now());
    const before = scans();
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(3000);
      await push();
    }
    assert.strictEqual(await asked(), 0, 'no scan while snapshots keep coming');
    assert.strictEqual(scans(), before, 'no scan while snapshots keep coming');

    // Pushes stop: a scan follows within 6 seconds of the last one.
    const late = page.waitForRequest((r) => r.url().endsWith('/invoke') && JSON.parse(r.postData()).cmd === 'scan', { timeout: BOUND });
    await page.clock.runFor(6000);
    await late;
    assert.ok(scans() > before);

    // A hidden page asks for nothing, and asks at once when it shows again.
    await page.evaluate(() => Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true }));
    await page.clock.runFor(2000);
    const hidden = await asked();
    await page.clock.runFor(20000);
    assert.strictEqual(await asked(), hidden, 'a hidden page asks for nothing');
    const back = page.waitForRequest((r) => r.url().endsWith('/invoke') && JSON.parse(r.postData()).cmd === 'scan', { timeout: BOUND });
    await page.evaluate(() => {
      Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
      document.dispatchEvent(new Event('visibilitychange'));
    });
    await back;
    assert.ok(view.problems.every((p) => !p.startsWith('page:')), view.problems.join('\n'));
  } finally {
    await view.close();
  }
});

test('a pushed snapshot draws the counts, flashes the live dot and drops what is gone', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const entry = (root, category, extra) => Object.assign({
      root, pid: root, name: 'node', category, ports: [], project: null, cmd: 'node', command: 'node', cwd: null,
      started: 1, mem_mb: 100, uptime: 5, procs: 1, protected: false, tag: null, service: null,
    }, extra || {});
    // Let the page's own first scan of the machine land before the push.
    await page.waitForFunction(() => state.firstLoad === false, null, { timeout: BOUND });
    await page.evaluate((entries) => {
      state.picked.add('11');
      state.picked.add('99');
      state.focus.live = '99';
      window.__QOX__._emit('processes', JSON.stringify({ entries, rev: state.rev }));
    }, [entry(11, 'dev', { mem_mb: 1000 }), entry(12, 'dev', { mem_mb: 100 }), entry(13, 'db'), entry(14, 'infra'),
      entry(15, 'other', { protected: true, mem_mb: 5000 })]);
    await page.waitForFunction(() => state.entries.length === 5);
    assert.strictEqual(await page.textContent('#modes .mode[data-mode="live"] .mode-count'), '4');
    assert.deepStrictEqual(await page.$$eval('#chips .chip-count', (cs) => cs.map((c) => c.textContent)), ['2', '1', '0', '2', '5']);
    // The page's own first scan of the real machine may have come first, so
    // `known` holds at least the five pushed roots.
    assert.deepStrictEqual(await page.evaluate(() => [Array.from(state.picked), state.focus.live, state.firstLoad,
      ['11', '12', '13', '14', '15'].every((r) => state.known.has(r))]), [['11'], null, false, true]);
    assert.strictEqual(await page.evaluate(() => /\bon(-again)?\b/.test(document.getElementById('live').className)), true);
    await page.click('#chips .chip[data-filter="other"]');
    assert.strictEqual(await page.evaluate(() => state.filter), 'other');
    assert.strictEqual(await page.getAttribute('#chips .chip[data-filter="other"]', 'aria-selected'), 'true');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('at rest a snapshot that changes nothing changes no element and starts no animation', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.waitForFunction(() => state.firstLoad === false, null, { timeout: BOUND });
    // Pushed as the core sends them, only on a change: a feed not marked so
    // would let the page's safety net scan the real machine after 4 quiet
    // seconds, which a loaded machine reaches between two pushes.
    const push = (uptime) => page.evaluate((up) => {
      const entry = {
        root: 21, pid: 21, name: 'node', category: 'dev', ports: [3000], project: null, cmd: 'node server.js',
        command: 'node server.js', cwd: '/tmp/app', started: 1, mem_mb: 80, uptime: up, procs: 1, protected: false,
        tag: null, service: null,
      };
      window.__QOX__._emit('processes', JSON.stringify({ entries: [entry], rev: state.rev, on_change: true }));
    }, uptime);
    await push(5);
    await page.waitForFunction(() => state.entries.length === 1 && state.entries[0].root === 21);
    // The new row's flash and the live dot's ping end before the page is at rest.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running') &&
      !document.querySelector('#items .item.new') && !document.getElementById('live').hasAttribute('data-ping'), null, { timeout: BOUND });
    await page.evaluate(() => {
      window.__mutations = [];
      new MutationObserver((list) => { for (const m of list) window.__mutations.push(m.type + ' ' + (m.target.id || m.target.className)); })
        .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    for (const up of [6, 7, 8]) {
      await push(up);
      await page.waitForFunction((u) => state.entries[0].uptime === u, up);
    }
    // Whatever a push schedules is drawn by the second frame after it.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepStrictEqual(await page.evaluate(() => window.__mutations), []);
    assert.deepStrictEqual(await page.evaluate(() => document.getAnimations().filter((a) => a.playState === 'running').length), 0,
      'no animation runs at rest');
    // A group that opens a port pings the live dot again.
    await page.evaluate(() => {
      const e = Object.assign({}, state.entries[0], { ports: [3000, 3001], uptime: 9 });
      window.__QOX__._emit('processes', JSON.stringify({ entries: [e], rev: state.rev, on_change: true }));
    });
    await page.waitForFunction(() => window.__mutations.some((m) => m.startsWith('attributes live')));
    // A second dev server changes the overview's figures: the pane is drawn
    // again in place, without the rise that brings in another view.
    await page.evaluate(() => {
      const e = Object.assign({}, state.entries[0], { root: 22, pid: 22, ports: [4000], uptime: 1 });
      window.__QOX__._emit('processes', JSON.stringify({ entries: [state.entries[0], e], rev: state.rev, on_change: true }));
    });
    await page.waitForFunction(() => document.querySelector('#pane .big.num').textContent === '2');
    assert.strictEqual(await page.evaluate(() => document.getElementById('pane').classList.contains('swap')), false);
    assert.deepStrictEqual(await page.evaluate(() => document.getAnimations().map((a) => a.animationName).filter((n) => n === 'rise')), []);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a failing command shows "Erro: " and its exact text', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.evaluate(() => openUrl('ftp://example.test/arquivo'));
    await page.waitForFunction(() => document.getElementById('toast').classList.contains('show'));
    assert.strictEqual(await page.textContent('#toast'), 'Erro: só links http:// ou https:// podem ser abertos');
    assert.deepStrictEqual(view.calls('open_url').map((c) => c.args), [{ url: 'ftp://example.test/arquivo' }]);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
