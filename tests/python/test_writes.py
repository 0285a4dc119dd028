"""Incremental writes: add (and upsert), delete, durability modes, sync and flush."""
import glob
import json
import os
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import korvane

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LATCH = ("WAL fsync previously failed; call sync()/flush() to recover durability before "
         "confirming this op")
DIM = 12


def vectors(n, seed=0, dim=DIM):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype("<f4")


def built(path, n=40, dim=DIM, seed=0):
    """A handle on a freshly built index of n rows "r0".. with {"i": i, "g": "a"|"b"}."""
    index = korvane.RabitqIndex(path, dim)
    base = vectors(n, seed, dim)
    metas = [json.dumps({"i": i, "g": "ab"[i % 2]}) for i in range(n)]
    index.build(base.tobytes(), n, [f"r{i}" for i in range(n)], metas, 4, seed=7)
    return index


def wal_records(path):
    """The (tag, id, vector, metadata, sparse) of every record of D/wal.bin, parsed here
    independently of the module."""
    data = open(os.path.join(path, "wal.bin"), "rb").read()
    out, p = [], 0
    while p < len(data):
        magic, length, crc = struct.unpack_from("<4sII", data, p)
        assert magic == b"WQBR"
        payload = data[p + 12:p + 12 + length]
        assert zlib.crc32(payload) == crc
        p += 12 + length
        tag, = struct.unpack_from("<I", payload, 0)
        q = 4
        n, = struct.unpack_from("<Q", payload, q)
        rid = payload[q + 8:q + 8 + n].decode()
        q += 8 + n
        if tag == 1:
            out.append((tag, rid, None, None, None))
            continue
        n, = struct.unpack_from("<Q", payload, q)
        vec = list(struct.unpack_from(f"<{n}f", payload, q + 8))
        q += 8 + 4 * n
        n, = struct.unpack_from("<Q", payload, q)
        meta = payload[q + 8:q + 8 + n].decode()
        q += 8 + n
        n, = struct.unpack_from("<Q", payload, q)
        sparse = [struct.unpack_from("<If", payload, q + 8 + 8 * i) for i in range(n)]
        out.append((tag, rid, vec, meta, sparse))
    return out


def run_child(code, env=None, check=True):
    """Runs `code` in a new interpreter that imports the same korvane module."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(korvane.__file__)] + sys.path)
    full_env.update(env or {})
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                          capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc.stderr
    return proc


# ---------------------------------------------------------------- durability counts

@pytest.mark.parametrize("configure, flushes", [
    (lambda ix: None, 100),
    (lambda ix: ix.set_durability(10), 10),
    (lambda ix: ix.set_durability(0), 100),      # 0 behaves as 1
    (lambda ix: ix.set_durability(64), 1),
    (lambda ix: ix.set_wal_sync_ms(60000), 0),
])
def test_wal_sync_count_follows_the_durability_mode(index_dir, configure, flushes):
    index = built(index_dir)
    configure(index)
    before = index.wal_sync_count()
    for i, v in enumerate(vectors(100, seed=1)):
        index.add(f"n{i}", v.tobytes())
    assert index.wal_sync_count() - before == flushes
    index.sync()
    assert index.wal_sync_count() - before == flushes  # sync is not counted
    assert index.count() == 140
    # Every add is in the log, and a new process replays it.
    assert len(wal_records(index_dir)) == 100
    out = run_child(f"""
        import korvane
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        print(ix.count(), ix.stats(), ix.wal_sync_count())
    """).stdout.split(maxsplit=1)
    assert out == ["140", "(40, 100, 0) 0\n"]


def test_settings_survive_reopens_and_need_no_index(index_dir):
    index = korvane.RabitqIndex(index_dir, DIM)
    assert index.wal_sync_count() == 0
    index.set_durability(5)            # no index yet: stored in the handle
    index.set_wal_sync_ms(0)
    index.build(vectors(10).tobytes(), 10, [f"r{i}" for i in range(10)], ["{}"] * 10, 2)
    before = index.wal_sync_count()
    for i in range(10):
        index.add(f"n{i}", vectors(1, seed=i)[0].tobytes())
    assert index.wal_sync_count() - before == 2
    index.flush()
    index.close()
    index.add("after-close", vectors(1)[0].tobytes())  # reopens with interval 5
    before = index.wal_sync_count()
    for i in range(5):
        index.add(f"m{i}", vectors(1, seed=i)[0].tobytes())
    assert index.wal_sync_count() - before == 1
    with pytest.raises(OverflowError):
        index.set_durability(2**32)
    with pytest.raises(OverflowError):
        index.set_wal_sync_ms(-1)


# ---------------------------------------------------------------- add, upsert, delete

def test_upsert_delete_and_add_after_delete(index_dir):
    index = built(index_dir)
    v = vectors(3, seed=5)
    index.add("r3", v[0].tobytes(), '{"i": 1000}')                # upsert of a main row
    assert index.count() == 40
    assert index.stats() == (40, 1, 1)
    wal_size = os.path.getsize(os.path.join(index_dir, "wal.bin"))
    assert index.delete("nope") is False                          # unknown: nothing logged
    assert os.path.getsize(os.path.join(index_dir, "wal.bin")) == wal_size
    assert index.delete("r3") is True
    assert index.delete("r3") is False                            # already dead: not logged
    assert [r[:2] for r in wal_records(index_dir)] == [(0, "r3"), (1, "r3")]
    assert index.stats() == (40, 1, 2) and index.count() == 39
    index.add("r3", v[1].tolist())                                # live again, as a new row
    assert index.stats() == (40, 2, 2) and index.count() == 40
    assert index.delete("r3") is True

    index.add("fresh", v[2].tobytes())
    hits = index.search(v[2].tobytes(), 1)
    assert hits[0][0] == "fresh"


def test_upserted_vector_is_what_search_returns(index_dir):
    index = built(index_dir)
    far = np.full(DIM, 50.0, dtype="<f4")
    index.add("r0", far.tobytes())
    hits = index.search(far.tobytes(), 3)
    assert hits[0][0] == "r0"
    assert [h[0] for h in hits].count("r0") == 1


def test_reopen_replays_interleaved_writes_to_the_state_the_writer_saw(tmp_path):
    """More ops than one replay run holds: adds, upserts of main and delta rows, deletes and
    re-adds, metadata that brings new fields and values, sparse terms."""
    path = str(tmp_path / "seg")
    writer = korvane.RabitqIndex(path, DIM, skip_fields=[])
    base = vectors(40, seed=0)
    writer.build(base.tobytes(), 40, [f"r{i}" for i in range(40)],
                 [json.dumps({"i": i, "g": "ab"[i % 2]}) for i in range(40)], 4, seed=7)
    writer.set_durability(4096)
    rng = np.random.default_rng(3)
    pool = [f"r{i}" for i in range(40)] + [f"k{i}" for i in range(1500)]
    vs = vectors(9000, seed=4)
    for op in range(9000):
        rid = pool[rng.integers(len(pool))]
        if rng.integers(5) == 0:
            writer.delete(rid)
            continue
        meta = json.dumps({"g": f"v{rng.integers(op // 300 + 1)}", "i": op,
                           f"f{op // 2000}": op % 7}) if op % 3 else None
        sparse = [(int(rng.integers(30)), 0.5)] if op % 4 == 0 else None
        writer.add(rid, vs[op].tobytes(), meta, sparse)
    writer.sync()

    def view(ix):
        queries = vectors(4, seed=9)
        return (ix.stats(), ix.count(),
                [ix.search(q.tobytes(), 10, nprobe=4) for q in queries],
                [ix.search(q.tobytes(), 10, filter_json=f)
                 for q in queries
                 for f in ('{"f3": {"$gte": 2}}', '{"g": {"$in": ["v1", "v7"]}}')])

    expected = view(writer)
    assert expected[0][1] > 5000 and expected[0][2] > 1000  # many upserts and deletes
    assert all(expected[3])  # every filter matches rows
    writer.close()
    reopened = korvane.RabitqIndex(path, DIM, skip_fields=[])
    assert view(reopened) == expected


def test_delta_row_found_by_a_filter_on_a_field_first_seen_in_that_add(tmp_path):
    path = str(tmp_path / "seg")
    index = korvane.RabitqIndex(path, DIM, skip_fields=["secret"])
    base = vectors(30)
    index.build(base.tobytes(), 30, [f"r{i}" for i in range(30)],
                [json.dumps({"i": i}) for i in range(30)], 3)
    q = vectors(1, seed=9)[0]
    index.add("new", q.tobytes(), '{"colour": "teal", "secret": "s"}')
    hits = index.search(q.tobytes(), 5, filter_json='{"colour": "teal"}')
    assert [h[0] for h in hits] == ["new"]
    # After a checkpoint and a reopen in another handle the field still filters.
    index.flush()
    again = korvane.RabitqIndex(path, DIM, skip_fields=["secret"])
    assert [h[0] for h in again.search(q.tobytes(), 5,
                                         filter_json='{"colour": "teal"}')] == ["new"]


def test_logged_records_carry_canonical_metadata_and_sparse(index_dir):
    index = built(index_dir)
    v = vectors(2, seed=3)
    index.add("a", v[0].tobytes())                                      # metadata None
    index.add("b", v[1].tolist(), '{ "z": 1, "a": [true, null] }', [(7, 0.5), (2, 1.5)])
    recs = wal_records(index_dir)
    assert recs[0] == (0, "a", v[0].tolist(), "null", [])
    assert recs[1] == (0, "b", v[1].tolist(), '{"a":[true,null],"z":1}', [(7, 0.5), (2, 1.5)])


@pytest.mark.parametrize("call, exc, message", [
    (lambda ix: ix.add("x", [1.0] * (DIM - 1)), ValueError, f"vector dim {DIM - 1} != {DIM}"),
    (lambda ix: ix.add("x", [float("nan")] * DIM), ValueError,
     "vector has a non-finite component at index 0 (NaN); a NaN/inf vector cannot be ranked"),
    (lambda ix: ix.add("x", [1.0] * DIM, "{"), ValueError, None),
    (lambda ix: ix.add("x", [1.0] * DIM, None, [(1, float("inf"))]), ValueError,
     "sparse weight inf for term 1 is not finite; a NaN/inf sparse weight cannot be ranked"),
    (lambda ix: ix.add(1, [1.0] * DIM), TypeError, None),
    (lambda ix: ix.delete(None), TypeError, None),
])
def test_bad_arguments_change_nothing(index_dir, call, exc, message):
    index = built(index_dir)
    with pytest.raises(exc) as info:
        call(index)
    if message is not None:
        assert str(info.value) == message
    assert index.stats() == (40, 0, 0)
    assert not os.path.exists(os.path.join(index_dir, "wal.bin"))


def test_failures_without_an_index(empty_index, index_dir):
    with pytest.raises(OSError) as info:
        empty_index.add("a", [1.0, 2.0, 3.0])
    assert type(info.value) is OSError
    assert str(info.value) == "RuntimeError: index not built/opened"
    with pytest.raises(OSError) as info:
        empty_index.delete("a")
    assert str(info.value) == "RuntimeError: index not built/opened"
    with pytest.raises(OSError) as info:
        empty_index.sync()
    assert str(info.value) == "index not built/opened"
    assert empty_index.flush() is None
    parent = os.path.dirname(index_dir)
    assert sorted(os.listdir(parent)) == ["seg.lock"]


def test_lock_file_failures_carry_the_class_name(index_dir):
    index = built(index_dir)
    lock = index_dir + ".lock"
    os.remove(lock)
    os.mkdir(lock)  # opening a directory for writing fails with EISDIR
    text = "OSError: Is a directory (os error 21)"
    for call in (lambda: index.add("a", [0.0] * DIM), lambda: index.delete("r1"),
                 index.flush, index.sync):
        with pytest.raises(OSError) as info:
            call()
        assert type(info.value) is OSError
        assert str(info.value) == text


def test_slot_space_guard():
    assert korvane.slot_space_ok(4294967293, 1) is True
    assert korvane.slot_space_ok(4294967294, 1) is False
    assert korvane.slot_space_ok(0, 4294967294) is True
    assert korvane.slot_space_ok(2**64 - 1, 1) is False


# ---------------------------------------------------------------- flush and sync

def test_flush_in_place_and_across_processes(index_dir):
    index = built(index_dir)
    index.add("mine", vectors(1, seed=2)[0].tobytes())
    opens = korvane.ivf_open_count()
    index.flush()
    assert korvane.ivf_open_count() == opens                    # alone: no open at all
    assert os.path.getsize(os.path.join(index_dir, "wal.bin")) == 0
    generation = open(os.path.join(index_dir, "generation"), "rb").read()
    index.flush()                                               # again: still rewrites
    assert open(os.path.join(index_dir, "generation"), "rb").read() != generation

    run_child(f"""
        import korvane
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        ix.add("theirs", [0.5] * {DIM})
        assert ix.delete("r1")
    """)
    index.flush()                                               # fresh view, then reopen
    assert korvane.ivf_open_count() == opens + 2
    assert index.stats() == (40, 2, 1)
    assert index.delete("theirs") is True and index.delete("r1") is False


def test_fsync_failure_latches_until_flush(index_dir, tmp_path):
    """fsync and fdatasync made to fail with EIO by a preloaded test library."""
    lib = fail_fsync_library(tmp_path)
    built(index_dir).close()
    code = f"""
        import os, korvane
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        ix.set_durability(2)
        ix.add("a", [1.0] * {DIM})
        os.environ["KORVANE_TEST_FSYNC_EIO"] = "1"
        try:
            ix.add("b", [2.0] * {DIM})          # reaches the flush point, which fails
        except OSError as e:
            print("1", type(e).__name__, e)
        os.environ["KORVANE_TEST_FSYNC_EIO"] = "0"
        for i in "cd":
            try:
                ix.add(i, [3.0] * {DIM})        # logged and applied, but not confirmed
            except OSError as e:
                print("2", type(e).__name__, e)
        try:
            ix.delete("a")
        except OSError as e:
            print("3", type(e).__name__, e)
        ix.flush()
        ix.add("e", [4.0] * {DIM})
        ix.add("f", [5.0] * {DIM})
        print("4", ix.stats())
    """
    out = run_child(code, env={"LD_PRELOAD": lib}).stdout.splitlines()
    assert out == [
        "1 OSError Input/output error (os error 5)",
        f"2 OSError {LATCH}",
        f"2 OSError {LATCH}",
        f"3 OSError {LATCH}",
        "4 (40, 6, 1)",
    ]
    # Nothing was lost: every mutation, confirmed or not, is in the checkpointed files.
    index = korvane.RabitqIndex(index_dir, DIM)
    assert index.stats() == (40, 6, 1)
    assert [index.delete(i) for i in "abcdef"] == [False] + [True] * 5


def test_sync_while_latched_recovers_with_a_checkpoint(index_dir, tmp_path):
    lib = fail_fsync_library(tmp_path)
    built(index_dir).close()
    code = f"""
        import os, korvane
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        ix.add("warm", [0.5] * {DIM})           # the log and its directory entry are durable
        os.environ["KORVANE_TEST_FSYNC_EIO"] = "1"
        try:
            ix.add("a", [1.0] * {DIM})
        except OSError:
            pass
        try:
            ix.sync()                           # a checkpoint that cannot flush either
        except OSError as e:
            print("sync", e)
        os.environ["KORVANE_TEST_FSYNC_EIO"] = "0"
        gen = open(os.path.join({index_dir!r}, "generation"), "rb").read()
        ix.sync()
        print(gen != open(os.path.join({index_dir!r}, "generation"), "rb").read())
        ix.add("b", [2.0] * {DIM})
        print(ix.stats(), ix.wal_sync_count())
    """
    out = run_child(code, env={"LD_PRELOAD": lib}).stdout.splitlines()
    assert out == ["sync Input/output error (os error 5)", "True", "(40, 3, 0) 2"]


def fail_fsync_library(tmp_path):
    """The preloadable library of tests/native: from KORVANE_FAIL_FSYNC_LIB, a build tree,
    or compiled here from its source."""
    lib = os.environ.get("KORVANE_FAIL_FSYNC_LIB")
    if lib and os.path.exists(lib):
        return lib
    found = sorted(glob.glob(os.path.join(ROOT, "build", "*", "tests", "native",
                                          "libkorvane_fail_fsync.so")))
    if found:
        return found[0]
    out = str(tmp_path / "libkorvane_fail_fsync.so")
    src = os.path.join(ROOT, "tests", "native", "fail_fsync.c")
    try:
        subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", out, src, "-ldl"], check=True,
                       capture_output=True)
    except (OSError, subprocess.CalledProcessError) as e:
        pytest.skip(f"cannot build the fsync failure library: {e}")
    return out


def test_damaged_log_is_reported_once_and_quarantined_by_the_next_flush(index_dir):
    index = built(index_dir)
    for i in range(3):
        index.add(f"n{i}", vectors(1, seed=i)[0].tobytes())
    index.close()
    wal = os.path.join(index_dir, "wal.bin")
    data = bytearray(open(wal, "rb").read())
    data[len(data) // 3 + 20] ^= 0xFF  # inside the second record's payload
    open(wal, "wb").write(bytes(data))
    proc = run_child(f"""
        import korvane
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        print(ix.stats())
        ix.flush()
        ix.flush()
    """)
    assert proc.stdout == "(40, 2, 0)\n"
    copy = os.path.join(index_dir, "wal.corrupt.bin")
    assert proc.stderr.splitlines() == [
        f"Korvane: wal.bin at {index_dir} had a corrupt/torn record mid-file — recovered by "
        "resyncing past it (one op may be lost); a checkpoint will quarantine the raw WAL and "
        "rewrite it clean",
        f"Korvane: quarantined a damaged wal.bin to {copy} before checkpoint (forensics)",
    ]
    assert open(copy, "rb").read() == bytes(data)
    assert os.path.getsize(wal) == 0
    again = korvane.RabitqIndex(index_dir, DIM)
    assert again.stats() == (40, 2, 0)
    assert [again.delete(f"n{i}") for i in range(3)] == [True, False, True]


def test_filters_on_keys_first_seen_late_match_exactly_their_rows(tmp_path):
    """Adds that each bring new keys, every key a column of its own: a filter on a key first
    seen at add N matches exactly the rows that hold it, live, after the log's replay, after
    a checkpoint (the delta's columns rebuilt from its texts) and after a compaction."""
    path = str(tmp_path / "seg")
    index = korvane.RabitqIndex(path, DIM, skip_fields=["hidden"])
    base = vectors(30)
    index.build(base.tobytes(), 30, [f"r{i}" for i in range(30)],
                [json.dumps({"i": i}) for i in range(30)], 3)
    index.set_durability(1000)
    vs = vectors(300, seed=5)
    for n in range(300):
        # "k{N}" is first seen at add 10 N; "m" holds strings, then numbers from add 150 (a
        # numeric column joins its string column); "hidden" never gets a column.
        meta = {f"k{n // 10}": n, "m": f"x{n % 3}" if n < 150 else n % 3, "hidden": n}
        if n % 4 == 0:
            meta[f"t{n}"] = "only"
        index.add(f"a{n}", vs[n].tobytes(), json.dumps(meta))
    index.delete("a77")
    cases = [
        ('{"k7": {"$gte": 75}}', {"a75", "a76", "a78", "a79"}),
        ('{"k29": 291}', {"a291"}),
        ('{"k0": 3}', {"a3"}),
        ('{"t296": "only"}', {"a296"}),
        ('{"m": "x1"}', {f"a{n}" for n in range(150) if n % 3 == 1}),
        ('{"m": {"$gte": 2}}', {f"a{n}" for n in range(150, 300) if n % 3 == 2}),
        ('{"$and": [{"k20": {"$lt": 205}}, {"m": {"$in": [0, 1]}}]}',
         {"a201", "a202", "a204"}),
        ('{"k30": 1}', set()),
    ]

    def check(ix, stage):
        for text, expected in cases:
            assert set(ix.ids_matching(text)) == expected, (stage, text)
            assert ix.count_matching(text) == len(expected), (stage, text)
        assert json.loads(ix.get_meta(["a123"])[0]) == {"k12": 123, "m": "x0", "hidden": 123}

    check(index, "live")
    index.close()
    check(korvane.RabitqIndex(path, DIM, skip_fields=["hidden"]), "log replay")
    index = korvane.RabitqIndex(path, DIM, skip_fields=["hidden"])
    index.flush()
    index.close()
    check(korvane.RabitqIndex(path, DIM, skip_fields=["hidden"]), "checkpoint")
    index = korvane.RabitqIndex(path, DIM, skip_fields=["hidden"])
    index.compact()
    check(index, "compacted")
    index.close()
    check(korvane.RabitqIndex(path, DIM, skip_fields=["hidden"]), "compacted, reopened")
