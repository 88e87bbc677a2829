'use strict';
// The page's files as the window serves them: every script external and
// loaded in its order, and nothing that parses markup.
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { SRC, scriptFiles } = require('./support/csp');

const FIRST = ['util.js', 'brand.js', 'dialogs.js', 'procs.js', 'main.js'];
const LATER = ['chat-tools.js', 'library.js', 'chat-providers.js', 'chat-markdown.js', 'chat.js', 'chat-composer.js', 'chat-lines.js',
  'chat-cards.js', 'limits.js', 'orchestra.js', 'newchat.js', 'memory.js', 'remote.js', 'update.js', 'accounts.js',
  'whatsapp.js', 'agents.js', 'server.js'];

test('index.html loads theme.js in its head and the first view\'s scripts in order at the end of its body; main.js loads the others in order', () => {
  const html = fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const head = html.slice(0, html.indexOf('</head>'));
  assert.match(head, /<script src="theme\.js"><\/script>\s*<link rel="stylesheet" href="theme\.css">\s*<link rel="stylesheet" href="style\.css">/);
  const body = html.slice(html.indexOf('</head>'));
  const srcs = [...body.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]);
  assert.deepStrictEqual(srcs, FIRST);
  const main = fs.readFileSync(path.join(SRC, 'main.js'), 'utf8');
  const list = /const LATER_SCRIPTS = \[([^\]]*)\]/.exec(main);
  assert.ok(list, 'main.js names the later scripts');
  assert.deepStrictEqual([...list[1].matchAll(/'([^']+)'/g)].map((m) => m[1]), LATER);
  assert.deepStrictEqual(['theme.js', ...FIRST, ...LATER].sort(), scriptFiles(), 'every script of src/ is loaded, and only those');
  // The first view's styles in the head (the colours of both themes, which
  // the phone's page loads too, then the rest), the others' with their scripts.
  assert.match(main, /const LATER_STYLE = 'views\.css';/);
  assert.deepStrictEqual(fs.readdirSync(SRC).filter((f) => f.endsWith('.css')).sort(), ['style.css', 'theme.css', 'views.css']);
  assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/, 'no inline script');
  assert.doesNotMatch(html, /<style/, 'no inline style element');
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handler');
});

test('no page script parses markup or evaluates text', () => {
  for (const f of scriptFiles()) {
    const code = fs.readFileSync(path.join(SRC, f), 'utf8');
    for (const bad of [/\.innerHTML\b/, /\.outerHTML\b/, /insertAdjacentHTML/, /document\.write/, /\beval\s*\(/, /new Function\s*\(/, /createContextualFragment/, /DOMParser/]) {
      assert.doesNotMatch(code, bad, f);
    }
  }
});

test('the icon sprite holds the 33 symbols', () => {
  const html = fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const ids = [...html.matchAll(/<symbol id="i-([a-z]+)"/g)].map((m) => m[1]).sort();
  assert.deepStrictEqual(ids, ['back', 'chat', 'check', 'chevron', 'chip', 'clock', 'copy', 'cube', 'database', 'file',
    'folder', 'gauge', 'globe', 'grid', 'layers', 'lock', 'moon', 'out', 'pencil', 'play', 'plug', 'plus', 'search',
    'send', 'server', 'share', 'sliders', 'star', 'stop', 'sun', 'terminal', 'trash', 'x']);
  for (const f of scriptFiles()) {
    const code = fs.readFileSync(path.join(SRC, f), 'utf8');
    for (const m of code.matchAll(/\bicon\('([a-z]+)'/g)) assert.ok(ids.includes(m[1]), f + ' uses a missing icon ' + m[1]);
  }
});
