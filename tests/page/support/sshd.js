'use strict';
// A real machine for the server window: Debian's sshd on 127.0.0.1 with a
// port, host key and user key made here, run as the current user with its
// own configuration, and an `ssh` wrapper (put first on PATH) that hands the
// client the test's configuration and key. On the remote side, stand-ins for
// systemctl, sudo and journalctl come first on PATH and keep their state in
// files.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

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

function listening(port) {
  return new Promise((resolve) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); resolve(true); });
    c.once('error', () => resolve(false));
  });
}

function write(file, text, exec) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  if (exec) fs.chmodSync(file, 0o755);
}

async function startMachine() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qox-sshd-'));
  fs.chmodSync(dir, 0o755);
  const user = os.userInfo().username;
  for (const key of ['host_key', 'user_key']) {
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', path.join(dir, key)]);
  }
  fs.copyFileSync(path.join(dir, 'user_key.pub'), path.join(dir, 'authorized_keys'));
  const state = path.join(dir, 'state');
  fs.mkdirSync(path.join(state, 'units'), { recursive: true });
  write(path.join(dir, 'remote', 'systemctl'), [
    '#!/bin/sh',
    `state='${state}'`,
    'case "$1" in',
    'show)',
    '  if [ -f "$state/units/$2" ]; then cat "$state/units/$2"; else',
    "    printf 'LoadState=not-found\\nActiveState=inactive\\nSubState=dead\\n'; fi ;;",
    'restart)',
    '  [ -f "$state/units/$2" ] || { echo "Failed to restart $2.service: Unit $2.service not found." >&2; exit 5; }',
    '  echo "restart $2" >> "$state/log" ;;',
    'reboot) echo reboot >> "$state/log" ;;',
    '*) exit 1 ;;',
    'esac',
    '',
  ].join('\n'), true);
  write(path.join(dir, 'remote', 'sudo'), '#!/bin/sh\n[ "$1" = -n ] && shift\nexec "$@"\n', true);
  write(path.join(dir, 'remote', 'journalctl'), [
    '#!/bin/sh',
    'echo "mar 10 12:00:01 vm $2[41]: subiu na porta 8080"',
    'echo "mar 10 12:00:02 vm $2[41]: pedido GET /"',
    '',
  ].join('\n'), true);
  // sshd started by root checks for its privilege separation folder.
  if (process.getuid && process.getuid() === 0) fs.mkdirSync('/run/sshd', { recursive: true, mode: 0o755 });

  let proc = null;
  let port = 0;
  for (let attempt = 0; attempt < 3 && !proc; attempt++) {
    port = await freePort();
    write(path.join(dir, 'sshd_config'), [
      `Port ${port}`,
      'ListenAddress 127.0.0.1',
      `HostKey ${dir}/host_key`,
      `AuthorizedKeysFile ${dir}/authorized_keys`,
      `PidFile ${dir}/sshd.pid`,
      'StrictModes no',
      'UsePAM no',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'PermitRootLogin prohibit-password',
      `AllowUsers ${user}`,
      `SetEnv PATH=${dir}/remote:/usr/local/bin:/usr/bin:/bin`,
      '',
    ].join('\n'));
    write(path.join(dir, 'ssh_config'), [
      'Host *',
      `  Port ${port}`,
      `  IdentityFile ${dir}/user_key`,
      '  IdentitiesOnly yes',
      '  IdentityAgent none',
      `  UserKnownHostsFile ${dir}/known_hosts`,
      '  GlobalKnownHostsFile /dev/null',
      '',
    ].join('\n'));
    write(path.join(dir, 'client', 'ssh'), `#!/bin/sh\nexec /usr/bin/ssh -F '${dir}/ssh_config' "$@"\n`, true);
    const log = fs.openSync(path.join(dir, 'sshd.log'), 'a');
    const p = spawn('/usr/sbin/sshd', ['-f', path.join(dir, 'sshd_config'), '-D', '-e'], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
    let exited = false;
    p.once('exit', () => { exited = true; });
    for (let i = 0; i < 200 && !exited; i++) {
      if (await listening(port)) {
        proc = p;
        break;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!proc && !exited) p.kill('SIGKILL');
  }
  if (!proc) throw new Error('sshd não subiu: ' + fs.readFileSync(path.join(dir, 'sshd.log'), 'utf8'));

  return {
    dir,
    target: user + '@127.0.0.1',
    clientDir: path.join(dir, 'client'),
    setUnit(name, props) { write(path.join(state, 'units', name), props); },
    remoteLog() {
      try { return fs.readFileSync(path.join(state, 'log'), 'utf8'); } catch (e) { return ''; }
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const gone = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await gone;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

module.exports = { startMachine };
