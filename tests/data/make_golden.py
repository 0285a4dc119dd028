#!/usr/bin/env python3
"""Writes the golden segment files under tests/data/, byte by byte from docs/formats.md.

This is a second, independent encoder of every format (Python's struct and zlib), so the C++
round-trip tests cannot agree with themselves by accident. Damaged copies sit next to each good
file; golden_files_test.cc lists the error each one must give. Rerun after a format change:
    python3 tests/data/make_golden.py
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc(b):
    return zlib.crc32(b) & 0xFFFFFFFF


def put(path, data):
    full = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as f:
        f.write(data)


def frame(magic, payload):
    return magic + struct.pack("<I", crc(payload)) + payload


def flip(data, at, mask=0x01):
    b = bytearray(data)
    b[at] ^= mask
    return bytes(b)


# --- record encoding -----------------------------------------------------------------------
def u8(v): return struct.pack("<B", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def f32(v): return struct.pack("<f", v)
def f64(v): return struct.pack("<d", v)
def boolean(v): return u8(1 if v else 0)
def string(s): b = s.encode() if isinstance(s, str) else s; return u64(len(b)) + b
def seq(items, enc): return u64(len(items)) + b"".join(enc(x) for x in items)
def pair_u32_f32(p): return u32(p[0]) + f32(p[1])


def column_def(name, is_numeric, entries):
    return string(name) + boolean(is_numeric) + u64(len(entries)) + b"".join(
        string(k) + u32(v) for k, v in entries)


def manifest(dim, pad, wpp, n_bits, k, n, seed, quant_scale, centroids, offsets, ids, columns,
             inline_sparse, pca_mean, pca_components, fit_count):
    return (u64(dim) + u64(pad) + u64(wpp) + u64(n_bits) + u64(k) + u64(n) + u64(seed) +
            f32(quant_scale) + seq(centroids, f32) + seq(offsets, u32) + seq(ids, string) +
            u64(len(columns)) + b"".join(column_def(*c) for c in columns) +
            u64(len(inline_sparse)) + b"".join(
                u32(t) + seq(ps, pair_u32_f32) for t, ps in inline_sparse) +
            seq(pca_mean, f32) + seq(pca_components, f32) + u64(fit_count))


def main():
    # format.bin: one per on-disk version, plus the refused ones.
    for v in (0, 1, 2, 3, 4):
        put(f"format/format_v{v}.bin", frame(b"KRFV", u32(v)))
    v3 = frame(b"KRFV", u32(3))
    put("format/damaged_13_bytes.bin", v3 + b"\0")
    put("format/damaged_11_bytes.bin", v3[:11])
    put("format/damaged_bad_magic.bin", b"KRFW" + v3[4:])
    put("format/damaged_bad_crc.bin", flip(v3, 8, 0x02))

    # manifest.bin as version 3 writes it, and the oldest layout (ids and postings inline).
    m3 = manifest(3, 64, 1, 2, 2, 3, 42, 1.5, [1, 2, 3, -4, 5.5, 6], [0, 1, 3], [],
                  [("color", False, [("red", 0)]), ("price", True, [])], [], [], [], 3)
    put("manifest/manifest_v3.bin", frame(b"KRMF", m3))
    m1 = manifest(3, 64, 1, 2, 2, 3, 7, 2.0, [0] * 6, [0, 2, 3], ["a", "b", "c"], [],
                  [(7, [(0, 0.5), (2, 1.25)])], [0.1, 0.2, 0.3], [1.0] * 9, 3)
    put("manifest/manifest_v1_legacy.bin", frame(b"KRMF", m1))
    put("manifest/damaged_short_header.bin", b"KRMF\0\0\0")
    put("manifest/damaged_bad_magic.bin", b"KRMX" + frame(b"KRMF", m3)[4:])
    put("manifest/damaged_bad_crc.bin", flip(frame(b"KRMF", m3), 30))
    put("manifest/damaged_header_only.bin", frame(b"KRMF", b""))
    put("manifest/damaged_truncated.bin", frame(b"KRMF", m3[:-1]))
    bad_bool = m3.replace(string("color") + b"\x00", string("color") + b"\x02")
    put("manifest/damaged_bool_byte.bin", frame(b"KRMF", bad_bool))
    bad_utf8 = m3.replace(string("price"), u64(5) + b"pr\xffce")
    put("manifest/damaged_utf8.bin", frame(b"KRMF", bad_utf8))
    huge_count = m3[:60] + u64(1 << 62) + m3[68:]  # the centroid count claims 2^62 values
    put("manifest/damaged_huge_count.bin", frame(b"KRMF", huge_count))

    # crcs.bin: entries in name order (any order is valid).
    crcs = u64(2) + string("codes.bin") + u32(0xDEADBEEF) + string("sparse.bin") + u32(7)
    put("crcs/crcs.bin", frame(b"KRCR", crcs))
    put("crcs/damaged_bad_crc.bin", flip(frame(b"KRCR", crcs), 12))
    put("crcs/damaged_body.bin", frame(b"KRCR", crcs[:-2]))

    # generation
    put("generation/generation", u64(0x0102030405060708) + b"ignored")

    # wal.bin: Add, Delete, Add; a torn copy and a copy damaged in the middle record.
    def wal_record(payload):
        return u32(0x52425157) + u32(len(payload)) + u32(crc(payload)) + payload

    def add(i, vec, meta, sparse):
        return u32(0) + string(i) + seq(vec, f32) + string(meta) + seq(sparse, pair_u32_f32)

    recs = [wal_record(add("a", [1, 2, 3], '{"x":1}', [(5, 0.5)])),
            wal_record(u32(1) + string("a")),
            wal_record(add("b", [4, 5, 6], "null", []))]
    wal = b"".join(recs)
    put("wal/wal.bin", wal)
    put("wal/damaged_torn_tail.bin", wal[:-7])
    put("wal/damaged_mid_record.bin", flip(wal, len(recs[0]) + 13))
    put("wal/damaged_wrong_dim.bin", recs[0] + wal_record(add("z", [1, 2], "null", [])) + recs[2])

    # delta.bin: two rows of a dim-3, 2-bit, 1-word segment with one column of each kind.
    def delta(int8_rows):
        return (seq([1, 2, 3, 4], u64) + seq([1, 2, 3, 4, 5, 6, 7, 8], f32) +
                seq(int8_rows, u8) + seq([1, 0], u32) + seq(["d0", "d1"], string) +
                u64(1) + seq([1.5, 2.5], f64) + u64(1) + seq([0, 0xFFFFFFFF], u32) +
                seq(['{"price":1.5}', "null"], string) +
                u64(2) + seq([(3, 1.0)], pair_u32_f32) + seq([], pair_u32_f32))

    d = delta([10, 11, 12, 0, 20, 21, 22, 0])
    put("delta/delta.bin", frame(b"KRDL", d))
    put("delta/delta_legacy_int8.bin", frame(b"KRDL", delta([10, 11, 12, 20, 21, 22])))
    put("delta/delta_empty.bin", b"")
    put("delta/damaged_bad_crc.bin", flip(frame(b"KRDL", d), 20))
    put("delta/damaged_bad_magic.bin", b"KRDX" + frame(b"KRDL", d)[4:])
    put("delta/damaged_truncated_body.bin", frame(b"KRDL", d[:-4]))

    # deleted.bin: the no-run cookie (two containers with offsets) and the run cookie.
    norun = (u32(12346) + u32(2) + struct.pack("<HH", 0, 1) + struct.pack("<HH", 1, 0) +
             u32(24) + u32(28) + struct.pack("<HH", 1, 2) + struct.pack("<H", 70000 - 65536))
    put("deleted/deleted_norun.bin", frame(b"KRDB", norun))
    run = u32(12347) + b"\x01" + struct.pack("<HH", 0, 10) + struct.pack("<HHH", 1, 10, 10)
    put("deleted/deleted_run.bin", frame(b"KRDB", run))
    put("deleted/deleted_empty.bin", b"")
    put("deleted/damaged_bad_crc.bin", flip(frame(b"KRDB", norun), 5))
    unsorted = norun[:24] + struct.pack("<HH", 2, 1) + norun[28:]
    put("deleted/damaged_unsorted_array.bin", frame(b"KRDB", unsorted))
    put("deleted/damaged_trailing_byte.bin", frame(b"KRDB", norun + b"\0"))

    # sparse.bin: terms 3 and 9 (ascending), then their postings.
    sp = (u64(2) + u32(3) + u32(2) + u32(9) + u32(1) +
          u32(0) + f32(0.5) + u32(2) + f32(1.5) + u32(1) + f32(-2.0))
    put("sparse/sparse.bin", sp)
    put("sparse/sparse_no_terms.bin", u64(0))
    put("sparse/damaged_one_byte_short.bin", sp[:-1])
    put("sparse/damaged_directory_overflow.bin", u64(1 << 61) + sp[8:])

    # ids.bin, ids_off.bin, idhash.bin, origscale.bin for the ids "a", "bb", "" (slot order).
    ids = [b"a", b"bb", b""]
    put("ids/ids.bin", b"".join(ids))
    offs, o = [0], 0
    for i in ids:
        o += len(i)
        offs.append(o)
    put("ids/ids_off.bin", b"".join(u64(x) for x in offs))

    def fnv1a(b):
        h = 0xcbf29ce484222325
        for c in b:
            h = ((h ^ c) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
        return h

    records = sorted((fnv1a(i), s) for s, i in enumerate(ids))
    put("ids/idhash.bin", b"".join(u64(h) + u32(s) for h, s in records))
    put("origscale/origscale.bin", u32(123456) + u8(130) + b"\0\0\0" + u32(0) + u8(1) + b"\0\0\0")


if __name__ == "__main__":
    main()
