'use strict';
// The "Servidor" window against the real core, a real sshd on 127.0.0.1 as
// the machine, and real bash for the publish command.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { startMachine } = require('./support/sshd');

const WAIT = BOUND;

let machine;
let bridge;
let project;

before(async () => {
  machine = await startMachine();
  // The core finds ssh on PATH: the wrapper with the test's key comes first.
  process.env.PATH = machine.clientDir + ':' + process.env.PATH;
  project = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-site-'));
  bridge = await startBridge();
});

after(async () => {
  if (bridge) await bridge.stop();
  if (machine) await machine.stop();
  if (project) fs.rmSync(project, { recursive: true, force: true });
});

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

const DLG = 'dialog.server';

async function heading(page) {
  return page.textContent(DLG + ' .set-head h3');
}

async function about(page) {
  return page.textContent(DLG + ' .set-head p');
}

async function tab(page, id) {
  await page.click(DLG + ` .set-tab[data-tab="${id}"]`);
}

async function fillSettings(page, values) {
  for (const [id, v] of Object.entries(values)) await page.fill('#' + id, v);
}

async function save(page) {
  await page.click(DLG + ' .srv-form button:has-text("Salvar")');
}

// Saves and waits until the core has answered with the typed command, so
// the next "Publicar" runs the new one.
async function saveCommand(page) {
  const cmd = await page.inputValue('#srvCmd');
  await save(page);
  await until(page, (c) => srv.config && srv.config.deploy_cmd === c, cmd);
}

async function toastSays(page, text) {
  await until(page, (t) => document.getElementById('toast').textContent === t, text);
}

test('a new server: only "Configurar" at first, unsafe settings refused, then the real machine read, its services, log and restart', async () => {
  machine.setUnit('caddy', 'LoadState=loaded\nActiveState=active\nSubState=running\nMemoryCurrent=52428800\nActiveEnterTimestampMonotonic=1000000\n');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openServer');
    await page.waitForSelector(DLG + '[open]');
    await until(page, () => document.querySelector('dialog.server .set-tab[aria-current="page"]')?.dataset.tab === 'config');
    assert.strictEqual(await heading(page), 'Configurar');
    for (const id of ['machine', 'services', 'sites', 'deploy']) {
      assert.strictEqual(await page.isDisabled(DLG + ` .set-tab[data-tab="${id}"]`), true, id);
    }
    assert.strictEqual(await page.getAttribute('#srvDir', 'placeholder'), '~/projetos/site');

    // Refused by the core before anything is stored or any ssh runs.
    const refusals = [
      [{ srvSsh: '-oProxyCommand=touch@x' }, 'o endereço é como no terminal: usuario@servidor'],
      [{ srvSsh: machine.target, srvServices: "caddy, x'; reboot; '" }, '"x\'; reboot; \'" não é um nome de serviço'],
      [{ srvServices: 'caddy', srvDir: path.join(project, 'sumiu') }, 'a pasta não existe: ' + path.join(project, 'sumiu')],
      [{ srvDir: project, srvWatch: 'meusite.com.br' }, '"meusite.com.br" não é um endereço: comece por https://'],
    ];
    for (const [values, error] of refusals) {
      await fillSettings(page, values);
      await save(page);
      await until(page, (t) => document.getElementById('srvErr').textContent === t, error);
    }
    assert.strictEqual(view.calls('server_status').length, 0);
    assert.strictEqual(await page.isDisabled(DLG + ' .set-tab[data-tab="machine"]'), true);

    // Enter in a field saves, without closing the window.
    await fillSettings(page, { srvServices: 'caddy, fantasma', srvWatch: '', srvCmd: 'echo oi' });
    await page.press('#srvWatch', 'Enter');
    await until(page, () => document.querySelector('dialog.server .set-tab[aria-current="page"]')?.dataset.tab === 'machine');
    assert.strictEqual(await page.isVisible(DLG), true);
    const stored = JSON.parse(fs.readFileSync(path.join(bridge.dirs.data, 'zud.iruvoro.rozazov', 'server.json'), 'utf8'));
    assert.deepStrictEqual(stored, { ssh: machine.target, services: ['caddy', 'fantasma'], deploy_dir: project, deploy_cmd: 'echo oi', watch: [] });

    // The machine as read over ssh.
    await until(page, () => document.querySelector('dialog.server .srv-meter'));
    assert.strictEqual(await heading(page), os.hostname());
    assert.match(await about(page), new RegExp('^' + machine.target.replace('.', '\\.') + ' · .* · ligada há '));
    assert.strictEqual(await page.locator(DLG + ' .srv-meter').count(), 2);
    assert.match(await page.getAttribute(DLG + ' .srv-meter >> nth=0', 'aria-label'), /^Memória: \d+% em uso$/);
    assert.match(await page.textContent(DLG + ' .srv-load'), /^Carga \d+,\d\d em \d+ núcleos?$/);
    assert.strictEqual(await page.textContent('dialog.server .set-foot'), machine.target);
    assert.strictEqual(view.calls('watch_check').length >= 1, true, 'saving looks at the addresses at once');

    // Services: one running, one the machine does not have.
    await tab(page, 'services');
    assert.strictEqual(await heading(page), '1 de 2 no ar');
    assert.match(await page.textContent(DLG + ' [data-service="caddy"] .it-sub'), /^no ar há .* · 50 MB$/);
    assert.strictEqual(await page.textContent(DLG + ' [data-service="fantasma"] .it-sub'), 'não existe nesta máquina');
    assert.strictEqual(await page.locator(DLG + ' [data-service="fantasma"] button').count(), 0);

    await page.click(DLG + ' [data-service="caddy"] button:has-text("Log")');
    await until(page, () => document.querySelector('dialog.server .srv-log .srv-out')?.textContent.includes('subiu'));
    assert.strictEqual(await page.textContent(DLG + ' .srv-log .card-label'), 'Log de caddy');
    assert.strictEqual(await page.textContent(DLG + ' .srv-log .srv-out'),
      'mar 10 12:00:01 vm caddy[41]: subiu na porta 8080\nmar 10 12:00:02 vm caddy[41]: pedido GET /');

    await page.click(DLG + ' [data-service="caddy"] button:has-text("Reiniciar")');
    await page.waitForSelector('#confirm[open]');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Reiniciar caddy?');
    assert.strictEqual(await page.textContent('#confirmNote'),
      'O serviço para e sobe de novo em ' + machine.target + '. Quem estiver usando cai por alguns segundos.');
    await page.click('#confirmOk');
    await until(page, () => document.querySelector('dialog.server .srv-said')?.textContent === 'caddy foi reiniciado.');
    assert.strictEqual(machine.remoteLog(), 'restart caddy\n');

    // A service that failed marks its tab.
    machine.setUnit('caddy', 'LoadState=loaded\nActiveState=failed\nSubState=failed\n');
    await page.click(DLG + ' .acts button:has-text("Atualizar")');
    await until(page, () => document.querySelector('dialog.server [data-service="caddy"] .it-sub')?.textContent === 'parou com erro');
    assert.strictEqual(await page.textContent(DLG + ' .set-tab[data-tab="services"] .set-tab-note'), 'erro');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('saving another address drops the reading; a failing reading after a good one keeps the meters', async () => {
  machine.setUnit('caddy', 'LoadState=loaded\nActiveState=active\nSubState=running\n');
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openServer');
    await until(page, () => document.querySelector('dialog.server .srv-meter'));
    const reads = view.calls('server_status').length;

    // The same address again keeps the reading.
    await tab(page, 'config');
    await save(page);
    await until(page, () => document.querySelector('dialog.server .set-tab[aria-current="page"]')?.dataset.tab === 'machine');
    assert.strictEqual(await page.locator(DLG + ' .srv-meter').count(), 2);

    // Another address: the reading goes, and the new machine refuses the key.
    await tab(page, 'config');
    await fillSettings(page, { srvSsh: 'ninguem@127.0.0.1' });
    await save(page);
    await until(page, () => document.querySelector('dialog.server .set-head p')?.textContent.startsWith('Não consegui'));
    assert.strictEqual(await about(page), 'Não consegui falar com ninguem@127.0.0.1: o servidor recusou a chave deste PC.');
    assert.strictEqual(await page.locator(DLG + ' .srv-meter').count(), 0);
    assert.strictEqual(await page.isVisible(DLG + ' .set-content button:has-text("Tentar de novo")'), true);
    assert.ok(view.calls('server_status').length > reads);

    // Back to the good machine; then a reading that fails keeps the meters.
    await tab(page, 'config');
    await fillSettings(page, { srvSsh: machine.target });
    await save(page);
    await until(page, () => document.querySelector('dialog.server .srv-meter'));
    fs.renameSync(path.join(machine.dir, 'authorized_keys'), path.join(machine.dir, 'authorized_keys.off'));
    try {
      await page.click(DLG + ' .row button:has-text("Atualizar")');
      await until(page, () => document.querySelector('dialog.server .srv-stale'));
      assert.strictEqual(await page.textContent(DLG + ' .srv-stale'), 'A última leitura falhou: o servidor recusou a chave deste PC.');
      assert.strictEqual(await page.locator(DLG + ' .srv-meter').count(), 2);
    } finally {
      fs.renameSync(path.join(machine.dir, 'authorized_keys.off'), path.join(machine.dir, 'authorized_keys'));
    }
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});

test('"Publicar" runs the command in bash, streams its output, stops it, and announces the end with the window closed', async () => {
  const view = await openPage(bridge);
  const { page } = view;
  try {
    await page.click('#openServer');
    await tab(page, 'config');
    await fillSettings(page, { srvDir: project, srvCmd: "for i in 1 2 3; do echo linha $i; done; printf '50%%\\r100%%\\n'; printf '\\033[32mpronto\\033[0m\\n'" });
    await saveCommand(page);
    await tab(page, 'deploy');
    assert.strictEqual(await about(page), 'Roda o seu comando de publicação neste PC, no bash, e mostra aqui o que ele disser.');
    await page.click(DLG + ' .set-content button:has-text("Publicar")');
    await toastSays(page, 'Publicado.');
    await until(page, () => document.querySelector('dialog.server .srv-deploy-out')?.textContent.endsWith('pronto'));
    assert.strictEqual(await page.textContent(DLG + ' .srv-deploy-out'), 'linha 1\nlinha 2\nlinha 3\n100%\npronto');
    await until(page, () => /^Publicado agora há pouco, em \d+s\.$/.test(document.querySelector('dialog.server .row-sub')?.textContent));

    // A long run: "Parar" ends the whole group and the run fails.
    await tab(page, 'config');
    await fillSettings(page, { srvCmd: 'echo começou; sleep 300' });
    await saveCommand(page);
    await tab(page, 'deploy');
    await page.click(DLG + ' .set-content button:has-text("Publicar")');
    await until(page, () => document.querySelector('dialog.server .srv-deploy-out')?.textContent === 'começou');
    // The output comes line by line; the tab's note and the row follow the
    // run's own reading, which the core answers after.
    await until(page, () => document.querySelector('dialog.server .set-tab[data-tab="deploy"] .set-tab-note')?.textContent === 'agora');
    await until(page, () => /^Publicando há \d+s\. Continua mesmo com esta janela fechada\.$/.test(document.querySelector('dialog.server .row-sub')?.textContent));
    await page.click(DLG + ' .set-content button:has-text("Parar")');
    await toastSays(page, 'A publicação falhou.');
    await until(page, () => document.querySelector('dialog.server .row-sub')?.textContent === 'Falhou agora há pouco.');
    assert.strictEqual(await page.textContent(DLG + ' .srv-deploy-out'), 'começou');

    // A run that ends while the window is closed still says so. It ends when
    // the test lets it (a file in its folder), so it is surely running while
    // the window is open and surely ends after it closed.
    const release = path.join(project, 'pode-terminar');
    fs.rmSync(release, { force: true });
    await tab(page, 'config');
    await fillSettings(page, { srvCmd: 'until [ -e pode-terminar ]; do sleep 0.1; done; exit 2' });
    await saveCommand(page);
    await tab(page, 'deploy');
    await page.click(DLG + ' .set-content button:has-text("Publicar")');
    await until(page, () => document.querySelector('dialog.server .set-tab[data-tab="deploy"] .set-tab-note')?.textContent === 'agora');
    await page.click(DLG + ' .set-close');
    await until(page, () => !document.querySelector('dialog.server').open);
    fs.writeFileSync(release, '');
    await toastSays(page, 'A publicação falhou.');
    await assertClean(assert, view);
  } finally {
    await view.close();
  }
});
