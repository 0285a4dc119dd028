"""compact, rebuild and merge_segments seen from Python: results, messages, golden segments of
older formats, other processes (their unflushed logs, their searches during a publish) and
children killed with SIGKILL at random points of each operation.

The crash-safety invariants checked here are those of the segment writer (W1: a directory is
an index only once manifest.bin, written last, is there; W3: a new version has no log) and of
publish_staged (P2: the live version is untouched until the staged one is complete; P4: a
failed operation removes its staging)."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvane

DIM = 8
GOLDEN = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data",
                      "segments")
LOG_FILES = ["wal.bin", "delta.bin", "deleted.bin", "wal.corrupt.bin"]


def vectors(n, seed=0, dim=DIM):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype("<f4")


def build(path, n=200, seed=0, prefix="r", dim=DIM, clusters=8):
    index = korvane.RabitqIndex(path, dim)
    base = vectors(n, seed, dim)
    metas = ['{"i": %d, "g": "%s"}' % (i, "ab"[i % 2]) for i in range(n)]
    sparse = [[(i % 5, 1.0 + i)] for i in range(n)]
    index.build(base.tobytes(), n, [f"{prefix}{i}" for i in range(n)], metas, clusters, seed=3,
                sparse=sparse)
    return index, base


def generation(path):
    with open(os.path.join(path, "generation"), "rb") as f:
        return struct.unpack("<Q", f.read(8))[0]


def top1(index, vector):
    return index.search(np.asarray(vector, dtype="<f4").tobytes(), 1, nprobe=64)[0][0]


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(korvane.__file__)] + sys.path)
    return env


def run_child(code, *args, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          env=child_env(), capture_output=True, text=True, timeout=timeout)


def churn(index, base, seed=1):
    """Deletes 10% of the rows, upserts a few and adds new ones; returns {id: vector} of the
    live rows."""
    rng = random.Random(seed)
    live = {f"r{i}": base[i] for i in range(len(base))}
    for rid in rng.sample(sorted(live), len(live) // 10):
        assert index.delete(rid) is True
        del live[rid]
    extra = vectors(30, seed + 100)
    for j in range(20):
        index.add(f"n{j}", extra[j].tolist(), '{"i": %d, "new": "yes"}' % j, [(9, 0.5)])
        live[f"n{j}"] = extra[j]
    for j, rid in enumerate(sorted(live)[:5]):
        index.add(rid, extra[20 + j].tolist(), None)  # upsert
        live[rid] = extra[20 + j]
    return live


def test_compact_folds_the_delta_drops_deleted_rows_and_raises_the_generation(tmp_path):
    path = str(tmp_path / "seg")
    index, base = build(path)
    live = churn(index, base)
    index.flush()  # part of the delta in delta.bin, part in the log below
    index.add("late", vectors(1, 77)[0].tolist(), None)
    live["late"] = vectors(1, 77)[0]
    before = generation(path)
    assert index.compact() is None
    assert index.stats() == (len(live), 0, 0)
    assert index.count() == len(live)
    assert generation(path) == before + 1
    for name in LOG_FILES:  # W3
        assert not os.path.exists(os.path.join(path, name)), name
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]
    found = {rid: top1(index, v) for rid, v in live.items()}
    assert sum(found[rid] == rid for rid in live) >= 0.95 * len(live)
    # Deleted rows never come back; a fresh handle (another "process") sees the same.
    other = korvane.RabitqIndex(path, DIM)
    assert other.count() == len(live)
    for i in range(len(base)):
        if f"r{i}" not in live:
            assert other.delete(f"r{i}") is False


def test_compact_with_nothing_to_fold_answers_searches_identically(tmp_path):
    path = str(tmp_path / "seg")
    index, base = build(path)
    queries = vectors(25, 9)
    before = [index.search(q.tobytes(), 10, filter_json='{"g": "a"}') for q in queries]
    plain = [index.search(q.tobytes(), 10) for q in queries]
    index.compact()
    assert [index.search(q.tobytes(), 10, filter_json='{"g": "a"}') for q in queries] == before
    assert [index.search(q.tobytes(), 10) for q in queries] == plain
    assert generation(path) == 1


def test_compact_after_deleting_every_row_keeps_an_empty_segment(tmp_path):
    path = str(tmp_path / "seg")
    index, _ = build(path, n=30)
    for i in range(30):
        assert index.delete(f"r{i}")
    index.compact()
    assert index.stats() == (0, 0, 0)
    assert index.search(vectors(1)[0].tobytes(), 5) == []
    index.add("again", [0.5] * DIM, None)
    assert index.count() == 1


def test_compact_folds_another_process_unflushed_log(tmp_path):
    path = str(tmp_path / "seg")
    index, _ = build(path, n=50)
    extra = vectors(10, 5)
    code = """
        import sys, os, korvane
        ix = korvane.RabitqIndex(sys.argv[1], %d)
        for j in range(10):
            ix.add(f"child{j}", [float(x) for x in sys.argv[2 + j].split(",")], None)
        ix.delete("r0")
        os._exit(0)  # no flush, no teardown: the log alone holds these writes
    """ % DIM
    done = run_child(code, path, *[",".join(map(repr, map(float, v))) for v in extra])
    assert done.returncode == 0, done.stderr
    assert os.path.getsize(os.path.join(path, "wal.bin")) > 0
    index.compact()
    assert index.stats() == (59, 0, 0)
    for j in range(10):
        assert top1(index, extra[j]) == f"child{j}"
    assert index.delete("r0") is False


@pytest.mark.parametrize("version", ["v1", "v2"])
def test_golden_older_segments_through_compact_rebuild_and_merge(tmp_path, version):
    path = str(tmp_path / "seg")
    shutil.copytree(os.path.join(GOLDEN, version), path)
    index = korvane.RabitqIndex(path, 6)
    opened, written = index.format_version()
    assert opened == int(version[1])
    count = index.count()
    assert count > 0
    index.compact()  # keeps its version
    assert index.format_version() == (opened, written)
    assert index.count() == count
    assert not os.path.exists(os.path.join(path, "origscale.bin"))
    assert korvane.RabitqIndex(path, 6).count() == count

    out = str(tmp_path / "merged")
    rows, dropped = korvane.merge_segments(out, [path], [], 0, 0.0, [], None, 2)
    assert (rows, dropped) == (count, [])
    merged = korvane.RabitqIndex(out, 6)
    assert merged.format_version() == (3, 3)
    assert merged.count() == count
    # Rows without their own scale decode with the segment-wide one.
    ids = sorted(index.ids_matching(None))
    assert_same_vectors(merged, index, ids)

    index.rebuild()  # brought to the current format
    assert index.format_version() == (3, 3)
    assert index.count() == count
    assert os.path.exists(os.path.join(path, "origscale.bin"))


def test_rebuild_reclusters_and_keeps_every_live_row(tmp_path):
    path = str(tmp_path / "seg")
    index, base = build(path, n=150)
    live = churn(index, base, seed=4)
    before = generation(path)
    assert index.rebuild() is None
    assert index.stats() == (len(live), 0, 0)
    assert generation(path) == before + 1
    assert index.fit_count() == len(live)
    hits = sum(top1(index, v) == rid for rid, v in live.items())
    assert hits >= 0.95 * len(live)
    assert index.rebuild(n_clusters=0) is None
    assert index.rebuild(n_clusters=1000) is None
    assert index.count() == len(live)
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]


def test_compact_and_rebuild_on_an_unbuilt_directory_do_nothing(tmp_path):
    index = korvane.RabitqIndex(str(tmp_path / "seg"), DIM)
    assert index.compact() is None
    assert index.rebuild() is None
    assert os.listdir(tmp_path) == ["seg.lock"]


def test_maintenance_lock_failure_is_an_oserror(tmp_path):
    path = str(tmp_path / "seg")
    index, _ = build(path, n=20)
    os.remove(path + ".lock")
    os.mkdir(path + ".lock")
    for call in (index.compact, index.rebuild):
        with pytest.raises(OSError) as info:
            call()
        assert str(info.value) == "OSError: Is a directory (os error 21)"
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]


# ---- merge ------------------------------------------------------------------------------


def merge(out, dirs, tombstones=(), n_clusters=0, **kw):
    return korvane.merge_segments(out, list(dirs), list(tombstones), n_clusters,
                                  kw.get("scale", 0.0), kw.get("skip", []), kw.get("pca"),
                                  kw.get("n_bits", 2), seed=kw.get("seed", 42))


def test_merge_later_directory_wins_and_tombstoned_ids_are_dropped(tmp_path):
    a, b, out = (str(tmp_path / x) for x in ("a", "b", "out"))
    ia, va = build(a, n=120, seed=1)
    ib, vb = build(b, n=80, seed=2, prefix="r")  # ids r0..r79 also exist in a
    ib.add("only-b", vectors(1, 8)[0].tolist(), None)
    ib.delete("r5")  # deleted in b: a's r5 is not overridden by a dead row
    rows, dropped = merge(out, [a, b], tombstones=["r7", "r100", "ghost"], n_clusters=6)
    assert dropped == ["r7", "r100", "r7"]  # once per dropped row, in accumulation order
    assert rows == 120 - 2 + 1
    merged = korvane.RabitqIndex(out, DIM)
    assert merged.count() == rows
    assert merged.fit_count() == rows
    assert top1(merged, vb[3]) == "r3"  # b's vector for the shared id
    assert top1(merged, va[110]) == "r110"
    assert top1(merged, va[5]) == "r5"
    assert merged.delete("r7") is False
    assert merged.format_version() == (3, 3)
    assert generation(out) == 0


def assert_same_vectors(merged, source, ids):
    """The merged int8 copies hold each row's vector again, to within one re-quantisation
    step of the row's largest component."""
    got = np.asarray(merged.get_vectors(ids))
    want = np.asarray(source.get_vectors(ids))
    assert got.shape == want.shape == (len(ids), want.shape[1])
    step = np.abs(want).max(axis=1, keepdims=True) / 127.0
    assert np.all(np.abs(got - want) <= 1.01 * step + 1e-6)


def test_merge_reads_every_row_of_main_files_and_deltas(tmp_path):
    # Rows come from the main files by positional reads (near rows of one source in one read,
    # far ones alone) and from the in-memory delta, through sampling, assignment and encode.
    dim = 64
    a, b, out = (str(tmp_path / x) for x in ("a", "b", "out"))
    ia, va = build(a, n=1500, seed=4, dim=dim, clusters=12)
    ib, vb = build(b, n=700, seed=5, dim=dim, clusters=5, prefix="b")
    extra = vectors(60, 6, dim) * 3.0
    for j in range(30):
        ib.add(f"d{j}", extra[j].tolist(), None)  # delta rows of b
        ib.add(f"r{j * 37}", extra[30 + j].tolist(), None)  # replaces a's row, later wins
    for i in range(0, 1500, 7):
        ia.delete(f"r{i}")
    rows, dropped = merge(out, [a, b], n_clusters=9)
    live_a = {f"r{i}" for i in range(1500) if i % 7 != 0}
    replaced = {f"r{j * 37}" for j in range(30)}
    assert dropped == [] and rows == len(live_a | replaced) + 700 + 30
    merged = korvane.RabitqIndex(out, dim)
    assert merged.count() == rows
    assert_same_vectors(merged, ia, sorted(live_a - replaced))
    assert_same_vectors(merged, ib, sorted(replaced) + [f"b{i}" for i in range(700)] +
                        [f"d{j}" for j in range(30)])


def test_merge_bad_inputs(tmp_path):
    a, out = str(tmp_path / "a"), str(tmp_path / "out")
    build(a, n=20)
    same = os.path.join(str(tmp_path), ".", "a")
    with pytest.raises(OSError) as info:
        merge(same, [str(tmp_path / "missing"), a])
    assert str(info.value) == "merge: output dir must not be one of the input dirs"
    wide = str(tmp_path / "wide")
    build(wide, n=10, dim=16)
    with pytest.raises(OSError) as info:
        merge(out, [a, wide])
    assert str(info.value) == ("merge: segment dim 16 != expected 8 (cannot merge segments of "
                               "differing dimensionality)")
    assert not os.path.exists(out)
    # Everything tombstoned, or nothing built: (0, dropped) and no output directory.
    ids = [f"r{i}" for i in range(20)]
    rows, dropped = merge(out, [a], tombstones=ids)
    assert rows == 0 and sorted(dropped) == sorted(ids)  # dropped in slot order
    assert merge(out, [str(tmp_path / "unbuilt")]) == (0, [])
    assert not os.path.exists(out)


def test_merge_into_a_directory_holding_a_segment_leaves_no_stale_log(tmp_path):
    # W1, W3: the old segment's log would otherwise be replayed onto the merged rows.
    a, out = str(tmp_path / "a"), str(tmp_path / "out")
    build(a, n=60)
    old, _ = build(out, n=10, seed=9, prefix="old")
    old.add("stale-delta", [1.0] * DIM, None)
    old.flush()
    old.add("stale-log", [2.0] * DIM, None)
    old.delete("r1")
    del old
    assert os.path.exists(os.path.join(out, "wal.bin"))
    rows, _ = merge(out, [a])
    for name in LOG_FILES:
        assert not os.path.exists(os.path.join(out, name)), name
    merged = korvane.RabitqIndex(out, DIM)
    assert merged.count() == rows == 60
    assert merged.delete("stale-log") is False
    assert merged.delete("r1") is True


def test_merge_sample_setting_and_bit_widths(tmp_path):
    a = str(tmp_path / "a")
    build(a, n=300)
    code = """
        import sys, korvane
        a, out = sys.argv[1], sys.argv[2]
        print(korvane.merge_segments(out, [a], [], 0, 0.0, [], None, int(sys.argv[3])))
    """
    for n_bits, env in ((0, "50"), (12, "+70"), (2, " 5")):
        out = str(tmp_path / f"out{n_bits}")
        env_vars = dict(child_env(), KORVANE_MERGE_SAMPLE=env)
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), a, out, str(n_bits)],
                              env=env_vars, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "(300, [])"
        merged = korvane.RabitqIndex(out, DIM)
        assert merged.count() == 300
        # codes.bin: 1 bit per element for n_bits 0, 8 for 12 (words_per_plane 1 at dim 8).
        bits = {0: 1, 12: 8, 2: 2}[n_bits]
        assert os.path.getsize(os.path.join(out, "codes.bin")) == 300 * bits * 8


# ---- other processes ----------------------------------------------------------------------

READER = """
    import sys, time, korvane
    import numpy as np
    path, seconds = sys.argv[1], float(sys.argv[2])
    ix = korvane.RabitqIndex(path, %d)
    q = np.random.default_rng(0).standard_normal((50, %d)).astype("<f4")
    end = time.monotonic() + seconds
    n = bad = 0
    print("ready", flush=True)
    while time.monotonic() < end:
        hits = ix.search(q[n %% 50].tobytes(), 5)
        if len(hits) != 5:
            bad += 1
        n += 1
    print(n, bad, flush=True)
""" % (DIM, DIM)


def test_readers_in_another_process_keep_answering_while_compact_publishes(tmp_path):
    path = str(tmp_path / "seg")
    index, base = build(path, n=400)
    reader = subprocess.Popen([sys.executable, "-c", textwrap.dedent(READER), path, "1.5"],
                              env=child_env(), stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == "ready"
    for round_ in range(4):
        for i in range(round_ * 10, round_ * 10 + 10):
            index.delete(f"r{i}")
        index.compact()
    out, _ = reader.communicate(timeout=60)
    assert reader.returncode == 0
    searches, bad = map(int, out.split())
    assert searches > 20 and bad == 0
    assert index.count() == 360


# ---- SIGKILL at random points -------------------------------------------------------------

KILLED = """
    import sys, korvane
    path, op = sys.argv[1], sys.argv[2]
    ix = korvane.RabitqIndex(path, %d)
    print("go", flush=True)
    while True:
        if op == "compact":
            ix.add("spin", [0.25] * %d, None)
            ix.compact()
        elif op == "rebuild":
            ix.rebuild()
        else:
            korvane.merge_segments(path + "-out", [path], [], 0, 0.0, [], None, 2)
""" % (DIM, DIM)


def kill_at_random(tmp_path, op, seeds):
    for seed in seeds:
        rng = random.Random(seed)
        path = str(tmp_path / f"seg{seed}")
        index, base = build(path, n=300, seed=seed)
        confirmed = {}
        for j in range(15):  # confirmed writes (strict durability) before the kill
            v = vectors(1, 1000 + j)[0]
            index.add(f"w{j}", v.tolist(), None)
            confirmed[f"w{j}"] = v
        assert index.delete("r0")
        expected = index.count() + (1 if op == "compact" else 0)
        del index
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(KILLED), path, op],
                                 env=child_env(), stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "go"
        time.sleep(rng.uniform(0.0, 0.4))
        child.send_signal(signal.SIGKILL)
        child.wait()
        # The constructor settles whatever the kill interrupted.
        reopened = korvane.RabitqIndex(path, DIM)
        assert reopened.count() in (expected - 1, expected), (seed, reopened.count())
        for rid, v in confirmed.items():
            assert top1(reopened, v) == rid, (seed, rid)
        assert reopened.delete("r0") is False
        leftovers = [x for x in os.listdir(tmp_path) if x.startswith(f"seg{seed}.")]
        assert sorted(leftovers) == [f"seg{seed}.lock"], leftovers
        if op == "merge":
            out = path + "-out"
            if os.path.exists(os.path.join(out, "manifest.bin")):  # W1: complete or no index
                assert korvane.RabitqIndex(out, DIM).count() == reopened.count()
        shutil.rmtree(path)
        shutil.rmtree(path + "-out", ignore_errors=True)


@pytest.mark.parametrize("op", ["compact", "rebuild", "merge"])
def test_sigkill_during_maintenance_leaves_the_old_or_the_new_version(tmp_path, op):
    kill_at_random(tmp_path, op, seeds=range(2))


@pytest.mark.slow
@pytest.mark.parametrize("op", ["compact", "rebuild", "merge"])
def test_sigkill_during_maintenance_many_seeds(tmp_path, op):
    kill_at_random(tmp_path, op, seeds=range(2, 14))
