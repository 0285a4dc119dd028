"""Opening damaged and older index directories: each refused damage with its exact message,
damage that is worked around with its standard-error line, the log replay, golden segments of
format versions 1 and 2, and verify_integrity."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import zlib

import numpy as np
import pytest

import korvane
from korvane import RabitqIndex

DIM = 7
N = 200  # codes.bin is 3200 bytes: above the 1024-byte verification limit used below
GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "segments")
LEGACY_NOTE = "no per-file checksums recorded (legacy index; run vacuum/rebuild to enable)"


# --- bytes of the small files, written here from docs/formats.md -------------------------------
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v)
def f32(v): return struct.pack("<f", v)
def string(s): b = s.encode(); return u64(len(b)) + b
def seq(items, enc): return u64(len(items)) + b"".join(enc(x) for x in items)
def crc(b): return zlib.crc32(b) & 0xFFFFFFFF
def frame(magic, payload): return magic + u32(crc(payload)) + payload


def roaring(values):
    """Portable Roaring bitmap (no-run cookie) of a small set of u32 values."""
    by_key = {}
    for v in sorted(set(values)):
        by_key.setdefault(v >> 16, []).append(v & 0xFFFF)
    keys = sorted(by_key)
    out = u32(12346) + u32(len(keys))
    out += b"".join(u16(k) + u16(len(by_key[k]) - 1) for k in keys)
    offset = 8 + 8 * len(keys)
    for k in keys:
        out += u32(offset)
        offset += 2 * len(by_key[k])
    return out + b"".join(u16(v) for k in keys for v in by_key[k])


def deleted_bin(slots):
    return frame(b"KRDB", roaring(slots))


def wal_add(id_, vector, metadata="null", sparse=()):
    p = (u32(0) + string(id_) + seq(list(vector), f32) + string(metadata) +
         seq(list(sparse), lambda t: u32(t[0]) + f32(t[1])))
    return u32(0x52425157) + u32(len(p)) + u32(crc(p)) + p


def wal_delete(id_):
    p = u32(1) + string(id_)
    return u32(0x52425157) + u32(len(p)) + u32(crc(p)) + p


def delta_bin(ids, assign, n_num=1, n_str=1, dim=DIM, words=2):
    d = len(ids)
    payload = (seq([0] * (words * d), u64) + seq([0.0] * (4 * d), f32) +
               seq([128] * ((dim + 1) * d), lambda b: struct.pack("<B", b)) +
               seq(assign, u32) + seq(ids, string) +
               seq([[float("nan")] * d] * n_num, lambda c: seq(c, lambda v: struct.pack("<d", v))) +
               seq([[0xFFFFFFFF] * d] * n_str, lambda c: seq(c, u32)) +
               seq(["null"] * d, string) + seq([[]] * d, lambda s: u64(0)))
    return frame(b"KRDL", payload)


# --- files on disk ------------------------------------------------------------------------------
def path(d, name): return os.path.join(d, name)


def read(d, name):
    with open(path(d, name), "rb") as f:
        return f.read()


def write(d, name, data):
    with open(path(d, name), "wb") as f:
        f.write(data)


def flip(d, name, at=3):
    b = bytearray(read(d, name))
    b[at] ^= 0x40
    write(d, name, bytes(b))


def truncate(d, name, n):
    write(d, name, read(d, name)[:-n])


def remove(d, name):
    os.remove(path(d, name))


def set_u64(d, name, at, value):
    b = bytearray(read(d, name))
    b[at:at + 8] = u64(value)
    write(d, name, bytes(b))


def vectors(n=N, seed=3):
    rng = np.random.default_rng(seed)
    v = rng.normal(size=(n, DIM)) + (np.arange(n) % 4)[:, None] * 6.0
    return v.astype("<f4")


@pytest.fixture
def built(tmp_path):
    """A built index: N rows of dim 7 in 4 clusters, a string and a numeric metadata column,
    sparse terms, every data file recorded in crcs.bin."""
    d = str(tmp_path / "seg")
    ids = [f"r{i}" for i in range(N)]
    metas = [json.dumps({"color": ["red", "blue", "green"][i % 3], "price": i}) for i in range(N)]
    sparse = [[(i % 5, 1.0)] for i in range(N)]
    idx = RabitqIndex(d, DIM)
    idx.build(vectors().tobytes(), N, ids, metas, 4, sparse=sparse)
    idx.close()
    return d


def open_error(d, dim=DIM):
    with pytest.raises(OSError) as e:
        RabitqIndex(d, dim)
    return str(e.value)


# --- refused damage --------------------------------------------------------------------------------
def size_message(name, actual, expected):
    return f"corrupt index: {name} is {actual} bytes, expected {expected}"


REFUSED = {
    "format.bin of a newer version": (
        lambda d: write(d, "format.bin", frame(b"KRFV", u32(4))),
        lambda d: f"index at {d} was written by a newer Korvane (on-disk format v4 > supported v3); "
                  "upgrade Korvane to open it"),
    "format.bin truncated": (
        lambda d: truncate(d, "format.bin", 1),
        lambda d: "corrupt index: format.bin bad header (truncated/tampered version marker)"),
    "format.bin checksum": (
        lambda d: flip(d, "format.bin", 9),
        lambda d: "corrupt index: format.bin checksum mismatch"),
    "manifest.bin magic": (
        lambda d: flip(d, "manifest.bin", 0),
        lambda d: "corrupt index: bad manifest header (missing magic)"),
    "manifest.bin checksum": (
        lambda d: flip(d, "manifest.bin", 30),
        lambda d: "corrupt index: manifest.bin checksum mismatch"),
    "manifest.bin payload cut short": (
        lambda d: write(d, "manifest.bin", frame(b"KRMF", read(d, "manifest.bin")[8:40])),
        lambda d: "io error: unexpected end of file"),
    "codes.bin 8 bytes short": (
        lambda d: truncate(d, "codes.bin", 8),
        lambda d: size_message("codes.bin", N * 16 - 8, N * 16)),
    "metas.bin missing": (
        lambda d: remove(d, "metas.bin"),
        lambda d: "No such file or directory (os error 2)"),
    "orig.bin one byte long": (
        lambda d: write(d, "orig.bin", read(d, "orig.bin") + b"\0"),
        lambda d: size_message("orig.bin", N * DIM + 1, N * DIM)),
    "origscale.bin short": (
        lambda d: truncate(d, "origscale.bin", 8),
        lambda d: size_message("origscale.bin", N * 8 - 8, N * 8)),
    "ids_off.bin last offset": (
        lambda d: set_u64(d, "ids_off.bin", 8 * N, 12345),
        lambda d: "corrupt index: ids_off.bin offsets inconsistent"),
    "ids_off.bin missing (the manifest holds no ids)": (
        lambda d: remove(d, "ids_off.bin"),
        lambda d: "corrupt index: manifest structure inconsistent (offsets/centroids/ids)"),
    "numeric column short": (
        lambda d: truncate(d, "num_0.bin", 8),
        lambda d: size_message("num_0.bin", N * 8 - 8, N * 8)),
    "string column missing": (
        lambda d: remove(d, "str_0.bin"),
        lambda d: "No such file or directory (os error 2)"),
    "deleted.bin checksum": (
        lambda d: write(d, "deleted.bin", deleted_bin([1])[:-1] + b"\x07"),
        lambda d: "corrupt index: deleted.bin failed magic+CRC (tombstone data corrupted) — refusing "
                  "to open to avoid resurrecting deleted/superseded rows; restore from backup or "
                  "run repair"),
    "deleted.bin body": (
        lambda d: write(d, "deleted.bin", frame(b"KRDB", b"\1\2\3")),
        lambda d: "corrupt index: deleted.bin body undeserializable (invalid portable bitmap: "),
    "delta.bin checksum": (
        lambda d: write(d, "delta.bin", b"KRDL" + u32(0) + read_delta_payload()),
        lambda d: "corrupt index: delta.bin failed magic+CRC (un-checkpointed adds corrupted) — "
                  "refusing to open; restore from backup or run repair"),
    "delta.bin body": (
        lambda d: write(d, "delta.bin", frame(b"KRDL", b"\1\2\3")),
        lambda d: "corrupt index: delta.bin body undeserializable (io error: unexpected end of "
                  "file) — refusing to open to avoid losing un-checkpointed adds"),
    "delta.bin of a segment with more clusters": (
        lambda d: write(d, "delta.bin", delta_bin(["x"], [9])),
        lambda d: "corrupt index: delta.bin is structurally inconsistent with the manifest "
                  "(stale/foreign delta) — refusing to open"),
    "delta.bin of a segment of another dimension": (
        lambda d: write(d, "delta.bin", delta_bin(["x"], [0], dim=DIM + 1)),
        lambda d: "corrupt index: delta.bin is structurally inconsistent with the manifest "
                  "(stale/foreign delta) — refusing to open"),
    "crcs.bin checksum": (
        lambda d: flip(d, "crcs.bin", 12),
        lambda d: "corrupt index: crcs.bin failed magic+CRC — refusing to open (would silently "
                  "disable at-rest CRC verification); restore from backup or run repair"),
    "crcs.bin body": (
        lambda d: write(d, "crcs.bin", frame(b"KRCR", b"\1")),
        lambda d: "corrupt index: crcs.bin body undeserializable (io error: unexpected end of file) "
                  "— refusing to open (would silently disable at-rest CRC verification)"),
    "tombstone beyond the rows with an empty log": (
        lambda d: write(d, "deleted.bin", deleted_bin([N + 5])),
        lambda d: "corrupt index: deleted.bin tombstones rows the WAL replay does not recreate "
                  "(stale/foreign tombstones, or a WAL damaged during a checkpoint) — refusing to "
                  "open"),
    "recorded origscale.bin removed": (
        lambda d: remove(d, "origscale.bin"),
        lambda d: "corrupt index: recorded file origscale.bin is unreadable (No such file or "
                  "directory (os error 2))"),
}


def read_delta_payload():
    return delta_bin(["x"], [0])[8:]


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_open_refuses_damage_with_its_message(built, case):
    damage, message = REFUSED[case]
    damage(built)
    before = korvane.ivf_open_count()
    got = open_error(built)
    want = message(built)
    if want.endswith("(") or want.endswith(": "):
        assert got.startswith(want), got
    else:
        assert got == want
    assert korvane.ivf_open_count() == before + 1  # failed opens count too


@pytest.mark.parametrize("name", ["codes.bin", "metas.bin", "orig.bin", "ids.bin", "str_0.bin"])
def test_bit_rot_in_a_file_searches_read_refuses_the_open(built, name):
    want = crc(read(built, name))
    flip(built, name, 5)
    got = crc(read(built, name))
    assert open_error(built) == (
        f"corrupt index: {name} content CRC mismatch (got {got:08x}, want {want:08x}) — at-rest "
        "bit-rot; refusing to serve wrong results")


def test_reopen_errors_reach_the_caller_and_keep_the_old_state(built):
    idx = RabitqIndex(built, DIM)
    assert idx.format_version() == (3, 3)
    flip(built, "codes.bin", 5)
    write(built, "generation", u64(7))  # as if another process had published a new version
    time.sleep(0.06)  # the read path re-reads the generation at most every 50 ms
    with pytest.raises(OSError) as e:
        idx.format_version()
    assert str(e.value).startswith("corrupt index: codes.bin content CRC mismatch (got ")
    assert idx.count() == N  # the stale state is still held


# --- worked-around damage ---------------------------------------------------------------------
WORKED_AROUND = {
    "idhash.bin deleted": (lambda d: remove(d, "idhash.bin"), ""),
    "idhash.bin of the wrong length": (
        lambda d: truncate(d, "idhash.bin", 1),
        "Korvane: idhash.bin at {d} wrong length — rebuilding id map from ids\n"),
    "idhash.bin endpoints": (
        lambda d: write(d, "idhash.bin", read(d, "idhash.bin")[-12:] + read(d, "idhash.bin")[12:-12]
                        + read(d, "idhash.bin")[:12]),
        "Korvane: idhash.bin at {d} endpoints inconsistent — rebuilding id map from ids\n"),
    "meta_off.bin endpoints": (
        lambda d: set_u64(d, "meta_off.bin", 8 * N, 3),
        "Korvane: meta_off.bin at {d} has inconsistent offsets — reconstructing metadata from "
        "columns\n"),
    "meta_off.bin one entry short": (lambda d: truncate(d, "meta_off.bin", 8), ""),
    "meta.bin bit rot (checked only by verify_integrity)": (lambda d: flip(d, "meta.bin"), ""),
    "sparse.bin one byte short": (
        lambda d: truncate(d, "sparse.bin", 1),
        "Korvane: sparse.bin at {d} is malformed — ignoring (sparse search degraded)\n"),
    "empty wal.bin, delta.bin and deleted.bin": (
        lambda d: [write(d, n, b"") for n in ("wal.bin", "delta.bin", "deleted.bin")], ""),
    "no crcs.bin": (lambda d: remove(d, "crcs.bin"), ""),
}


@pytest.mark.parametrize("case", sorted(WORKED_AROUND))
def test_open_works_around_rebuildable_files(built, capfd, case):
    damage, line = WORKED_AROUND[case]
    damage(built)
    capfd.readouterr()
    idx = RabitqIndex(built, DIM)
    assert capfd.readouterr().err == line.format(d=built)
    assert idx.stats() == (N, 0, 0)
    assert idx.count() == N


# --- the log -----------------------------------------------------------------------------------
RESYNC = ("Korvane: wal.bin at {d} had a corrupt/torn record mid-file — recovered by resyncing "
          "past it (one op may be lost); a checkpoint will quarantine the raw WAL and rewrite it "
          "clean\n")


def test_log_replay_applies_adds_upserts_and_deletes(built, capfd):
    v = [0.5] * DIM
    log = (wal_add("n1", v, '{"color": "violet"}') + wal_add("r0", v) + wal_delete("r1") +
           wal_add("n2", v, "{") + wal_delete("nobody") + wal_add("n1", v, "null", [(3, 1.0)]))
    write(built, "wal.bin", log)
    files_before = sorted(os.listdir(built))
    capfd.readouterr()
    idx = RabitqIndex(built, DIM)
    assert capfd.readouterr().err == ""
    # 4 delta rows; tombstoned: r0's main row, r1, the first n1.
    assert idx.stats() == (N, 4, 3)
    assert idx.count() == N + 1
    # The open wrote nothing: the log stays for the next checkpoint.
    assert sorted(os.listdir(built)) == files_before
    assert read(built, "wal.bin") == log


def test_log_damage_is_skipped_and_reported_once(built, capfd):
    v = [0.5] * DIM
    first, second, third = wal_add("a", v), wal_add("b", v), wal_add("c", v)
    damaged = bytearray(first + second + third)
    damaged[len(first) + 15] ^= 0xFF
    # A logged add of the wrong dimension is damage too.
    write(built, "wal.bin", bytes(damaged) + wal_add("wrong", [1.0] * (DIM + 1)))
    capfd.readouterr()
    idx = RabitqIndex(built, DIM)
    assert capfd.readouterr().err == RESYNC.format(d=built)
    assert idx.stats() == (N, 2, 0)


def test_torn_log_tail_is_ignored_silently(built, capfd):
    v = [0.5] * DIM
    write(built, "wal.bin", wal_add("a", v) + wal_add("b", v)[:-3])
    capfd.readouterr()
    idx = RabitqIndex(built, DIM)
    assert capfd.readouterr().err == ""
    assert idx.stats() == (N, 1, 0)


def test_tombstones_of_rows_only_the_log_recreates(built):
    # A checkpoint that crashed after deleted.bin: the tombstone names a row of the log.
    write(built, "deleted.bin", deleted_bin([2, N + 5]))
    adds = b"".join(wal_add(f"w{i}", [float(i)] * DIM) for i in range(6))
    write(built, "wal.bin", adds + wal_delete("w5"))
    idx = RabitqIndex(built, DIM)
    assert idx.stats() == (N, 6, 2)
    # Without the logged delete the tombstone is stale: refused.
    write(built, "wal.bin", adds)
    assert open_error(built).startswith(
        "corrupt index: deleted.bin tombstones rows the WAL replay does not recreate")


def test_wal_that_cannot_be_read_refuses_the_open(built):
    os.mkdir(path(built, "wal.bin"))
    got = open_error(built)
    assert got.startswith(f"corrupt index: wal.bin at {built} exists but is unreadable (")
    assert got.endswith("); refusing to open as an empty WAL (un-checkpointed writes would be lost)")


# --- golden segments of older versions -----------------------------------------------------------
@pytest.fixture
def golden(tmp_path):
    def copy(version):
        d = str(tmp_path / version)
        shutil.copytree(os.path.join(GOLDEN, version), d)
        return d
    return copy


def test_version_1_segment(golden):
    # Legacy rotation, ids in the manifest, no meta.bin or crcs.bin; a delta in the older int8
    # layout, a tombstone of "echo", and a log that re-adds "echo" and deletes "bravo".
    idx = RabitqIndex(golden("v1"), 6)
    assert idx.format_version() == (1, 3)
    assert idx.stats() == (8, 2, 2)
    assert idx.count() == 8
    assert idx.fit_count() == 8
    assert idx.quant_scale() == 10.0
    assert idx.verify_integrity() == (True, [LEGACY_NOTE])


def test_version_2_segment(golden):
    d = golden("v2")
    idx = RabitqIndex(d, 6)
    assert idx.format_version() == (2, 3)
    assert idx.stats() == (8, 0, 0)
    assert idx.verify_integrity() == (True, [])
    want = crc(read(d, "meta.bin"))
    flip(d, "meta.bin")
    reopened = RabitqIndex(d, 6)  # meta.bin is not checked at open
    assert reopened.verify_integrity() == (
        False, [f"meta.bin: checksum mismatch (got {crc(read(d, 'meta.bin')):08x}, want {want:08x})"])


# --- verify_integrity ----------------------------------------------------------------------------
def test_verify_integrity_reports_every_damaged_file_in_name_order(built):
    idx = RabitqIndex(built, DIM)
    assert idx.verify_integrity() == (True, [])
    recorded = {n: crc(read(built, n)) for n in ("meta.bin", "idhash.bin")}
    flip(built, "meta.bin")
    flip(built, "idhash.bin", 20)
    remove(built, "sparse.bin")
    ok, messages = idx.verify_integrity()
    assert not ok
    assert messages == [
        f"idhash.bin: checksum mismatch (got {crc(read(built, 'idhash.bin')):08x}, "
        f"want {recorded['idhash.bin']:08x})",
        f"meta.bin: checksum mismatch (got {crc(read(built, 'meta.bin')):08x}, "
        f"want {recorded['meta.bin']:08x})",
        "sparse.bin: unreadable (No such file or directory (os error 2))",
    ]


def test_verify_integrity_of_a_segment_without_checksums(built):
    remove(built, "crcs.bin")
    assert RabitqIndex(built, DIM).verify_integrity() == (True, [LEGACY_NOTE])


def test_verify_integrity_raises_the_reopen_error(built):
    idx = RabitqIndex(built, DIM)
    flip(built, "metas.bin")
    write(built, "generation", u64(1))
    with pytest.raises(OSError) as e:
        idx.verify_integrity()
    assert str(e.value).startswith("corrupt index: metas.bin content CRC mismatch (got ")


OPEN_IN_CHILD = """
import sys, korvane
try:
    idx = korvane.RabitqIndex(sys.argv[1], int(sys.argv[2]))
    print("opened", idx.count())
except OSError as e:
    print(e)
"""


def open_in_child(d, env_value=None):
    env = dict(os.environ)
    env.pop("KORVANE_VERIFY_MAX_BYTES", None)
    if env_value is not None:
        env["KORVANE_VERIFY_MAX_BYTES"] = env_value
    out = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, d, str(DIM)], env=env,
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def test_another_process_opens_the_built_index(built):
    assert open_in_child(built) == f"opened {N}"


@pytest.mark.parametrize("value, verified", [
    (None, True),        # default 64 MiB
    (" 1024 ", False),   # blanks trimmed: codes.bin (3200 bytes) is above the limit
    ("+5000", True),
    ("0", False),        # only empty files are checked
    ("-5", True),        # invalid: the default
    ("1e6", True),
    ("", True),
])
def test_verification_limit_at_open(built, value, verified):
    flip(built, "codes.bin", 5)
    got = open_in_child(built, value)
    if verified:
        assert got.startswith("corrupt index: codes.bin content CRC mismatch"), got
    else:
        assert got == f"opened {N}"
