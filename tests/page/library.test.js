'use strict';
// "Favoritos", "Histórico" and the watched addresses against the real core.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const S = require('./support/servers');
const { toastEnded } = require('./support/panel');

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

async function toastSays(page, text) {
  await until(page, (t) => document.getElementById('toast').textContent === t, text);
}

async function groupIn(page, dir, port) {
  const handle = await until(page, ([d, p]) => {
    const e = state.entries.find((x) => x.cwd === d && x.ports.includes(p));
    return e ? e.root : null;
  }, [dir, port]);
  return handle.jsonValue();
}

async function schemeError(page) {
  await page.click('#schemeForm button[type="submit"]');
  return page.textContent('#schemeErr');
}

test('the scheme editor refuses a bad port and a bad address with their texts; a scheme is saved, kept once, edited and deleted', async () => {
  const proj = S.makeProject('loja');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#modes .mode[data-mode="fav"]');
    assert.strictEqual(await page.textContent('#pane h2'), 'Favoritos');
    assert.strictEqual(await page.textContent('#pane .empty b'), 'Nenhum esquema salvo');
    assert.strictEqual(await page.textContent('#items .empty b'), 'Nenhum esquema');

    await page.click('#sideFoot button:has-text("Novo esquema")');
    await page.waitForSelector('#scheme[open]');
    assert.strictEqual(await page.textContent('#schemeTitle'), 'Novo esquema');
    assert.strictEqual(await page.locator('#schemeSteps .step-edit').count(), 1);
    assert.strictEqual(await schemeError(page), 'Dê um nome ao esquema.');
    await page.fill('#schemeName', 'Loja completa');
    await page.fill('#schemeSteps .s-cmd', 'python3 serve.py 3000');
    await page.fill('#schemeSteps .s-cwd', proj.dir);
    // "Adicionar passo" puts the cursor in the new row; an empty row is refused until removed.
    await page.click('#schemeAdd');
    assert.strictEqual(await page.evaluate(() => document.activeElement === document.querySelectorAll('#schemeSteps .s-cmd')[1]), true);
    assert.strictEqual(await schemeError(page), 'Todo passo precisa de um comando.');
    await page.click('#schemeSteps .step-edit:nth-child(2) button[title="Remover passo"]');

    for (const bad of ['3000; 0', '70000', '30a0']) {
      await page.fill('#schemePorts', bad);
      assert.strictEqual(await schemeError(page), 'Portas devem ser números de 1 a 65535.', bad);
    }
    await page.fill('#schemePorts', '3000;3001,,3002');
    for (const bad of ['ftp://loja.example', 'http://localhost:3000/a b', 'localhost:3000']) {
      await page.fill('#schemeUrl', bad);
      assert.strictEqual(await schemeError(page), 'O link precisa começar com http:// ou https:// e não ter espaços.', bad);
    }
    assert.strictEqual(view.calls('fav_save').length, 0, 'nothing is saved while a field is wrong');
    await page.fill('#schemeUrl', 'http://localhost:3001');
    await page.click('#schemeForm button[type="submit"]');
    await toastSays(page, 'Esquema “Loja completa” salvo em Favoritos.');
    assert.strictEqual(await page.evaluate(() => document.getElementById('scheme').open), false);
    assert.deepStrictEqual(view.calls('fav_save')[0].args.fav, {
      id: '', name: 'Loja completa', steps: [{ command: 'python3 serve.py 3000', cwd: proj.dir }],
      // The box follows the ports the editor opened with: none for a new scheme.
      ports: [3000, 3001, 3002], url: 'http://localhost:3001', auto_open: false, created: 0, last_run: null,
    });

    // The new scheme is focused.
    await until(page, () => document.querySelector('#pane h2').textContent === 'Loja completa');
    const id = await page.evaluate(() => state.focus.fav);
    assert.strictEqual(await page.textContent(`#items .item[data-id="${id}"] .it-sub`), '1 passo · :3000 :3001 :3002');
    assert.strictEqual(await page.textContent('#pane .status'), 'parado');
    assert.deepStrictEqual(await page.$$eval('#pane .info:has-text("Portas") .port', (ps) => ps.map((p) => p.textContent)),
      ['3000', '3001', '3002']);
    assert.strictEqual(await page.textContent('#pane .info:has-text("Último uso") .big'), 'nunca');
    assert.strictEqual(await page.textContent('#pane .info:has-text("Navegador") .info-body'),
      'http://localhost:3001Só abre quando você clica em Abrir.');
    const open = page.locator('#pane button:has-text("Abrir no navegador")');
    assert.strictEqual(await open.isDisabled(), true);
    assert.strictEqual(await open.getAttribute('title'), 'Religue o esquema primeiro');

    // The same steps as a new scheme are not saved twice.
    await page.click('#sideFoot button:has-text("Novo esquema")');
    await page.fill('#schemeName', 'Outra loja');
    await page.fill('#schemeSteps .s-cmd', ' PYTHON3 serve.py 3000 ');
    await page.fill('#schemeSteps .s-cwd', proj.dir + '/');
    await page.click('#schemeForm button[type="submit"]');
    await toastSays(page, 'Já existe um esquema igual: “Loja completa”.');
    assert.strictEqual(view.calls('fav_save').length, 1);
    assert.strictEqual(await page.evaluate(() => state.favorites.length), 1);

    // Edited in place.
    await page.click('#pane button:has-text("Editar")');
    assert.strictEqual(await page.textContent('#schemeTitle'), 'Editar esquema');
    assert.strictEqual(await page.inputValue('#schemePorts'), '3000, 3001, 3002');
    await page.fill('#schemeName', 'Loja nova');
    await page.click('#schemeForm button[type="submit"]');
    await toastSays(page, 'Esquema “Loja nova” atualizado.');
    assert.strictEqual(view.calls('fav_save')[1].args.fav.id, id);
    await until(page, () => document.querySelector('#pane h2').textContent === 'Loja nova');

    // Deleted after its question.
    await page.click('#pane button:has-text("Excluir")');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Excluir “Loja nova”?');
    assert.strictEqual(await page.textContent('#confirmNote'), 'Só remove o esquema salvo. Nada que esteja rodando é encerrado.');
    assert.strictEqual(await page.textContent('#confirmOk'), 'Excluir');
    await page.click('#confirmOk');
    await until(page, () => state.favorites.length === 0 && document.querySelector('#pane .empty b').textContent === 'Nenhum esquema salvo');
    assert.deepStrictEqual(view.calls('fav_delete').map((c) => c.args), [{ id }]);
    assert.strictEqual(await page.evaluate(() => state.focus.fav), null);
    await assertClean(assert, view);
  } finally {
    await view.close();
    S.cleanup(proj.root);
  }
});

test('a two-step scheme with one step running shows "rodando 1/2", and "Parar" ends only that group', async () => {
  const a = S.makeProject('front');
  const b = S.makeProject('back');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const pa = await S.freePort();
    const pb = await S.freePort();
    await S.startDetached(a.dir, pa);
    const saved = await page.evaluate((fav) => invoke('fav_save', { fav }), {
      name: 'Sistema', steps: [{ command: 'python3 serve.py ' + pa, cwd: a.dir }, { command: 'python3 serve.py ' + pb, cwd: b.dir }],
      ports: [pa, pb],
    });
    const root = await groupIn(page, a.dir, pa);
    await page.evaluate(() => refresh());
    await page.click('#modes .mode[data-mode="fav"]');
    await page.click(`#items .item[data-id="${saved.id}"]`, { timeout: WAIT });
    await until(page, () => document.querySelector('#pane .status').textContent === 'rodando 1/2');
    assert.strictEqual(await page.textContent(`#items .item[data-id="${saved.id}"] .it-right`), 'ao vivo');
    await page.click('#pane button:has-text("Parar")');
    await toastEnded(page, 1);
    assert.deepStrictEqual(view.calls('kill_roots').map((c) => c.args), [{ roots: [root] }]);
    await until(page, () => document.querySelector('#pane .status').textContent === 'parado');
    await assertClean(assert, view);
  } finally {
    await view.close();
    S.cleanup(a.root);
    S.cleanup(b.root);
  }
});

test('"Limpar histórico" waits for a finished item, asks, and keeps what still runs', async () => {
  const a = S.makeProject('primeiro');
  const b = S.makeProject('segundo');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    // Items left by the tests before this one are cleared first.
    await page.evaluate(() => invoke('history_clear'));
    const pa = await S.freePort();
    const pb = await S.freePort();
    await S.startDetached(a.dir, pa);
    await S.startDetached(b.dir, pb);
    const ra = await groupIn(page, a.dir, pa);
    await groupIn(page, b.dir, pb);
    await page.click('#modes .mode[data-mode="hist"]');
    await until(page, ([x, y]) => [x, y].every((d) => state.history.some((it) => it.cwd === d && it.ended === null)), [a.dir, b.dir]);
    const clear = page.locator('#sideFoot button:has-text("Limpar histórico")');
    // The history holds every dev server of the machine, so other tests' servers may have finished too.
    const foot = () => page.evaluate(() => [document.querySelector('#sideFoot button').disabled,
      state.history.filter((it) => it.ended !== null).length]);
    const [off, done] = await foot();
    assert.strictEqual(off, done === 0, 'disabled exactly while nothing has finished');
    const mine = (dirs) => page.evaluate((ds) => state.history.filter((it) => ds.includes(it.cwd)).map((it) => it.id), dirs);
    for (const id of await mine([a.dir, b.dir])) {
      assert.strictEqual(await page.textContent(`#items .item[data-id="${id}"] .it-right`), 'ao vivo');
    }
    assert.strictEqual(await page.textContent('#items .day'), 'Hoje');

    await page.evaluate((root) => killEntries([byRoot(root)]), ra);
    await until(page, (d) => state.history.some((it) => it.cwd === d && it.how === 'killed'), a.dir);
    await until(page, () => !document.querySelector('#sideFoot button').disabled);
    await clear.click();
    await page.waitForSelector('#confirm[open]');
    const n = (await foot())[1];
    assert.ok(n >= 1);
    assert.strictEqual(await page.textContent('#confirmTitle'), `Limpar ${n} ${n === 1 ? 'registro' : 'registros'} do histórico?`);
    assert.strictEqual(await page.textContent('#confirmNote'), 'O que ainda está rodando continua na lista. Seus favoritos não são afetados.');
    assert.strictEqual(await page.textContent('#confirmOk'), 'Limpar');
    await page.click('#confirmOk');
    await until(page, (d) => !state.history.some((it) => it.cwd === d), a.dir);
    assert.strictEqual(view.calls('history_clear').length, 2);
    assert.deepStrictEqual(await page.evaluate((ds) => state.history.filter((it) => ds.includes(it.cwd)).map((it) => [it.name, it.ended]),
      [a.dir, b.dir]), [['segundo', null]]);
    const [left] = await mine([b.dir]);
    assert.strictEqual(await page.textContent(`#items .item[data-id="${left}"] .it-name`), 'segundo');
    await assertClean(assert, view);
  } finally {
    await view.close();
    S.cleanup(a.root);
    S.cleanup(b.root);
  }
});

test('the "Endereços" tab shows what the watch finds, and a site going down and back is announced', async () => {
  const site = http.createServer((req, res) => res.end('ok'));
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const upUrl = `http://127.0.0.1:${site.address().port}/`;
  const downPort = await S.freePort();
  const downUrl = `http://127.0.0.1:${downPort}`;
  const watched = await startBridge({
    prepare(dirs) {
      const data = path.join(dirs.data, 'zud.iruvoro.rozazov');
      fs.mkdirSync(data, { recursive: true });
      fs.writeFileSync(path.join(data, 'server.json'), JSON.stringify({ watch: [upUrl, downUrl] }));
    },
  });
  const view = await openPage(watched);
  const { page } = view;
  let back = null;
  try {
    // The tab as the server window hosts it: a dialog in sections drawn by `watchDraw`.
    await page.evaluate((configured) => {
      const dlg = sectionsDialog({
        cls: 'server',
        title: 'Servidor',
        tabs: [{ id: 'sites', label: 'Endereços', mark: icon('globe') }],
        draw: () => watchDraw(configured),
      });
      watchView.redraw = () => {
        dlg.redraw();
        dlg.note('sites', watchNote(), true);
      };
      dlg.dialog.showModal();
      dlg.show('sites');
      window.__srv = dlg;
    }, [upUrl, downUrl]);
    const lines = () => page.$$eval('.sites .site', (ss) => ss.map((s) => [s.querySelector('.it-name').textContent, s.querySelector('.it-sub').textContent]));
    const heading = () => page.textContent('.sections.server .set-head h3');
    const upName = upUrl.slice(7, -1);
    const downName = downUrl.slice(7);
    assert.strictEqual(await heading(), 'Os 2 no ar');
    assert.deepStrictEqual(await lines(), [[upName, 'ainda não conferido'], [downName, 'ainda não conferido']]);
    assert.match(await page.textContent('.sections.server .set-head p'), /^O Qox Util pede cada endereço a cada 3 minutos/);

    // One failed look is not yet "down".
    await page.click('.sections.server button:has-text("Conferir agora")');
    await until(page, () => document.querySelectorAll('.sites .site-dot.warn').length === 1);
    assert.deepStrictEqual(await lines(), [
      [upName, 'no ar · conferido agora há pouco'],
      [downName, 'falhou na última conferência (não deu para conectar); se repetir, aviso'],
    ]);
    assert.strictEqual(await page.getAttribute('#openServer', 'title'), 'Servidor: publicar e cuidar da sua máquina');

    // The second is: the heading, the line, the toast, the tab's note and the server button say so.
    await page.click('.sections.server button:has-text("Conferir agora")');
    await toastSays(page, downName + ' saiu do ar: não deu para conectar.');
    await until(page, () => document.querySelector('.sections.server .set-head h3').textContent === '1 de 2 fora do ar');
    assert.match((await lines())[1][1], /^fora do ar há \d+s: não deu para conectar$/);
    assert.strictEqual(await page.getAttribute('#openServer', 'title'), 'Servidor · ' + downName + ' fora do ar');
    assert.strictEqual(await page.evaluate(() => document.getElementById('openServer').classList.contains('alert')), true);
    assert.strictEqual(await page.textContent('.sections.server .set-tab-note.warn'), 'fora');

    // Back up after one good look.
    back = http.createServer((req, res) => res.end('ok'));
    await new Promise((r) => back.listen(downPort, '127.0.0.1', r));
    await page.click('.sections.server button:has-text("Conferir agora")');
    await toastSays(page, downName + ' voltou ao ar.');
    await until(page, () => document.querySelector('.sections.server .set-head h3').textContent === 'Os 2 no ar');
    assert.strictEqual(await page.getAttribute('#openServer', 'title'), 'Servidor: publicar e cuidar da sua máquina');
    assert.strictEqual(await page.textContent('.sections.server .set-tab-note'), '');
    assert.strictEqual(view.calls('watch_check').length, 3);
    await assertClean(assert, view);
  } finally {
    await view.close();
    await watched.stop();
    site.close();
    if (back) back.close();
  }
});

test('steps that fail to start are listed with their errors in a dialog with only "Ok"', async () => {
  const proj = S.makeProject('quebrado');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const missing = proj.dir + '/sumiu';
    const saved = await page.evaluate((fav) => invoke('fav_save', { fav }), {
      name: 'Meio quebrado',
      steps: [
        { command: 'true', cwd: proj.dir },
        { command: 'echo deu ruim; exit 3', cwd: proj.dir },
        { command: 'true', cwd: missing },
      ],
    });
    await page.evaluate(() => refresh());
    await page.click('#modes .mode[data-mode="fav"]');
    await page.click(`#items .item[data-id="${saved.id}"]`, { timeout: WAIT });
    await page.click('#pane button:has-text("Religar")');
    await page.waitForSelector('#confirm[open]', { timeout: WAIT });
    assert.strictEqual(await page.textContent('#confirmTitle'), '2 de 3 passos falharam');
    assert.deepStrictEqual(await page.$$eval('#confirmList li', (ls) => ls.map((l) => [l.children[0].textContent, l.children[1].textContent])),
      [['echo deu ruim; exit 3', 'quebrado'], ['true', 'sumiu']]);
    assert.strictEqual(await page.textContent('#confirmNote'),
      // The output's last meaningful line first, then the whole text.
      'deu ruim\n\nencerrou logo ao iniciar (exit code: 3):\ndeu ruim\n\na pasta não existe: ' + missing);
    assert.strictEqual(await page.isVisible('#confirmCancel'), false);
    assert.strictEqual(await page.textContent('#confirmOk'), 'Ok');
    await page.click('#confirmOk');
    // The start is still stamped on the scheme.
    await until(page, (id) => state.favorites.find((f) => f.id === id).last_run !== null, saved.id);
    await assertClean(assert, view);
  } finally {
    await view.close();
    S.cleanup(proj.root);
  }
});

// At the smallest window the program allows, a long scheme scrolls inside
// the editor while its title, error line and buttons stay in view.
test('at 780×500 the scheme editor keeps its buttons and error line in view', async () => {
  const view = await openPage(bridge, { viewport: { width: 780, height: 500 } });
  const { page } = view;
  try {
    await page.evaluate(() => {
      const steps = [];
      for (let i = 0; i < 10; i++) steps.push({ command: 'npm run parte' + i, cwd: '/tmp/proj' + i });
      schemeDialog({ name: 'Longo', steps: steps, ports: [3000], url: '' }, 'Editar esquema');
    });
    await page.waitForSelector('#scheme[open]');
    await page.fill('#schemePorts', '99999');
    await page.click('#schemeForm button[type="submit"]');
    await until(page, () => document.getElementById('schemeErr').textContent !== '');
    const inView = await page.evaluate(() => {
      const h = window.innerHeight;
      const box = (sel) => document.querySelector(sel).getBoundingClientRect();
      const body = document.querySelector('#schemeForm .dlg-body');
      return {
        visible: ['#schemeTitle', '#schemeErr', '#schemeCancel', '#schemeForm button[type="submit"]']
          .filter((sel) => { const b = box(sel); return b.top >= 0 && b.bottom <= h && b.height > 0; }),
        bodyScrolls: body.scrollHeight > body.clientHeight,
        dialogScrolls: document.getElementById('scheme').scrollHeight > document.getElementById('scheme').clientHeight,
      };
    });
    assert.deepStrictEqual(inView, {
      visible: ['#schemeTitle', '#schemeErr', '#schemeCancel', '#schemeForm button[type="submit"]'],
      bodyScrolls: true,
      dialogScrolls: false,
    });
    await page.click('#schemeCancel');
    await until(page, () => !document.getElementById('scheme').open);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
