'use strict';
// Real servers for the process panel's tests. Each one detaches from the test
// (double fork, new session), so the scan sees it as its own group rather than
// as part of the test runner's tree, and it writes its pid beside itself.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

// Listens before detaching, so a port in use fails the start itself; ends by
// itself after five minutes whatever happens to the test.
const SERVE_PY = `import http.server, os, sys, threading

def detach(pidfile):
    if os.fork():
        os._exit(0)
    os.setsid()
    if os.fork():
        os._exit(0)
    fd = os.open(os.devnull, os.O_RDWR)
    for i in (0, 1, 2):
        os.dup2(fd, i)
    with open(pidfile + '.tmp', 'w') as f:
        f.write(str(os.getpid()))
    os.rename(pidfile + '.tmp', pidfile)
    threading.Timer(300, lambda: os._exit(0)).start()

if sys.argv[1] == 'idle':
    detach('idle.pid')
    threading.Event().wait()
elif sys.argv[1] == 'titled':
    # A server that writes its own title over its arguments, as redis does.
    port = sys.argv[2]
    detach('titled-%s.pid' % port)
    os.execvp('node', ['node', '-e', "const p = process.argv[1]; require('http').createServer((q, r) => r.end('ok'))"
                       ".listen(+p, '127.0.0.1', () => { process.title = 'meu-servidor 127.0.0.1:' + p; });"
                       " setTimeout(() => process.exit(0), 300000);", port])
else:
    port = int(sys.argv[1])
    server = http.server.ThreadingHTTPServer(('127.0.0.1', port), http.server.SimpleHTTPRequestHandler)
    detach('serve-%d.pid' % port)
    server.serve_forever()
`;

// A project folder named `name` inside a fresh temporary folder.
function makeProject(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-proj-'));
  const dir = path.join(root, name);
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'serve.py'), SERVE_PY);
  fs.writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>' + name + '</title>\n');
  return { root, dir };
}

// A port nobody listens on right now.
function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function waitFor(check, what, timeoutMs) {
  const end = Date.now() + (timeoutMs || 15000);
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error('esperei demais por ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function readPid(file) {
  try {
    const n = Number(fs.readFileSync(file, 'utf8'));
    return n > 0 ? n : null;
  } catch (e) {
    return null;
  }
}

// Starts `python3 serve.py ARG` in the folder; answers the detached pid.
// `titled`: a node server on `port` that rewrites its own title.
async function startDetached(dir, arg, port) {
  const pidfile = path.join(dir, arg === 'idle' ? 'idle.pid' : arg === 'titled' ? 'titled-' + port + '.pid' : 'serve-' + arg + '.pid');
  fs.rmSync(pidfile, { force: true });
  const args = arg === 'titled' ? ['serve.py', 'titled', String(port)] : ['serve.py', String(arg)];
  const r = spawnSync('python3', args, { cwd: dir, stdio: 'ignore', timeout: 10000 });
  if (r.status !== 0) throw new Error('python3 serve.py ' + arg + ' falhou: ' + (r.error || r.status));
  return waitFor(() => readPid(pidfile), 'o pid de serve.py ' + arg);
}

function alive(pid) {
  try {
    // A zombie still has its /proc entry; only a live process has a state other than Z.
    const stat = fs.readFileSync('/proc/' + pid + '/stat', 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch (e) {
    return false;
  }
}

// Kills every process whose working folder lies inside `root`, then removes it.
function cleanup(root) {
  if (!root) return;
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let cwd;
    try {
      cwd = fs.readlinkSync('/proc/' + name + '/cwd');
    } catch (e) {
      continue;
    }
    if (cwd === root || cwd.startsWith(root + '/')) {
      try {
        process.kill(Number(name), 'SIGKILL');
      } catch (e) {
        // Gone already.
      }
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
}

// Answers whether an HTTP GET on the port gets a response.
function answers(port) {
  return new Promise((resolve) => {
    const req = require('node:http').get({ host: '127.0.0.1', port, path: '/', timeout: 3000 }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => {
      req.destroy();
      resolve(0);
    });
  });
}

module.exports = { makeProject, freePort, startDetached, alive, cleanup, waitFor, answers };
