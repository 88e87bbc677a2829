'use strict';
// The phone's half of remote access, in the browser's own WebCrypto: the
// pairing payload read from the link, the pairing proofs, the session keys of
// each connection ("hello"/"welcome") and the sealed "m" frames. Every byte
// layout here is what the workbench expects; nothing is negotiated.

const QoxCrypto = (function () {
  const subtle = globalThis.crypto && globalThis.crypto.subtle;
  const utf8 = new TextEncoder();
  const unutf8 = new TextDecoder('utf-8', { fatal: true });
  const ECDH = { name: 'ECDH', namedCurve: 'P-256' };

  function b64e(bytes) {
    const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    let s = '';
    for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode.apply(null, b.subarray(i, i + 0x8000));
    return btoa(s).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  // Without padding, the URL-safe alphabet only; anything else is refused.
  function b64d(text) {
    if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
    const s = text.replace(/-/g, '+').replace(/_/g, '/');
    let bin;
    try {
      bin = atob(s + '==='.slice((s.length + 3) % 4));
    } catch (e) {
      return null;
    }
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function concat(parts) {
    const list = parts.map(function (p) { return typeof p === 'string' ? utf8.encode(p) : new Uint8Array(p); });
    const out = new Uint8Array(list.reduce(function (n, p) { return n + p.length; }, 0));
    let at = 0;
    for (const p of list) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  const ZERO = new Uint8Array([0]);

  // The longest beginning of whole user-perceived characters holding at
  // most `n` code points (never half an emoji sequence).
  function firstGraphemes(text, n) {
    if (Array.from(text).length <= n) return text;
    if (typeof Intl === 'undefined' || !Intl.Segmenter) return Array.from(text).slice(0, n).join('');
    let out = '';
    let count = 0;
    for (const part of new Intl.Segmenter(undefined, { granularity: 'grapheme' }).segment(text)) {
      const c = Array.from(part.segment).length;
      if (count + c > n) break;
      out += part.segment;
      count += c;
    }
    return out;
  }

  // "qox1." + base64url of {"h": host id, "r": relay address, "s": code}.
  function readPayload(text) {
    const t = String(text || '').trim();
    if (!t.startsWith('qox1.')) return null;
    const raw = b64d(t.slice(5));
    if (!raw) return null;
    let o;
    try {
      o = JSON.parse(unutf8.decode(raw));
    } catch (e) {
      return null;
    }
    if (!o || typeof o !== 'object' || typeof o.h !== 'string' || typeof o.r !== 'string' || typeof o.s !== 'string') return null;
    const code = b64d(o.s);
    if (!/^[A-Za-z0-9_-]{43}$/.test(o.h) || !/^wss?:\/\/[^\s]+$/.test(o.r) || !code || code.length !== 16) return null;
    // "n": the name the PC goes by, to show and to ask with: no control or
    // bidirectional characters, cut between whole characters.
    const name = typeof o.n === 'string' ? firstGraphemes(o.n.replace(/[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g, ''), 60).trim() : '';
    return { host: o.h, relay: o.r.replace(/\/+$/, ''), code: code, name: name };
  }

  async function hmacKey(code, usage) {
    return subtle.importKey('raw', code, { name: 'HMAC', hash: 'SHA-256' }, false, [usage]);
  }

  // The device's own P-256 key: the private half never leaves the browser.
  async function newDeviceKey() {
    return subtle.generateKey(ECDH, false, ['deriveBits']);
  }

  async function rawPublic(keyPair) {
    return new Uint8Array(await subtle.exportKey('raw', keyPair.publicKey));
  }

  // The "pair" message and the public key it carries.
  async function pairMessage(offer, keyPair, name) {
    const pub = await rawPublic(keyPair);
    const mac = await subtle.sign('HMAC', await hmacKey(offer.code, 'sign'),
      concat(['qox-pair-v1', ZERO, offer.host, ZERO, pub, String(name)]));
    return { message: { t: 'pair', pub: b64e(pub), name: String(name), mac: b64e(mac) }, pub: pub };
  }

  async function importPublic(bytes) {
    return subtle.importKey('raw', bytes, ECDH, true, []);
  }

  // The PC's answer proves it saw the same code; its key must be a real point.
  async function checkPaired(reply, offer, pub) {
    if (!reply || reply.t !== 'paired' || typeof reply.dev !== 'string' || !/^[0-9a-f]{16}$/.test(reply.dev)) return null;
    const hostPub = b64d(reply.pub);
    const mac = b64d(reply.mac);
    if (!hostPub || hostPub.length !== 65 || !mac || mac.length !== 32) return null;
    try {
      await importPublic(hostPub);
    } catch (e) {
      return null;
    }
    const ok = await subtle.verify('HMAC', await hmacKey(offer.code, 'verify'), mac,
      concat(['qox-paired-v1', ZERO, offer.host, ZERO, hostPub, pub]));
    return ok ? { dev: reply.dev, hostPub: b64e(hostPub) } : null;
  }

  // A fresh ephemeral key and nonce for one connection's "hello".
  async function hello(dev) {
    const eph = await subtle.generateKey(ECDH, true, ['deriveBits']);
    const ephPub = await rawPublic(eph);
    const n = crypto.getRandomValues(new Uint8Array(16));
    return { eph: eph, ephPub: ephPub, n: n, message: { t: 'hello', eph: b64e(ephPub), n: b64e(n), dev: dev } };
  }

  async function ecdh(privateKey, publicBytes) {
    const pub = await importPublic(publicBytes);
    return new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: pub }, privateKey, 256));
  }

  function cipher(key, aad) {
    return { key: key, aad: utf8.encode(aad), counter: 0 };
  }

  // The two directions' keys from the "welcome": HKDF-SHA256 over the static
  // and the ephemeral secrets, both nonces as salt, both identities as info.
  async function sessionFrom(pairing, opened, welcome) {
    if (!welcome || welcome.t !== 'welcome') return null;
    const pcEph = b64d(welcome.eph);
    const pcN = b64d(welcome.n);
    if (!pcEph || pcEph.length !== 65 || !pcN || pcN.length !== 16) return null;
    let staticSecret, ephSecret;
    try {
      staticSecret = await ecdh(pairing.keyPair.privateKey, b64d(pairing.hostPub));
      ephSecret = await ecdh(opened.eph.privateKey, pcEph);
    } catch (e) {
      return null;
    }
    const ikm = await subtle.importKey('raw', concat([staticSecret, ephSecret]), 'HKDF', false, ['deriveBits']);
    const info = concat(['qox-session-v1', ZERO, pairing.host, ZERO, pairing.dev, ZERO, opened.ephPub, pcEph]);
    const okm = new Uint8Array(await subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: concat([opened.n, pcN]), info: info }, ikm, 512));
    const aes = function (bytes) { return subtle.importKey('raw', bytes, 'AES-GCM', false, ['encrypt', 'decrypt']); };
    const keys = { d2h: cipher(await aes(okm.slice(0, 32)), 'd2h'), h2d: cipher(await aes(okm.slice(32, 64)), 'h2d') };
    okm.fill(0);
    staticSecret.fill(0);
    ephSecret.fill(0);
    return keys;
  }

  function nonce(counter) {
    const iv = new Uint8Array(12);
    new DataView(iv.buffer).setBigUint64(4, BigInt(counter), false);
    return iv;
  }

  // Frames must be sealed and opened one at a time and in order: the counter
  // is the nonce. The caller chains its calls.
  async function seal(c, text) {
    const out = await subtle.encrypt({ name: 'AES-GCM', iv: nonce(c.counter), additionalData: c.aad, tagLength: 128 },
      c.key, utf8.encode(text));
    c.counter += 1;
    return b64e(out);
  }

  async function open(c, text) {
    const bytes = b64d(text);
    if (!bytes || bytes.length < 16) return null;
    let plain;
    try {
      plain = await subtle.decrypt({ name: 'AES-GCM', iv: nonce(c.counter), additionalData: c.aad, tagLength: 128 },
        c.key, bytes);
    } catch (e) {
      return null;
    }
    c.counter += 1;
    try {
      return unutf8.decode(plain);
    } catch (e) {
      return null;
    }
  }

  return {
    b64e: b64e, b64d: b64d, readPayload: readPayload, firstGraphemes: firstGraphemes, newDeviceKey: newDeviceKey, pairMessage: pairMessage,
    checkPaired: checkPaired, hello: hello, sessionFrom: sessionFrom, seal: seal, open: open,
  };
})();
