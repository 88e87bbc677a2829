#!/usr/bin/env node
// The page's undefined-name check. Every script of src/ adds its functions to
// the page's one global scope, so a name used in one file and defined in
// another is only an error when the file that defines it is not in yet: the
// first view's scripts (index.html's <script> tags) run and answer clicks
// before the other views' scripts (main.js's LATER_SCRIPTS) are loaded.
// Each file is checked by ESLint's no-undef with its globals declared:
//   - a first-view script sees the names the first view's scripts define; it
//     names what a later script defines only inside a function it hands to
//     whenViews(…), which runs once those scripts are in;
//   - a later script sees every script's names.
// Every script of src/ must be one of the two kinds.
// The phone's page (device/) loads all its scripts at once from its
// index.html, some of them files of src/ that qox-relay embeds beside its own
// (relay_shared_sources in native/src/relay/CMakeLists.txt): each of its
// scripts sees every one's names. A shared file runs in both pages, so it
// sees only the browser's names.
// Run with Debian's eslint on the module path: NODE_PATH=/usr/share/nodejs.
'use strict';

const fs = require('fs');
const path = require('path');
const { Linter } = require('eslint');

const root = path.resolve(__dirname, '..');
const src = path.join(root, 'src');
const device = path.join(root, 'device');
const read = (name) => fs.readFileSync(path.join(src, name), 'utf8');

const firstView = [...read('index.html').matchAll(/<script\s+src="([^"]+)"/g)].map((m) => m[1]);
const laterMatch = read('main.js').match(/const LATER_SCRIPTS = \[([^\]]*)\]/);
if (!laterMatch) {
  console.error('page-lint: LATER_SCRIPTS não encontrado em main.js');
  process.exit(2);
}
const later = [...laterMatch[1].matchAll(/'([^']+)'/g)].map((m) => m[1]);

const parserOptions = { ecmaVersion: 2022, sourceType: 'script' };
const env = { browser: true, es2020: true };
// Browser names this ESLint's environments do not know yet.
const builtins = { globalThis: 'readonly', structuredClone: 'readonly', queueMicrotask: 'readonly' };
const linter = new Linter();

// Inside a function handed to whenViews(…).
function insideWhenViews(node) {
  for (let n = node; n && n.parent; n = n.parent) {
    const p = n.parent;
    const fn = n.type === 'FunctionExpression' || n.type === 'ArrowFunctionExpression';
    if (fn && p.type === 'CallExpression' && p.arguments.includes(n) && p.callee.type === 'Identifier' &&
      p.callee.name === 'whenViews') return true;
  }
  return false;
}

// A first-view script's use of a later script's name outside whenViews.
function laterNamesRule(owner) {
  return {
    create(context) {
      return {
        'Program:exit'() {
          // Declared globals are variables of the global scope, with every
          // reference to them in the file.
          for (const v of context.getScope().variables) {
            if (!owner.has(v.name) || v.defs.length) continue;
            for (const ref of v.references) {
              if (insideWhenViews(ref.identifier)) continue;
              context.report({
                node: ref.identifier,
                message: `'${v.name}' vem de ${owner.get(v.name)}, que só chega depois do primeiro quadro: use-o dentro de whenViews(…)`,
              });
            }
          }
        },
      };
    },
  };
}

// The names a script declares at its top level.
function topLevelNames(name, text) {
  const names = new Set();
  linter.defineRule('qox-top-level', {
    create(context) {
      return {
        Program(node) {
          for (const v of context.getScope().variables) names.add(v.name);
          void node;
        },
      };
    },
  });
  const messages = linter.verify(text === undefined ? read(name) : text, { parserOptions, env, globals: builtins, rules: { 'qox-top-level': 'error' } }, name);
  const fatal = messages.filter((m) => m.fatal);
  if (fatal.length) {
    for (const m of fatal) console.error(`${text === undefined ? 'src/' : 'device/'}${name}:${m.line}:${m.column}: ${m.message}`);
    process.exit(1);
  }
  return names;
}

const all = fs.readdirSync(src).filter((f) => f.endsWith('.js')).sort();
let problems = 0;
for (const f of all) {
  if (!firstView.includes(f) && !later.includes(f)) {
    console.error(`src/${f}: não é carregado pela página (nem em index.html nem em LATER_SCRIPTS)`);
    problems += 1;
  }
}
for (const f of firstView.concat(later)) {
  if (!all.includes(f)) {
    console.error(`src/${f}: a página carrega este arquivo, que não existe`);
    problems += 1;
  }
}

const defined = new Map(firstView.concat(later).filter((f) => all.includes(f)).map((f) => [f, topLevelNames(f)]));
function globalsOf(files) {
  const out = Object.assign({}, builtins);
  for (const f of files) for (const n of defined.get(f) || []) out[n] = 'writable';
  return out;
}
const firstGlobals = globalsOf(firstView);
const allGlobals = globalsOf(firstView.concat(later));
// Where a later script defines a name, for a clearer message.
const laterOwner = new Map();
for (const f of later) for (const n of defined.get(f) || []) if (!(n in firstGlobals)) laterOwner.set(n, f);

linter.defineRule('qox-later-names', laterNamesRule(laterOwner));
for (const [f] of defined) {
  const first = firstView.includes(f);
  const rules = first ? { 'no-undef': 'error', 'qox-later-names': 'error' } : { 'no-undef': 'error' };
  const config = { parserOptions, env, globals: allGlobals, rules };
  for (const m of linter.verify(read(f), config, f)) {
    console.error(`src/${f}:${m.line}:${m.column}: ${m.message}`);
    problems += 1;
  }
}
// ---- the phone's page ----------------------------------------------------------

const relayCmake = fs.readFileSync(path.join(root, 'native', 'src', 'relay', 'CMakeLists.txt'), 'utf8');
const sharedMatch = relayCmake.match(/set\(relay_shared_sources([^)]*)\)/);
if (!sharedMatch) {
  console.error('page-lint: relay_shared_sources não encontrado em native/src/relay/CMakeLists.txt');
  process.exit(2);
}
// The shared scripts (the shared style sheets are the style sheets' concern).
const shared = [...sharedMatch[1].matchAll(/\$\{PROJECT_SOURCE_DIR\}\/src\/(\S+)/g)].map((m) => m[1])
  .filter((f) => f.endsWith('.js'));
const deviceHtml = fs.readFileSync(path.join(device, 'index.html'), 'utf8');
const deviceScripts = [...deviceHtml.matchAll(/<script\s+src="([^"]+)"/g)].map((m) => m[1]);
// The service worker runs in a scope of its own, registered by app.js.
const WORKER = 'sw.js';
const deviceOwn = fs.readdirSync(device).filter((f) => f.endsWith('.js') && f !== WORKER).sort();
const deviceText = new Map();
for (const f of deviceScripts) {
  if (deviceOwn.includes(f)) deviceText.set(f, fs.readFileSync(path.join(device, f), 'utf8'));
  else if (shared.includes(f)) deviceText.set(f, read(f));
  else {
    console.error(`device/${f}: a página do celular carrega este arquivo, que não existe nem é dado por src/`);
    problems += 1;
  }
}
for (const f of deviceOwn.concat(shared)) {
  if (!deviceScripts.includes(f)) {
    console.error(`device/${f}: não é carregado pela página do celular (index.html)`);
    problems += 1;
  }
}
const deviceGlobals = Object.assign({}, builtins);
for (const [f, text] of deviceText) for (const n of topLevelNames(f, text)) deviceGlobals[n] = 'writable';
const check = (where, text, config) => {
  for (const m of linter.verify(text, config, where)) {
    console.error(`${where}:${m.line}:${m.column}: ${m.message}`);
    problems += 1;
  }
};
for (const [f, text] of deviceText) {
  if (shared.includes(f)) continue;
  check('device/' + f, text, { parserOptions, env, globals: deviceGlobals, rules: { 'no-undef': 'error' } });
}
check('device/' + WORKER, fs.readFileSync(path.join(device, WORKER), 'utf8'),
  { parserOptions, env: { serviceworker: true, es2020: true }, globals: builtins, rules: { 'no-undef': 'error' } });
// A shared file names nothing of either page.
for (const f of shared) check('src/' + f, read(f), { parserOptions, env, globals: builtins, rules: { 'no-undef': 'error' } });

if (problems) {
  console.error(`page-lint: ${problems} problema(s)`);
  process.exit(1);
}
console.log(`page-lint: ${defined.size} scripts da janela e ${deviceText.size + 1} do celular sem nomes indefinidos`);
