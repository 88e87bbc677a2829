'use strict';
// The window and the phone draw the same tool lines and permission requests
// the same way: the window's page served by the real qox-page-bridge and the
// phone's page served by the real qox-relay, each under its own security
// policy, are handed the same agent event stream lines, and what the person
// sees on each (labels, summaries, outputs, titles, previews, buttons, the
// answer each button gives and the settled lines) is compared.
const { test } = require('node:test');
const assert = require('node:assert');
const { startBridge, openPage } = require('./support/harness');
const { startRelay, openPhone } = require('./support/relay');

// Tool names and inputs: the assistants' own tools, this program's own tools,
// the WhatsApp bridge's, other servers' tools and unknown ones.
const TOOLS = [
  ['Bash', { command: 'ls -la', description: 'lista' }],
  ['Read', { file_path: '/home/ana/loja/leia.txt' }],
  ['Grep', { pattern: 'TODO', path: 'src' }],
  ['WebSearch', { query: 'q'.repeat(200) }],
  ['TodoWrite', { todos: [{ content: 'x', status: 'pending' }] }],
  ['NotebookEdit', { notebook_path: '/home/ana/n.ipynb', new_source: 'print(1)' }],
  ['mcp__qox__memoria', { texto: 'gosta de café' }],
  ['qox.habilidade_ler', { nome: 'deploy' }],
  ['mcp__qox__habilidade_salvar', { nome: 'deploy', texto: 'passos' }],
  ['mcp__qox-whatsapp__buscar', { busca: 'pix', conversa: 'Ana' }],
  ['qox-whatsapp/enviar', { para: 'Ana', texto: 'chego às 8' }],
  ['mcp__github__create_issue', { title: 'Erro no login', body: 'passos' }],
  ['mcp__meu_servidor__fazer_algo', { n: 1 }],
  ['FerramentaNova', {}],
  ['OutraCoisa', { n: 1 }],
];

// Tool results: ok, failed, long (cut), and none at all before the turn ends.
const RESULTS = [
  { content: 'conteúdo de teste' },
  { content: 'não achei', is_error: true },
  { content: [{ type: 'text', text: 'x'.repeat(5000) }] },
  null,
];

// Permission requests: every tool above, plus the shell with its kinds
// (two, none) and a write whose preview is longer than the card shows.
const REQUESTS = TOOLS.map(([name, input]) => ({ name, input })).concat([
  { name: 'Bash', input: { command: 'touch a && rm b' }, kinds: ['touch', 'rm'] },
  { name: 'Bash', input: { command: 'make' }, kinds: [] },
  { name: 'Write', input: { file_path: '/home/ana/loja/a.txt', content: 'y'.repeat(2000) } },
  { name: 'Edit', input: { file_path: '/home/ana/loja/b.txt', old_string: 'a', new_string: 'b' } },
]);

const BUTTONS = ['Permitir', 'Negar', 'Sempre permitir'];

function toolLines() {
  const lines = [];
  TOOLS.forEach(([name, input], i) => {
    lines.push({ type: 'assistant', message: { role: 'assistant', content: [{ type: 'tool_use', id: 'tool' + i, name, input }] } });
    const r = RESULTS[i % RESULTS.length];
    if (r) lines.push({ type: 'user', message: { role: 'user', content: [Object.assign({ type: 'tool_result', tool_use_id: 'tool' + i }, r)] } });
  });
  return lines;
}

function requestLine(r, i) {
  const request = { subtype: 'can_use_tool', tool_name: r.name, input: r.input, tool_use_id: 'use' + i };
  if (r.kinds) request.qox_kinds = r.kinds;
  return { type: 'control_request', request_id: 'req' + i, request };
}

// What a column shows the person, read the same way on both pages.
function seen(col) {
  const text = (root, sel) => {
    const e = root.querySelector(sel);
    return e ? e.textContent : null;
  };
  return Array.from(col.querySelectorAll('.tool, .perm')).map((e) => {
    if (e.classList.contains('tool')) {
      return { tool: text(e, '.tool-head b'), sum: text(e, '.tool-sum'), state: text(e, '.tool-state'), out: text(e, '.tool-out') };
    }
    if (e.classList.contains('settled')) {
      return { settled: text(e, 'b'), sum: text(e, '.perm-sum'), ok: e.classList.contains('ok') };
    }
    return {
      perm: text(e, '.perm-title'),
      sum: text(e, '.perm-sum'),
      preview: text(e, '.perm-pre'),
      buttons: Array.from(e.querySelectorAll('.acts button')).map((b) => b.textContent),
    };
  });
}

// A click on the card's button that starts with `label`.
function clickOn(page, id, label) {
  return page.evaluate(([i, l]) => {
    const b = Array.from(document.querySelectorAll(`.perm[data-request="${i}"] .acts button`)).find((x) => x.textContent.startsWith(l));
    b.click();
  }, [id, label]);
}

test('the phone shows tool cards and permission cards exactly as the window does', async () => {
  const bridge = await startBridge();
  const relay = await startRelay();
  let view;
  let phone;
  try {
    view = await openPage(bridge);
    const win = view.page;
    phone = await openPhone();
    const tel = phone.page;
    await tel.goto(relay.web + '/');
    await tel.locator('#screen-start').waitFor();

    // The same chat on each page, its column in the document.
    await win.evaluate(() => {
      window.__chat = chatFor('claude', { cwd: '/home/ana/loja', title: 'loja' });
      window.__col = logOf(window.__chat);
      document.body.appendChild(window.__col);
      window.__feed = (lines) => { for (const l of lines) handleChatEvent(window.__chat, JSON.stringify(l), true); };
    });
    await tel.evaluate(() => {
      window.__answers = [];
      window.__col = document.getElementById('chat-col');
      document.getElementById('screen-chat').hidden = false;
      const chat = {
        key: 'dir:/home/ana/loja', provider: 'claude', echo: [], queued: [], changed() {},
        respond(key, requestId, args) {
          window.__answers.push(Object.assign({ key, requestId }, args));
          return Promise.resolve(null);
        },
      };
      window.__view = newView(chat, chat.key, window.__col, 'claude');
      window.__feed = (lines) => { for (const l of lines) drawLine(window.__view, JSON.parse(JSON.stringify(l)), true); };
    });
    const feed = async (lines) => {
      await win.evaluate((l) => window.__feed(l), lines);
      await tel.evaluate((l) => window.__feed(l), lines);
    };
    const both = async () => [await win.evaluate(seen, await win.evaluateHandle(() => window.__col)),
      await tel.evaluate(seen, await tel.evaluateHandle(() => window.__col))];

    // Tool cards: label, summary, result and output.
    await feed(toolLines());
    let [w, t] = await both();
    assert.strictEqual(w.length, TOOLS.length);
    assert.deepStrictEqual(t, w);
    // The window's own words, so that both are not merely equally wrong.
    assert.deepStrictEqual(w.map((c) => c.tool), ['Comando', 'Leu', 'Buscou no código', 'Pesquisou', 'Lista de tarefas',
      'NotebookEdit', 'Memória sobre você', 'Leu uma habilidade', 'Guardou uma habilidade', 'WhatsApp: busca',
      'WhatsApp: enviar', 'mcp__github__create_issue', 'mcp__meu_servidor__fazer_algo', 'FerramentaNova', 'OutraCoisa']);
    assert.strictEqual(w[9].sum, 'Ana · pix');
    assert.strictEqual(w[2].out, 'x'.repeat(4000) + '\n… (cortado)');
    assert.deepStrictEqual(w.slice(0, 4).map((c) => c.state), ['ok', 'falhou', 'ok', ''], 'the fourth still runs');

    // Permission cards: title, summary, preview and buttons.
    await win.evaluate(() => { for (const e of window.__col.querySelectorAll('.tool')) e.remove(); });
    await tel.evaluate(() => { for (const e of window.__col.querySelectorAll('.tool')) e.remove(); });
    await feed(REQUESTS.map(requestLine));
    [w, t] = await both();
    assert.strictEqual(w.length, REQUESTS.length);
    assert.deepStrictEqual(t, w);
    const titles = w.map((c) => c.perm);
    assert.deepStrictEqual(titles.slice(0, TOOLS.length), ['O Claude quer rodar um comando', 'O Claude quer ler um arquivo',
      'O Claude quer buscar no código', 'O Claude quer pesquisar na web', 'O Claude quer usar TodoWrite',
      'O Claude quer editar um notebook', 'O Claude quer usar a memória sobre você', 'O Claude quer ler uma habilidade',
      'O Claude quer guardar uma habilidade', 'O Claude quer buscar nas suas mensagens do WhatsApp',
      'O Claude quer pedir o envio de uma mensagem pelo seu WhatsApp (você ainda aprova o texto)',
      'O Claude quer usar a ferramenta “create_issue” do servidor “github”',
      'O Claude quer usar a ferramenta “fazer_algo” do servidor “meu_servidor”',
      'O Claude quer usar FerramentaNova', 'O Claude quer usar OutraCoisa']);
    assert.deepStrictEqual(w[TOOLS.length].buttons, ['Permitir', 'Negar', 'Sempre permitir “touch” e “rm” nesta conversa']);
    assert.deepStrictEqual(w[TOOLS.length + 1].buttons, ['Permitir', 'Negar']);
    assert.strictEqual(w[TOOLS.length + 2].preview, 'y'.repeat(1500) + '\n… (cortado)');

    // Each button answers the same on both pages.
    const clicked = [];
    for (let i = 0; i < REQUESTS.length; i++) {
      const label = BUTTONS[i % BUTTONS.length];
      if (label === 'Sempre permitir' && !w[i].buttons.some((b) => b.startsWith(label))) continue;
      if (i === REQUESTS.length - 1) break; // the last one stays open until the turn ends
      clicked.push({ i, label });
      await clickOn(win, 'req' + i, label);
      await clickOn(tel, 'req' + i, label);
    }
    const until = Date.now() + 10000;
    while (view.calls('chat_respond').length < clicked.length && Date.now() < until) await win.waitForTimeout(50);
    const winAnswers = view.calls('chat_respond').map((c) => ({ requestId: c.args.requestId, allow: c.args.allow, always: c.args.always }));
    const telAnswers = (await tel.evaluate(() => window.__answers)).map((a) => ({ requestId: a.requestId, allow: a.allow, always: a.always }));
    assert.strictEqual(winAnswers.length, clicked.length);
    assert.deepStrictEqual(telAnswers, winAnswers);
    assert.deepStrictEqual(winAnswers.map((a) => [a.allow, a.always]), clicked.map((c) => [c.label !== 'Negar', c.label === 'Sempre permitir']));

    // Settled by the person's answers, by rule without a card, and by the end of the turn.
    const settle = clicked.map((c) => {
      const r = REQUESTS[c.i];
      return { type: 'qox_perm', request_id: 'req' + c.i, tool_name: r.name, tool_use_id: 'use' + c.i, input: r.input, allow: c.label !== 'Negar', by: 'person' };
    });
    settle.push({ type: 'qox_perm', request_id: 'rule1', tool_name: 'Read', input: { file_path: '/home/ana/x.txt' }, allow: true, by: 'rule' });
    settle.push({ type: 'qox_perm', request_id: 'rule2', tool_name: 'mcp__github__create_issue', input: { title: 't' }, allow: false, by: 'rule' });
    settle.push({ type: 'qox_turn', error: null, signed_out: false, stopped: false });
    await feed(settle);
    [w, t] = await both();
    assert.deepStrictEqual(t, w);
    assert.ok(w.every((c) => c.settled), 'every card settled');
    assert.deepStrictEqual(w.slice(-3).map((c) => c.settled), ['Sem resposta: editar um arquivo',
      'Permitido automaticamente: ler um arquivo', 'Negado neste passo (só leitura): usar a ferramenta “create_issue” do servidor “github”']);

    for (const v of [view, phone]) assert.deepStrictEqual(await v.violations(), [], 'violações da política de segurança');
    assert.deepStrictEqual(phone.problems, [], 'erros no console do celular');
  } finally {
    if (phone) await phone.close();
    if (view) await view.close();
    await relay.stop();
    await bridge.stop();
  }
});
