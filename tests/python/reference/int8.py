"""The int8 re-rank distance, computed from a row's own float32 vector or from the bytes a
segment stores, with every float32 step rounded as float32 (numpy scalars) and every float64
step done in Python floats, in the order the system computes them.

Rows keep an int8 copy: bytes b[j] = round half up of clamp(x[j] / s * 127 + 128, 0, 255),
with s either the segment-wide scale or the row's own power of two 2^E >= max |x[j]|.
"""
import math
import struct

import numpy as np

F32 = np.float32
_TINY = float(np.finfo(np.float32).tiny)


def to_bytes(values, scale):
    """Round half up of clamp(v / scale * 127 + 128, 0, 255), each step in float32."""
    v = np.asarray(values, dtype=np.float32) / F32(scale) * F32(127) + F32(128)
    v = np.clip(np.nan_to_num(v, nan=0.0), F32(0), F32(255)).astype(np.float32)
    f = np.floor(v)
    return (f + ((v - f) >= F32(0.5))).astype(np.int64)


def scale_exp(values):
    """E + 128 for the smallest power of two 2^E >= max |x| (E clamped to -126..127); 2 when
    that magnitude is zero, subnormal, infinite or NaN."""
    a = np.abs(np.asarray(values, dtype=np.float32))
    if np.isnan(a).any():
        return 2
    m = float(a.max()) if a.size else 0.0
    if m == 0.0 or m < _TINY or math.isinf(m):
        return 2
    e = math.ceil(math.log2(m))
    while math.ldexp(1.0, e) < m:
        e += 1
    return min(max(e, -126), 127) + 128


def row_scale(exp):
    """2^(max(exp, 2) - 128) as float32."""
    return F32(math.ldexp(1.0, max(exp, 2) - 128))


class Row:
    """The int8 copy of one row: bytes, scale exponent (0 with the segment scale)."""

    def __init__(self, data, exp):
        self.bytes = np.asarray(data, dtype=np.int64)
        self.exp = exp
        centred = self.bytes - 128
        self.sum_sq = int((centred * centred).sum())

    @classmethod
    def from_vector(cls, x, segment_scale=None):
        if segment_scale is None:
            exp = scale_exp(x)
            return cls(to_bytes(x, row_scale(exp)), exp)
        return cls(to_bytes(x, max(F32(segment_scale), F32(1e-9))), 0)


class Query:
    """The query side, prepared once: the segment-scale bytes (when |q| fits the segment
    scale) and the per-row codes under the query's own power-of-two scale."""

    def __init__(self, q, quant_scale, has_row_scales):
        self.q = np.asarray(q, dtype=np.float32)
        self.seg_scale = max(F32(quant_scale), F32(1e-9))
        self.seg_step = F32(self.seg_scale / F32(127))
        self.seg_step_sq = F32(self.seg_step * self.seg_step)
        finite = not np.isnan(self.q).any()
        m = F32(np.abs(self.q).max()) if self.q.size else F32(0)
        self.seg_bytes = to_bytes(self.q, self.seg_scale) if finite and m <= self.seg_scale else None
        self.codes = None
        if has_row_scales:
            s_q = row_scale(scale_exp(self.q))
            self.codes = to_bytes(self.q, s_q) - 128
            self.h_q = float(s_q) * (1.0 / 127.0)
            self.norm = self.h_q * self.h_q * float(int((self.codes * self.codes).sum()))


def distance(row, query):
    """The reported squared distance between `query` and `row`, as a Python float holding a
    float32 value."""
    if row.exp != 0:
        pow2 = row_scale(row.exp)
        if query.codes is not None:
            v = float(pow2) * (1.0 / 127.0)
            dot = float(int(((row.bytes - 128) * query.codes).sum()))
            d = v * v * float(row.sum_sq) - dot * (2.0 * v * query.h_q) + query.norm
            return float(F32(max(d, 0.0)))
        step = F32(pow2 / F32(127))
        return _f32_sum_sq(query.q, [F32(F32(b - 128) * step) for b in row.bytes])
    if query.seg_bytes is not None:
        n = int(((query.seg_bytes - row.bytes) ** 2).sum())
        return float(F32(F32(n) * query.seg_step_sq))
    return _f32_sum_sq(query.q, [F32(F32(b - 128) * query.seg_scale / F32(127))
                                 for b in row.bytes])


def _f32_sum_sq(q, x):
    total = F32(0)
    for qj, xj in zip(q, x):
        diff = F32(qj - xj)
        total = F32(total + F32(diff * diff))
    return float(total)


# ---- rows as a segment stores them ------------------------------------------------------

def _read(path, name):
    with open(f"{path}/{name}", "rb") as f:
        return f.read()


def manifest_head(path):
    """(dim, pad, words_per_plane, n_bits, n_clusters, n, seed, quant_scale) of manifest.bin."""
    raw = _read(path, "manifest.bin")
    assert raw[:4] == b"KRMF"
    return struct.unpack_from("<7Qf", raw, 8)


def main_ids(path):
    """The main rows' ids in slot order, from ids.bin and ids_off.bin."""
    blob = _read(path, "ids.bin")
    offs = np.frombuffer(_read(path, "ids_off.bin"), dtype="<u8")
    return [blob[offs[i]:offs[i + 1]].decode() for i in range(len(offs) - 1)]


def main_rows(path):
    """id -> Row for every main row, from orig.bin and origscale.bin (segment scale when
    origscale.bin is absent), plus the segment's quant_scale."""
    dim, *_, n, _seed, quant_scale = manifest_head(path)
    orig = np.frombuffer(_read(path, "orig.bin"), dtype=np.uint8).reshape(n, dim)
    try:
        scales = np.frombuffer(_read(path, "origscale.bin"), dtype=np.uint8).reshape(n, 8)
    except FileNotFoundError:
        scales = None
    rows = {}
    for slot, ident in enumerate(main_ids(path)):
        rows[ident] = Row(orig[slot], int(scales[slot, 4]) if scales is not None else 0)
    return rows, quant_scale, scales is not None
