#!/usr/bin/python3
"""A paired device, written apart from the workbench's code with Python's
`cryptography` (Debian's python3-cryptography). Each run reads one JSON
request on stdin and writes one JSON answer; the test keeps the device's
state (its keys, nonces and counters) between runs.

With the argument "live" it is a device on a real relay instead (Debian's
python3-websockets): it reads one JSON command per line and answers each
with one JSON line, keeping its connection, keys and counters itself."""
import base64
import hashlib
import hmac
import json
import os
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64e(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64d(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def new_key():
    return ec.generate_private_key(ec.SECP256R1())


def key_of(h):
    return ec.derive_private_key(int(h, 16), ec.SECP256R1())


def key_hex(k):
    return format(k.private_numbers().private_value, "064x")


def pub_of(k, compressed):
    fmt = PublicFormat.CompressedPoint if compressed else PublicFormat.UncompressedPoint
    return k.public_key().public_bytes(Encoding.X962, fmt)


def point(b):
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b)


def nonce(counter):
    return b"\0\0\0\0" + counter.to_bytes(8, "big")


def op_pair(r):
    assert r["payload"].startswith("qox1.")
    offer = json.loads(b64d(r["payload"][5:]))
    code = b64d(offer["s"])
    key = key_of(r["key"]) if r.get("key") else new_key()
    pub = pub_of(key, r.get("compressed", False))
    name = r.get("name", "")
    mac = hmac.new(code, b"qox-pair-v1\0" + offer["h"].encode() + b"\0" + pub + name.encode(), hashlib.sha256).digest()
    return {
        "message": {"t": "pair", "pub": b64e(pub), "name": name, "mac": b64e(mac)},
        "offer": offer,
        "key": key_hex(key),
        "pub": b64e(pub),
        "code": b64e(code),
    }


def op_check_paired(r):
    reply, code, host = r["reply"], b64d(r["code"]), r["host"]
    host_pub = b64d(reply["pub"])
    point(host_pub)
    want = hmac.new(code, b"qox-paired-v1\0" + host.encode() + b"\0" + host_pub + b64d(r["pub"]), hashlib.sha256).digest()
    return {"ok": hmac.compare_digest(want, b64d(reply["mac"])) and len(host_pub) == 65}


def op_hello(r):
    eph = new_key()
    eph_pub = pub_of(eph, r.get("compressed", False))
    n = os.urandom(16)
    return {"message": {"t": "hello", "eph": b64e(eph_pub), "n": b64e(n), "dev": r["dev"]},
            "eph_key": key_hex(eph), "eph_pub": b64e(eph_pub), "n": b64e(n)}


def session_keys(static, ephemeral, n_dev, n_pc, host, dev, eph_dev, eph_pc):
    info = b"qox-session-v1\0" + host.encode() + b"\0" + dev.encode() + b"\0" + eph_dev + eph_pc
    okm = HKDF(hashes.SHA256(), 64, n_dev + n_pc, info).derive(static + ephemeral)
    return {"d2h": okm[:32].hex(), "h2d": okm[32:].hex()}


def op_keys(r):
    static = key_of(r["key"]).exchange(ec.ECDH(), point(b64d(r["host_pub"])))
    welcome = r["welcome"]
    pc_eph = b64d(welcome["eph"])
    ephemeral = key_of(r["eph_key"]).exchange(ec.ECDH(), point(pc_eph))
    return session_keys(static, ephemeral, b64d(r["n"]), b64d(welcome["n"]), r["host"], r["dev"],
                        b64d(r["eph_pub"]), pc_eph)


def op_kdf(r):
    h = bytes.fromhex
    return session_keys(h(r["static"]), h(r["ephemeral"]), h(r["n_dev"]), h(r["n_pc"]), r["host"], r["dev"],
                        h(r["eph_dev"]), h(r["eph_pc"]))


def op_seal(r):
    gcm, counter, out = AESGCM(bytes.fromhex(r["key"])), r["counter"], []
    for text in r["plaintexts"]:
        out.append(b64e(gcm.encrypt(nonce(counter), text.encode(), r["aad"].encode())))
        counter += 1
    return {"frames": out, "counter": counter}


def op_open(r):
    gcm, counter, out = AESGCM(bytes.fromhex(r["key"])), r["counter"], []
    for c in r["frames"]:
        try:
            out.append(gcm.decrypt(nonce(counter), b64d(c), r["aad"].encode()).decode())
            counter += 1
        except (InvalidTag, ValueError):
            out.append(None)
    return {"plaintexts": out, "counter": counter}


OPS = {"pair": op_pair, "check_paired": op_check_paired, "hello": op_hello, "keys": op_keys,
       "kdf": op_kdf, "seal": op_seal, "open": op_open}

class Live:
    """One device connection through the relay, driven line by line."""

    def __init__(self):
        self.ws = None
        self.state = {}

    async def recv(self, timeout):
        import asyncio
        import websockets
        try:
            msg = await asyncio.wait_for(self.ws.recv(), timeout)
        except asyncio.TimeoutError:
            return {"timeout": True}
        except websockets.ConnectionClosed as e:
            return {"closed": True, "code": e.code, "reason": e.reason}
        if isinstance(msg, bytes):
            return {"binary": msg.hex()}
        return {"text": msg}

    async def frame(self, timeout):
        """The next inner frame: an "m" frame is opened with the h2d key."""
        got = await self.recv(timeout)
        if "text" not in got:
            return got
        inner = json.loads(got["text"])
        if inner.get("t") != "m":
            return {"inner": inner}
        st = self.state
        try:
            plain = AESGCM(bytes.fromhex(st["h2d"])).decrypt(nonce(st["h2d_n"]), b64d(inner["c"]), b"h2d")
        except InvalidTag:
            return {"bad_tag": True}
        st["h2d_n"] += 1
        return {"plain": json.loads(plain)}

    async def drain(self, r):
        """Reads chat lines as a slow phone does, pausing after each frame in
        proportion to its size, until the line numbered "last" came or
        nothing came for 3 s: what it saw (lines, reloads, order) or how the
        connection closed."""
        import asyncio
        pace = r.get("ms_per_kib", 1) / 1000.0
        seen = {"lines": 0, "last": -1, "reloads": 0, "disorder": 0, "frames": 0}
        until = time.monotonic() + r.get("limit", 120)
        while time.monotonic() < until and seen["last"] != r["last"]:
            got = await self.recv(3)
            if "timeout" in got:
                break
            if "text" not in got:
                seen["closed"] = got
                break
            seen["frames"] += 1
            size = len(got["text"])
            inner = json.loads(got["text"])
            st = self.state
            plain = json.loads(AESGCM(bytes.fromhex(st["h2d"])).decrypt(nonce(st["h2d_n"]), b64d(inner["c"]), b"h2d"))
            st["h2d_n"] += 1
            if plain.get("ev") == "reload":
                seen["reloads"] += 1
            elif plain.get("ev") == "chat":
                for line in plain["lines"] if "lines" in plain else [plain["line"]]:
                    if line["n"] <= seen["last"]:
                        seen["disorder"] += 1
                    seen["last"] = line["n"]
                    seen["lines"] += 1
            await asyncio.sleep(size / 1024 * pace)
        return seen

    async def run(self, r):
        import ssl
        import websockets
        op = r["op"]
        st = self.state
        if op == "connect":
            ctx = None
            if r.get("ca"):
                ctx = ssl.create_default_context(cafile=r["ca"])
            extra = {}
            if "max_queue" in r:
                extra["max_queue"] = r["max_queue"]
            if "rcvbuf" in r:
                # A phone slow to the kernel too: a small receive buffer.
                import socket
                from urllib.parse import urlsplit
                u = urlsplit(r["url"])
                sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, r["rcvbuf"])
                sock.connect((u.hostname, u.port))
                extra["sock"] = sock
            try:
                self.ws = await websockets.connect(r["url"], ssl=ctx, max_size=4 << 20, ping_interval=None, **extra)
            except Exception as e:  # the test reads the failure
                return {"error": type(e).__name__ + ": " + str(e)}
            return {"ok": True}
        if op == "send":
            await self.ws.send(r["text"])
            return {"ok": True}
        if op == "recv":
            return await self.recv(r.get("timeout", 10))
        if op == "close":
            await self.ws.close()
            return {"ok": True}
        if op == "pair":
            p = op_pair(r)
            st.update(key=p["key"], pub=p["pub"], code=p["code"], host=p["offer"]["h"])
            await self.ws.send(json.dumps(p["message"]))
            got = await self.frame(10)
            reply = got.get("inner", {})
            if reply.get("t") != "paired":
                return {"refused": reply.get("why"), "got": got}
            ok = op_check_paired({"reply": reply, "code": p["code"], "host": st["host"], "pub": p["pub"]})["ok"]
            st.update(dev=reply["dev"], host_pub=reply["pub"])
            return {"ok": ok, "dev": reply["dev"]}
        if op == "hello":
            h = op_hello({"dev": st["dev"]})
            await self.ws.send(json.dumps(h["message"]))
            got = await self.frame(10)
            welcome = got.get("inner", {})
            if welcome.get("t") != "welcome":
                return {"refused": welcome.get("why"), "got": got}
            keys = op_keys({"key": st["key"], "host_pub": st["host_pub"], "eph_key": h["eph_key"],
                            "eph_pub": h["eph_pub"], "n": h["n"], "welcome": welcome, "host": st["host"],
                            "dev": st["dev"]})
            st.update(d2h=keys["d2h"], h2d=keys["h2d"], d2h_n=0, h2d_n=0, welcomed=time.monotonic())
            return {"ok": True}
        if op == "request":
            body = {k: r[k] for k in ("cmd", "args", "id") if k in r}
            if "wait" in r:
                # The deadline as the page sends it: when, since the welcome
                # came in, and how much longer it waits (its own clock).
                body["at"] = int((time.monotonic() - st["welcomed"]) * 1000)
                body["wait"] = r["wait"]
            text = r["raw"] if "raw" in r else json.dumps(body)
            c = AESGCM(bytes.fromhex(st["d2h"])).encrypt(nonce(st["d2h_n"]), text.encode(), b"d2h")
            st["d2h_n"] += 1
            await self.ws.send(json.dumps({"t": "m", "c": b64e(c)}))
            return {"ok": True}
        if op == "next":
            return await self.frame(r.get("timeout", 10))
        if op == "drain":
            return await self.drain(r)
        raise ValueError("unknown op " + op)


async def live():
    import asyncio
    loop = asyncio.get_running_loop()
    device = Live()
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        try:
            answer = await device.run(json.loads(line))
        except Exception as e:  # reported to the test, which fails on it
            answer = {"exception": type(e).__name__ + ": " + str(e)}
        sys.stdout.write(json.dumps(answer) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    if sys.argv[1:] == ["live"]:
        import asyncio
        asyncio.run(live())
        sys.exit(0)
    request = json.load(sys.stdin)
    json.dump(OPS[request["op"]](request), sys.stdout)
