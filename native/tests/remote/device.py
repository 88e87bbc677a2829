#!/usr/bin/python3
"""A paired device, written apart from the workbench's code with Python's
`cryptography` (Debian's python3-cryptography). Each run reads one JSON
request on stdin and writes one JSON answer; the test keeps the device's
state (its keys, nonces and counters) between runs."""
import base64
import hashlib
import hmac
import json
import os
import sys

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

if __name__ == "__main__":
    request = json.load(sys.stdin)
    json.dump(OPS[request["op"]](request), sys.stdout)
