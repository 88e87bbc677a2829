'use strict';
// The "Agentes" section against the real core: an agent saved from its block,
// run from its page, a gate answered on the banner and in the dialog over
// another section, the notices dialog, the runs; and one run whose assistant
// step is a real turn of the real claude talking to the scripted model server.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startBridge, openPage, assertClean, BOUND } = require('./support/harness');
const { startModelServer, claudeEnv, haveClaude } = require('./support/agents');

const WAIT = BOUND;

function until(page, fn, arg) {
  return page.waitForFunction(fn, arg, { timeout: WAIT, polling: 100 });
}

function block(def) {
  return '```agente\n' + JSON.stringify(def) + '\n```';
}

async function shots(page, name) {
  const dir = process.env.QOX_SCREENSHOTS;
  if (!dir) return;
  fs.mkdirSync(dir, { recursive: true });
  for (const theme of ['dark', 'light']) {
    await page.evaluate((t) => document.documentElement.setAttribute('data-theme', t), theme);
    await page.waitForTimeout(500);
    await page.screenshot({ path: path.join(dir, 'agentes-' + theme + '-' + name + '.png') });
  }
  await page.evaluate(() => document.documentElement.setAttribute('data-theme', 'dark'));
}

const GATE_AGENT = {
  nome: 'Resumo do dia',
  sobre: 'Pergunta antes e depois avisa.',
  disparo: { tipo: 'horario', as: '08:00', dias: ['seg', 'qua'] },
  passos: [
    { tipo: 'aprovacao', nome: 'Conferir', tarefa: 'Posso mandar o resumo?' },
    { tipo: 'aviso', nome: 'Avisar', texto: 'O resumo saiu.' },
  ],
};

test('the board, an agent page, a gate on the banner and in the dialog, notices and runs', async () => {
  const bridge = await startBridge();
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    await page.click('#modes .mode[data-mode="agents"]');
    await page.locator('#pane .empty b', { hasText: 'Nenhum agente ainda' }).waitFor();
    assert.match(await page.textContent('#pane'), /Exemplos: “quando chegar mensagem/);
    assert.strictEqual(await page.textContent('#items .side-empty b'), 'Nenhum agente ainda');

    // Saved from its block; the board and the section bar follow the event.
    const saved = await page.evaluate((b) => invoke('agents_save', { block: b }), block(GATE_AGENT));
    await page.locator('#pane .ag-card').waitFor();
    assert.strictEqual(await page.textContent('#pane .ag-card .ag-name'), 'Resumo do dia');
    assert.strictEqual(await page.textContent('#pane .ag-card .ag-last'), 'ainda não rodou');
    assert.strictEqual(await page.textContent('#modes .mode[data-mode="agents"] .mode-count'), '1');
    assert.strictEqual(await page.textContent('#items .ag-row .it-sub'), 'Às 08:00 · seg, qua');
    await shots(page, 'quadro');

    // Its page: switches, run, the banner asks (no dialog there).
    await page.click('#pane .ag-card .ag-name');
    await page.locator('#pane .ph h2', { hasText: 'Resumo do dia' }).waitFor();
    const subs = await page.locator('#pane .ag-switch b').allTextContents();
    assert.deepStrictEqual(subs, ['Ligado'], 'no trust switch when no step changes files');
    assert.strictEqual(await page.textContent('#pane .ag-switch .muted'), 'dispara sozinho: às 08:00 · seg, qua');
    assert.strictEqual(await page.locator('#pane .ag-tokens').count(), 0, 'no step needs a deploy token');
    await page.click('#pane .acts button:has-text("Rodar agora")');
    await page.locator('#pane .ag-banner b', { hasText: 'Esperando você no passo “Conferir”' }).waitFor();
    assert.strictEqual(await page.textContent('#pane .ag-banner p'), 'Posso mandar o resumo?');
    assert.ok(!(await page.evaluate(() => { const d = document.getElementById('agAsk'); return !!(d && d.open); })));
    assert.strictEqual(await page.getAttribute('#modes .mode[data-mode="agents"]', 'class'), 'mode calls');
    await page.click('#pane .ag-node[data-step="0"]');
    assert.match(await page.textContent('#pane .ag-detail'), /^1\. Conferirpausa para você conferirPosso mandar o resumo\?/);
    await shots(page, 'pagina');
    await page.click('#pane .ag-banner button:has-text("Continuar")');

    // The notice step: the dialog, "Vi", and the list is empty again.
    const notices = page.locator('#agNotices[open]');
    await notices.waitFor();
    assert.strictEqual(await notices.locator('h2').textContent(), 'Resumo do dia');
    assert.strictEqual(await notices.locator('.ag-notice .ag-text').textContent(), 'O resumo saiu.');
    assert.match(await notices.locator('.ag-notice .card-label').textContent(), /^Aviso das \d\d:\d\d$/);
    await shots(page, 'avisos');
    await notices.locator('button:has-text("Vi")').click();
    await until(page, () => ag.view.notices.length === 0 && ag.view.runs[0].state === 'done');
    await page.click('#pane .ptab[data-tab="execucoes"]');
    assert.strictEqual(await page.textContent('#pane .ptab[data-tab="execucoes"]'), 'Execuções (1)');
    await page.click('#pane .ag-run summary');
    const card = await page.textContent('#pane .ag-run');
    assert.match(card, /^concluído · você mandou rodar/);
    assert.match(card, /1\. Conferir · feito/);
    assert.match(card, /2\. Avisar · feitoO resumo saiu\./);

    // Over another section the dialog asks; "Não seguir" refuses the run.
    await page.click('#modes .mode[data-mode="live"]');
    const runId = await page.evaluate((id) => invoke('agents_run', { id: id }), saved.id);
    const dlg = page.locator('#agAsk[open]');
    await dlg.waitFor();
    assert.strictEqual(await dlg.locator('h2').textContent(), 'O agente “Resumo do dia” espera você');
    assert.strictEqual(await dlg.locator('p').first().textContent(), 'Disparado por: você mandou rodar. Parou no passo Conferir');
    assert.strictEqual(await page.evaluate(() => document.activeElement.textContent), 'Não seguir');
    await shots(page, 'pergunta');
    await dlg.locator('button:has-text("Não seguir")').click();
    await until(page, (id) => ag.view.runs.some((r) => r.id === id && r.state === 'refused'), runId);
    const again = await page.evaluate((id) => invoke('agents_answer', { run: id, allow: true }).then(() => 'ok', (e) => e), runId);
    assert.strictEqual(again, 'essa execução não está mais esperando resposta');

    // Delete, confirmed.
    await page.click('#modes .mode[data-mode="agents"]');
    await page.click('#items .ag-row');
    await page.click('#pane .acts button:has-text("Apagar")');
    assert.strictEqual(await page.textContent('#confirmTitle'), 'Apagar o agente “Resumo do dia”?');
    await page.click('#confirmOk');
    await until(page, () => document.getElementById('toast').textContent === 'Agente apagado.');
    await page.locator('#pane .empty b', { hasText: 'Nenhum agente ainda' }).waitFor();
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
  }
});

test('the chat that makes agents offers automations to start with, not questions about a project', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([], scratch);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    await page.click('#modes .mode[data-mode="agents"]');
    await page.locator('#pane button', { hasText: 'Criar com a IA' }).first().click();
    await page.locator('.chat-intro .starters button').first().waitFor({ timeout: WAIT });
    const starters = await page.$$eval('.chat-intro .starters button', (bs) => bs.map((b) => b.textContent.trim()));
    assert.strictEqual(starters.length, 3);
    assert.ok(starters.every((t) => !/projeto faz|servidor de desenvolvimento|erros óbvios/.test(t)), starters.join(' | '));
    assert.match(starters.join(' '), /Me lembre/);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
    await model.stop();
  }
});

test('the agent card in a chat answer: a rejected block offers no save, a good one saves', async () => {
  const bridge = await startBridge();
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    const cards = await page.evaluate(async ([bad, good]) => {
      const a = agentCard(null, bad);
      const b = agentCard(null, good);
      document.getElementById('pane').replaceChildren(a, b);
      return true;
    }, [JSON.stringify({ nome: 'Ruim', passos: [{ tipo: 'aprovacao', nome: 'Só isso' }] }), JSON.stringify(GATE_AGENT)]);
    assert.ok(cards);
    const bad = page.locator('#pane .ag-chat-card.bad');
    await bad.waitFor();
    assert.strictEqual(await bad.textContent(), 'Este agente não pode ser salvo assim: o agente precisa de pelo menos um passo feito por um assistente, ou de um aviso. Peça ao assistente para corrigir.');
    assert.strictEqual(await bad.locator('button').count(), 0);
    const good = page.locator('#pane .ag-chat-card:not(.bad)');
    await good.locator('button:has-text("Salvar agente")').waitFor();
    assert.strictEqual(await good.locator('.ag-card-foot .muted').textContent(), 'Ainda não foi salvo. Peça mudanças no chat, ou salve.');
    await good.locator('button:has-text("Salvar agente")').click();
    await good.locator('.ag-card-foot .muted', { hasText: 'Agente salvo e ligado.' }).waitFor();
    await until(page, () => ag.view.agents.length === 1);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
  }
});

test('the agent card names the agent its save replaces, comparing names as the save does', async () => {
  const bridge = await startBridge();
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    const saved = await page.evaluate((b) => invoke('agents_save', { block: b }), block(Object.assign({}, GATE_AGENT, { nome: 'Relatório diário' })));
    await until(page, () => ag.view.agents.length === 1);
    // Each card against the one saved agent: [name in the block, the foot's text].
    const rows = [
      ['Relatorio diario', 'Substitui o agente “Relatório diário” que já existe.'],
      ['  RELATÓRIO DIÁRIO ', 'Substitui o agente “Relatório diário” que já existe.'],
      ['Relatório diário 2', 'Ainda não foi salvo. Peça mudanças no chat, ou salve.'],
    ];
    for (const [name, foot] of rows) {
      const def = Object.assign({}, GATE_AGENT, { nome: name, sobre: 'Outra versão.' });
      await page.evaluate((body) => document.getElementById('pane').replaceChildren(agentCard(null, body)), JSON.stringify(def));
      const card = page.locator('#pane .ag-chat-card:not(.bad) .ag-card-foot .muted');
      await card.waitFor();
      assert.strictEqual(await card.textContent(), foot, name);
    }
    // Saving the folded one replaces the agent the card named.
    const def = Object.assign({}, GATE_AGENT, { nome: 'Relatorio diario', sobre: 'Outra versão.' });
    await page.evaluate((body) => document.getElementById('pane').replaceChildren(agentCard(null, body)), JSON.stringify(def));
    await page.locator('#pane .ag-chat-card button:has-text("Salvar alterações")').click();
    await page.locator('#pane .ag-card-foot .muted', { hasText: 'Alterações salvas.' }).waitFor();
    await until(page, () => ag.view.agents.length === 1 && ag.view.agents[0].about === 'Outra versão.');
    assert.strictEqual(await page.evaluate(() => ag.view.agents[0].id), saved.id);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
  }
});

test('a step that reads like publishing is told it gets no deploy-account token, on the card and on the page', async () => {
  const bridge = await startBridge();
  let view;
  try {
    view = await openPage(bridge);
    const { page } = view;
    const def = {
      nome: 'Publicar o site',
      passos: [
        { tipo: 'assistente', nome: 'Testes', quem: 'claude', tarefa: 'Roda os testes.' },
        { tipo: 'assistente', nome: 'Subir', quem: 'codex', tarefa: 'Faz o deploy na Vercel.' },
      ],
    };
    const note = 'O passo “Subir” parece precisar de uma conta da Vercel ou da Supabase, mas o que roda sem ninguém olhando (agentes, WhatsApp, celular) não recebe os tokens dessas contas. Publicar ou mexer nelas fica para um chat que você acompanha.';
    await page.evaluate((body) => document.getElementById('pane').replaceChildren(agentCard(null, body)), JSON.stringify(def));
    await page.locator('#pane .ag-chat-card .ag-tokens').waitFor();
    assert.strictEqual(await page.textContent('#pane .ag-chat-card .ag-tokens'), note);
    await page.click('#pane .ag-chat-card button:has-text("Salvar agente")');
    await until(page, () => ag.view.agents.length === 1);
    await page.click('#modes .mode[data-mode="agents"]');
    await page.click('#items .ag-row');
    await page.locator('#pane .ph h2', { hasText: 'Publicar o site' }).waitFor();
    assert.strictEqual(await page.textContent('#pane .ag-tokens'), note);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
  }
});

test('a run whose assistant step is a real turn of the real claude', async () => {
  assert.ok(haveClaude(), 'rode tools/setup-deps.sh --test');
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-model-'));
  const model = await startModelServer([{ say: 'O projeto tem 1 arquivo: leia-me.txt.' }], scratch);
  const bridge = await startBridge({ env: claudeEnv(model.port) });
  let view;
  try {
    const cwd = path.join(bridge.dirs.home, 'projetos', 'loja');
    fs.mkdirSync(cwd, { recursive: true });
    fs.writeFileSync(path.join(cwd, 'leia-me.txt'), 'oi');
    view = await openPage(bridge);
    const { page } = view;
    const saved = await page.evaluate((b) => invoke('agents_save', { block: b }), block({
      nome: 'Olhar a loja', pasta: cwd,
      passos: [{ tipo: 'assistente', nome: 'Contar', quem: 'claude', acesso: 'ler', tarefa: 'Conte os arquivos da pasta.' }],
    }));
    await page.click('#modes .mode[data-mode="agents"]');
    await page.click('#items .ag-row');
    await page.click('#pane .acts button:has-text("Rodar agora")');
    await until(page, () => ag.view.runs.length === 1 && ['done', 'failed'].includes(ag.view.runs[0].state));
    const run = await page.evaluate(() => ag.view.runs[0]);
    assert.strictEqual(run.state, 'done', run.note);
    assert.strictEqual(run.steps[0].text, 'O projeto tem 1 arquivo: leia-me.txt.');
    await page.locator('#pane .ag-node.k-assistant.s-done').waitFor();
    await page.click('#pane .ag-node[data-step="0"]');
    assert.match(await page.textContent('#pane .ag-detail'), /O que respondeu \(.*\)O projeto tem 1 arquivo: leia-me\.txt\./);
    await shots(page, 'claude');

    // The model saw the step's prompt with its literal texts.
    const sent = JSON.stringify(model.requests);
    assert.ok(sent.includes('[Qox Util · agente “Olhar a loja” · passo 1 de 1: Contar]'), 'o prompt do passo');
    assert.ok(sent.includes('O que disparou esta execução: você mandou rodar.'));
    assert.strictEqual(saved.cwd, cwd);
    await assertClean(assert, view);
  } finally {
    if (view) await view.close();
    await bridge.stop();
    await model.stop();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
});
