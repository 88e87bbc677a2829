'use strict';
// The page's pure helpers, run under node without a browser.
process.env.TZ = 'America/Sao_Paulo';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { SRC } = require('./support/csp');

function load(files, globals) {
  const ctx = vm.createContext(Object.assign({ console, URL }, globals || {}));
  ctx.window = ctx;
  for (const f of files) {
    vm.runInContext(fs.readFileSync(path.join(SRC, f), 'utf8'), ctx, { filename: f });
  }
  return (expr) => vm.runInContext(expr, ctx);
}

const page = load(['util.js', 'dialogs.js']);

test('memory, size, span and short formatters', () => {
  const cases = [
    ['fmtMem', 512.4, '512 MB'],
    ['fmtMem', 1536, '1.5 GB'],
    ['fmtMem', 1023.6, '1024 MB'],
    ['fmtMem', 1024, '1.0 GB'],
    ['fmtMem', 0, '0 MB'],
    ['fmtSize', 1, '1 byte'],
    ['fmtSize', 19, '19 bytes'],
    ['fmtSize', 1023, '1023 bytes'],
    ['fmtSize', 1024, '1 KB'],
    ['fmtSize', 1025, '2 KB'],
    ['fmtSize', 0, '0 bytes'],
    ['fmtSize', 1048575, '1024 KB'],
    ['fmtSize', 3145728, '3 MB'],
    ['fmtSize', 1048576 * 2048, '2.0 GB'],
    ['fmtSpan', 45, '45s'],
    ['fmtSpan', 59.6, '1 min'],
    ['fmtSpan', -5, '0s'],
    ['fmtSpan', 3725, '1 h 2 min'],
    ['fmtSpan', 86400 + 7200 + 59, '1 d 2 h'],
    ['fmtSpan', 3600, '1 h'],
    ['fmtSpan', 3600 + 59, '1 h'],
    ['fmtSpan', 2 * 86400 + 1800, '2 d'],
    ['fmtShort', 30, 'agora'],
    ['fmtShort', 300, '5 min'],
    ['fmtShort', 7300, '2 h'],
    ['fmtShort', 200000, '2 d'],
    ['pad', 7, '07'],
    ['pad', 12, '12'],
  ];
  for (const [fn, input, want] of cases) {
    assert.strictEqual(page(fn)(input), want, `${fn}(${input})`);
  }
});

test('clock, day and ago formatters use local time and the page clock', () => {
  const now = new Date();
  const at = (d) => Math.floor(d.getTime() / 1000);
  assert.strictEqual(page('fmtClock')(at(new Date(2024, 2, 5, 9, 7))), '09:07');
  assert.strictEqual(page('fmtDay')(at(new Date(now.getFullYear(), now.getMonth(), now.getDate(), 12))), 'Hoje');
  assert.strictEqual(page('fmtDay')(at(new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1, 12))), 'Ontem');
  assert.strictEqual(page('fmtDay')(at(new Date(2024, 2, 5, 23, 59))), '05/03/2024');
  const nowSec = page('nowSec')();
  assert.strictEqual(page('fmtAgo')(0), 'nunca');
  assert.strictEqual(page('fmtAgo')(null), 'nunca');
  assert.strictEqual(page('fmtAgo')(nowSec - 30), 'agora há pouco');
  assert.strictEqual(page('fmtAgo')(nowSec - 3725), 'há 1 h 2 min');
});

test('folder names and the folder normalization of chat keys', () => {
  const names = [
    ['/home/ana/proj/', 'proj'],
    ['/home/ana/proj', 'proj'],
    ['/', '/'],
    ['', ''],
    ['C:\\', 'C:'],
    ['a\\b\\', 'b'],
    ['proj', 'proj'],
  ];
  for (const [p, want] of names) assert.strictEqual(page('folderName')(p), want, `folderName(${p})`);

  const norms = [
    ['/home/Ana/Proj/', '/home/Ana/Proj'],
    ['/home/ana/proj///', '/home/ana/proj'],
    ['/', '/'],
    ['///', '/'],
    ['', ''],
    ['rel/x/', 'rel/x'],
    ['/a\\b', '/a\\b'],
  ];
  for (const [p, want] of norms) assert.strictEqual(page('norm')(p), want, `norm(${p})`);
});

test('avatar colour is a 32-bit hash of the name', () => {
  const colors = page('BLOB_COLORS');
  const reference = (name) => {
    let acc = 0n;
    for (const ch of name) acc = (acc * 31n + BigInt(ch.charCodeAt(0))) % 4294967296n;
    return colors[Number(acc % 7n)];
  };
  assert.strictEqual(page('colorFor')('a'), '#f5c542');
  assert.strictEqual(page('colorFor')('ab'), '#ff6b9a');
  for (const name of ['', 'qox-util', 'um nome bem comprido que passa de 2^32 várias vezes', 'café 😀 ☕']) {
    assert.strictEqual(page('colorFor')(name), reference(name), name);
  }
});

test('ports, links and the browser name', () => {
  assert.strictEqual(page('webPort')([5432]), null);
  assert.strictEqual(page('webPort')([5432, 6379, 3000, 8080]), 3000);
  assert.strictEqual(page('localUrl')(5173), 'http://localhost:5173');
  assert.strictEqual(page('favUrl')({ url: 'https://app.test', ports: [3000] }), 'https://app.test');
  assert.strictEqual(page('favUrl')({ url: '', ports: [5432, 3000] }), 'http://localhost:3000');
  assert.strictEqual(page('favUrl')({ ports: [5432] }), '');
  assert.strictEqual(page('browserName')(), 'no navegador');
  assert.strictEqual(page('openLabel')(), 'Abrir no navegador');
  page('state.browser = { name: "Brave", found: true }');
  assert.strictEqual(page('openLabel')(), 'Abrir no Brave');
  page('state.browser = { name: "navegador", found: false }');
});

test('matching running groups to saved schemes', () => {
  page(`state.favorites = [
    { id: 'f1', name: 'app + banco', steps: [{ command: 'npm run dev', cwd: '/p/app' }, { command: 'pg', cwd: '/p/db' }], ports: [3000, 5432] },
    { id: 'f2', name: 'app', steps: [{ command: 'NPM run dev ', cwd: '/p/app/' }], ports: [] },
  ]`);
  const inFav = page('itemInFavorite');
  const favs = page('state.favorites');
  const app = { command: 'npm run dev', cwd: '/p/app/', ports: [3000] };
  assert.strictEqual(inFav(app, favs[0]), true);
  assert.strictEqual(inFav({ command: 'node other.js', cwd: '/p/app', ports: [3000] }, favs[0]), true, 'by port');
  assert.strictEqual(inFav({ command: 'node other.js', cwd: '/p/app', ports: [9999] }, favs[0]), false);
  assert.strictEqual(inFav({ command: 'npm run dev', cwd: '/P/App', ports: [] }, favs[1]), false, 'folders compare exactly');
  assert.strictEqual(inFav({ command: 'npm run dev', cwd: '', ports: [3000] }, favs[0]), false, 'no folder, no match');
  assert.deepStrictEqual(Array.from(page('favoritesOf')(app), (f) => f.id), ['f2', 'f1']);
  assert.strictEqual(page('favoriteForAll')([app]).id, 'f2');
  assert.strictEqual(page('favoriteForAll')([app, { command: 'pg', cwd: '/p/db', ports: [] }]).id, 'f1');
  assert.strictEqual(page('favoriteForAll')([]), null);
  assert.strictEqual(page('sameCommand')(undefined, '  '), true);
  page('state.favorites = []');
});

test('the scheme editor checks its fields in order', () => {
  const check = page('schemeCheck');
  const ok = { name: 'app', steps: [{ command: 'npm run dev', cwd: '~/p/app' }], ports: '', url: '' };
  const cases = [
    [{ name: '  ', steps: [], ports: 'x', url: 'ftp://' }, 'Dê um nome ao esquema.'],
    [{ name: 'a', steps: [] }, 'Adicione pelo menos um passo.'],
    [{ name: 'a', steps: [{ command: ' ', cwd: '' }] }, 'Todo passo precisa de um comando.'],
    [{ name: 'a', steps: [{ command: 'x', cwd: ' ' }] }, 'Todo passo precisa de uma pasta.'],
    [Object.assign({}, ok, { ports: '0' }), 'Portas devem ser números de 1 a 65535.'],
    [Object.assign({}, ok, { ports: '65536' }), 'Portas devem ser números de 1 a 65535.'],
    [Object.assign({}, ok, { ports: '30a0' }), 'Portas devem ser números de 1 a 65535.'],
    [Object.assign({}, ok, { ports: '80, -1' }), 'Portas devem ser números de 1 a 65535.'],
    [Object.assign({}, ok, { url: 'ftp://x' }), 'O link precisa começar com http:// ou https:// e não ter espaços.'],
    [Object.assign({}, ok, { url: 'http://' }), 'O link precisa começar com http:// ou https:// e não ter espaços.'],
    [Object.assign({}, ok, { url: 'http://a b' }), 'O link precisa começar com http:// ou https:// e não ter espaços.'],
    [Object.assign({}, ok, { url: 'https://x/"y' }), 'O link precisa começar com http:// ou https:// e não ter espaços.'],
  ];
  for (const [fields, want] of cases) assert.strictEqual(check({}, fields), want, JSON.stringify(fields));

  const saved = check({ id: 'f9', created: 17, last_run: 20 }, {
    name: ' app ',
    steps: [{ command: ' npm run dev ', cwd: ' ~/p/app ' }],
    ports: '3000; 5432,,8080',
    url: ' HTTPS://localhost:3000/x ',
    auto_open: true,
  });
  assert.deepStrictEqual(JSON.parse(JSON.stringify(saved)), {
    id: 'f9', name: 'app', steps: [{ command: 'npm run dev', cwd: '~/p/app' }], ports: [3000, 5432, 8080],
    url: 'HTTPS://localhost:3000/x', auto_open: true, created: 17, last_run: 20,
  });
  const fresh = check(undefined, ok);
  assert.strictEqual(fresh.id, '');
  assert.strictEqual(fresh.created, 0);
  assert.strictEqual(fresh.last_run, null);
});

test('the theme before paint', () => {
  const cases = [
    [null, 'light', 'light'],
    ['', 'light', 'light'],
    ['dark', 'light', 'dark'],
    ['light', undefined, 'light'],
    [null, undefined, 'dark'],
    [null, 'Light', 'dark'],
    [null, 'dark', 'dark'],
    ['throws', 'light', 'light'],
  ];
  const source = fs.readFileSync(path.join(SRC, 'theme.js'), 'utf8');
  for (const [session, injected, want] of cases) {
    const attrs = {};
    const ctx = vm.createContext({
      document: { documentElement: { setAttribute: (k, v) => { attrs[k] = v; } } },
      sessionStorage: {
        getItem: () => { if (session === 'throws') throw new Error('blocked'); return session; },
      },
      __QOX_THEME__: injected,
    });
    ctx.window = ctx;
    vm.runInContext(source, ctx);
    assert.strictEqual(attrs['data-theme'], want, `session ${session}, injected ${injected}`);
  }
});
