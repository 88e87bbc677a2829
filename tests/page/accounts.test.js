'use strict';
// The accounts section of the settings against the real core: tokens checked
// by loopback stand-ins of the Vercel and Supabase APIs and kept in a real
// Secret Service (a private gnome-keyring), accounts refreshed and removed.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { startProvider, vercelAccount, supabaseAccount } = require('./support/providers');

const VERCEL_TOKEN = 'vcp_empresa_0123456789';
const SUPABASE_TOKEN = 'sbp_db_0123456789abcdef';
const REVOKED = 'sbp_revogado_0123456789';

let bridge;
let vercel;
let supabase;

before(async () => {
  vercel = await startProvider();
  supabase = await startProvider();
  vercelAccount(vercel, VERCEL_TOKEN, 'ana', ['loja', 'blog', 'admin', 'docs', 'api', 'status', 'landing']);
  supabaseAccount(supabase, SUPABASE_TOKEN, [{ id: 'o1', name: 'Loja SA' }],
    [{ ref: 'abcdefghijklmnopqrst', name: 'loja-db', organization_id: 'o1' }]);
  bridge = await startBridge({
    keyring: true,
    args: ['--provider-api', 'vercel=' + vercel.base, '--provider-api', 'supabase=' + supabase.base],
  });
});

after(async () => {
  if (bridge) await bridge.stop();
  if (vercel) await vercel.close();
  if (supabase) await supabase.close();
});

async function openAccounts(page) {
  await page.click('#openSettings');
  await page.waitForFunction(() => document.getElementById('settings').open);
  await page.click('#setNav .set-tab[data-pane="contas"]');
  await page.waitForSelector('#accountsCard', { state: 'visible' });
}

async function hintIs(page, text) {
  await page.waitForFunction((t) => document.getElementById('accountsHint').textContent === t, text, { timeout: BOUND });
}

function rowsOf(page, kind) {
  return page.$$eval('#accountsRows-' + kind + ' .account-row', (rows) => rows.map((r) => ({
    title: r.querySelector('.row-title').textContent,
    sub: r.querySelector('.row-sub').textContent,
    tip: r.querySelector('.row-text').getAttribute('title'),
    buttons: Array.from(r.querySelectorAll('button')).map((b) => b.getAttribute('aria-label') + ' | ' + b.title),
  })));
}

test('accounts are connected, refreshed and disconnected through the real core', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await openAccounts(page);
    assert.strictEqual(view.calls('accounts_list').length, 1);
    assert.strictEqual(await page.textContent('#accountsCount-vercel'), 'Nenhuma conta conectada');
    assert.strictEqual(await page.textContent('#accountsCount-supabase'), 'Nenhuma conta conectada');
    assert.strictEqual(await page.isVisible('#accountForm'), false);

    // The form opens under the Vercel block with the label field focused.
    await page.click('#accountAdd-vercel');
    assert.strictEqual(await page.textContent('#accountFormTitle'), 'Nome para esta conta do Vercel');
    assert.strictEqual(await page.textContent('#accountFormHint'),
      'Em Account Settings → Tokens, crie um token com acesso aos times que quiser usar e cole aqui.');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'accountLabel');
    assert.strictEqual(await page.evaluate(() =>
      document.getElementById('accountsRows-vercel').closest('.svc').nextElementSibling.id), 'accountForm');

    // Enter in the token field connects and leaves the settings open.
    await page.fill('#accountLabel', 'Empresa');
    await page.fill('#accountToken', VERCEL_TOKEN);
    await page.press('#accountToken', 'Enter');
    await hintIs(page, 'Conta conectada. Vale para as conversas que começarem a partir de agora.');
    assert.strictEqual(await page.evaluate(() => document.getElementById('settings').open), true);
    assert.strictEqual(await page.isVisible('#accountForm'), false);
    assert.strictEqual(await page.inputValue('#accountToken'), '');
    assert.strictEqual(await page.textContent('#accountsCount-vercel'), '1 conta conectada');
    assert.deepStrictEqual(await rowsOf(page, 'vercel'), [{
      title: 'Empresa',
      sub: '7 projetos: loja, blog, admin, docs…',
      tip: 'loja, blog, admin, docs',
      buttons: ['Atualizar Empresa | Buscar os projetos de novo', 'Desconectar Empresa | Desconectar esta conta'],
    }]);
    const add = view.calls('accounts_add');
    assert.deepStrictEqual(add.map((c) => c.args), [{ kind: 'vercel', label: 'Empresa', token: VERCEL_TOKEN }]);
    assert.ok(vercel.seen.every((r) => r.agent === 'qox-util' && r.auth === 'Bearer ' + VERCEL_TOKEN));
    const stored = fs.readFileSync(path.join(bridge.dirs.data, 'zud.iruvoro.rozazov', 'accounts.json'), 'utf8');
    assert.ok(stored.includes('"label": "Empresa"'));
    assert.ok(!stored.includes(VERCEL_TOKEN), 'the token is not in accounts.json');

    // A token the service refuses, and one that is no token at all.
    await page.click('#accountAdd-supabase');
    assert.strictEqual(await page.textContent('#accountFormTitle'), 'Nome para esta conta do Supabase');
    await page.fill('#accountToken', REVOKED);
    await page.click('#accountSave');
    await hintIs(page, 'Não deu: o token não foi aceito: está errado, expirou ou não tem permissão.');
    assert.ok(await page.$eval('#accountsHint', (el) => el.classList.contains('bad')));
    // The refusal is read beside the fields, inside the open form.
    assert.strictEqual(await page.$eval('#accountsHint', (el) => el.closest('#accountForm') !== null), true);
    assert.strictEqual(await page.inputValue('#accountToken'), '');
    assert.strictEqual(await page.isVisible('#accountForm'), true);
    assert.strictEqual(await page.isEnabled('#accountSave'), true);
    await page.fill('#accountToken', 'curto');
    await page.press('#accountLabel', 'Enter');
    await hintIs(page, 'Não deu: isso não parece um token de acesso.');

    // Without a label the account takes the identity the service reported.
    await page.fill('#accountToken', SUPABASE_TOKEN);
    await page.click('#accountSave');
    await hintIs(page, 'Conta conectada. Vale para as conversas que começarem a partir de agora.');
    assert.ok(!(await page.$eval('#accountsHint', (el) => el.classList.contains('bad'))));
    assert.strictEqual(await page.isVisible('#accountsHint'), true);
    assert.deepStrictEqual((await rowsOf(page, 'supabase')).map((r) => [r.title, r.sub]), [['Loja SA', '1 projeto: loja-db']]);

    // Refresh reads the token back from the keyring and asks again.
    vercelAccount(vercel, VERCEL_TOKEN, 'ana', ['novo']);
    await page.click('button[aria-label="Atualizar Empresa"]');
    await hintIs(page, 'Projetos atualizados.');
    assert.deepStrictEqual((await rowsOf(page, 'vercel')).map((r) => r.sub), ['1 projeto: novo']);

    // Removal asks first; a cancel changes nothing.
    await page.click('button[aria-label="Desconectar Empresa"]');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Desconectar Vercel “Empresa”?');
    assert.strictEqual(await page.textContent('#confirmNote'),
      'O token é apagado deste PC e os assistentes deixam de usar esta conta. A conta em si continua como está.');
    assert.strictEqual(await page.textContent('#confirmOk'), 'Desconectar');
    await page.click('#confirmCancel');
    await page.waitForFunction(() => !document.getElementById('confirm').open);
    assert.strictEqual(view.calls('accounts_remove').length, 0);
    await page.click('button[aria-label="Desconectar Empresa"]');
    await page.waitForFunction(() => document.getElementById('confirm').open);
    await page.click('#confirmOk');
    await hintIs(page, 'Conta desconectada.');
    assert.strictEqual(await page.textContent('#accountsCount-vercel'), 'Nenhuma conta conectada');
    assert.strictEqual(await page.textContent('#accountsCount-supabase'), '1 conta conectada');

    // With its token gone from the keyring, that account cannot come back by a refresh.
    const removedId = view.calls('accounts_remove')[0].args.id;
    const refreshed = await page.evaluate((id) => invoke('accounts_refresh', { id }).then(() => 'ok', (e) => e), removedId);
    assert.strictEqual(refreshed, 'essa conta não está mais conectada');

    // Cancel closes the form and clears the hint; so does closing the settings.
    await page.click('#accountAdd-vercel');
    await page.fill('#accountLabel', 'x');
    await page.click('#accountCancel');
    assert.strictEqual(await page.isVisible('#accountForm'), false);
    assert.strictEqual(await page.textContent('#accountsHint'), '');
    await page.click('#accountAdd-supabase');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('settings').open);
    assert.strictEqual(await page.isHidden('#accountForm'), true);

    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
