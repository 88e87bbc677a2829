'use strict';
// The "Ao vivo" panel against the real core: servers started here show up,
// are ended from the page, and come back from a saved scheme.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const S = require('./support/servers');
const { toastEnded } = require('./support/panel');

// Generous: on a loaded 2-core machine a scan and a stop take a while.
const WAIT = BOUND;

let bridge;

before(async () => {
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

// A group as a pushed snapshot holds it.
function pushedGroup(root, category, extra) {
  return Object.assign({
    root, pid: root, name: 'node', category, ports: [], project: null, cmd: 'node server.js', command: 'npm run dev',
    cwd: '/w/p' + root, started: 1000 + root, mem_mb: 100, uptime: 90, procs: 2, protected: false, tag: null, service: null,
  }, extra || {});
}

// Fed like the tray does, every second, so the page's own scans stay away
// (`onChange`: as the tray's loop, which sends only what changed).
function feedEverySecond(page, entries, onChange) {
  return page.evaluate(([list, quiet]) => {
    clearInterval(window.__feed);
    const snap = () => (quiet ? { entries: list, rev: state.rev, on_change: true } : { entries: list, rev: state.rev });
    const push = () => window.__QOX__._emit('processes', JSON.stringify(snap()));
    push();
    window.__feed = setInterval(push, 1000);
  }, [entries, !!onChange]);
}

// The root of the running group in `dir` listening on `port` (or with no port),
// once the page has it.
async function groupIn(page, dir, port) {
  const handle = await until(page, ([d, p]) => {
    const e = state.entries.find((x) => x.cwd === d && (p ? x.ports.includes(p) : x.ports.length === 0));
    return e ? e.root : null;
  }, [dir, port || 0]);
  return handle.jsonValue();
}

function goneFrom(page, dir) {
  return until(page, (d) => !state.entries.some((x) => x.cwd === d), dir);
}

async function toastSays(page, text) {
  try {
    await until(page, (t) => document.getElementById('toast').textContent === t, text);
  } catch (e) {
    throw new Error('toast: ' + await page.evaluate(() => document.getElementById('toast').textContent));
  }
}

function paneText(page, sel) {
  return page.textContent('#pane ' + sel);
}

test('a server started here shows under its category and project; ending it with an idle runtime asks first, and the history shows it ended by the program', async () => {
  const proj = S.makeProject('loja-web');
  let view;
  try {
    const port = await S.freePort();
    const pid = await S.startDetached(proj.dir, port);
    const idlePid = await S.startDetached(proj.dir, 'idle');
    view = await openPage(bridge);
    const { page } = view;

    // The page finds it by itself (its safety net asks "scan"), under "Dev".
    const root = await groupIn(page, proj.dir, port);
    const row = page.locator(`#items .item[data-id="${root}"]`);
    await row.waitFor({ timeout: WAIT });
    assert.strictEqual(await row.locator('.it-name').textContent(), 'loja-web');
    assert.match((await row.locator('.it-sub').textContent()).replace(/\u200e/g, ''), new RegExp(`^:${port} · \\S*python3 serve\\.py ${port}$`));
    assert.strictEqual(await row.locator('.go-btn').getAttribute('title'), `Abrir :${port} no navegador`);

    await row.click();
    assert.strictEqual(await paneText(page, 'h2'), 'loja-web');
    assert.strictEqual(await paneText(page, '.ph-sub'), 'Dev server · python3');
    assert.strictEqual(await paneText(page, '.status'), 'ao vivo');
    assert.match(await paneText(page, '.info:has-text("Comando para religar") code'), new RegExp(`python3 serve\\.py ${port}$`));
    assert.strictEqual(await paneText(page, '.info:has-text("Pasta") code'), proj.dir);

    // The runtime without a port is under "Sem porta".
    await page.click('#chips .chip[data-filter="idle"]');
    const idleRoot = await groupIn(page, proj.dir, 0);
    await page.locator(`#items .item[data-id="${idleRoot}"]`).waitFor({ timeout: WAIT });

    // Both ticked from "Todos", then ended together: the idle one makes the page ask.
    await page.click('#chips .chip[data-filter="all"]');
    await page.click(`#items .item[data-id="${root}"] .pick`);
    await page.click(`#items .item[data-id="${idleRoot}"] .pick`);
    assert.strictEqual(await paneText(page, 'h2'), '2 selecionados');
    assert.deepStrictEqual(await page.$$eval('#items .item.picked', (rs) => rs.map((r) => Number(r.dataset.id)).sort()),
      [root, idleRoot].sort());
    await page.click('#pane button:has-text("Encerrar 2")');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Encerrar 2 grupos de processos?');
    assert.strictEqual(await page.textContent('#confirmNote'),
      'Inclui programas que não são servidores de desenvolvimento. Confira a lista.');
    assert.deepStrictEqual(await page.$$eval('#confirmList li', (ls) => ls.map((l) => [l.children[0].textContent, l.children[1].textContent])),
      [['loja-web', ':' + port], ['loja-web', 'python3']]);
    assert.strictEqual(view.calls('kill_roots').length, 0, 'nothing ends before the answer');
    await page.click('#confirmOk');

    await toastEnded(page, 2, [pid, idlePid]);
    assert.deepStrictEqual(view.calls('kill_roots').map((c) => c.args.roots.slice().sort()), [[root, idleRoot].sort()]);
    await goneFrom(page, proj.dir);
    assert.strictEqual(S.alive(pid), false);
    assert.strictEqual(S.alive(idlePid), false);
    assert.strictEqual(await page.evaluate(() => state.picked.size), 0);

    // The history keeps the server (not the idle runtime) as ended by the program.
    await page.click('#modes .mode[data-mode="hist"]');
    const id = await (await until(page, (d) => {
      const it = state.history.find((x) => x.cwd === d);
      return it && it.ended ? it.id : null;
    }, proj.dir)).jsonValue();
    assert.strictEqual(await page.evaluate((d) => state.history.filter((x) => x.cwd === d).length, proj.dir), 1);
    const hrow = page.locator(`#items .item[data-id="${id}"]`);
    await hrow.waitFor({ timeout: WAIT });
    assert.match((await hrow.locator('.it-sub').textContent()).replace(/\u200e/g, ''), new RegExp(`^:${port} · \\S*python3 serve\\.py ${port}$`));
    await hrow.click();
    assert.strictEqual(await paneText(page, 'h2'), 'loja-web');
    assert.strictEqual(await paneText(page, '.status'), 'Encerrado pelo Qox Util');
    assert.match(await paneText(page, '.ph-sub'), /^Dev server · Hoje, \d\d:\d\d$/);
    assert.ok(await page.isVisible('#pane button:has-text("Religar")'));
    assert.ok(await page.isVisible('#pane .info:has-text("Durou")'));
    assert.ok(await page.isVisible('#pane .info:has-text("Fim")'));
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    S.cleanup(proj.root);
  }
});

// A group open in the pane that ends by itself (not by "Encerrar") leaves
// the overview in its place, and a word says why.
test('a group open in the pane that ends by itself is told as it leaves', async () => {
  const proj = S.makeProject('some-sozinho');
  let view;
  try {
    const port = await S.freePort();
    const pid = await S.startDetached(proj.dir, port);
    view = await openPage(bridge);
    const { page } = view;
    await page.click('#chips .chip[data-filter="all"]');
    const root = await groupIn(page, proj.dir, port);
    await page.locator(`#items .item[data-id="${root}"]`).click({ timeout: WAIT });
    await until(page, () => state.focus.live !== null && state.focus.live !== undefined);
    process.kill(pid, 'SIGTERM');
    await goneFrom(page, proj.dir);
    await toastSays(page, '“some-sozinho” terminou; de volta à visão geral de Ao vivo.');
    assert.strictEqual(await page.evaluate(() => state.focus.live), null);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    S.cleanup(proj.root);
  }
});

test('a server that rewrote its title offers no restart: nothing to save live, and no "Religar" or saving in the history', async () => {
  const proj = S.makeProject('cache-titulo');
  let view;
  try {
    const port = await S.freePort();
    await S.startDetached(proj.dir, 'titled', port);
    view = await openPage(bridge);
    const { page } = view;
    const root = await groupIn(page, proj.dir, port);
    await until(page, (r) => state.entries.some((e) => e.root === r && /^meu-servidor /.test(e.cmd)), root);
    assert.strictEqual(await page.evaluate((r) => state.entries.find((e) => e.root === r).command, root), '');
    await page.locator(`#items .item[data-id="${root}"]`).click({ timeout: WAIT });
    assert.strictEqual(await page.locator('#pane .acts button:has-text("Salvar como favorito")').count(), 0);
    assert.strictEqual(await page.textContent('#pane .info:has-text("Comando para religar") code'), '—');

    await page.click('#pane button:has-text("Encerrar")');
    await toastEnded(page, 1);
    await goneFrom(page, proj.dir);
    await page.click('#modes .mode[data-mode="hist"]');
    const id = await (await until(page, (d) => {
      const it = state.history.find((x) => x.cwd === d);
      return it && it.ended ? it.id : null;
    }, proj.dir)).jsonValue();
    await page.locator(`#items .item[data-id="${id}"]`).click({ timeout: WAIT });
    assert.strictEqual(await page.isDisabled('#pane button:has-text("Religar")'), true);
    assert.strictEqual(await page.isDisabled('#pane button:has-text("Salvar como favorito")'), true);
    assert.strictEqual(await paneText(page, '.info:has-text("Comando") code'), '—');
    assert.strictEqual(view.calls('play').length, 0);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    S.cleanup(proj.root);
  }
});

test('a scheme saved from a live group starts the server again from "Favoritos", after warning about a port in use', async () => {
  const proj = S.makeProject('api-demo');
  const other = S.makeProject('outro-app');
  let view;
  try {
    const port = await S.freePort();
    await S.startDetached(proj.dir, port);
    view = await openPage(bridge);
    const { page } = view;
    const root = await groupIn(page, proj.dir, port);
    await page.locator(`#items .item[data-id="${root}"]`).click({ timeout: WAIT });

    // Saved from its detail: the editor comes filled from the group.
    await page.click('#pane button:has-text("Salvar como favorito")');
    await page.waitForSelector('#scheme[open]');
    assert.strictEqual(await page.textContent('#schemeTitle'), 'Salvar como favorito');
    assert.strictEqual(await page.inputValue('#schemeName'), 'api-demo');
    const command = await page.inputValue('#schemeSteps .s-cmd');
    assert.match(command, new RegExp(`python3 serve\\.py ${port}$`));
    assert.strictEqual(await page.inputValue('#schemeSteps .s-cwd'), proj.dir);
    assert.strictEqual(await page.inputValue('#schemePorts'), String(port));
    assert.strictEqual(await page.isChecked('#schemeAuto'), true, 'a web port ticks "Abrir sozinho"');
    // No browser is opened by the tests.
    await page.uncheck('#schemeAuto');
    await page.click('#schemeForm button[type="submit"]');
    await toastSays(page, 'Esquema “api-demo” salvo em Favoritos.');
    const fav = view.calls('fav_save')[0].args.fav;
    assert.deepStrictEqual(fav, {
      id: '', name: 'api-demo', steps: [{ command, cwd: proj.dir }], ports: [port], url: '', auto_open: false, created: 0, last_run: null,
    });
    await until(page, () => document.querySelector('#pane .ph-note') !== null);
    assert.strictEqual(await paneText(page, '.ph-note'), 'Já está no esquema “api-demo”.');
    assert.ok(await page.isVisible('#pane button:has-text("Salvo em favoritos")'));
    // The keyboard is on the button now in the saving button's place, never
    // on one that opens the browser at the next Enter.
    await until(page, () => document.activeElement && document.activeElement.textContent === 'Salvo em favoritos');
    assert.strictEqual(await page.getAttribute(`#items .item[data-id="${root}"] .saved`, 'title'), 'Salvo em favoritos: api-demo');

    // One dev server ends without a question.
    await page.click('#pane button:has-text("Encerrar")');
    await toastEnded(page, 1);
    assert.strictEqual(await page.evaluate(() => document.getElementById('confirm').open), false);
    assert.deepStrictEqual(view.calls('kill_roots').map((c) => c.args), [{ roots: [root] }]);
    await goneFrom(page, proj.dir);

    // Another project now holds the port: "Religar" warns first, and refusing starts nothing.
    await S.startDetached(other.dir, port);
    await groupIn(page, other.dir, port);
    await page.click('#modes .mode[data-mode="fav"]');
    const favId = await page.evaluate(() => state.favorites.find((f) => f.name === 'api-demo').id);
    const frow = page.locator(`#items .item[data-id="${favId}"]`);
    assert.strictEqual(await frow.locator('.it-sub').textContent(), `1 passo · :${port}`);
    await frow.click();
    assert.strictEqual(await paneText(page, 'h2'), 'api-demo');
    assert.strictEqual(await paneText(page, '.status'), 'parado');
    assert.match(await paneText(page, '.ph-sub'), /^1 passo · criado hoje$/);
    await page.click('#pane button:has-text("Religar")');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Há portas já em uso');
    assert.deepStrictEqual(await page.$$eval('#confirmList li', (ls) => ls.map((l) => [l.children[0].textContent, l.children[1].textContent])),
      [['outro-app', ':' + port]]);
    assert.strictEqual(await page.textContent('#confirmNote'), 'Iniciar mesmo assim pode falhar, ou o servidor pode subir em outra porta.');
    assert.strictEqual(await page.textContent('#confirmOk'), 'Iniciar mesmo assim');
    await page.click('#confirmCancel');
    assert.strictEqual(view.calls('play').length, 0);

    // With the port free again, "Religar" starts the server in its folder.
    S.cleanup(other.root);
    await goneFrom(page, other.dir);
    await page.click('#pane button:has-text("Religar")');
    await toastSays(page, 'Iniciado. Já já aparece em Ao vivo.');
    assert.deepStrictEqual(view.calls('play').map((c) => c.args), [{ steps: [{ command, cwd: proj.dir }], name: 'api-demo', favId }]);
    await groupIn(page, proj.dir, port);
    await until(page, () => document.querySelector('#pane .status').textContent === 'rodando');
    assert.strictEqual(await S.answers(port), 200);
    assert.strictEqual(await frow.locator('.it-right').textContent(), 'ao vivo');
    assert.strictEqual(await paneText(page, '.info:has-text("Último uso") .big'), 'agora há pouco');

    // "Parar" ends what runs of it.
    await page.click('#pane button:has-text("Parar")');
    await toastEnded(page, 1);
    await goneFrom(page, proj.dir);
    await until(page, () => document.querySelector('#pane .status').textContent === 'parado');
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    S.cleanup(proj.root);
    S.cleanup(other.root);
  }
});

test('rows are told apart: the ports and the script stay in view at every width, the end of the arguments too, and the whole line is on hover', async () => {
  const view = await openPage(bridge, { viewport: { width: 980, height: 680 } });
  const { page } = view;
  const row = (root, port, command) => ({
    root, pid: root, name: 'bin', category: 'dev', ports: [port], project: 'bin', cmd: '', tag: null, service: null,
    command, cwd: '/home/ana/projetos/bin', started: 1000, mem_mb: 100, uptime: 90, procs: 1, protected: false,
  });
  const deep = '/home/ana/projetos/clientes-antigos/loja-node-admin/';
  // [group, the script the row must show]: groups of one name whose
  // commands differ in their script, their port or their last arguments.
  const table = [
    [row(1, 3001, deep + 'node_modules/.bin/vite --porta 3001'), 'vite'],
    [row(2, 3002, deep + 'node_modules/.bin/tsx-watch-servidor --porta 3002'), 'tsx-watch-servidor'],
    [row(3, 3003, deep + 'node_modules/.bin/next --porta 3003'), 'next'],
    [row(4, 8000, 'python3 -m http.server --bind 127.0.0.1 8000'), 'http.server'],
    [row(5, 8001, 'python3 -m http.server --bind 127.0.0.1 8001'), 'http.server'],
    [row(6, 19000, 'python3 ' + deep + 'scripts/listeners.py 19000 45'), 'listeners.py'],
    [row(7, 19001, 'python3 ' + deep + 'scripts/listeners.py 19001 46'), 'listeners.py'],
    [row(8, 19002, 'python3 ' + deep + 'scripts/listeners.py 19002 47'), 'listeners.py'],
  ];
  const list = table.map((t) => t[0]);
  try {
    await page.evaluate((l) => {
      const push = () => window.__QOX__._emit('processes', JSON.stringify({ entries: l, rev: state.rev }));
      push();
      window.__feed = setInterval(push, 1000);
    }, list);
    await until(page, (n) => document.querySelectorAll('#items .item').length === n, list.length);
    for (const width of [980, 900, 1366, 1920]) {
      await page.setViewportSize({ width, height: 700 });
      const rows = await page.$$eval('#items .item .it-sub', (subs) => subs.map((sub) => {
        const box = sub.getBoundingClientRect();
        // A piece shows whole when nothing of it is cut and it lies inside the line.
        const whole = (el) => {
          if (!el) return false;
          const r = el.getBoundingClientRect();
          return el.scrollWidth <= el.clientWidth + 0.5 && r.width > 0 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
        };
        const args = sub.querySelector('.sub-args');
        // Where the arguments' last character is drawn, against their room.
        // The last character before the closing direction mark.
        const text = args && args.firstChild;
        const range = document.createRange();
        if (text) range.setStart(text, text.length - 2);
        if (text) range.setEnd(text, text.length - 1);
        const last = text ? range.getBoundingClientRect() : null;
        const room = args ? args.getBoundingClientRect() : null;
        const head = sub.querySelector('.sub-head');
        return {
          title: sub.title,
          text: sub.textContent.replace(/\u200e/g, ''),
          port: sub.querySelector('.sub-port') && sub.querySelector('.sub-port').textContent,
          portShown: whole(sub.querySelector('.sub-port')),
          script: sub.querySelector('.sub-script') && sub.querySelector('.sub-script').textContent,
          scriptShown: whole(sub.querySelector('.sub-script')),
          args: args && args.textContent.replace(/\u200e/g, ''),
          endShown: !!last && last.left >= room.left - 0.5 && last.right <= room.right + 0.5 && room.right <= box.right + 0.5,
          headCut: !!head && head.scrollWidth > head.clientWidth,
        };
      }));
      rows.forEach((r, i) => {
        const [e, script] = table[i];
        const full = ':' + e.ports[0] + ' · ' + e.command;
        const at = width + ' px, ' + e.command;
        assert.strictEqual(r.text, full, at);
        assert.strictEqual(r.title, full, 'the whole line on hover at ' + at);
        assert.strictEqual(r.port, ':' + e.ports[0] + ' · ', at);
        assert.ok(r.portShown, 'the port shows at ' + at);
        assert.strictEqual(r.script, script, at);
        assert.ok(r.scriptShown, 'the script shows at ' + at);
        assert.ok(r.endShown && full.endsWith(r.args), 'the arguments\' end shows at ' + at + ': ' + r.args);
        if (width <= 980) assert.ok(r.headCut, 'the start gives way at ' + at);
      });
    }
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('a redraw keeps the focus on the control the person put it on, or on its nearest neighbour when that goes', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const g = (root, extra) => Object.assign({
    root, pid: root, name: 'node', category: 'dev', ports: [5000 + root], project: 'p' + root, cmd: 'node server.js',
    command: 'node server.js', cwd: '/w/p' + root, started: 1000 + root, mem_mb: 100, uptime: 90, procs: 1,
    protected: false, tag: null, service: null,
  }, extra || {});
  const push = (entries) => page.evaluate((list) => {
    window.__QOX__._emit('processes', JSON.stringify({ entries: list, rev: state.rev, on_change: true }));
  }, entries);
  // Where the focus is: the row's key and which of its controls ('row' for the row's open control).
  const where = () => page.evaluate(() => {
    const a = document.activeElement;
    const row = a && a.closest('#items .item');
    if (!row) return { row: null, what: a ? a.id || a.tagName : null };
    return { row: row.dataset.id, what: a.classList.contains('row-open') ? 'row' : a.classList.contains('go-btn') ? 'globe' : a.classList.contains('pick') ? 'pick' : a.className };
  });
  const focusOn = (sel) => page.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.__mark = 1; }, sel);
  try {
    await page.waitForFunction(() => state.firstLoad === false, null, { timeout: WAIT });
    const base = [g(11), g(12), g(13)];
    await push(base);
    await until(page, () => document.querySelectorAll('#items .item').length === 3);
    // [what is focused, the next snapshot, where the focus is then, the same element kept]
    const cases = [
      ['#items .item[data-id="12"] .go-btn', base.concat([g(14)]), { row: '12', what: 'globe' }, true, 'another row came'],
      ['#items .item[data-id="12"] .go-btn', [g(11), g(12, { command: 'node server.js --inspect' }), g(13), g(14)], { row: '12', what: 'globe' }, false, 'its own row changed'],
      ['#items .item[data-id="12"] .pick', [g(11), g(12, { mem_mb: 300, command: 'node server.js --inspect' }), g(13), g(14, { project: 'q14' })], { row: '12', what: 'pick' }, true, 'other rows changed'],
      ['#items .item[data-id="12"] .pick', [g(11), g(12, { project: 'novo' }), g(13), g(14)], { row: '12', what: 'pick' }, false, 'its row renamed'],
      ['#items .item[data-id="12"] .go-btn', [g(11), g(12, { ports: [] }), g(13), g(14)], { row: '12', what: 'pick' }, false, 'its globe went: the control beside it'],
      ['#items .item[data-id="12"] > .row-open', [g(11), g(13), g(14)], { row: '13', what: 'row' }, false, 'its row went'],
    ];
    for (const [sel, next, want, same, what] of cases) {
      await focusOn(sel);
      await push(next);
      await until(page, (n) => state.entries.length === n && document.querySelectorAll('#items .item').length === n, next.length);
      assert.deepStrictEqual(await where(), want, what);
      assert.strictEqual(await page.evaluate(() => document.activeElement.__mark === 1), same, what + ': the element itself kept');
    }

    // The pane drawn again for a changed group keeps its button too.
    await page.click('#items .item[data-id="13"]');
    await page.locator('#pane .acts button:has-text("Encerrar")').focus();
    await push([g(11), g(13, { ports: [5013, 6013] }), g(14)]);
    await until(page, () => document.querySelectorAll('#pane .cmd').length > 0 && state.entries.some((e) => e.ports.length === 2));
    await until(page, () => /6013/.test(document.getElementById('pane').textContent));
    assert.strictEqual(await page.evaluate(() => document.getElementById('pane').contains(document.activeElement) && document.activeElement.textContent.trim()), 'Encerrar');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a pushed snapshot: new rows, services, protected groups, the footer, search, and the bulk stop that asks first', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const g = pushedGroup;
  const feed = (entries) => feedEverySecond(page, entries);
  try {
    const first = [
      g(101, 'dev', { project: 'loja', ports: [5173] }),
      g(102, 'db', { name: 'postgres', ports: [5432], service: 'postgresql.service', mem_mb: 300, cwd: null }),
      g(103, 'dev', { name: 'caddy', ports: [4000], protected: true, mem_mb: 5000 }),
    ];
    await feed(first);
    await until(page, () => state.entries.length === 3 && state.entries[0].root === 101);
    const lists = view.calls('fav_list').length;
    await feed(first.concat([g(104, 'dev', { project: 'api', ports: [8080] })]));
    await until(page, () => document.querySelector('#items .item[data-id="104"]') !== null);
    // Only the group that was not there before lights up.
    assert.deepStrictEqual(await page.$$eval('#items .item', (rs) => rs.map((r) => [r.dataset.id, r.classList.contains('new')])),
      [['101', false], ['103', false], ['104', true]]);
    assert.strictEqual(await page.textContent('#sideFoot'), '4 em execução · 500 MB');
    assert.strictEqual(await page.textContent('#modes .mode[data-mode="live"] .mode-count'), '3');
    assert.strictEqual(view.calls('fav_list').length, lists, 'the same revision fetches no lists');

    await page.click('#chips .chip[data-filter="db"]');
    const svc = page.locator('#items .item[data-id="102"] .badge');
    assert.strictEqual(await svc.textContent(), 'serviço');
    assert.strictEqual(await svc.getAttribute('title'), 'Serviço do sistema: postgresql.service');
    await page.click('#items .item[data-id="102"]');
    assert.strictEqual(await page.textContent('#pane .ph-sub'), 'Banco de dados · postgres · serviço do sistema “postgresql.service”');

    // A protected dev server: no stop, but still the browser.
    await page.click('#chips .chip[data-filter="dev"]');
    await page.click('#items .item[data-id="103"]');
    assert.strictEqual(await page.textContent('#pane .status'), 'protegido');
    assert.strictEqual(await page.locator('#pane .acts button:has-text("Encerrar")').count(), 0);
    assert.strictEqual(await page.locator('#pane .acts button:has-text("Abrir no navegador")').count(), 1);
    assert.strictEqual(await page.locator('#pane .acts button:has-text("Salvar como favorito")').count(), 0);

    // The overview's bulk buttons ask first; declining ends nothing.
    await page.evaluate(() => { state.focus.live = null; renderPane(); });
    assert.deepStrictEqual(await page.$$eval('#pane .info-grid.stats3 .big', (bs) => bs.map((b) => b.textContent)), ['2', '1', '500 MB']);
    await page.click('#pane .kill-box:has-text("dev servers") button');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Encerrar 2 grupos de processos?');
    assert.strictEqual(await page.textContent('#confirmNote'), 'Cada servidor é encerrado junto com os processos que ele iniciou.');
    await page.click('#confirmCancel');
    await page.click('#pane .kill-box:has-text("bancos") button');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Encerrar 1 grupo de processos?');
    assert.match(await page.textContent('#confirmNote'), /^“postgresql\.service” é um serviço do sistema: ele é parado pelo próprio sistema/);
    await page.keyboard.press('Escape');
    await until(page, () => !document.getElementById('confirm').open);
    assert.strictEqual(view.calls('kill_category').length + view.calls('kill_roots').length, 0);

    // Search over everything a row holds; nothing found says so.
    await page.fill('#q', 'server.js');
    assert.strictEqual(await page.locator('#items .item').count(), 3);
    await page.fill('#q', 'nada assim');
    assert.strictEqual(await page.textContent('#items .empty b'), 'Nada encontrado');
    await page.fill('#q', '');
    await page.click('#chips .chip[data-filter="idle"]');
    assert.strictEqual(await page.textContent('#items .empty b'), 'Tudo limpo');
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('a changed count is written in place, a box that comes or goes is shown or hidden where it stands, and the live dot pings only for the list on screen', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const g = pushedGroup;
  const feed = (entries) => feedEverySecond(page, entries);
  const dot = () => page.evaluate(() => document.getElementById('live').className);
  // What the overview and the footer hold now: the elements a count lives
  // in, compared by identity after the next snapshot (the words themselves go
  // in new text nodes).
  const keep = () => page.evaluate(() => {
    const pane = document.getElementById('pane');
    const foot = document.getElementById('sideFoot');
    window.__kept = [...pane.querySelectorAll('*'), ...foot.querySelectorAll('*')];
  });
  const same = () => page.evaluate(() => {
    const pane = document.getElementById('pane');
    const foot = document.getElementById('sideFoot');
    const now = [...pane.querySelectorAll('*'), ...foot.querySelectorAll('*')];
    return now.length === window.__kept.length && now.every((n, i) => n === window.__kept[i]);
  });
  const pane = () => page.evaluate(() => ({
    figures: Array.from(document.querySelectorAll('#pane .stats3 .big'), (b) => b.textContent),
    boxes: Array.from(document.querySelectorAll('#pane .kill-box:not([hidden])'), (b) => [b.querySelector('.muted').textContent, b.querySelector('button').textContent]),
    foot: document.getElementById('sideFoot').textContent,
    clean: Array.from(document.querySelectorAll('#pane .empty:not([hidden]) b'), (b) => b.textContent),
  }));
  try {
    await feed([g(201, 'dev', { ports: [3000] }), g(202, 'db', { name: 'postgres', ports: [5432], mem_mb: 300 })]);
    await until(page, () => state.entries.length === 2 && state.entries[0].root === 201 &&
      document.querySelector('#pane .stats3 .big').textContent === '1');
    await keep();
    const before = await dot();

    // A program that opens a port under "Outros", hidden behind the "Dev"
    // chip: the counts change, the list on screen does not.
    await feed([g(201, 'dev', { ports: [3000] }), g(202, 'db', { name: 'postgres', ports: [5432], mem_mb: 300 }),
      g(301, 'other', { name: 'java', ports: [9000] })]);
    await until(page, () => document.getElementById('sideFoot').textContent.startsWith('3 '));
    assert.strictEqual(await dot(), before, 'a hidden category is no news on screen');
    assert.ok(await same(), 'the pane and the footer keep their elements');

    // A second dev server: the figures change in place, and the dot pings.
    await feed([g(201, 'dev', { ports: [3000] }), g(203, 'dev', { ports: [4000], mem_mb: 50 }),
      g(202, 'db', { name: 'postgres', ports: [5432], mem_mb: 300 }), g(301, 'other', { name: 'java', ports: [9000] })]);
    await until(page, () => document.querySelector('#pane .stats3 .big').textContent === '2');
    assert.deepStrictEqual(await pane(), {
      figures: ['2', '1', '450 MB'],
      boxes: [['2 em execução, junto com os processos que cada um iniciou', 'Encerrar 2'],
        ['1 em execução. O app pede para fecharem antes de forçar', 'Encerrar 1']],
      foot: '4 em execução · 550 MB',
      clean: [],
    });
    assert.ok(await same(), 'only the texts changed');
    const pinged = await dot();
    assert.notStrictEqual(pinged, before);

    // Choosing another chip is the person's own act: no ping, now or with
    // the next snapshot.
    await page.click('#chips .chip[data-filter="other"]');
    const at = await page.evaluate(() => state.lastPush);
    await until(page, (t) => state.lastPush > t, at);
    assert.strictEqual(await dot(), pinged);
    await page.click('#chips .chip[data-filter="dev"]');

    // The last dev server goes, then the database: their boxes go where
    // they stand, "Tudo limpo" comes, and the pane keeps its elements. The
    // keyboard on the box that goes moves to the other box's button.
    await page.locator('#pane .kill-box:has-text("dev servers") button').focus();
    await feed([g(202, 'db', { name: 'postgres', ports: [5432], mem_mb: 300 })]);
    await until(page, () => document.querySelector('#pane .stats3 .big').textContent === '0');
    assert.deepStrictEqual(await pane(), {
      figures: ['0', '1', '300 MB'],
      boxes: [['1 em execução. O app pede para fecharem antes de forçar', 'Encerrar 1']],
      foot: '1 em execução · 300 MB',
      clean: [],
    });
    assert.strictEqual(await page.evaluate(() => document.activeElement.closest('.kill-box').textContent.includes('bancos')), true);
    assert.notStrictEqual(await dot(), pinged);
    await feed([]);
    await until(page, () => state.entries.length === 0 && document.querySelector('#pane .stats3 .big:nth-child(1)') !== null &&
      document.querySelectorAll('#pane .stats3 .big')[1].textContent === '0');
    assert.deepStrictEqual(await pane(), { figures: ['0', '0', '0 MB'], boxes: [], foot: '0 em execução · 0 MB', clean: ['Tudo limpo'] });
    assert.ok(await same(), 'boxes that come and go keep the pane\'s elements');
    await feed([g(204, 'dev', { ports: [5000] })]);
    await until(page, () => document.querySelector('#pane .stats3 .big').textContent === '1');
    assert.deepStrictEqual((await pane()).boxes, [['1 em execução, junto com os processos que cada um iniciou', 'Encerrar 1']]);
    assert.deepStrictEqual((await pane()).clean, []);
    assert.ok(await same());
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('before the first snapshot the list waits; a chip that hides the shown group empties the pane; ports of two unreadable owners are two rows', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const view = await openPage(bridge, {
    prepare: (p) => p.route('**/invoke', async (route) => {
      let body = {};
      try {
        body = JSON.parse(route.request().postData() || '{}');
      } catch (e) {
        // not a command: let it through
      }
      if (body.cmd === 'scan') await held;
      await route.continue();
    }),
  });
  const { page } = view;
  const g = (root, category, extra) => Object.assign({
    root, pid: root, name: 'node', category, ports: [], project: null, cmd: 'node server.js', command: 'npm run dev',
    cwd: '/w/p' + root, started: 1000 + root, mem_mb: 100, uptime: 90, procs: 2, protected: false, tag: null, service: null,
  }, extra || {});
  const feed = (entries) => page.evaluate((list) => {
    clearInterval(window.__feed);
    const push = () => window.__QOX__._emit('processes', JSON.stringify({ entries: list, rev: state.rev }));
    push();
    window.__feed = setInterval(push, 1000);
  }, entries);
  try {
    // No snapshot yet: neither "Tudo limpo" nor "0 em execução".
    assert.strictEqual(await page.textContent('#items .empty b'), 'Lendo os processos…');
    assert.strictEqual(await page.textContent('#sideFoot'), 'Lendo os processos…');
    assert.strictEqual(await page.locator('#pane .empty').count(), 0);
    // Nor any figure: no count on "Ao vivo" and the chips, no zeros in the pane.
    const figures = () => page.evaluate(() => ({
      mode: document.querySelector('#modes .mode[data-mode="live"] .mode-count').textContent,
      chips: Array.from(document.querySelectorAll('#chips .chip-count'), (c) => c.textContent).join('|'),
      pane: Array.from(document.querySelectorAll('#pane .info-grid .big'), (b) => b.textContent),
    }));
    const before = await figures();
    assert.strictEqual(before.mode, '');
    assert.match(before.chips, /^\|*$/);
    assert.deepStrictEqual(before.pane, ['…', '…', '…']);
    release();
    await until(page, () => state.loaded);
    const after = await figures();
    assert.match(after.mode, /^\d+$/);
    assert.match(after.chips, /^\d+(\|\d+)*$/);
    assert.ok(after.pane.every((t) => t !== '…'), after.pane.join(' '));

    await feed([
      g(201, 'dev', { project: 'loja', ports: [3000] }),
      g(202, 'db', { name: 'postgres', ports: [5432] }),
      g(0, 'other', { pid: 0, name: 'ana', ports: [8081], protected: true, cwd: null, command: '', procs: 0 }),
      g(0, 'other', { pid: 0, name: 'bruno', ports: [8082], protected: true, cwd: null, command: '', procs: 0 }),
    ]);
    await until(page, () => state.entries.length === 4 && document.querySelector('#items .item[data-id="201"]'));
    await page.click('#items .item[data-id="201"]');
    assert.strictEqual(await paneText(page, 'h2'), 'loja');
    // The databases chip no longer lists "loja": its detail leaves the pane.
    await page.click('#chips .chip[data-filter="db"]');
    assert.strictEqual(await paneText(page, 'h2'), 'Ao vivo');
    await page.click('#chips .chip[data-filter="dev"]');
    assert.strictEqual(await paneText(page, 'h2'), 'loja');

    await page.click('#chips .chip[data-filter="other"]');
    const ids = await page.$$eval('#items .item', (rs) => rs.map((r) => r.dataset.id));
    assert.strictEqual(ids.length, 2);
    assert.notStrictEqual(ids[0], ids[1]);
    for (const [i, name] of [[1, 'bruno'], [0, 'ana']]) {
      await page.click(`#items .item:nth-child(${i + 1})`);
      assert.strictEqual(await paneText(page, 'h2'), name);
      assert.strictEqual(await page.locator('#items .item.on').count(), 1);
    }
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('a group the core marks new is drawn from the next snapshot on, unless it is already on screen', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const g = (root, extra) => pushedGroup(root, 'dev', Object.assign({ ports: [4000 + root], project: 'p' + root }, extra));
  const push = (entries) => feedEverySecond(page, entries, true);
  const rows = () => page.evaluate(() => Array.from(document.querySelectorAll('#items .item'), (r) => r.dataset.id).sort());
  const drawn = async (want) => {
    await page.waitForFunction((w) => JSON.stringify(Array.from(document.querySelectorAll('#items .item'), (r) => r.dataset.id).sort()) === w,
      JSON.stringify(want), { timeout: WAIT, polling: 100 });
  };
  try {
    await page.waitForFunction(() => state.firstLoad === false, null, { timeout: WAIT });
    await page.click('#chips .chip[data-filter="all"]');
    await push([g(1)]);
    await drawn(['1']);
    // A server one scan saw: counted nowhere, drawn nowhere.
    await push([g(1), g(2, { new: true })]);
    await page.waitForFunction(() => state.lastPush > Date.now() - 500, null, { timeout: WAIT });
    assert.deepStrictEqual(await rows(), ['1']);
    assert.strictEqual(await page.evaluate(() => state.entries.length), 1);
    // The next scan still has it: now it is news.
    await push([g(1), g(2)]);
    await drawn(['1', '2']);
    // Already on screen (the page's own scan after the person's act), a
    // group marked new stays.
    await push([g(1), g(2), g(3)]);
    await drawn(['1', '2', '3']);
    await push([g(1), g(2), g(3, { new: true })]);
    await page.waitForFunction(() => state.lastPush > Date.now() - 500, null, { timeout: WAIT });
    assert.deepStrictEqual(await rows(), ['1', '2', '3']);
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('the page tells the core what the process view shows: the chip\'s categories, the groups open in the pane, the memory\'s precision, or that another section is open; again only when that changes', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const told = () => view.calls('processes_view').map((c) => c.args.view);
  const mem = [{ from: 0, step: 1 }, { from: 1024, step: 102.4 }];
  const live = (categories, rows) => ({ live: true, categories, protected: true, portless: true, rows: rows || [], mem, history: false });
  const toldMore = async (n) => {
    for (const end = Date.now() + WAIT; told().length <= n && Date.now() < end;) await page.waitForTimeout(50);
  };
  // Each act tells once, what it now shows.
  const act = async (what, want) => {
    const n = told().length;
    await what();
    await toldMore(n);
    assert.deepStrictEqual(told().slice(n), [want]);
  };
  try {
    await until(page, () => state.loaded && !state.firstLoad);
    await toldMore(0);
    // At start: the chip "Dev", nothing open in the pane.
    assert.deepStrictEqual(told(), [live(['dev'])]);

    await feedEverySecond(page, [
      pushedGroup(301, 'dev', { ports: [3000], project: 'loja' }),
      pushedGroup(302, 'idle', { name: 'bash' }),
    ], true);
    await until(page, () => document.querySelector('#items .item[data-id="301"]'));
    // Snapshots that draw the same view tell nothing.
    const at = await page.evaluate(() => state.lastPush);
    await until(page, (t) => state.lastPush > t + 1500, at);
    assert.strictEqual(told().length, 1);

    await act(() => page.click('#chips .chip[data-filter="idle"]'), live(['idle']));
    await act(() => page.click('#chips .chip[data-filter="other"]'), live(['other', 'infra']));
    await act(() => page.click('#chips .chip[data-filter="all"]'), live(['dev', 'db', 'infra', 'idle', 'other']));
    await act(() => page.click('#items .item[data-id="301"]'), live(['dev', 'db', 'infra', 'idle', 'other'], ['301']));
    await act(() => page.click('#items .item[data-id="302"] .pick'), live(['dev', 'db', 'infra', 'idle', 'other'], ['302', '301']));
    await act(() => page.click('#modes .mode[data-mode="fav"]'), { live: false, mem, history: false });
    await act(() => page.click('#modes .mode[data-mode="hist"]'), { live: false, mem, history: true });
    await act(() => page.click('#modes .mode[data-mode="live"]'), live(['dev', 'db', 'infra', 'idle', 'other'], ['302', '301']));
    // The core read every one of them (a refused one is logged).
    await assertClean(assert, view);
  } finally {
    await page.evaluate(() => clearInterval(window.__feed)).catch(() => {});
    await view.close();
  }
});

test('the history is read only while its list is on screen: elsewhere a snapshot with a new history reads nothing, and the section bar shows the count the core sent', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  const reads = () => view.calls('history_list').length;
  const push = (historyRev, count) => page.evaluate(([r, n]) => {
    window.__QOX__._emit('processes', JSON.stringify({
      entries: [], rev: state.rev, history_rev: r, history_count: n, on_change: true,
    }));
  }, [historyRev, count]);
  const count = () => page.textContent('#modes .mode[data-mode="hist"] .mode-count');
  try {
    await until(page, () => state.loaded && !state.firstLoad);
    const n = reads();
    for (let r = 1000; r < 1005; r++) {
      await push(r, 7);
      await until(page, (want) => state.histWant === want, r);
    }
    await until(page, () => document.querySelector('#modes .mode[data-mode="hist"] .mode-count').textContent === '7');
    await page.click('#modes .mode[data-mode="fav"]');
    await push(1005, 8);
    await until(page, () => document.querySelector('#modes .mode[data-mode="hist"] .mode-count').textContent === '8');
    assert.strictEqual(reads(), n, 'a history not on screen is not read');

    // Opened, the list is read once; a new revision on screen is read again.
    await page.click('#modes .mode[data-mode="hist"]');
    await until(page, (want) => state.histRev === want, 1005);
    assert.strictEqual(reads(), n + 1);
    await push(1006, 8);
    await until(page, (want) => state.histRev === want, 1006);
    assert.strictEqual(reads(), n + 2);
    // The count is now the list's own (the real core's).
    assert.strictEqual(await count(), String(await page.evaluate(() => state.history.length)));
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('running times go on between snapshots: a row reads "1 min" when its minute comes, and the pane counts the seconds of a group just started', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await until(page, () => state.loaded && !state.firstLoad);
    // One snapshot, as a quiet core sends it, and no other.
    await page.evaluate((list) => {
      window.__QOX__._emit('processes', JSON.stringify({ entries: list, rev: state.rev, on_change: true }));
    }, [pushedGroup(611, 'dev', { ports: [4611], project: 'relogio', uptime: 58.6 }),
      pushedGroup(612, 'dev', { ports: [4612], project: 'novo', uptime: 5 })]);
    const age = () => page.textContent('#items .item[data-id="611"] [data-age]');
    await until(page, () => !!document.querySelector('#items .item[data-id="611"] [data-age]'));
    assert.strictEqual(await age(), 'agora');
    await until(page, () => document.querySelector('#items .item[data-id="611"] [data-age]').textContent === '1 min');
    await page.click('#items .item[data-id="612"]');
    await until(page, () => !!document.querySelector('#pane [data-live="up"]'));
    const first = await page.textContent('#pane [data-live="up"]');
    assert.match(first, /^\d+s$/);
    await until(page, (was) => {
      const now = document.querySelector('#pane [data-live="up"]').textContent;
      return /^\d+s$/.test(now) && now !== was;
    }, first);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
