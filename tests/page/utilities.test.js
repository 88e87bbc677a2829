'use strict';
// Shared page utilities in the browser: the element builder, the dialogs, the
// toast, opening links once a port is up, and the marks.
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

test('the element builder never parses markup', async () => {
  const view = await openPage(bridge);
  try {
    const out = await view.page.evaluate(() => {
      let clicked = 0;
      const el = h('div', { class: ['a', false, 'b'], title: 'x', hidden: true, skip: false, onclick: () => { clicked += 1; }, onmouseover: 'alert(1)' },
        ['<b>negrito</b>', [null, false, h('i', {}, 'x'), [7]]]);
      el.click();
      const b = btn('Fechar', { icon: 'x', cls: 'round' });
      const p = ports([3000, 5432], { link: true });
      return {
        cls: el.className, title: el.title, hidden: el.hasAttribute('hidden'), skip: el.hasAttribute('skip'),
        handlerAttr: el.hasAttribute('onmouseover'), children: el.children.length, text: el.textContent, clicked,
        round: [b.textContent, b.getAttribute('aria-label'), b.querySelector('use').getAttribute('href')],
        ports: Array.from(p.children, (c) => [c.className, c.title, c.textContent]),
      };
    });
    assert.deepStrictEqual(out, {
      cls: 'a b', title: 'x', hidden: true, skip: false, handlerAttr: false, children: 1, text: '<b>negrito</b>x7', clicked: 1,
      round: ['', 'Fechar', '#i-x'],
      ports: [['port link', 'Abrir :3000 no navegador', '3000'], ['port link', 'Abrir :5432 no navegador', '5432']],
    });
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the confirmation box answers true only for its main button', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const ask = (opts) => page.evaluate((o) => { window.__answer = confirmDialog(o); }, opts);
    const answer = () => page.evaluate(() => window.__answer);

    await ask({ title: 'Encerrar 2 grupos?', items: [['vite', ':5173'], ['postgres']], note: 'Some.' });
    assert.deepStrictEqual(await page.evaluate(() => ({
      title: document.getElementById('confirmTitle').textContent,
      rows: Array.from(document.querySelectorAll('#confirmList li'), (li) => [li.children[0].textContent, li.children[1].textContent]),
      note: document.getElementById('confirmNote').textContent,
      ok: [document.getElementById('confirmOk').textContent, document.getElementById('confirmOk').className],
      focused: document.activeElement.id,
    })), {
      title: 'Encerrar 2 grupos?', rows: [['vite', ':5173'], ['postgres', '']], note: 'Some.',
      ok: ['Encerrar', 'btn kill'], focused: 'confirmCancel',
    });
    await page.click('#confirmOk');
    assert.strictEqual(await answer(), true);

    await ask({ title: 'Sair?', okLabel: 'Atualizar', danger: false });
    assert.strictEqual(await page.isVisible('#confirmList'), false);
    assert.strictEqual(await page.isVisible('#confirmNote'), false);
    assert.strictEqual(await page.getAttribute('#confirmOk', 'class'), 'btn white');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirmOk');
    await page.click('#confirmCancel');
    assert.strictEqual(await answer(), false);

    // Turning something on is not a danger, yet it starts on the safe button.
    await ask({ title: 'Ligar?', okLabel: 'Ligar', danger: false, turnsOn: true });
    assert.strictEqual(await page.getAttribute('#confirmOk', 'class'), 'btn white');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'confirmCancel');
    await page.keyboard.press('Enter');
    assert.strictEqual(await answer(), false);

    await ask({ title: 'Escape?', hideCancel: true });
    assert.strictEqual(await page.isVisible('#confirmCancel'), false);
    await page.keyboard.press('Escape');
    assert.strictEqual(await answer(), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the scheme editor shows the first failed check and saves a clean favourite', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const open = (fav) => page.evaluate((f) => { window.__fav = schemeDialog(f); }, fav);
    const result = () => page.evaluate(() => window.__fav);

    await open({ ports: [5432] });
    assert.strictEqual(await page.isChecked('#schemeAuto'), false);
    assert.strictEqual(await page.textContent('#schemeAutoLabel'), 'Abrir sozinho no navegador depois de religar');
    assert.strictEqual(await page.locator('#schemeSteps .step-edit').count(), 1);
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'schemeName');
    await page.click('#schemeCancel');
    assert.strictEqual(await result(), null);

    await open({ id: 'f1', name: 'app', steps: [{ command: 'npm run dev', cwd: '~/p/app' }, { command: 'x', cwd: '/y' }], ports: [3000], created: 5 });
    assert.strictEqual(await page.isChecked('#schemeAuto'), true);
    assert.strictEqual(await page.inputValue('#schemePorts'), '3000');
    // The filled name is chosen whole: what is typed replaces it.
    assert.deepStrictEqual(await page.evaluate(() => {
      const f = document.activeElement;
      return [f.id, f.selectionStart, f.selectionEnd];
    }), ['schemeName', 0, 3]);
    await page.keyboard.type('portatools');
    assert.strictEqual(await page.inputValue('#schemeName'), 'portatools');
    await page.click('#schemeSteps .step-edit:nth-child(2) button');
    await page.fill('#schemeName', ' ');
    await page.click('#scheme button[value="save"]');
    assert.strictEqual(await page.textContent('#schemeErr'), 'Dê um nome ao esquema.');
    assert.strictEqual(await page.evaluate(() => document.getElementById('scheme').open), true);
    await page.fill('#schemeName', 'app + banco');
    await page.click('#schemeAdd');
    assert.strictEqual(await page.evaluate(() => document.activeElement.className), 's-cmd');
    await page.click('#scheme button[value="save"]');
    assert.strictEqual(await page.textContent('#schemeErr'), 'Todo passo precisa de um comando.');
    await page.fill('#schemeSteps .step-edit:nth-child(2) .s-cmd', 'docker compose up db');
    await page.fill('#schemeSteps .step-edit:nth-child(2) .s-cwd', '~/p/app');
    await page.fill('#schemePorts', '3000; 5432,,8080');
    await page.fill('#schemeUrl', 'http://localhost:3000');
    await page.click('#scheme button[value="save"]');
    assert.deepStrictEqual(await result(), {
      id: 'f1', name: 'app + banco',
      steps: [{ command: 'npm run dev', cwd: '~/p/app' }, { command: 'docker compose up db', cwd: '~/p/app' }],
      ports: [3000, 5432, 8080], url: 'http://localhost:3000', auto_open: true, created: 5, last_run: null,
    });

    // Listeners of an earlier opening do not answer for a later one.
    await open({});
    await page.fill('#schemeName', 'outro');
    await page.fill('#schemeSteps .s-cmd', 'make');
    await page.fill('#schemeSteps .s-cwd', '/src');
    await page.keyboard.press('Enter');
    assert.strictEqual((await result()).name, 'outro');
    assert.strictEqual(await page.evaluate(() => document.getElementById('scheme').open), false);
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('a dialog in sections draws each tab on demand', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    const out = await page.evaluate(() => {
      const drawn = [];
      const d = sectionsDialog({
        cls: 'probe',
        title: 'Limites',
        tabs: [{ id: 'a', label: 'Claude', mark: brandIcon('claude') }, { id: 'b', label: 'Codex', mark: brandIcon('codex') }],
        draw: (id) => ({ title: 'Aba ' + id, about: id === 'a' ? 'Sobre a' : undefined, content: [h('p', {}, 'conteúdo ' + id), null] }),
        drawn: (id) => drawn.push(id),
      });
      const before = d.content.childElementCount;
      d.dialog.showModal();
      d.show('a');
      d.note('b', '80%', true);
      d.enable('a', false);
      d.foot('agora');
      d.dialog.querySelector('.set-tab[data-tab="b"]').click();
      const nav = d.dialog.querySelector('nav');
      return {
        before, current: d.current, drawn,
        head: [d.dialog.querySelector('.set-head h3').textContent, d.dialog.querySelector('.set-head p').textContent],
        content: d.content.textContent,
        navLabel: nav.getAttribute('aria-label'),
        pressed: Array.from(nav.querySelectorAll('[aria-current="page"]'), (b) => b.dataset.tab),
        note: [nav.querySelector('[data-tab="b"] .set-tab-note').textContent, nav.querySelector('[data-tab="b"] .set-tab-note').className],
        disabled: nav.querySelector('[data-tab="a"]').disabled,
        foot: nav.querySelector('.set-foot').textContent,
        close: [d.dialog.querySelector('.set-close').title, d.dialog.querySelector('.set-close').getAttribute('aria-label')],
        cls: d.dialog.className,
      };
    });
    assert.deepStrictEqual(out, {
      before: 0, current: 'b', drawn: ['a', 'b'], head: ['Aba b', ''], content: 'conteúdo b',
      navLabel: 'Seções de Limites', pressed: ['b'], note: ['80%', 'set-tab-note warn'], disabled: true, foot: 'agora',
      close: ['Fechar', 'Fechar Limites'], cls: 'sections probe',
    });
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('marks of the same kind keep distinct ids, and every reference resolves', async () => {
  const view = await openPage(bridge);
  try {
    const out = await view.page.evaluate(() => {
      const box = h('div', {}, ['claude', 'codex', 'codex', 'antigravity', 'antigravity', 'kilo', 'supabase', 'whatsapp', 'vercel']
        .map((k) => brandIcon(k, 'lg')));
      document.body.appendChild(box);
      const ids = Array.from(document.querySelectorAll('[id^="brand"]'), (e) => e.id);
      const refs = Array.from(box.querySelectorAll('*'))
        .flatMap((e) => ['fill', 'clip-path', 'mask', 'filter'].map((a) => e.getAttribute(a)))
        .filter((v) => v && v.startsWith('url(#'))
        .map((v) => v.slice(5, -1));
      const classes = Array.from(box.children, (c) => c.getAttribute('class'));
      box.remove();
      return { unique: new Set(ids).size === ids.length, missing: refs.filter((r) => !ids.includes(r)), refs: refs.length, classes };
    });
    assert.strictEqual(out.unique, true);
    assert.deepStrictEqual(out.missing, []);
    assert.ok(out.refs >= 8);
    assert.strictEqual(out.classes[1], 'mark mark-codex lg');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('the toast lasts 3.6 seconds and a new one replaces it', async () => {
  const view = await openPage(bridge, { clock: true });
  const { page } = view;
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    // Keep the process feed's safety net quiet: its scans would toast and redraw.
    await page.evaluate(() => { state.lastPush = Infinity; });
    await page.evaluate(() => { toast('primeiro'); });
    await page.clock.runFor(2000);
    await page.evaluate(() => { toast('segundo'); });
    await page.clock.runFor(3500);
    assert.deepStrictEqual(await page.evaluate(() => [document.getElementById('toast').textContent, document.getElementById('toast').classList.contains('show')]),
      ['segundo', true]);
    await page.clock.runFor(200);
    assert.strictEqual(await page.evaluate(() => document.getElementById('toast').classList.contains('show')), false);
  } finally {
    await view.close();
  }
});

test('a link waits for its port, then opens; a port that never opens gives up after 45 s', async () => {
  const view = await openPage(bridge, { clock: true });
  const { page } = view;
  // A blank inside the address keeps the core from really starting a browser:
  // it refuses the address, and the page shows that refusal.
  const url = 'http://localhost:3999/a b';
  try {
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 500));
    // Keep the process feed's safety net quiet: its scans would toast and redraw.
    await page.evaluate(() => { state.lastPush = Infinity; });
    await page.evaluate((u) => { state.entries = []; openWhenUp(u); }, url);
    assert.strictEqual(await page.textContent('#toast'), 'Abrindo no navegador assim que a porta 3999 subir…');
    await page.clock.runFor(45600);
    await page.waitForTimeout(200);
    assert.strictEqual(await page.textContent('#toast'), 'A porta 3999 não abriu em 45 s, então não abri o navegador.');
    assert.strictEqual(view.calls('open_url').length, 0);

    await page.evaluate((u) => { openWhenUp(u); }, url);
    await page.clock.runFor(2000);
    await page.evaluate(() => { state.entries = [{ root: 1, ports: [3999] }]; });
    await page.clock.runFor(500);
    assert.strictEqual(view.calls('open_url').length, 0, 'a listening port gets 400 ms more');
    const opened = page.waitForRequest((r) => r.url().endsWith('/invoke') && JSON.parse(r.postData()).cmd === 'open_url', { timeout: BOUND });
    await page.clock.runFor(400);
    await opened;
    assert.deepStrictEqual(view.calls('open_url').map((c) => c.args), [{ url }]);
    await page.waitForFunction(() => document.getElementById('toast').textContent.startsWith('Erro: '));

    // Without a port it opens at once.
    await page.evaluate(() => {
      window.__toasts = [];
      const shown = toast;
      window.toast = (m) => { window.__toasts.push(m); shown(m); };
      openWhenUp('isto não é endereço');
    });
    await page.waitForFunction(() => window.__toasts.length === 2);
    assert.deepStrictEqual(await page.evaluate(() => window.__toasts),
      ['Abrindo no navegador assim que o servidor subir…', 'Erro: só links http:// ou https:// podem ser abertos']);
    assert.strictEqual(view.calls('open_url').length, 2);
  } finally {
    await view.close();
  }
});
