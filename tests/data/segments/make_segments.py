#!/usr/bin/env python3
"""Writes the golden segment directories of the older on-disk versions under tests/data/segments/.

    v1/  format version 1: no format.bin, legacy rotation (power-of-two pad), ids and sparse
         postings inside the manifest, no origscale.bin, ids.bin, idhash.bin, meta.bin or
         crcs.bin; untyped dictionary keys. It also holds a checkpointed delta in the older int8
         layout (no scale byte), a deleted.bin and a wal.bin, so its open exercises the upgrade,
         the tombstones and the replay.
    v2/  format version 2: format.bin, current rotation, ids.bin/ids_off.bin/idhash.bin,
         meta.bin/meta_off.bin, sparse.bin and crcs.bin, but one segment-wide int8 scale and
         untyped dictionary keys.

Every byte is computed here from the layouts in docs/formats.md (numpy float32 for the
rotation and the codes), independently of the C++ writers. Rerun after a format change:
    python3 tests/data/segments/make_segments.py
"""
import json
import math
import os
import shutil
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
from make_golden import (boolean, column_def, crc, f32, f64, frame, manifest, pair_u32_f32,  # noqa: E402
                         seq, string, u8, u32, u64)

SALT = 0x5241424954513171
MASK = (1 << 64) - 1
DIM = 6
N_BITS = 2
K = 2


def signs(seed, count):
    x = (seed ^ SALT) | 1
    out = []
    for _ in range(count):
        x ^= (x << 13) & MASK
        x ^= x >> 7
        x ^= (x << 17) & MASK
        out.append(-1.0 if x & 1 else 1.0)
    return np.array(out, dtype=np.float32)


def fwht(v):
    h = 1
    while h < len(v):
        for g in range(0, len(v), 2 * h):
            a = v[g:g + h].copy()
            b = v[g + h:g + 2 * h].copy()
            v[g:g + h] = a + b
            v[g + h:g + 2 * h] = a - b
        h *= 2


class Rotator:
    def __init__(self, dim, seed, legacy):
        self.dim, self.legacy = dim, legacy
        if legacy:
            self.pad = 64
            while self.pad < dim:
                self.pad *= 2
            s = signs(seed, 2 * self.pad)
            self.signs = [s[:self.pad], s[self.pad:]]
        else:
            self.pad = max(64, (dim + 63) // 64 * 64)
            s = signs(seed, 4 * dim)
            self.signs = [s[r * dim:(r + 1) * dim] for r in range(4)]
            self.trunc = 1
            while self.trunc <= dim // 2:
                self.trunc *= 2

    def rotate(self, x):
        out = np.zeros(self.pad, dtype=np.float32)
        out[:self.dim] = x
        if self.legacy:
            for r in range(2):
                out *= self.signs[r]
                fwht(out)
                out *= np.float32(1.0 / math.sqrt(self.pad))
            return out
        d, t = self.dim, self.trunc
        scale = np.float32(1.0 / math.sqrt(t))
        for r in range(4):
            out[:d] *= self.signs[r]
            lo = 0 if r % 2 == 0 else d - t
            block = out[lo:lo + t].copy()
            if t > 1:
                fwht(block)
            out[lo:lo + t] = block * scale
            if d != t:
                half, offset = d // 2, d // 2 + d % 2
                a = out[:half].copy()
                b = out[offset:offset + half].copy()
                out[:half] = a + b
                out[offset:offset + half] = a - b
                if d % 2:
                    out[half] *= np.float32(1.4142135)
        out[:d] *= np.float32(0.25)
        return out

    def stats_len(self):
        return self.pad if self.legacy else self.dim


def encode_row(x, stats_len, n_bits):
    """Bit-plane code words and the four factors of one rotated residual."""
    pad = len(x)
    m = min(pad, stats_len)
    s = x[:m].astype(np.float64)
    lo, hi = float(s.min()), float(s.max())
    t = (2.0, 2.5, 3.0, 3.5)[n_bits - 1] if n_bits <= 4 else 0.0
    if m > 0 and t > 0:
        mean = s.sum() / m
        sd = math.sqrt(max(0.0, (s * s).sum() / m - mean * mean))
        lo, hi = max(lo, mean - t * sd), min(hi, mean + t * sd)
    levels = (1 << n_bits) - 1
    delta = max((hi - lo) / max(levels, 1), 1e-12)
    codes = []
    for v in x:
        q = min(max((float(v) - lo) / delta, 0.0), levels)
        c = math.floor(q)
        codes.append(c + (1 if q - c >= 0.5 else 0))
    wpp = pad // 64
    words = [0] * (n_bits * wpp)
    for e, c in enumerate(codes):
        for p in range(n_bits):
            if (c >> p) & 1:
                words[p * wpp + e // 64] |= 1 << (e % 64)
    factors = [float((s * s).sum()), delta, lo, float(sum(codes))]
    return words, factors


def int8_segment(x, scale):
    s = max(scale, 1e-9)
    out = []
    for v in x:
        b = min(max(float(v) / s * 127.0 + 128.0, 0.0), 255.0)
        out.append(int(math.floor(b + 0.5)))
    return bytes(out)


def untyped_key(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def fnv1a(b):
    h = 0xcbf29ce484222325
    for c in b:
        h = ((h ^ c) * 0x100000001b3) & MASK
    return h


ROWS = [  # id, vector, metadata, sparse pairs
    ("alpha", [9, 1, 0, 2, 1, 0], {"color": "red", "price": 10}, [(3, 0.5)]),
    ("bravo", [8, 2, 1, 1, 0, 1], {"color": "blue", "price": 12}, [(3, 1.0), (5, 0.25)]),
    ("charlie", [-9, -1, 0, -2, 0, 1], {"color": "red", "price": 7.5}, []),
    ("delta", [10, 0, 1, 1, 1, 1], {"color": "green"}, [(5, 2.0)]),
    ("echo", [-8, -2, 1, -1, 1, 0], {"price": 3}, []),
    ("foxtrot", [-10, 0, -1, -1, 0, 0], {"color": "blue", "price": 1}, [(7, 1.5)]),
    ("golf", [7, 3, 0, 0, 2, 1], {"color": True}, []),
    ("hotel", [-7, -3, 2, -2, 0, 2], None, [(3, 0.75)]),
]


def build(version, seed):
    """Main files of one segment, as a dict file name -> bytes, plus its manifest fields."""
    legacy = version < 2
    rot = Rotator(DIM, seed, legacy)
    vecs = [np.array(v, dtype=np.float32) for _, v, _, _ in ROWS]
    centroids = [vecs[0], vecs[2]]  # one cluster per sign of the first coordinate
    assign = [0 if v[0] > 0 else 1 for v in vecs]
    order = sorted(range(len(ROWS)), key=lambda i: (assign[i], i))  # slot -> input row
    slot_of = {row: s for s, row in enumerate(order)}
    offsets = [0, assign.count(0), len(ROWS)]
    quant_scale = max(float(abs(v).max()) for v in vecs)

    codes, metas, orig = b"", b"", b""
    for i in order:
        residual = vecs[i] - centroids[assign[i]]
        words, factors = encode_row(rot.rotate(residual), rot.stats_len(), N_BITS)
        codes += b"".join(u64(w) for w in words)
        metas += b"".join(f32(f) for f in factors)
        orig += int8_segment(vecs[i], quant_scale)

    # Columns: keys in byte order, numeric before string; dictionary codes by first appearance
    # in slot order; untyped keys (before version 3 a boolean true is the text "true").
    meta = [ROWS[i][2] for i in order]
    keys = sorted({k for m in meta if isinstance(m, dict) for k, v in m.items() if v is not None})
    columns, num_files, str_files = [], [], []
    for key in keys:
        vals = [m.get(key) if isinstance(m, dict) else None for m in meta]
        numeric = any(isinstance(v, (int, float)) and not isinstance(v, bool) for v in vals)
        other = any(v is not None and not (isinstance(v, (int, float)) and not isinstance(v, bool))
                    for v in vals)
        if numeric:
            columns.append((key, True, []))
            num_files.append(b"".join(
                f64(float(v)) if isinstance(v, (int, float)) and not isinstance(v, bool)
                else u64(0x7FF8000000000000) for v in vals))
        if other:
            d, codes_col = {}, []
            for v in vals:
                if v is None or (numeric and isinstance(v, (int, float)) and not isinstance(v, bool)):
                    codes_col.append(0xFFFFFFFF)
                    continue
                codes_col.append(d.setdefault(untyped_key(v), len(d)))
            columns.append((key, False, list(d.items())))
            str_files.append(b"".join(u32(c) for c in codes_col))

    files = {"codes.bin": codes, "metas.bin": metas, "orig.bin": orig}
    for j, b in enumerate(num_files):
        files[f"num_{j}.bin"] = b
    for j, b in enumerate(str_files):
        files[f"str_{j}.bin"] = b
    postings = {}
    for i, (_, _, _, pairs) in enumerate(ROWS):
        for t, w in pairs:
            postings.setdefault(t, []).append((slot_of[i], w))
    ids = [ROWS[i][0] for i in order]
    fields = dict(dim=DIM, pad=rot.pad, wpp=rot.pad // 64, n_bits=N_BITS, k=K, n=len(ROWS),
                  seed=seed, quant_scale=quant_scale,
                  centroids=[float(x) for c in centroids for x in c], offsets=offsets,
                  columns=columns, pca_mean=[], pca_components=[], fit_count=len(ROWS))
    return files, fields, ids, postings, rot, centroids, quant_scale, meta


def write_dir(name, files):
    path = os.path.join(HERE, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for fname, data in files.items():
        with open(os.path.join(path, fname), "wb") as f:
            f.write(data)


def canonical(value):
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def make_v1():
    files, fields, ids, postings, rot, centroids, quant_scale, _ = build(1, seed=7)
    inline = sorted(postings.items())
    m = manifest(fields["dim"], fields["pad"], fields["wpp"], fields["n_bits"], fields["k"],
                 fields["n"], fields["seed"], fields["quant_scale"], fields["centroids"],
                 fields["offsets"], ids, fields["columns"], inline, [], [], fields["fit_count"])
    files["manifest.bin"] = frame(b"KRMF", m)

    # A checkpointed delta row "india" in the older int8 layout (dim bytes, no scale byte),
    # with its column values for the main columns (color: string, price: numeric).
    x = np.array([6, 2, 2, 1, 0, 0], dtype=np.float32)
    words, factors = encode_row(rot.rotate(x - centroids[0]), rot.stats_len(), N_BITS)
    meta_text = canonical({"color": "red", "price": 4})
    color = dict(fields["columns"][0][2])["red"]
    delta = (seq(words, u64) + seq(factors, f32) + seq(list(int8_segment(x, quant_scale)), u8) +
             seq([0], u32) + seq(["india"], string) +
             u64(1) + seq([4.0], f64) + u64(1) + seq([color], u32) +
             seq([meta_text], string) + u64(1) + seq([(9, 1.0)], pair_u32_f32))
    files["delta.bin"] = frame(b"KRDL", delta)
    # Tombstone of main row "echo".
    slot_echo = ids.index("echo")
    # Portable Roaring, no-run cookie: one array container (key 0, one value) at offset 16.
    files["deleted.bin"] = frame(b"KRDB", u32(12346) + u32(1) + u16(0) + u16(0) + u32(16) +
                                 u16(slot_echo))
    # The log re-adds "echo" with another vector and deletes "bravo".
    add = (u32(0) + string("echo") + seq([-8.5, -2, 1, -1, 1, 0], f32) +
           string('{"price": 3.5}') + seq([], pair_u32_f32))
    delete = u32(1) + string("bravo")
    files["wal.bin"] = b"".join(u32(0x52425157) + u32(len(p)) + u32(crc(p)) + p for p in (add, delete))
    write_dir("v1", files)


def u16(v):
    return v.to_bytes(2, "little")


def make_v2():
    files, fields, ids, postings, _, _, _, meta = build(2, seed=42)
    files["format.bin"] = frame(b"KRFV", u32(2))
    files["ids.bin"] = b"".join(i.encode() for i in ids)
    offs, o = [0], 0
    for i in ids:
        o += len(i.encode())
        offs.append(o)
    files["ids_off.bin"] = b"".join(u64(x) for x in offs)
    files["idhash.bin"] = b"".join(
        u64(h) + u32(s) for h, s in sorted((fnv1a(i.encode()), s) for s, i in enumerate(ids)))
    texts = [canonical(m).encode() for m in meta]
    files["meta.bin"] = b"".join(texts)
    offs, o = [0], 0
    for t in texts:
        o += len(t)
        offs.append(o)
    files["meta_off.bin"] = b"".join(u64(x) for x in offs)
    terms = sorted(postings)
    files["sparse.bin"] = (u64(len(terms)) + b"".join(u32(t) + u32(len(postings[t])) for t in terms) +
                           b"".join(pair_u32_f32(p) for t in terms for p in postings[t]))
    recorded = sorted((name, crc(data)) for name, data in files.items() if name != "format.bin")
    files["crcs.bin"] = frame(b"KRCR", u64(len(recorded)) + b"".join(
        string(name) + u32(c) for name, c in recorded))
    m = manifest(fields["dim"], fields["pad"], fields["wpp"], fields["n_bits"], fields["k"],
                 fields["n"], fields["seed"], fields["quant_scale"], fields["centroids"],
                 fields["offsets"], [], fields["columns"], [], [], [], fields["fit_count"])
    files["manifest.bin"] = frame(b"KRMF", m)
    files["generation"] = u64(3)
    write_dir("v2", files)


if __name__ == "__main__":
    assert boolean(True) == b"\x01"
    make_v1()
    make_v2()
