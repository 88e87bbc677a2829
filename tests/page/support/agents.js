'use strict';
// The real agent programs of the test set-up (tools/setup-deps.sh --test puts
// them in build-deps/agents) and the scripted Messages API server, so a page
// test can talk to the real `claude` without an account or a network.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { ROOT, checkEnd, endChild, BOUND } = require('./harness');

const AGENTS_BIN = path.join(ROOT, 'build-deps', 'agents', 'node_modules', '.bin');

function findModelServer() {
  if (process.env.QOX_MODEL_SERVER) return path.resolve(process.env.QOX_MODEL_SERVER);
  for (const build of ['build-test', 'build']) {
    const p = path.join(ROOT, build, 'native', 'tests', 'support', 'qox-model-server');
    if (fs.existsSync(p)) return p;
  }
  return null;
}

// Starts qox-model-server with a script of replies (see model_server_main.cpp).
// `requests` collects the model steps it received.
async function startModelServer(script, dir) {
  const exe = findModelServer();
  if (!exe) throw new Error('qox-model-server não encontrado: construa os testes (QOX_BUILD_TESTS=ON)');
  const file = path.join(dir, 'roteiro.json');
  fs.writeFileSync(file, JSON.stringify(script));
  const proc = spawn(exe, [file], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (c) => { stderr += c; });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  const requests = [];
  const heldAcks = [];
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('qox-model-server não abriu a porta')), BOUND);
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      } else if (/^HELD [01]$/.test(line)) {
        const ack = heldAcks.shift();
        if (ack) ack();
      } else if (line.startsWith('REQUEST ')) {
        try {
          requests.push(JSON.parse(line.slice(8)));
        } catch (e) {
          requests.push(null);
        }
      }
    });
    proc.once('exit', (code) => reject(new Error('qox-model-server terminou: ' + code)));
  });
  const tell = (what) => new Promise((resolve) => {
    heldAcks.push(resolve);
    proc.stdin.write(what + '\n');
  });
  return {
    port,
    requests,
    // Keeps the answers of model steps back from here (a model slow to
    // start answering), until release().
    hold: () => tell('hold'),
    release: () => tell('release'),
    // It ends when its input closes; fails when it wrote a sanitizer report
    // or did not end with 0.
    async stop() {
      checkEnd('qox-model-server', await endChild(proc, exited, () => proc.stdin.end()), stderr);
    },
  };
}

// The environment under which the real `claude` finds only the model server:
// an API key counts as signed in; nothing leaves 127.0.0.1. Without a port,
// the same `claude` with no account.
function claudeEnv(port) {
  const env = {
    PATH: AGENTS_BIN + ':' + process.env.PATH,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_TELEMETRY: '1',
    DISABLE_ERROR_REPORTING: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_BUG_COMMAND: '1',
    DISABLE_COST_WARNINGS: '1',
    NO_PROXY: '127.0.0.1',
    no_proxy: '127.0.0.1',
    CLAUDE_CONFIG_DIR: null,
    CI: null,
    ANTHROPIC_API_KEY: null,
    ANTHROPIC_BASE_URL: 'http://127.0.0.1:9',
  };
  if (port) {
    env.ANTHROPIC_BASE_URL = 'http://127.0.0.1:' + port;
    env.ANTHROPIC_API_KEY = 'sk-qox-test';
  }
  return env;
}

function haveClaude() {
  return fs.existsSync(path.join(AGENTS_BIN, 'claude'));
}

module.exports = { AGENTS_BIN, startModelServer, claudeEnv, haveClaude };
