"""Prints the known answers used by rng_test.cpp and fixed/tests/visualization_test.cpp.

A plain, independent Python reading of 12-round ChaCha (64-bit block counter,
64-bit nonce) and of SipHash-1-3. It checks itself first: the all-zero key
gives the published first blocks of 12- and 20-round ChaCha, and SipHash-1-3
with a zero key equals CPython's hash(bytes) when run as
`PYTHONHASHSEED=0 python3.11 core/tests/known_answers.py`.
"""
from __future__ import annotations

import os
import struct
import sys

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def _rotl32(v: int, c: int) -> int:
    return ((v << c) | (v >> (32 - c))) & M32


def _quarter(x: list[int], a: int, b: int, c: int, d: int) -> None:
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl32(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl32(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl32(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl32(x[b] ^ x[c], 7)


def chacha_block(key: list[int], counter: int, nonce: int, rounds: int = 12) -> list[int]:
    state = list(struct.unpack("<4I", b"expand 32-byte k")) + list(key)
    state += [counter & M32, counter >> 32, nonce & M32, nonce >> 32]
    x = state[:]
    for _ in range(rounds // 2):
        _quarter(x, 0, 4, 8, 12)
        _quarter(x, 1, 5, 9, 13)
        _quarter(x, 2, 6, 10, 14)
        _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15)
        _quarter(x, 1, 6, 11, 12)
        _quarter(x, 2, 7, 8, 13)
        _quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def keyed_draws(seed: int, stream: int, count: int) -> list[int]:
    """The seed fills the first two key words, the stream is the nonce."""
    key = [seed & M32, seed >> 32, 0, 0, 0, 0, 0, 0]
    out: list[int] = []
    counter = 0
    while len(out) < count:
        b = chacha_block(key, counter, stream)
        counter += 1
        out += [b[i] | (b[i + 1] << 32) for i in range(0, 16, 2)]
    return out[:count]


def _rotl64(v: int, c: int) -> int:
    return ((v << c) | (v >> (64 - c))) & M64


def siphash13(k0: int, k1: int, data: bytes) -> int:
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sip_round() -> None:
        v[0] = (v[0] + v[1]) & M64
        v[1] = _rotl64(v[1], 13) ^ v[0]
        v[0] = _rotl64(v[0], 32)
        v[2] = (v[2] + v[3]) & M64
        v[3] = _rotl64(v[3], 16) ^ v[2]
        v[0] = (v[0] + v[3]) & M64
        v[3] = _rotl64(v[3], 21) ^ v[0]
        v[2] = (v[2] + v[1]) & M64
        v[1] = _rotl64(v[1], 17) ^ v[2]
        v[2] = _rotl64(v[2], 32)

    n = len(data)
    words = [int.from_bytes(data[i:i + 8], "little") for i in range(0, n - n % 8, 8)]
    words.append(int.from_bytes(data[n - n % 8:], "little") | ((n & 0xFF) << 56))
    for m in words:
        v[3] ^= m
        sip_round()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(3):
        sip_round()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def main() -> None:
    zero = struct.pack("<16I", *chacha_block([0] * 8, 0, 0)).hex()
    assert zero.startswith("9bf49a6a0755f953811fce125f2683d50429c3bb49e07414"), zero
    twenty = struct.pack("<16I", *chacha_block([0] * 8, 0, 0, rounds=20)).hex()
    assert twenty.startswith("76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1a"), twenty
    samples = [b"a", b"abcdefg", b"abcdefgh", b"abcdefghi", bytes(range(15)), bytes(range(64))]
    if os.environ.get("PYTHONHASHSEED") == "0" and sys.version_info >= (3, 11):
        for s in samples:
            assert siphash13(0, 0, s) == hash(s) % 2**64, s
    else:
        print("(not cross-checked against hash(): run with PYTHONHASHSEED=0 on CPython 3.11+)")

    key = list(struct.unpack("<8I", bytes(range(32))))
    for k, counter, nonce in [([0] * 8, 0, 0), ([0] * 8, 1, 0), (key, 0x0123456789ABCDEF, 0xFEDCBA9876543210)]:
        print("chacha12", counter, nonce, ", ".join(f"0x{w:08x}" for w in chacha_block(k, counter, nonce)))
    print("keyed(0, 0)", [f"0x{w:016x}" for w in keyed_draws(0, 0, 2)])
    print("keyed(0x01234567deadbeef, 7)", [f"0x{w:016x}" for w in keyed_draws(0x01234567DEADBEEF, 7, 10)])
    for s in [b""] + samples:
        print("siphash13 zero key", len(s), f"0x{siphash13(0, 0, s):016x}")
    print("siphash13 key 00..0f, bytes 00..0e", f"0x{siphash13(0x0706050403020100, 0x0F0E0D0C0B0A0908, bytes(range(15))):016x}")


if __name__ == "__main__":
    main()
