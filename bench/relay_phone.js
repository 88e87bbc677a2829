'use strict';
// A long answer on the phone: the phone's page, served by the real
// qox-relay, in a 390x844 headless Chromium, gets an answer of 200,000
// pieces at the pace a PC writes them (about 3,400 a second, 59 s), sealed
// and opened by the link as on a real session; past 1,024 pieces waiting,
// they go together (at most 64 KiB a frame), as the PC groups them for a
// phone that is behind. Every second it prints how many pieces were sent
// and how many the page had drawn, and it taps the screen twice a second
// and keeps the longest wait for the tap to be handled.
// Usage: QOX_RELAY_EXE=… node bench/relay_phone.js [PIECES] [PER_SECOND]
const path = require('node:path');
const { startRelay, openPhone } = require(path.join(__dirname, '..', 'tests', 'page', 'support', 'relay'));

async function main() {
  const pieces = Number(process.argv[2]) || 200000;
  const rate = Number(process.argv[3]) || 3400;
  const relay = await startRelay();
  const phone = await openPhone();
  const { page } = phone;
  try {
    await page.goto(relay.web + '/');
    await page.locator('#screen-start').waitFor();
    await page.evaluate(async ([pieces, rate]) => {
      await openChat({ cwd: '/home/ana/longo', title: 'longo' }, 'claude');
      const key = ui.chat.key;
      const aes = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      const aad = (t) => new TextEncoder().encode(t);
      const pc = { key: aes, aad: aad('h2d'), counter: 0 };
      const ws = { send() {}, close() {} };
      link.ws = ws;
      link.keys = { h2d: { key: aes, aad: aad('h2d'), counter: 0 }, d2h: { key: aes, aad: aad('d2h'), counter: 0 } };
      const delta = (t) => JSON.stringify({ type: 'stream_event', event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: t } }, session_id: 'b1f0c9a2-6a55-4f0e-9d0e-3c1f2a7b8e90' });
      const text = (i) => 'palavra ' + i + (i % 12 === 11 ? '\n' : ' ');
      // Where each piece ends in the typed text: how many are drawn.
      const ends = new Float64Array(pieces);
      let at = 0;
      for (let i = 0; i < pieces; i++) { at += text(i).length; ends[i] = at; }
      window.__bench = { sent: 0, taps: [], ends };
      window.__drawn = () => {
        const typed = document.querySelector('#chat-col .msg.ai.typing .md.typed');
        const n = typed ? typed.textContent.length : 0;
        let lo = 0, hi = pieces;
        while (lo < hi) { const mid = (lo + hi) >> 1; if (ends[mid] <= n) lo = mid + 1; else hi = mid; }
        return lo;
      };
      document.getElementById('screen-chat').addEventListener('click', (e) => {
        window.__bench.taps.push(performance.now() - e.timeStamp);
      }, true);
      // The PC's side: pieces come at `rate`; what the page has not taken
      // waits, and goes grouped once more than 1,024 wait. The page takes a
      // frame when it has opened the ones before (the socket's backpressure).
      let made = 0;
      const start = performance.now();
      let inFlight = 0;
      const pump = async () => {
        for (;;) {
          const due = Math.min(pieces, Math.floor((performance.now() - start) / 1000 * rate));
          if (window.__bench.sent >= pieces) return;
          if (due <= window.__bench.sent || inFlight >= 4) {
            await new Promise((r) => setTimeout(r, 5));
            continue;
          }
          let plain;
          if (due - window.__bench.sent > 1024) {
            const lines = [];
            let bytes = 0;
            while (window.__bench.sent < due) {
              const l = delta(text(window.__bench.sent));
              if (bytes + l.length > 65536) break;
              bytes += l.length + 1;
              lines.push(l);
              window.__bench.sent++;
            }
            plain = '{"ev":"chat","key":' + JSON.stringify(key) + ',"lines":[' + lines.join(',') + ']}';
          } else {
            plain = '{"ev":"chat","key":' + JSON.stringify(key) + ',"line":' + delta(text(window.__bench.sent)) + '}';
            window.__bench.sent++;
          }
          made++;
          const c = await QoxCrypto.seal(pc, plain);
          inFlight++;
          link.serial(() => link.receive(ws, JSON.stringify({ t: 'm', c }))).then(() => { inFlight--; });
        }
      };
      window.__bench.done = pump();
    }, [pieces, rate]);

    const t0 = Date.now();
    let next = 1000;
    let tapAt = 500;
    const rows = [];
    for (;;) {
      const now = Date.now() - t0;
      if (now >= tapAt) {
        await page.touchscreen.tap(195, 300).catch(() => {});
        tapAt += 500;
      }
      if (now >= next) {
        const [sent, drawn] = await page.evaluate(() => [window.__bench.sent, window.__drawn()]);
        rows.push({ s: Math.round(now / 1000), sent, drawn, behind: sent - drawn });
        console.log(`+${Math.round(now / 1000)} s: enviadas ${sent}, desenhadas ${drawn}, atrás ${sent - drawn}`);
        next += 1000;
        if (drawn >= pieces || now > 600000) break;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    const taps = await page.evaluate(() => window.__bench.taps);
    const longest = taps.length ? Math.max(...taps) : 0;
    const worst = Math.max(...rows.map((r) => r.behind));
    console.log(`phone: pieces=${pieces} drawn_by=${rows[rows.length - 1].s}s most_behind=${worst} longest_tap_wait_ms=${Math.round(longest)} taps=${taps.length}`);
  } finally {
    await phone.close();
    await relay.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
