'use strict';
// The phone page's crypto.js on its own, in node's WebCrypto: the strict
// readings of the pairing link and of base64url, and the frame counters.
// Pairing and sessions against the real workbench are in device.test.js.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { ROOT } = require('./support/harness');

function loadCrypto() {
  const ctx = vm.createContext({ crypto: globalThis.crypto, atob, btoa, TextEncoder, TextDecoder, BigInt, DataView, Uint8Array });
  vm.runInContext(fs.readFileSync(path.join(ROOT, 'device', 'crypto.js'), 'utf8') + '\nthis.QoxCrypto = QoxCrypto;', ctx);
  return ctx.QoxCrypto;
}

const b64 = (v) => Buffer.from(v).toString('base64url');
const payload = (o) => 'qox1.' + b64(JSON.stringify(o));
const HOST = b64(Buffer.alloc(32, 1));
const CODE = b64(Buffer.alloc(16, 2));

test('pairing links: only a well-formed payload is read', () => {
  const C = loadCrypto();
  const good = C.readPayload(payload({ h: HOST, r: 'ws://127.0.0.1:8787/', s: CODE }));
  assert.strictEqual(good.host, HOST);
  assert.strictEqual(good.relay, 'ws://127.0.0.1:8787', 'a trailing slash is dropped');
  assert.deepStrictEqual(Array.from(good.code), Array(16).fill(2));
  assert.strictEqual(good.name, '', 'a link without a PC name');
  const named = C.readPayload(payload({ h: HOST, n: ' meu-pc\u0007 ', r: 'ws://127.0.0.1:8787', s: CODE }));
  assert.strictEqual(named.name, 'meu-pc', 'the name the PC gives, without control characters');
  const rows = [
    ['bidi controls go', 'pc\u202egnp.exe\u2066', 'pcgnp.exe'],
    ['a cut keeps an emoji sequence whole', 'a'.repeat(59) + '\u{1F468}\u200D\u{1F4BB}', 'a'.repeat(59)],
    ['a surrogate pair is never split', 'b'.repeat(59) + '\u{1F600}x', 'b'.repeat(59) + '\u{1F600}'],
  ];
  for (const [what, n, want] of rows) {
    assert.strictEqual(C.readPayload(payload({ h: HOST, n: n, r: 'ws://127.0.0.1:8787', s: CODE })).name, want, what);
  }
  const bad = [
    ['another prefix', 'qox2.' + b64(JSON.stringify({ h: HOST, r: 'wss://r', s: CODE }))],
    ['not JSON', 'qox1.' + b64('nada')],
    ['padding', payload({ h: HOST, r: 'wss://r', s: CODE }) + '='],
    ['short host id', payload({ h: HOST.slice(1), r: 'wss://r', s: CODE })],
    ['http relay', payload({ h: HOST, r: 'https://r', s: CODE })],
    ['15-byte code', payload({ h: HOST, r: 'wss://r', s: b64(Buffer.alloc(15)) })],
    ['code with padding', payload({ h: HOST, r: 'wss://r', s: CODE + '==' })],
    ['missing relay', payload({ h: HOST, s: CODE })],
  ];
  for (const [what, text] of bad) assert.strictEqual(C.readPayload(text), null, what);
});

test('base64url without padding, both ways', () => {
  const C = loadCrypto();
  for (let n = 0; n < 40; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 37 + n) & 0xff);
    const text = C.b64e(bytes);
    assert.strictEqual(text, Buffer.from(bytes).toString('base64url'));
    assert.deepStrictEqual(Array.from(C.b64d(text)), Array.from(bytes));
  }
  for (const text of ['AA==', 'A+B/', 'abc d', 'a']) assert.strictEqual(C.b64d(text), null, text);
});

test('frames: counters are nonces, a replayed or misdirected frame does not open', async () => {
  const C = loadCrypto();
  const key = await crypto.subtle.importKey('raw', new Uint8Array(32).fill(9), 'AES-GCM', false, ['encrypt', 'decrypt']);
  const out = { key, aad: new TextEncoder().encode('d2h'), counter: 0 };
  const inn = { key, aad: new TextEncoder().encode('d2h'), counter: 0 };
  const first = await C.seal(out, '{"cmd":"ping"}');
  const second = await C.seal(out, '');
  assert.strictEqual(out.counter, 2);
  assert.strictEqual(C.b64d(second).length, 16, 'an empty text seals to the tag alone');
  assert.strictEqual(await C.open(inn, second), null, 'out of order');
  assert.strictEqual(inn.counter, 0, 'a failure leaves the counter');
  assert.strictEqual(await C.open(inn, first), '{"cmd":"ping"}');
  assert.strictEqual(await C.open(inn, first), null, 'replayed');
  assert.strictEqual(await C.open(inn, second), '');
  const other = { key, aad: new TextEncoder().encode('h2d'), counter: 0 };
  assert.strictEqual(await C.open(other, first), null, 'sealed for the other direction');
  assert.strictEqual(await C.open({ key, aad: out.aad, counter: 0 }, first + '='), null, 'padding');
  assert.strictEqual(await C.open({ key, aad: out.aad, counter: 0 }, b64(Buffer.alloc(15))), null, 'shorter than a tag');
});
