// A stand-in for the WhatsApp service (service.mjs) speaking its line
// contract, for tests. Everything it does is recorded in its data folder
// ($QOX_WA_DIR):
//   starts.jsonl    one line per start: pid, the environment it was given
//   received.jsonl  every command line read from standard input, as read
// What it does is scripted by script.json in the same folder:
//   {"starts": [[action, …], …]}  the n-th start runs starts[n] (the last
//                                  list once they run out); actions:
//     {"emit": {…}}      write the event line
//     {"stderr": "…"}    write a line on standard error
//     {"sleep": ms}
//     {"exit": code}
//     {"noread": true}   stop reading standard input (it fills up)
//   "approve" answers {"event":"sent","id"} unless "noSent" is true (read
//   again at each "approve");
//   "speech" answers with a preparing and then a ready status.
// Lines appended to inject.jsonl are written out as events as they appear.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const dir = process.env.QOX_WA_DIR;
const rec = (name, value) => fs.appendFileSync(path.join(dir, name), JSON.stringify(value) + '\n');
const emit = (event) => process.stdout.write(JSON.stringify(event) + '\n');

const readScript = () => {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'script.json'), 'utf8'));
  } catch (e) {
    return {};
  }
};
const script = readScript();
let index = 0;
try {
  index = fs.readFileSync(path.join(dir, 'starts.jsonl'), 'utf8').split('\n').filter(Boolean).length;
} catch (e) {
  index = 0;
}
rec('starts.jsonl', {
  pid: process.pid,
  argv: process.argv.slice(1),
  dir,
  key: process.env.QOX_WA_KEY,
  media: process.env.QOX_WA_MEDIA,
  keep: process.env.QOX_WA_KEEP,
  noWarnings: process.env.NODE_NO_WARNINGS,
});

const lists = script.starts || [];
const actions = lists.length ? lists[Math.min(index, lists.length - 1)] : [];

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  rec('received.jsonl', line);
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    return;
  }
  if (cmd.cmd === 'stop' || cmd.cmd === 'logout') {
    if (script.ignoreStop) return;
    process.exit(0);
  }
  // "noSent" is read again at each answer: a test may set it once the
  // service runs.
  if (cmd.cmd === 'approve' && !readScript().noSent) emit({ event: 'sent', id: cmd.id });
  if (cmd.cmd === 'speech') {
    emit({ event: 'speech', ready: false, preparing: true, progress: 10, error: '', ffmpeg: true, bytes: 1 << 20 });
    setTimeout(() => emit({ event: 'speech', ready: true, preparing: false, progress: 100, error: '', ffmpeg: true, bytes: 1 << 20 }), 20);
  }
});
input.on('close', () => process.exit(0));

let injected = 0;
setInterval(() => {
  let text = '';
  try {
    text = fs.readFileSync(path.join(dir, 'inject.jsonl'), 'utf8');
  } catch (e) {
    return;
  }
  const lines = text.split('\n').filter(Boolean);
  for (; injected < lines.length; injected++) process.stdout.write(lines[injected] + '\n');
}, 25);

(async () => {
  for (const a of actions) {
    if (a.emit) emit(a.emit);
    if (a.stderr !== undefined) process.stderr.write(a.stderr + '\n');
    if (a.sleep) await new Promise((r) => setTimeout(r, a.sleep));
    if (a.noread) {
      input.close = () => {};
      input.removeAllListeners('close');
      process.stdin.pause();
    }
    if (a.exit !== undefined) {
      // Let what was written reach the pipes first.
      await new Promise((r) => setTimeout(r, 20));
      process.exit(a.exit);
    }
  }
})();
