'use strict';
// The chat's answer rendering as tables of text → elements, run under node on
// a document without a markup parser: agent text can only ever become
// elements and text nodes.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');
const { Document, shape, allElements } = require('./support/fakedom');

function load() {
  const document = new Document();
  const opened = [];
  const revealed = [];
  const ctx = vm.createContext({ console, URL, document, navigator: {}, setTimeout, clearTimeout });
  ctx.window = ctx;
  for (const f of ['util.js', 'chat-tools.js', 'chat-providers.js', 'chat-markdown.js', 'chat.js', 'chat-composer.js', 'chat-lines.js', 'chat-cards.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  // What the page would ask the native side for.
  ctx.__opened = opened;
  ctx.__revealed = revealed;
  run(`openUrl = function (u) { __opened.push(u); }; invoke = function (name, args) {
    if (name === 'reveal_path') __revealed.push(args.path);
    return Promise.resolve(null);
  };`);
  return { run, ctx, opened, revealed };
}

const page = load();
// An answer inside a chat of /home/ana/loja (paths resolve against it, "Rodar" shows).
page.run(`__chat = { key: 'dir:/home/ana/loja', provider: 'claude', cwd: '/home/ana/loja', title: 'loja', busy: false }`);

function render(text, inChat) {
  page.ctx.__text = text;
  page.run(`__answer = { chat: ${inChat ? '__chat' : 'null'}, links: [] }`);
  return page.run('markdown(__text, __answer)');
}

function shapes(text, inChat) {
  return render(text, inChat).map((n) => shape(n)).join(' ');
}

test('plain text, headings, lists and inline forms become the expected elements', () => {
  const table = [
    ['Olá **mundo**', 'p("Olá " b("mundo"))'],
    ['linha um\nlinha dois\n\nnovo parágrafo', 'p("linha um linha dois") p("novo parágrafo")'],
    ['## Título\ntexto', 'h4.md-h("Título") p("texto")'],
    ['##### cinco', 'p("##### cinco")'],
    ['#semespaço', 'p("#semespaço")'],
    ['- um\n* dois\ntexto depois', 'ul.md-list(li("um") li("dois")) p("texto depois")'],
    ['1. um\n2) dois', 'ol.md-list(li("um") li("dois"))'],
    ['3. três\n4. quatro', 'ol.md-list[start=3](li("três") li("quatro"))'],
    ['- a\n1. b', 'ul.md-list(li("a")) ol.md-list(li("b"))'],
    ['use `npm test` agora', 'p("use " code("npm test") " agora")'],
    ['**negrito com `código`**', 'p(b(code("código")))'.replace('b(', 'b("negrito com " ')],
    ['** solto', 'p("** solto")'],
    ['veja [a doc](https://docs.example.com/x).', 'p("veja " a.md-link[title=https://docs.example.com/x]("a doc") ".")'],
    ['em https://example.com/a?b=1, depois', 'p("em " a.md-link[title=https://example.com/a?b=1]("https://example.com/a?b=1") ", depois")'],
    ['abra localhost:5173/app!', 'p("abra " a.md-link[title=http://localhost:5173/app]("localhost:5173/app") "!")'],
    ['`https://example.com`', 'p(a.md-link[title=https://example.com]("https://example.com"))'],
    ['(https://example.com/x)', 'p("(" a.md-link[title=https://example.com/x]("https://example.com/x") ")")'],
    ['mylocalhost:3000 não é link', 'p("mylocalhost:3000 não é link")'],
    ['x-127.0.0.1:80 e (127.0.0.1:8080) e http:// só', 'p("x-127.0.0.1:80 e (" a.md-link[title=http://127.0.0.1:8080]("127.0.0.1:8080") ") e http:// só")'],
    ['| a | b |\n| --- | :-: |\n| `x` | <img src=x> |\n| só um |\nfim',
      'div.md-table(table(thead(tr(th("a") th("b"))) tbody(tr(td(code("x")) td("<img src=x>")) tr(td("só um") td)))) p("fim")'],
    ['| sem regra |\n| a |', 'p("| sem regra | | a |")'],
    ['localhost:123456', 'p("localhost:123456")'],
  ];
  for (const [text, want] of table) assert.strictEqual(shapes(text, false), want, JSON.stringify(text));
});

test('paths: inline code of the path form shows its folder in a chat; file links show the file', async () => {
  const table = [
    // [text, shape, the path revealed when pressed]
    ['`src/app.js`', 'p(code.md-path[title=Mostrar na pasta]("src/app.js"))', '/home/ana/loja/src/app.js'],
    ['`./src/app.js`', 'p(code.md-path[title=Mostrar na pasta]("./src/app.js"))', '/home/ana/loja/src/app.js'],
    ['`../outro/x.ts`', 'p(code.md-path[title=Mostrar na pasta]("../outro/x.ts"))', '/home/ana/outro/x.ts'],
    ['`../../../../etc/passwd.txt`', 'p(code.md-path[title=Mostrar na pasta]("../../../../etc/passwd.txt"))', '/etc/passwd.txt'],
    ['`/home/ana/notas/a b.md`', 'p(code.md-path[title=Mostrar na pasta]("/home/ana/notas/a b.md"))', '/home/ana/notas/a b.md'],
    ['`~/projetos/app/package.json`', 'p(code.md-path[title=Mostrar na pasta]("~/projetos/app/package.json"))', '~/projetos/app/package.json'],
    ['[main.rs](file:///home/ana/loja/src/main.rs#L12)', 'p(a.md-file[title=Mostrar na pasta: /home/ana/loja/src/main.rs]("main.rs"))', '/home/ana/loja/src/main.rs'],
    ['[a](/tmp/caf%C3%A9/x.txt:10:2)', 'p(a.md-file[title=Mostrar na pasta: /tmp/café/x.txt]("a"))', '/tmp/café/x.txt'],
    ['[chat.js](src/chat.js#L40)', 'p(a.md-file[title=Mostrar na pasta: /home/ana/loja/src/chat.js]("chat.js"))', '/home/ana/loja/src/chat.js'],
  ];
  for (const [text, want, revealed] of table) {
    const nodes = render(text, true);
    assert.strictEqual(nodes.map((n) => shape(n)).join(' '), want, text);
    const target = allElements(nodes).find((e) => e.listeners.click);
    page.revealed.length = 0;
    target.click();
    assert.deepStrictEqual(page.revealed, [revealed], text);
  }
  // Outside a chat there is no folder: inline code stays code.
  assert.strictEqual(shapes('`src/app.js`', false), 'p(code("src/app.js"))');
  // Not the path form: no separator, no extension, or a Windows path.
  for (const code of ['app.js', 'src/app', 'C:\\x\\y.js', 'rm -rf /']) {
    assert.strictEqual(shapes('`' + code + '`', true), 'p(code(' + JSON.stringify(code) + '))', code);
  }
});

test('fences: code boxes, "Rodar" only for one-line blocks of a shell, question and delegation blocks', () => {
  const box = (text) => render(text, true).find((n) => n.className === 'code-box');
  const buttons = (el) => allElements(el).filter((e) => e.tagName === 'BUTTON').map((b) => b.textContent);
  const table = [
    ['```bash\nnpm run dev\n```', 'bash', ['Rodar', 'Copiar']],
    ['```sh\n$ make test\n```', 'sh', ['Rodar', 'Copiar']],
    ['```zsh\n\n  ls -la  \n\n```', 'zsh', ['Rodar', 'Copiar']],
    ['```shell\n> echo oi\n```', 'shell', ['Rodar', 'Copiar']],
    ['```bash\nnpm i\nnpm run dev\n```', 'bash', ['Copiar']],
    ['```python\nprint(1)\n```', 'python', ['Copiar']],
    ['```powershell\nGet-Process\n```', 'powershell', ['Copiar']],
    ['```\nsem linguagem\n```', 'texto', ['Copiar']],
    ['```ls```', 'texto', ['Copiar']],
  ];
  for (const [text, lang, want] of table) {
    const el = box(text);
    assert.ok(el, text);
    assert.strictEqual(el.querySelector('.code-lang').textContent, lang, text);
    assert.deepStrictEqual(buttons(el), want, text);
  }
  const cmd = (lang, body) => page.run(`runnableCommand(${JSON.stringify(lang)}, ${JSON.stringify(body)})`);
  assert.strictEqual(cmd('sh', '$ make test'), 'make test');
  assert.strictEqual(cmd('bash', '  > echo oi  '), 'echo oi');
  assert.strictEqual(cmd('bash', 'a\nb'), null);
  assert.strictEqual(cmd('cmd', 'dir'), null);
  // Outside a chat nothing runs.
  assert.deepStrictEqual(buttons(render('```bash\nls\n```', false).find((n) => n.className === 'code-box')), ['Copiar']);

  // The content keeps its text exactly, markup included.
  const raw = '```html\n<script>alert(1)</script>\n```';
  assert.strictEqual(box(raw).querySelector('pre').textContent, '<script>alert(1)</script>');

  const ask = render('Escolha:\n```perguntas\n[{"pergunta": "Qual banco?", "opcoes": ["Postgres (recomendado)", "SQLite"]}]\n```', true);
  assert.strictEqual(shape(ask[0]), 'p("Escolha:")');
  assert.match(ask[1].className, /^ask/);
  assert.strictEqual(ask[1].querySelector('.ask-title').textContent, 'Qual banco?');
  assert.deepStrictEqual(ask[1].querySelectorAll('.ao-label').map((e) => e.textContent), ['Postgres', 'SQLite']);
  assert.strictEqual(ask[1].querySelectorAll('.tag').length, 1);
  // A json block with "pergunta" reads as questions; one that does not read is code.
  assert.match(render('```json\n{"pergunta": "Posso?", "opções": [{"rotulo": "Sim"}]}\n```', true)[0].className, /^ask/);
  assert.strictEqual(render('```perguntas\nnão é json\n```', true)[0].className, 'code-box');
  assert.strictEqual(render('```delegar\n[{"a":1},{"b":2}]\n```', true)[0].textContent, 'Passou 2 tarefas a outros assistentes');
  assert.strictEqual(render('```delegar\n{"a":1}\n```', true)[0].textContent, 'Passou uma tarefa a outro assistente');
});

test('links: up to four distinct chips named by host and path, local ones with a live dot', () => {
  page.run(`state.entries = [{ root: 1, ports: [5173] }]`);
  const chipsOf = (text) => {
    render(text, true);
    const el = page.run('linkChips(__answer.links)');
    return el ? el.childNodes.map((c) => shape(c)) : null;
  };
  assert.deepStrictEqual(chipsOf('nada aqui'), null);
  assert.deepStrictEqual(chipsOf('Suba e abra http://localhost:5173/ e https://www.example.com/docs/.'), [
    'button.lchip[title=http://localhost:5173/](span.up-dot.on[title=No ar agora] span.lchip-name("localhost:5173"))',
    'button.lchip[title=https://www.example.com/docs/](span.lchip-name("example.com/docs"))',
  ]);
  // One link alone also offers "Copiar link"; a stopped port says so.
  assert.deepStrictEqual(chipsOf('`127.0.0.1:8080/api`'), [
    'button.lchip[title=http://127.0.0.1:8080/api](span.up-dot[title=Fora do ar agora] span.lchip-name("127.0.0.1:8080/api"))',
    'button.btn.small.ghost("Copiar link")',
  ]);
  // Links inside code boxes count too; duplicates once; at most four.
  const many = chipsOf('https://a.com https://a.com\n```bash\ncurl https://b.com/x;\n```\nhttps://c.com https://d.com https://e.com');
  assert.deepStrictEqual(many.map((s) => /lchip-name\("([^"]*)"\)/.exec(s)[1]), ['a.com', 'b.com/x', 'c.com', 'd.com']);
  // https without a port is 443 on this machine.
  assert.strictEqual(page.run('linkInfo("https://localhost/x").port'), 443);
  assert.strictEqual(page.run('linkInfo("http://[::1]:3000").port'), 3000);
});

test('hostile text never becomes markup, script or a link outside http and https', () => {
  const hostile = [
    '<img src=x onerror="alert(1)">',
    '<script>alert(1)</script>',
    '[clique](javascript:alert(1))',
    '[x](data:text/html,<script>alert(1)</script>)',
    '`javascript:alert(1)`',
    '**<b onmouseover=alert(1)>x</b>**',
    '[a](vbscript:msgbox)',
    'javascript://example.com/%0Aalert(1)',
  ];
  for (const text of hostile) {
    const nodes = render(text, true);
    const els = allElements(nodes);
    assert.ok(!els.some((e) => ['IMG', 'SCRIPT', 'IFRAME'].includes(e.tagName)), text);
    assert.ok(!els.some((e) => e.hasAttribute('href') || e.hasAttribute('src') || Array.from(e.attributes.keys()).some((k) => k.startsWith('on'))), text);
    // Every link opens only an http or https address.
    page.opened.length = 0;
    for (const e of els) if (e.listeners.click) e.click();
    assert.ok(page.opened.every((u) => /^https?:\/\//.test(u)), text + ' abriu ' + page.opened.join(' '));
    // The text reads as written (less the Markdown marks).
    const shown = nodes.map((n) => n.textContent).join('');
    assert.ok(shown.includes(text.replace(/\*\*/g, '').replace(/`/g, '')) || /\]\(/.test(text), text + ' → ' + shown);
  }
  assert.strictEqual(shapes('<img src=x onerror=alert(1)>', true), 'p("<img src=x onerror=alert(1)>")');
  assert.strictEqual(shapes('[clique](javascript:alert(1))', true), 'p("[clique](javascript:alert(1))")');
});

test('huge and deeply marked input renders flat and in bounded time', () => {
  const markers = '- '.repeat(10000) + 'fim';
  const one = render(markers, true);
  assert.strictEqual(one.length, 1);
  assert.strictEqual(one[0].tagName, 'UL');
  assert.strictEqual(one[0].childNodes.length, 1);
  assert.ok(one[0].textContent.endsWith('fim'));

  const stairs = Array.from({ length: 10000 }, (_, i) => ' '.repeat(i % 200) + '- item ' + i).join('\n');
  const list = render(stairs, true);
  assert.strictEqual(list.length, 1);
  assert.strictEqual(list[0].childNodes.length, 10000);

  const nested = '1. '.repeat(5000) + '**'.repeat(5000) + '`'.repeat(5001) + '['.repeat(5000) + '('.repeat(5000);
  const n = render(nested, true);
  assert.ok(n.length >= 1);
  const longPath = '`' + 'a/'.repeat(20000) + 'x.js`';
  assert.strictEqual(render(longPath, true)[0].childNodes[0].tagName, 'CODE');
  const table = '| a | b |\n|' + ' - |'.repeat(3000) + '\n' + '| x | y |\n'.repeat(5000);
  assert.strictEqual(render(table, true)[0].querySelectorAll('tr').length, 5001);
  const links = ('https://x.com/' + 'a'.repeat(50) + ' ').repeat(3000);
  render(links, true);
  assert.ok(page.run('__answer.links.length') === 3000);
});

test('live typing stops at the first special fence, looked for in order', () => {
  const view = (t) => page.run(`typedView(${JSON.stringify(t)})`);
  assert.deepStrictEqual({ ...view('texto sem cerca') }, { text: 'texto sem cerca', wait: null });
  assert.deepStrictEqual({ ...view('Antes\n```perguntas\n[{') }, { text: 'Antes\n', wait: 'Preparando as perguntas…' });
  assert.deepStrictEqual({ ...view('```agente\n{}```perguntas') }, { text: '```agente\n{}', wait: 'Preparando as perguntas…' });
  assert.deepStrictEqual({ ...view('x```delegar') }, { text: 'x', wait: 'Preparando a delegação…' });
  assert.deepStrictEqual({ ...view('```agente\n') }, { text: '', wait: 'Montando o agente…' });
  assert.deepStrictEqual({ ...view('```bash\nls') }, { text: '```bash\nls', wait: null });
});

test('tool labels and summaries', () => {
  const label = (n) => page.run(`toolLabel(${JSON.stringify(n)})`);
  const sum = (n, i) => page.run(`toolSummary(${JSON.stringify(n)}, ${JSON.stringify(i)})`);
  assert.strictEqual(label('Bash'), 'Comando');
  assert.strictEqual(label('mcp__qox__memoria'), 'Memória sobre você');
  assert.strictEqual(label('qox.habilidade_ler'), 'Leu uma habilidade');
  assert.strictEqual(label('mcp__outra__memoria'), 'mcp__outra__memoria');
  assert.strictEqual(label('NotebookEdit'), 'NotebookEdit');
  assert.strictEqual(label('mcp__qox__agente_criar'), 'Criou um agente');
  assert.strictEqual(label('mcp__qox-whatsapp__buscar'), 'WhatsApp: busca');
  assert.strictEqual(label('qox-whatsapp/midia'), 'WhatsApp: arquivo');
  // Permission cards read "O Claude quer …": tools in words, never a raw name of the program's own.
  const ask = (n) => page.run(`askLabel(${JSON.stringify(n)})`);
  for (const [name, words] of [
    ['Bash', 'rodar um comando'],
    ['mcp__qox__agente_criar', 'criar um agente'],
    ['mcp__qox__lembrete_criar', 'criar um lembrete'],
    ['mcp__qox__conversas_buscar', 'buscar nas suas conversas'],
    ['mcp__github__create_issue', 'usar a ferramenta “create_issue” do servidor “github”'],
    ['mcp__qox-whatsapp__enviar', 'pedir o envio de uma mensagem pelo seu WhatsApp (você ainda aprova o texto)'],
    ['qox-whatsapp.status', 'ver a situação do seu WhatsApp'],
    ['mcp__qox-whatsapp__nova', 'usar a ferramenta “nova” do servidor “qox-whatsapp”'],
    ['Outra', 'usar Outra'],
  ]) assert.strictEqual(ask(name), words);
  assert.strictEqual(sum('Bash', { command: 'ls -la', description: 'x' }), 'ls -la');
  assert.strictEqual(sum('Grep', { pattern: 'TODO', path: 'src' }), 'TODO  em src');
  assert.strictEqual(sum('Read', { file_path: '/a/b.js' }), '/a/b.js');
  assert.strictEqual(sum('WebSearch', { query: 'q'.repeat(200) }), 'q'.repeat(140) + '…');
  assert.strictEqual(sum('mcp__qox__habilidade_salvar', { nome: 'deploy', texto: 'passos' }), 'deploy · passos');
  assert.strictEqual(sum('mcp__qox-whatsapp__enviar', { para: 'Ana', texto: 'chego às 8', n: 1 }), 'Ana · chego às 8');
  assert.strictEqual(sum('Outra', {}), '');
  assert.strictEqual(sum('Outra', { n: 1 }), '{"n":1}');
});

test('questions read from the tool, from blocks, and from a tool result', () => {
  const parse = (b) => JSON.parse(page.run(`JSON.stringify(askParse(${JSON.stringify(b)}))`));
  assert.deepStrictEqual(parse('{"perguntas": [{"question": "A?", "options": [{"label": "x", "description": "d"}], "várias": true}]}'),
    [{ question: 'A?', multi: true, options: [{ label: 'x', description: 'd' }] }]);
  assert.strictEqual(parse('[{"pergunta": "B?", "opcoes": ' + JSON.stringify(Array.from({ length: 12 }, (_, i) => 'o' + i)) + '}]')[0].options.length, 8);
  assert.strictEqual(parse('[]'), null);
  assert.strictEqual(parse('{"x": 1}'), null);
  const said = JSON.parse(page.run(`JSON.stringify(askResult('User has answered your questions: "Qual banco?"="Postgres", "E o cache?"="Redis, nenhum". You can now continue.'))`));
  assert.deepStrictEqual(said, { 'Qual banco?': 'Postgres', 'E o cache?': 'Redis, nenhum' });
  assert.strictEqual(page.run('answerHolds("Redis, Memcached", "Redis")'), true);
  assert.strictEqual(page.run('answerHolds("Redis2", "Redis")'), false);
});

test('remembered choices: unknown providers and modes are ignored, long values cut', () => {
  const read = (raw) => JSON.parse(page.run(`JSON.stringify(readPrefs(${JSON.stringify(raw)}))`));
  const d = read(null);
  assert.strictEqual(d.provider, 'claude');
  assert.deepStrictEqual(d.kilo, { mode: 'read', model: 'kilo/kilo-auto/free', effort: '' });
  const r = read(JSON.stringify({ provider: 'gemini', claude: { mode: 'full', model: 'm'.repeat(200), effort: 'e'.repeat(40) }, codex: { mode: 'full' } }));
  assert.strictEqual(r.provider, 'claude');
  assert.strictEqual(r.claude.mode, 'manual');
  assert.strictEqual(r.claude.model.length, 120);
  assert.strictEqual(r.claude.effort.length, 16);
  assert.strictEqual(r.codex.mode, 'full');
  assert.strictEqual(read('{não json').provider, 'claude');
});

test('the context built for project chats', () => {
  const ctx = page.run(`qoxContext('loja', '/home/ana/loja', [{ command: 'npm run dev', cwd: '/home/ana/loja' }, { command: 'docker compose up', cwd: '/home/ana/loja/db' }], [5173, 5432], true)`);
  assert.strictEqual(ctx, 'Você está sendo usado dentro do Qox Util, um painel que liga e desliga servidores locais de desenvolvimento. ' +
    'Projeto aberto: loja. Pasta: /home/ana/loja. O esquema deste projeto sobe: "npm run dev" em /home/ana/loja; "docker compose up" em /home/ana/loja/db. ' +
    'Portas usadas: 5173, 5432. Agora os servidores deste projeto estão rodando. Responda em português do Brasil, de forma direta e curta.');
  assert.strictEqual(page.run(`qoxContext('x', '/x', [], [], undefined)`),
    'Você está sendo usado dentro do Qox Util, um painel que liga e desliga servidores locais de desenvolvimento. Projeto aberto: x. Pasta: /x. Responda em português do Brasil, de forma direta e curta.');
});

test('menu search: accent- and case-insensitive, every word on label, group or id', () => {
  const m = (o, q) => page.run(`menuMatches(${JSON.stringify(o)}, ${JSON.stringify(q)})`);
  const opt = { id: 'gpt-5.1-codex', label: 'GPT-5.1 Codex Média', group: 'OpenAI' };
  assert.strictEqual(m(opt, 'codex openai'), true);
  assert.strictEqual(m(opt, 'MEDIA'), true);
  assert.strictEqual(m(opt, '5.1 gpt'), true);
  assert.strictEqual(m(opt, 'codex claude'), false);
  assert.strictEqual(m(opt, '   '), true);
});
