'use strict';
// The process panel's and the favourites and history views' pure rules, run
// under node without a browser.
process.env.TZ = 'America/Sao_Paulo';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

function load() {
  const ctx = vm.createContext({ console, URL });
  ctx.window = ctx;
  for (const f of ['util.js', 'dialogs.js', 'procs.js', 'library.js']) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  // Values cross the context as JSON, so lists compare by value here.
  run.json = (expr) => JSON.parse(vm.runInContext('JSON.stringify(' + expr + ')', ctx));
  run.set = (name, value) => {
    ctx.__v = value;
    vm.runInContext(name + ' = __v', ctx);
  };
  return run;
}

const entry = (root, category, extra) => Object.assign({
  root, pid: root, name: 'node', category, ports: [], project: null, cmd: '', command: '', cwd: null,
  started: 1, mem_mb: 10, uptime: 5, procs: 1, protected: false, tag: null, service: null,
}, extra || {});

test('chips and search pick the listed groups in scan order', () => {
  const page = load();
  const entries = [
    entry(1, 'dev', { name: 'node', project: 'Loja', cmd: 'node vite.js', command: 'npm run dev', cwd: '/w/loja', ports: [5173] }),
    entry(2, 'db', { name: 'postgres', ports: [5432] }),
    entry(3, 'infra', { name: 'dockerd' }),
    entry(4, 'other', { name: 'caddy-x', ports: [8080], protected: true }),
    entry(5, 'idle', { name: 'python3', tag: 'MCP', cmd: 'python3 mcp_server.py' }),
  ];
  page.set('__entries', entries);
  const roots = (filter, query) => page.json(`listedEntries(__entries, ${JSON.stringify(filter)}, ${JSON.stringify(query)}).map((e) => e.root)`);
  assert.deepStrictEqual(roots('dev', ''), [1]);
  assert.deepStrictEqual(roots('other', ''), [3, 4], '"Outros" holds other and infra');
  assert.deepStrictEqual(roots('all', ''), [1, 2, 3, 4, 5], '"Todos" holds protected groups too');
  assert.deepStrictEqual(roots('idle', ''), [5]);
  const searches = [
    ['  LOJA ', [1]], // project, trimmed and case-insensitive
    ['npm run', [1]], // restart command
    ['vite.js', [1]], // command line
    ['/w/loja', [1]], // folder
    ['5432', [2]], // ports
    ['mcp_', [5]],
    ['nada-disso', []],
  ];
  for (const [q, want] of searches) assert.deepStrictEqual(roots('all', q), want, 'query ' + q);
});

test('ending groups asks first only when it must, with the first note that applies', () => {
  const page = load();
  const dev = (root, extra) => entry(root, 'dev', extra);
  const cases = [
    ['one dev server', [dev(1)], null, false, 'Cada servidor é encerrado junto com os processos que ele iniciou.'],
    ['three dev servers', [dev(1), dev(2), dev(3)], null, false, null],
    ['four dev servers', [dev(1), dev(2), dev(3), dev(4)], null, true, 'Cada servidor é encerrado junto com os processos que ele iniciou.'],
    ['the bulk button', [dev(1)], 'dev', true, null],
    ['a database', [dev(1), entry(2, 'db')], null, true,
      'Bancos podem ter dados não gravados. O app pede para fecharem e só força o que não fechar em alguns segundos.'],
    ['an idle runtime', [entry(2, 'idle')], null, true, 'Inclui programas que não são servidores de desenvolvimento. Confira a lista.'],
    ['container plumbing', [entry(2, 'infra')], null, true, 'Inclui programas que não são servidores de desenvolvimento. Confira a lista.'],
    ['one service among databases', [entry(2, 'db', { service: 'postgresql.service' }), entry(3, 'db')], null, true,
      '“postgresql.service” é um serviço do sistema: ele é parado pelo próprio sistema, do jeito certo, e não à força. ' +
      'O sistema pode pedir permissão de administrador.'],
    ['a dev server that is a service', [dev(2, { service: 'a.service' }), dev(3, { service: 'b.service' })], null, true,
      'Há serviços do sistema na lista: eles são parados pelo próprio sistema, do jeito certo, e não à força. ' +
      'O sistema pode pedir permissão de administrador.'],
  ];
  for (const [what, list, bulk, asks, note] of cases) {
    page.set('__list', list);
    assert.strictEqual(page(`killAsks(__list, ${JSON.stringify(bulk)})`), asks, what);
    if (note) assert.strictEqual(page('killNote(__list)'), note, what);
  }
  assert.strictEqual(page('killResultText({ killed: 2, failed: [] })'), '2 encerrado(s).');
  assert.strictEqual(page('killResultText({ killed: 1, failed: ["api: encerrado, mas pode voltar: python3 (pid 9), que o iniciou, continua rodando"], ended: ["web: bash (pid 10), node (pid 11)", "api: node (pid 12)"] })'),
    '1 encerrado(s) — web: bash (pid 10), node (pid 11); api: node (pid 12). Falhou: api: encerrado, mas pode voltar: python3 (pid 9), que o iniciou, continua rodando');
  assert.strictEqual(page('killResultText({ killed: 0, failed: ["web: protegido", "77: já não está mais aberto"] })'),
    '0 encerrado(s). Falhou: web: protegido; 77: já não está mais aberto');
});

test('a scheme drafted from running groups: its name, steps and ports', () => {
  const page = load();
  const g = (root, project, ports, cwd) => entry(root, 'dev', { project, ports, cwd, command: 'npm run dev' });
  page.set('__list', [g(1, 'loja', [3000], '/w/loja'), g(2, 'loja', [3000, 5173], '/w/loja'), g(3, 'api', [8080], null)]);
  assert.deepStrictEqual(page.json('schemeDraft(__list)'), {
    name: 'loja + api',
    steps: [
      { command: 'npm run dev', cwd: '/w/loja' },
      { command: 'npm run dev', cwd: '/w/loja' },
      { command: 'npm run dev', cwd: '' },
    ],
    ports: [3000, 5173, 8080],
    url: '',
  });
  page.set('__list', [g(1, 'a', [], '/a'), g(2, 'b', [], '/b'), g(3, 'c', [], '/c'), g(4, 'd', [], '/d'), g(5, 'e', [], '/e')]);
  assert.strictEqual(page('schemeNameFor(__list)'), 'a + b +3');
});

test('a new scheme equal to a saved one: same steps by exact folder and command in any case', () => {
  const page = load();
  const fav = (steps) => ({ id: 'x', name: 'x', steps: steps.map(([command, cwd]) => ({ command, cwd })) });
  const saved = fav([['npm run dev', '/w/loja'], ['docker compose up', '/w/loja/db']]);
  const cases = [
    [fav([['docker compose up', '/w/loja/db/'], [' NPM RUN DEV ', '/w/loja']]), true],
    [fav([['npm run dev', '/w/loja']]), false],
    [fav([['npm run dev', '/w/Loja'], ['docker compose up', '/w/loja/db']]), false], // folders keep their case
    [fav([['npm start', '/w/loja'], ['docker compose up', '/w/loja/db']]), false],
  ];
  page.set('__saved', saved);
  for (const [candidate, same] of cases) {
    page.set('__cand', candidate);
    assert.strictEqual(page('sameSteps(__saved, __cand)'), same, JSON.stringify(candidate.steps));
  }
});

test('the running groups of a scheme and the schemes that hold an item', () => {
  const page = load();
  const web = { id: 'w', name: 'loja', steps: [{ command: 'npm run dev', cwd: '/w/loja' }, { command: 'npm run api', cwd: '/w/loja/api' }], ports: [3000, 8080] };
  const one = { id: 'o', name: 'só a loja', steps: [{ command: 'npm run dev', cwd: '/w/loja/' }], ports: [] };
  page.set('state.favorites', [web, one]);
  page.set('__entries', [
    entry(10, 'dev', { cwd: '/w/loja', command: 'npm run dev', ports: [3000] }),
    entry(11, 'dev', { cwd: '/w/loja', command: 'npm run dev', ports: [3001] }),
    entry(12, 'dev', { cwd: '/w/other', command: 'npm run api', ports: [8080] }),
    entry(13, 'dev', { cwd: '/w/loja/api', command: 'node server.js', ports: [8080], protected: true }),
  ]);
  // One of the two steps runs: the first matching group, once; the protected one does not count.
  assert.deepStrictEqual(page.json('favRunning(state.favorites[0], __entries).map((e) => e.root)'), [10]);
  assert.strictEqual(page('favStatus(1, 2)'), 'rodando 1/2');
  assert.strictEqual(page('favStatus(2, 2)'), 'rodando');
  assert.strictEqual(page('favStatus(0, 2)'), 'parado');
  // A group in the step's folder on one of the scheme's ports belongs even with another command.
  page.set('__entries', [entry(14, 'dev', { cwd: '/w/loja/api', command: 'node server.js', ports: [8080] })]);
  assert.deepStrictEqual(page.json('favRunning(state.favorites[0], __entries).map((e) => e.root)'), [14]);

  // Schemes holding an item: one-step ones first, and the sentence under the actions.
  const item = { command: 'npm run dev', cwd: '/w/loja', ports: [3000] };
  page.set('__item', item);
  assert.deepStrictEqual(page.json('favoritesOf(__item).map((f) => f.id)'), ['o', 'w']);
  assert.strictEqual(page('favoritesNote(favoritesOf(__item))'), 'Faz parte de: “só a loja”, “loja”.');
  page.set('state.favorites', [one]);
  assert.strictEqual(page('favoritesNote(favoritesOf(__item))'), 'Já está no esquema “só a loja”.');
  page.set('state.favorites', [web]);
  assert.strictEqual(page('favoritesNote(favoritesOf(__item))'), 'Faz parte de: “loja”.');
  assert.strictEqual(page('favoritesNote([])'), '');
});

test('the history list: newest first under a heading for each day, filtered by the search', () => {
  const page = load();
  const now = new Date();
  const at = (daysAgo, hour, min) => Math.floor(new Date(now.getFullYear(), now.getMonth(), now.getDate() - daysAgo, hour, min).getTime() / 1000);
  const item = (id, started, extra) => Object.assign({
    id, name: 'loja', category: 'dev', ports: [3000], command: 'npm run dev', cwd: '/w/loja', root: 1,
    started, last_seen: started, ended: started + 60, how: 'ended',
  }, extra || {});
  const old = new Date(2024, 2, 5, 9, 30);
  page.set('__hist', [
    item('a', Math.floor(old.getTime() / 1000)),
    item('b', at(1, 22, 15), { name: 'api', ports: [8080], command: 'python3 app.py' }),
    item('c', at(0, 8, 0)),
    item('d', at(0, 9, 45), { ended: null, how: null }),
    item('e', at(1, 7, 0), { name: 'postgres', category: 'db', ports: [5432], command: 'postgres -D /var/db', cwd: '/var/db' }),
  ]);
  const rows = (q) => page.json(`histRows(__hist, ${JSON.stringify(q)}).map((r) => r.day ? '# ' + r.day : r.item.id)`);
  assert.deepStrictEqual(rows(''), ['# Hoje', 'd', 'c', '# Ontem', 'b', 'e', '# 05/03/2024', 'a']);
  assert.deepStrictEqual(rows(' APP.PY'), ['# Ontem', 'b']);
  assert.deepStrictEqual(rows('5432'), ['# Ontem', 'e']);
  assert.deepStrictEqual(rows('/w/loja'), ['# Hoje', 'd', 'c', '# Ontem', 'b', '# 05/03/2024', 'a']);
  assert.deepStrictEqual(rows('nada'), []);

  const how = (extra) => page(`histHow(${JSON.stringify(item('x', 1, extra))})`);
  assert.strictEqual(how({ ended: null, how: null }), 'ao vivo');
  assert.strictEqual(how({ how: 'killed' }), 'Encerrado pelo Qox Util');
  assert.strictEqual(how({ how: 'ended' }), 'Terminou sozinho');
  assert.strictEqual(how({ how: 'outro' }), 'Encerrado');
  assert.strictEqual(page('histCategory("db")'), 'Banco de dados');
  assert.strictEqual(page('histCategory("idle")'), 'idle');
});

test('favourite and history searches look at names, steps, folders and ports', () => {
  const page = load();
  page.set('__fav', { name: 'Loja', steps: [{ command: 'npm run dev', cwd: '/w/loja-front' }], ports: [3000, 5432] });
  for (const [q, want] of [['loja', true], ['npm run', true], ['front', true], ['5432', true], ['3000 5432', true], ['8080', false]]) {
    assert.strictEqual(page(`favMatches(__fav, ${JSON.stringify(q)})`), want, q);
  }
  assert.strictEqual(page('stepCount(1)'), '1 passo');
  assert.strictEqual(page('stepCount(3)'), '3 passos');
  assert.strictEqual(page('memWidth(900)'), 100);
  assert.strictEqual(page('memWidth(225)'), 50);
  assert.strictEqual(page('memWidth(5000)'), 100);
});

test('watched addresses: rows in configured order, their lines and the heading', () => {
  const page = load();
  const now = page('nowSec()');
  const site = (url, extra) => Object.assign({ url, up: true, since: now - 600, checked: now - 120, fails: 0, error: '' }, extra || {});
  page.set('__sites', [
    site('https://b.example/', { up: false, fails: 3, since: now - 3725, error: 'respondeu 502' }),
    site('https://a.example/'),
  ]);
  const rows = page.json('watchRows(["https://a.example/", "https://b.example/", "http://novo.example"], __sites)');
  assert.deepStrictEqual(rows.map((r) => [r.url, r.checked === 0]),
    [['https://a.example/', false], ['https://b.example/', false], ['http://novo.example', true]]);
  const line = (s) => page(`siteLine(${JSON.stringify(s)}, ${now})`);
  assert.strictEqual(line(rows[0]), 'no ar · conferido há 2 min');
  assert.strictEqual(line(rows[1]), 'fora do ar há 1 h 2 min: respondeu 502');
  assert.strictEqual(line(rows[2]), 'ainda não conferido');
  assert.strictEqual(line(site('x', { fails: 1, error: 'não deu para conectar' })),
    'falhou na última conferência (não deu para conectar); se repetir, aviso');
  assert.strictEqual(line(site('x', { checked: now - 5 })), 'no ar · conferido agora há pouco');
  assert.deepStrictEqual(rows.map((r) => page(`siteKind(${JSON.stringify(r)})`)), ['good', 'bad', 'good']);
  assert.strictEqual(page(`siteKind(${JSON.stringify(site('x', { fails: 1 }))})`), 'warn');

  assert.strictEqual(page(`watchHeading(${JSON.stringify(rows)})`), '1 de 3 fora do ar');
  assert.strictEqual(page(`watchHeading(${JSON.stringify([rows[0]])})`), 'No ar');
  assert.strictEqual(page(`watchHeading(${JSON.stringify([rows[0], rows[2]])})`), 'Os 2 no ar');
  assert.strictEqual(page('siteShort("https://meu.site.com.br/")'), 'meu.site.com.br');
  assert.strictEqual(page('siteShort("HTTP://127.0.0.1:8080/app/")'), '127.0.0.1:8080/app');
});

test('status words and days read true inside their sentences', () => {
  const page = load();
  const day = 86400;
  const now = Math.floor(Date.now() / 1000);
  assert.strictEqual(page(`createdDay(${now})`), 'hoje');
  assert.strictEqual(page(`createdDay(${now - day})`), 'ontem');
  assert.match(page(`createdDay(${now - 40 * day})`), /^em \d\d\/\d\d\/\d{4}$/);

  // A manual agent has no switch: it never "waits for you to switch it on".
  const ctx = vm.createContext({ console, URL, setTimeout: () => 0 });
  ctx.window = ctx;
  vm.runInContext(fs.readFileSync(path.join(SRC, 'util.js'), 'utf8'), ctx);
  vm.runInContext('listen = function () {};', ctx);
  vm.runInContext(fs.readFileSync(path.join(SRC, 'agents.js'), 'utf8'), ctx);
  vm.runInContext('ag.view = { live: [], runs: [], agents: [] }', ctx);
  const status = (a) => vm.runInContext(`agStatus(${JSON.stringify(a)})`, ctx);
  assert.strictEqual(status({ id: 'a1', pending: true, enabled: false, trigger: { kind: 'manual' } }), '');
  assert.strictEqual(status({ id: 'a2', pending: true, enabled: false, trigger: { kind: 'schedule', at: '08:00' } }), 'espera você ligar');
});

test('a failed start says its cause first: the port in use, the traceback\'s last line', () => {
  const page = load();
  const say = (e) => page(`failureText(${JSON.stringify(e)})`);
  const py = 'encerrou logo ao iniciar (código 1):\nTraceback (most recent call last):\n  File "/usr/lib/python3.11/http/server.py", line 1307, in <module>\n    test(\n' +
    '  File "/usr/lib/python3.11/socketserver.py", line 473, in server_bind\n    self.socket.bind(self.server_address)\nOSError: [Errno 98] Address already in use\n';
  const out = say(py).split('\n');
  assert.deepStrictEqual(out.slice(0, 3), ['A porta já está em uso por outro programa.', 'OSError: [Errno 98] Address already in use', '']);
  assert.ok(say(py).endsWith(py));
  const node = 'encerrou logo ao iniciar (código 1):\nError: listen EADDRINUSE: address already in use :::5173\n    at Server.setupListenHandle';
  assert.deepStrictEqual(say(node).split('\n').slice(0, 2), ['A porta 5173 já está em uso por outro programa.', 'Error: listen EADDRINUSE: address already in use :::5173']);
  assert.strictEqual(say('encerrou logo ao iniciar (código 2):\nsh: 1: vitee: not found').split('\n')[0], 'sh: 1: vitee: not found');
  assert.strictEqual(say('a pasta não existe: /w/x'), 'a pasta não existe: /w/x');
});

test('the memory journal reads an answer without its markdown marks', () => {
  const ctx = vm.createContext({ console, URL, setTimeout: () => 0 });
  ctx.window = ctx;
  vm.runInContext(fs.readFileSync(path.join(SRC, 'util.js'), 'utf8'), ctx);
  vm.runInContext('listen = function () {};', ctx);
  vm.runInContext(fs.readFileSync(path.join(SRC, 'memory.js'), 'utf8'), ctx);
  ctx.__md = '## Feito\n\nCriei **o arquivo** `x.js` e o [guia](http://a).\n- um *item*\n```bash\nnpm i\n```\n2 * 3 = 6';
  assert.strictEqual(vm.runInContext('memPlain(__md)', ctx), 'Feito\n\nCriei o arquivo x.js e o guia.\n• um item\nnpm i\n2 * 3 = 6');
});

test('a row\'s second line is cut in its middle: the ports, the program and the script stay, then the end of the arguments', () => {
  const page = load();
  // [text, ports, program, what may give way, script, arguments]
  const cases = [
    [':3000 · python3 /home/ana/bin/serve.py 3000', ':3000 · ', 'python3', ' /home/ana/bin/', 'serve.py', ' 3000'],
    [':5173 · node /p/node_modules/.bin/vite --port 5173', ':5173 · ', 'node', ' /p/node_modules/.bin/', 'vite', ' --port 5173'],
    // The program itself is the script.
    [':8080 · /srv/' + 'x'.repeat(50) + ' --porta 8080', ':8080 · ', '', '/srv/', 'x'.repeat(50), ' --porta 8080'],
    // Trailing arguments never hide which module or script runs.
    [':8000 · python3 -m http.server --bind 127.0.0.1 8000', ':8000 · ', 'python3', ' -m ', 'http.server', ' --bind 127.0.0.1 8000'],
    [':19000 :19001 · python3 /w/tools/listeners.py 19000 45', ':19000 :19001 · ', 'python3', ' /w/tools/', 'listeners.py', ' 19000 45'],
    ['node --inspect=9229 server.js --base http://x/', '', 'node', ' --inspect=9229 ', 'server.js', ' --base http://x/'],
    ['bash ./dev.sh', '', 'bash', ' ./', 'dev.sh', ''],
    ['npm run dev', '', 'npm', ' ', 'run', ' dev'],
    // One word: nothing to keep apart, or its last characters when long.
    ['postgres', '', '', 'postgres', '', ''],
    ['a'.repeat(30), '', '', 'a'.repeat(10), 'a'.repeat(20), ''],
    ['1 passo · :3000', '', '', '1 passo · :3000', '', ''],
    ['', '', '', '', '', ''],
  ];
  for (const [text, port, prog, head, script, args] of cases) {
    const p = page.json(`subParts(${JSON.stringify(text)})`);
    assert.deepStrictEqual([p.port, p.prog, p.head, p.script, p.args], [port, prog, head, script, args], text);
    assert.strictEqual(p.port + p.prog + p.head + p.script + p.args, text, 'nothing is lost: ' + text);
    assert.deepStrictEqual(page.json(`midCut(${JSON.stringify(text)})`), [port + prog + head, script + args], text);
  }
});

test('a running time is drawn again when its text would read differently, not every second', () => {
  const run = load();
  // [age in seconds, steps, seconds until the text changes, the text then]
  const table = [
    [0, 'SHORT_STEPS', 59.5, 'agora'],
    [59.6, 'SHORT_STEPS', 59.9, '1 min'],
    [3599.4, 'SHORT_STEPS', 0.1, '59 min'],
    [3600, 'SHORT_STEPS', 3599.5, '1 h'],
    [90000, 'SHORT_STEPS', 82799.5, '1 d'],
    [30, 'SPAN_STEPS', 0.5, '30s'],
    [59.4, 'SPAN_STEPS', 0.1, '59s'],
    [61, 'SPAN_STEPS', 58.5, '1 min'],
    [3600, 'SPAN_STEPS', 59.5, '1 h'],
    [90000, 'SPAN_STEPS', 3599.5, '1 d 1 h'],
  ];
  for (const [age, steps, until, text] of table) {
    const got = run('untilAgeChanges(' + age + ', ' + steps + ')');
    assert.ok(Math.abs(got - until) < 1e-9, age + ' ' + steps + ': ' + got);
    const fmt = steps === 'SHORT_STEPS' ? 'fmtShort' : 'fmtSpan';
    assert.strictEqual(run(fmt + '(' + age + ')'), text, age + ' ' + steps);
    // Just before the change it still reads the same; just after, not.
    assert.strictEqual(run(fmt + '(' + (age + until - 0.01) + ')'), text);
    assert.notStrictEqual(run(fmt + '(' + (age + until + 0.01) + ')'), text);
  }
});
