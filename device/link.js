'use strict';
// The phone's connection to its PC through the relay: the stored pairing
// (IndexedDB, with the device's private key kept unextractable), pairing
// itself, one encrypted session per connection and the requests sent in it.

const PairingStore = (function () {
  const DB = 'qox-aparelho';
  const STORE = 'pareamento';
  const KEY = 'atual';

  function db() {
    return new Promise(function (resolve, reject) {
      const req = indexedDB.open(DB, 1);
      req.onupgradeneeded = function () { req.result.createObjectStore(STORE); };
      req.onsuccess = function () { resolve(req.result); };
      req.onerror = function () { reject(req.error); };
    });
  }

  async function run(mode, work) {
    const d = await db();
    try {
      return await new Promise(function (resolve, reject) {
        const tx = d.transaction(STORE, mode);
        const req = work(tx.objectStore(STORE));
        tx.oncomplete = function () { resolve(req.result); };
        tx.onerror = function () { reject(tx.error); };
        tx.onabort = function () { reject(tx.error); };
      });
    } finally {
      d.close();
    }
  }

  return {
    load: function () { return run('readonly', function (s) { return s.get(KEY); }).then(function (v) { return v || null; }); },
    save: function (p) { return run('readwrite', function (s) { return s.put(p, KEY); }); },
    clear: function () { return run('readwrite', function (s) { return s.delete(KEY); }); },
  };
})();

const NOT_PAIRED = 'este aparelho não está pareado com este PC';
const SESSION_ENDED = 'sessão encerrada; conecte de novo';
const BUSY = 'este PC está com aparelhos demais conectados; tente de novo daqui a pouco';
// How long a request waits for its answer, and a connection for its
// session; a page may set a shorter one before it loads.
const CALL_LIMIT = Number(globalThis.QOX_CALL_LIMIT_MS) > 0 ? Number(globalThis.QOX_CALL_LIMIT_MS) : 45000;
const LATE = 'o PC não respondeu a tempo; tente de novo';
// A request on its way when the connection fell: the PC may have carried it
// out (it may have read it just before), so the page does not call it lost.
const MAYBE_ARRIVED = 'A conexão caiu antes da resposta; o pedido pode ter chegado ao PC. Quando a conexão voltar, confira o que aconteceu.';
// The relay's close code for a device that did not take what its PC sent.
const FELL_BEHIND = 4008;
// A request unanswered this long with nothing else heard from the PC turns
// the header from "Conectado" to how long the PC has been silent; with
// nothing asked, a ping goes out after QUIET_PING so a silent PC is noticed
// all the same.
const QUIET = Math.min(10000, Math.floor(CALL_LIMIT / 2));
const QUIET_PING = 20000;
// A refusal travels in clear, so the relay could have written it: the
// pairing is kept and the phone tries again at this slower pace until the
// person decides.
const REFUSED_RETRY = Number(globalThis.QOX_REFUSED_RETRY_MS) > 0 ? Number(globalThis.QOX_REFUSED_RETRY_MS) : 30000;

function deviceName() {
  const ua = navigator.userAgent || '';
  const m = /\(([^)]*)\)/.exec(ua);
  let what = 'Navegador';
  if (/Android/i.test(ua)) what = 'Android';
  else if (/iPhone/i.test(ua)) what = 'iPhone';
  else if (/iPad/i.test(ua)) what = 'iPad';
  else if (m && /Linux/i.test(m[1])) what = 'Linux';
  else if (m && /Windows/i.test(m[1])) what = 'Windows';
  else if (m && /Mac/i.test(m[1])) what = 'Mac';
  const browser = /Firefox\//.test(ua) ? 'Firefox' : /Edg\//.test(ua) ? 'Edge' : /Chrom(e|ium)\//.test(ua) ? 'Chrome' : /Safari\//.test(ua) ? 'Safari' : '';
  return browser ? what + ' · ' + browser : what;
}

// One link to the PC. `on` receives: state(name, text), chat(key, line),
// paired(pairing), refused(text).
class PcLink {
  constructor(on) {
    this.on = on;
    this.pairing = null;
    this.ws = null;
    this.keys = null;
    this.opening = null;
    this.offer = null;
    this.pairPub = null;
    this.nextId = 1;
    this.calls = new Map();
    this.waiting = [];
    this.chain = Promise.resolve();
    this.retry = 0;
    this.timer = null;
    this.stopped = false;
    this.state = 'fora';
    this.limit = CALL_LIMIT;
    this.heard = 0;  // when the PC last said anything
    this.openTimer = null;
    this.probing = false;
    this.sessionAt = 0;  // performance.now() when the session's welcome came in
    this.watch = null;
  }

  setState(name, text) {
    this.state = name;
    this.on.state(name, text || '');
  }

  // Pairs with the code of a link, then opens a session on the same
  // connection. Given the key of an earlier pairing with the same PC, the
  // device keeps its id and the PC replaces its record instead of keeping
  // a second one.
  pair(offer, keyPair) {
    this.offer = offer;
    this.devKey = keyPair || null;
    this.pairing = null;
    this.stopped = false;
    this.connect(offer.relay, offer.host);
  }

  start(pairing) {
    this.pairing = pairing;
    this.offer = null;
    this.stopped = false;
    this.connect(pairing.relay, pairing.host);
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    clearTimeout(this.openTimer);
    this.drop();
    this.endSession('Desconectado.');
  }

  // Tells the PC that this device leaves it, when a session is open; the PC
  // drops the connection once it has forgotten the device.
  async unpair() {
    if (!this.keys) return;
    await this.call('unpair', {}, { limit: 5000 }).catch(function () {});
  }

  // Reaches the PC of an earlier pairing just to say goodbye, if it answers
  // within a few seconds; then stops.
  async leave(pairing, wait) {
    if (!this.keys) {
      this.start(pairing);
      const until = Date.now() + (wait || 8000);
      while (!this.keys && !this.stopped && Date.now() < until) await new Promise(function (r) { setTimeout(r, 100); });
    }
    await this.unpair();
    this.stop();
  }

  // Closes the connection without treating its end as a loss.
  drop() {
    const ws = this.ws;
    this.ws = null;
    if (!ws) return;
    ws.onclose = null;
    ws.onmessage = null;
    try {
      ws.close();
    } catch (e) {
      // Closed already.
    }
  }

  connect(relay, host) {
    clearTimeout(this.timer);
    this.drop();
    this.keys = null;
    this.setState('conectando', 'Conectando ao PC…');
    let ws;
    try {
      ws = new WebSocket(relay + '/v1/device/' + host);
    } catch (e) {
      this.setState('fora', 'Endereço do PC inválido.');
      return;
    }
    this.ws = ws;
    this.heard = Date.now();
    ws.onopen = () => {
      if (this.offer) this.sendPair();
      else this.sendHello();
    };
    ws.onmessage = (ev) => {
      if (typeof ev.data !== 'string') return;
      if (this.ws === ws) {
        this.heard = Date.now();
        if (this.state === 'calado') this.setState('pronto', 'Conectado ao PC');
      }
      this.serial(() => this.receive(ws, ev.data));
    };
    ws.onclose = (ev) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.closed(ev.code === FELL_BEHIND
        ? 'este aparelho não conseguiu receber tudo o que o PC mandou; ao voltar, a conversa é carregada de novo'
        : ev.reason || '');
    };
    // A relay or PC that takes the connection and then says nothing would
    // leave the page waiting for ever: without a session in time, start over.
    clearTimeout(this.openTimer);
    this.openTimer = setTimeout(() => {
      if (this.ws === ws && !this.keys) this.lost(ws, 'o PC não respondeu');
    }, this.limit);
  }

  // Gives up a connection that looks open but no longer serves, without
  // waiting for a closing handshake that may never come.
  lost(ws, why) {
    if (!ws || this.ws !== ws) return;
    this.drop();
    this.closed(why);
  }

  closed(why, refused) {
    clearTimeout(this.openTimer);
    this.endSession(refused ? '' : why ? 'Conexão caiu: ' + why + '.' : 'Conexão com o PC caiu.');
    if (this.stopped) return;
    // A device still pairing has nothing to come back to.
    if (this.offer) {
      this.offer = null;
      this.on.refused(why ? 'O pareamento não terminou: ' + why + '.' : 'O pareamento não terminou: a conexão caiu.');
      return;
    }
    if (refused) {
      this.setState('fora', 'Recusado pelo PC; tentando de novo…');
      this.timer = setTimeout(() => { if (!this.stopped && this.pairing) this.connect(this.pairing.relay, this.pairing.host); }, REFUSED_RETRY);
      return;
    }
    const wait = Math.min(15000, 1000 * Math.pow(2, this.retry++));
    this.setState('fora', (why ? 'Sem conexão: ' + why + '.' : 'Sem conexão com o PC.') + ' Tentando de novo…');
    this.timer = setTimeout(() => { if (!this.stopped && this.pairing) this.connect(this.pairing.relay, this.pairing.host); }, wait);
  }

  // Frames are handled one after another: the ciphers' counters are nonces.
  serial(work) {
    this.chain = this.chain.then(work).catch(function (e) { console.warn(e); });
    return this.chain;
  }

  async sendPair() {
    this.setState('pareando', 'Pareando com o PC…');
    if (!this.devKey) this.devKey = await QoxCrypto.newDeviceKey();
    const m = await QoxCrypto.pairMessage(this.offer, this.devKey, deviceName());
    this.pairPub = m.pub;
    this.ws.send(JSON.stringify(m.message));
  }

  async sendHello() {
    if (!this.ws || !this.pairing) return;
    this.keys = null;
    this.setState('abrindo', 'Abrindo uma sessão segura…');
    this.opening = await QoxCrypto.hello(this.pairing.dev);
    this.ws.send(JSON.stringify(this.opening.message));
  }

  async receive(ws, text) {
    if (ws !== this.ws) return;
    let inner;
    try {
      inner = JSON.parse(text);
    } catch (e) {
      return;
    }
    if (!inner || typeof inner !== 'object') return;
    if (inner.t === 'paired' && this.offer) return this.paired(inner);
    if (inner.t === 'welcome' && this.opening) return this.welcome(inner);
    if (inner.t === 'no') return this.refusal(typeof inner.why === 'string' ? inner.why : '');
    if (inner.t === 'm' && this.keys) {
      const plain = await QoxCrypto.open(this.keys.h2d, inner.c);
      if (plain === null) {
        // The counters no longer agree: only a new session helps.
        this.endSession('');
        return this.sendHello();
      }
      let v;
      try {
        v = JSON.parse(plain);
      } catch (e) {
        return;
      }
      if (v && v.ev === 'chat' && typeof v.key === 'string') {
        // A phone that fell behind gets the waiting lines together.
        if (Array.isArray(v.lines)) for (const line of v.lines) this.on.chat(v.key, line);
        else this.on.chat(v.key, v.line);
      } else if (v && v.ev === 'reload' && typeof v.key === 'string') this.on.reload(v.key);
      else if (v && Object.prototype.hasOwnProperty.call(v, 'id')) this.answer(v);
    }
  }

  async paired(reply) {
    const offer = this.offer;
    const got = await QoxCrypto.checkPaired(reply, offer, this.pairPub);
    this.offer = null;
    if (!got) {
      this.stopped = true;
      this.drop();
      this.on.refused('A resposta do PC não confere com o código. Gere outro código no PC e tente de novo.');
      return;
    }
    this.pairing = {
      host: offer.host, relay: offer.relay, dev: got.dev, hostPub: got.hostPub, keyPair: this.devKey,
      name: deviceName(), pairedAt: Date.now(), pcName: offer.name || '',
    };
    this.devKey = null;
    await PairingStore.save(this.pairing);
    this.on.paired(this.pairing);
    return this.sendHello();
  }

  async welcome(msg) {
    const keys = await QoxCrypto.sessionFrom(this.pairing, this.opening, msg);
    this.opening = null;
    if (!keys) {
      this.refusal('a resposta do PC não abriu uma sessão');
      return;
    }
    this.keys = keys;
    // Each request's deadline is counted from here, by this page's clock;
    // the PC counts from when it sent the welcome, which is earlier, so it
    // never runs a request after this page gave up on it.
    this.sessionAt = performance.now();
    clearTimeout(this.openTimer);
    this.retry = 0;
    this.setState('pronto', 'Conectado ao PC');
    this.watchQuiet();
    // The first good frame makes the session live on the PC; until the PC
    // has taken it the relay takes small frames only, so what waits goes
    // once the ping is answered (or has failed).
    const flush = () => {
      if (this.keys !== keys) return;
      const queued = this.waiting;
      this.waiting = [];
      for (const w of queued) this.send(w);
    };
    this.call('ping', {}, { first: true }).then(flush, flush);
    this.on.ready();
  }

  // While a session is open: the header says when the PC has been silent
  // past QUIET with a request waiting, and an idle page pings now and then.
  watchQuiet() {
    clearInterval(this.watch);
    const keys = this.keys;
    this.watch = setInterval(() => {
      if (this.keys !== keys || !this.ws) {
        clearInterval(this.watch);
        return;
      }
      const quiet = Date.now() - this.heard;
      if (this.calls.size > 0 && quiet > QUIET) {
        this.setState('calado', 'O PC não responde há ' + Math.round(quiet / 1000) + ' s');
      } else if (this.state === 'calado') {
        this.setState('pronto', 'Conectado ao PC');
      } else if (this.calls.size === 0 && quiet > QUIET_PING) {
        this.call('ping', {}).catch(function () {});
      }
    }, 1000);
  }

  refusal(why) {
    if (why === SESSION_ENDED) {
      this.endSession('');
      return this.sendHello();
    }
    // Full for now: the pairing holds, the device comes back later.
    if (why === BUSY && !this.offer) {
      this.lost(this.ws, 'o PC está com aparelhos demais conectados');
      return;
    }
    if (this.offer) {
      this.offer = null;
      this.stopped = true;
      this.drop();
      this.on.refused(why ? 'O PC recusou o pareamento: ' + why + '.' : 'O PC recusou o pareamento.');
      return;
    }
    // Nothing here proves the refusal came from the PC: the pairing stays,
    // the page says what was heard and the link tries again, slowly.
    this.on.turnedAway(why === NOT_PAIRED
      ? 'O PC recusou este aparelho: ele diz que não está pareado. Se ele foi removido no PC, gere um código novo lá e abra o link aqui; para deixar este PC, use “Esquecer o pareamento”.'
      : 'O PC recusou a conexão: ' + (why || 'sem motivo') + '.');
    this.drop();
    this.closed(why || 'sem motivo', true);
  }

  endSession(text) {
    clearInterval(this.watch);
    this.keys = null;
    this.opening = null;
    for (const c of this.calls.values()) c.reject(MAYBE_ARRIVED);
    this.calls.clear();
    for (const w of this.waiting) w.reject('Sem conexão com o PC.');
    this.waiting = [];
    if (text) this.setState('fora', text);
  }

  answer(v) {
    const c = this.calls.get(v.id);
    if (!c) return;
    this.calls.delete(v.id);
    if (v.ok === true) c.resolve(v.result === undefined ? null : v.result);
    else c.reject(typeof v.error === 'string' ? v.error : 'O PC não respondeu direito.');
  }

  // Sends one request; calls made while the session opens wait for it.
  // Each has a time limit (`opt.limit`, else the link's): past it the call
  // fails with LATE, and when the PC has said nothing meanwhile a ping
  // checks that it is there, and the connection starts over if not.
  call(cmd, args, opt) {
    const o = opt || {};
    return new Promise((resolve, reject) => {
      const w = {
        id: this.nextId++, cmd: cmd, args: args || {}, probe: !!o.probe, first: !!o.first,
        resolve: function (v) { clearTimeout(w.timer); resolve(v); },
        reject: function (e) { clearTimeout(w.timer); reject(e); },
      };
      if (!this.keys && !(this.ws && !this.stopped)) {
        reject('Sem conexão com o PC.');
        return;
      }
      const started = Date.now();
      w.until = performance.now() + (o.limit || this.limit);
      w.timer = setTimeout(() => this.late(w, started), o.limit || this.limit);
      if (this.keys && (o.first || !this.firstPending())) this.send(w);
      else this.waiting.push(w);
    });
  }

  // The session's first ping is not answered yet.
  firstPending() {
    for (const c of this.calls.values()) if (c.first) return true;
    return false;
  }

  late(w, started) {
    this.calls.delete(w.id);
    this.waiting = this.waiting.filter(function (x) { return x !== w; });
    w.reject(LATE);
    if (!this.keys || !this.ws) return;
    if (w.probe) {
      this.lost(this.ws, 'o PC não responde');
      return;
    }
    // Something came from the PC meanwhile: only this request is slow.
    if (this.heard > started || this.probing) return;
    this.probing = true;
    this.call('ping', {}, { probe: true, limit: Math.min(this.limit, 10000) })
      .catch(function () {})
      .then(() => { this.probing = false; });
  }

  send(w) {
    this.calls.set(w.id, w);
    const keys = this.keys;
    const ws = this.ws;
    this.serial(async () => {
      if (this.keys !== keys || this.ws !== ws || !ws) return;
      // "at": when it leaves, since the session began; "wait": how much
      // longer this page waits for the answer. Past that the PC runs nothing.
      const now = performance.now();
      const wait = Math.floor(w.until - now);
      if (wait <= 0) return;
      const at = Math.max(0, Math.floor(now - this.sessionAt));
      const c = await QoxCrypto.seal(keys.d2h, JSON.stringify({ cmd: w.cmd, args: w.args, id: w.id, at: at, wait: wait }));
      ws.send(JSON.stringify({ t: 'm', c: c }));
    });
  }
}
