"""Bulk build: what a build writes, how another handle or process sees it, its edge cases and
how its failures are raised."""
import fcntl
import os
import struct
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from korvane import RabitqIndex

DATA_FILES = {
    "codes.bin", "metas.bin", "orig.bin", "origscale.bin", "meta.bin", "meta_off.bin",
    "ids.bin", "ids_off.bin", "idhash.bin", "sparse.bin",
}
HEADER_FILES = {"crcs.bin", "format.bin", "generation", "manifest.bin"}


def rows(n, dim, seed=0):
    """Seeded float32 rows around a few centres, as the bytes build takes."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 4, size=(4, dim)).astype(np.float32)
    data = centres[rng.integers(0, 4, size=n)] + rng.normal(0, 1, size=(n, dim))
    return data.astype("<f4")


def build(index, data, ids=None, metas=None, n_clusters=4, **kwargs):
    n = len(data)
    ids = [f"id{i}" for i in range(n)] if ids is None else ids
    metas = [None] * n if metas is None else metas
    index.build(data.tobytes(), n, ids, metas, n_clusters, **kwargs)


def manifest_head(path):
    """dim, pad, words_per_plane, n_bits, n_clusters, n, seed, quant_scale of manifest.bin."""
    with open(os.path.join(path, "manifest.bin"), "rb") as f:
        raw = f.read()
    assert raw[:4] == b"KRMF"
    return struct.unpack_from("<7Qf", raw, 8)


def read(path, name):
    with open(os.path.join(path, name), "rb") as f:
        return f.read()


def generation(path):
    return struct.unpack("<Q", read(path, "generation")[:8])[0]


def snapshot(parent):
    """Every file under `parent` with its bytes."""
    out = {}
    for root, _, files in os.walk(parent):
        for name in files:
            p = os.path.join(root, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, parent)] = f.read()
    return out


def test_build_then_reopen_in_a_fresh_handle_and_in_another_process(index_dir):
    dim = 37
    data = rows(500, dim, seed=1)
    metas = [None if i % 4 == 0 else f'{{"k": {i}, "s": "v{i % 3}"}}' for i in range(500)]
    sparse = [[(i % 11, 0.5), (7, 1.0)] if i % 2 else [] for i in range(500)]
    index = RabitqIndex(index_dir, dim, n_bits=3)
    build(index, data, metas=metas, n_clusters=9, seed=5, sparse=sparse)

    files = set(os.listdir(index_dir))
    assert files == DATA_FILES | HEADER_FILES | {"num_0.bin", "str_0.bin"}
    scale = float(np.float32(np.abs(data).max()))
    assert manifest_head(index_dir) == (dim, 64, 1, 3, 9, 500, 5, scale)
    assert generation(index_dir) == 0
    assert os.path.getsize(os.path.join(index_dir, "codes.bin")) == 500 * 3 * 1 * 8
    assert os.path.getsize(os.path.join(index_dir, "orig.bin")) == 500 * dim
    assert os.path.getsize(os.path.join(index_dir, "idhash.bin")) == 500 * 12
    assert sorted(os.listdir(os.path.dirname(index_dir))) == ["seg", "seg.lock"]

    expected = (500, (500, 0, 0), 500, scale, (3, 3), (True, []))
    answers = lambda i: (i.count(), i.stats(), i.fit_count(), i.quant_scale(),  # noqa: E731
                         i.format_version(), i.verify_integrity())
    assert answers(index) == expected
    assert answers(RabitqIndex(index_dir, dim)) == expected
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, korvane
            i = korvane.RabitqIndex(sys.argv[1], int(sys.argv[2]))
            print((i.count(), i.stats(), i.fit_count(), i.quant_scale(), i.format_version(),
                   i.verify_integrity()))
        """), index_dir, str(dim)],
        capture_output=True, text=True, timeout=60,
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == repr(expected)


def test_build_of_no_rows_is_an_empty_index(index_dir):
    index = RabitqIndex(index_dir, 5)
    index.build(b"", 0, [], [], 8)
    assert manifest_head(index_dir)[3:6] == (2, 1, 0)  # n_bits, one cluster, no rows
    sizes = {name: os.path.getsize(os.path.join(index_dir, name)) for name in DATA_FILES}
    assert sizes == {**{name: 0 for name in DATA_FILES}, "meta_off.bin": 8, "ids_off.bin": 8,
                     "sparse.bin": 8}
    assert (index.count(), index.stats(), index.fit_count()) == (0, (0, 0, 0), 0)
    assert index.quant_scale() == float(np.float32(1e-6))
    assert index.verify_integrity() == (True, [])


def test_repeated_ids_keep_the_last_row_of_each(index_dir):
    data = rows(3, 4, seed=2)
    index = RabitqIndex(index_dir, 4)
    build(index, data, ids=["a", "b", "a"], metas=['{"r": 0}', '{"r": 1}', '{"r": 2}'],
          n_clusters=1)
    assert index.count() == 2
    # One cluster, so slot order is input order: b (row 1) before a (row 2).
    assert read(index_dir, "ids.bin") == b"ba"
    assert read(index_dir, "meta.bin") == b'{"r":1}{"r":2}'
    assert read(index_dir, "orig.bin") == read_orig_of(data[[1, 2]])


def read_orig_of(data):
    """The int8 copies a build writes for `data` (built alone, in a fresh directory)."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seg")
        build(RabitqIndex(path, data.shape[1]), data, n_clusters=1)
        return read(path, "orig.bin")


@pytest.mark.parametrize("n_bits, stored", [(0, 1), (1, 1), (8, 8), (12, 8)])
def test_n_bits_is_clamped_to_one_through_eight(index_dir, n_bits, stored):
    index = RabitqIndex(index_dir, 70, n_bits=n_bits)  # pad 128: two words per plane
    build(index, rows(20, 70), n_clusters=2)
    assert manifest_head(index_dir)[3] == stored
    assert os.path.getsize(os.path.join(index_dir, "codes.bin")) == 20 * stored * 2 * 8


@pytest.mark.parametrize("n_clusters, k", [(0, 1), (3, 3), (50, 10)])
def test_cluster_count_is_between_one_and_n(index_dir, n_clusters, k):
    build(RabitqIndex(index_dir, 4), rows(10, 4), n_clusters=n_clusters)
    assert manifest_head(index_dir)[4] == k


@pytest.mark.parametrize("given, stored", [(2.5, 2.5), (0.0, None), (-1.0, None),
                                           (float("nan"), None)])
def test_quant_scale_argument(index_dir, given, stored):
    data = rows(30, 6)
    index = RabitqIndex(index_dir, 6)
    build(index, data, quant_scale=given)
    assert index.quant_scale() == (stored or float(np.float32(np.abs(data).max())))


def test_empty_sparse_list_builds_without_sparse_terms(index_dir):
    index = RabitqIndex(index_dir, 3)
    build(index, rows(4, 3), sparse=[], pca=[[0.5] * 3, [1.0] * 9])
    assert index.count() == 4
    assert read(index_dir, "sparse.bin") == b"\0" * 8


def test_nan_is_refused_before_the_lock_and_before_any_file_changes(index_dir):
    index = RabitqIndex(index_dir, 3)
    build(index, rows(10, 3))
    parent = os.path.dirname(index_dir)
    before = snapshot(parent)
    bad = rows(4, 3)
    bad[2, 1] = np.nan
    # Another holder keeps the directory's lock: a build that took it would block here.
    holder = os.open(index_dir + ".lock", os.O_RDWR)
    fcntl.flock(holder, fcntl.LOCK_EX)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(_raises(lambda: build(index, bad))))
    worker.start()
    worker.join(10)
    os.close(holder)
    worker.join()
    assert outcome == [(ValueError, "vector 2 has a non-finite component at index 1 (NaN); "
                                    "a NaN/inf vector cannot be ranked")]
    assert snapshot(parent) == before
    assert index.count() == 10


def _raises(call):
    try:
        call()
    except Exception as e:  # noqa: BLE001  (returned for comparison)
        return type(e), str(e)
    return None


def test_invalid_metadata_fails_the_build_as_oserror_and_keeps_the_live_index(index_dir):
    index = RabitqIndex(index_dir, 3)
    build(index, rows(10, 3))
    before = snapshot(index_dir)
    metas = [None, '{"a": 1}', "{'a': 1}", ""]
    assert _raises(lambda: build(index, rows(4, 3), metas=metas)) == (
        OSError,
        'build: metadata[2] is not valid JSON (expected string key at line 1 column 2); '
        'pass "{}" or "null" explicitly',
    )
    assert snapshot(index_dir) == before
    assert (index.count(), generation(index_dir)) == (10, 0)
    # The lock was released before the error was raised.
    fd = os.open(index_dir + ".lock", os.O_RDWR)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    os.close(fd)


def test_each_build_over_an_index_raises_the_generation_and_replaces_it(index_dir):
    index = RabitqIndex(index_dir, 3)
    other = RabitqIndex(index_dir, 3)
    for round_, n in enumerate([5, 8, 3]):
        build(index, rows(n, 3, seed=round_))
        assert generation(index_dir) == round_
        assert sorted(os.listdir(os.path.dirname(index_dir))) == ["seg", "seg.lock"]
        assert index.count() == n
        assert other.verify_integrity() == (True, [])  # write-path check: reopens at once
        assert other.count() == n


def test_lock_file_failure_is_raised_with_its_class_name(index_dir):
    index = RabitqIndex(index_dir, 3)
    os.remove(index_dir + ".lock")
    os.mkdir(index_dir + ".lock")
    assert _raises(lambda: build(index, rows(2, 3))) == (
        OSError, "OSError: Is a directory (os error 21)")
    assert not os.path.exists(index_dir)


@pytest.mark.slow
def test_build_waits_for_the_directory_lock_without_the_interpreter_lock(index_dir):
    script = textwrap.dedent("""
        import fcntl, os, sys, threading, time
        import korvane
        path = sys.argv[1]
        index = korvane.RabitqIndex(path, 2)
        holder = os.open(path + ".lock", os.O_RDWR)
        fcntl.flock(holder, fcntl.LOCK_EX)
        done = threading.Event()
        worker = threading.Thread(
            target=lambda: (index.build(b"\\0" * 8, 1, ["a"], [None], 1), done.set()))
        worker.start()
        ticks = 0
        deadline = time.monotonic() + 0.2
        while time.monotonic() < deadline:  # runs only while the worker lets go of the GIL
            ticks += 1
        waited = not done.is_set()
        os.close(holder)
        worker.join()
        print(waited, ticks > 0, index.count())
    """)
    result = subprocess.run([sys.executable, "-c", script, index_dir],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True", "True", "1"]


def test_build_lets_other_threads_run(index_dir):
    data = rows(20000, 64)
    index = RabitqIndex(index_dir, 64)
    ticks = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks[0] += 1

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        before = ticks[0]
        build(index, data, n_clusters=64)
        during = ticks[0] - before
    finally:
        stop.set()
        spinner.join()
    assert during > 1000


def test_handles_see_a_build_of_another_process(index_dir):
    """Read path: within 50 ms of the build; write path (verify_integrity): at once."""
    script = textwrap.dedent("""
        import sys, time, korvane
        i = korvane.RabitqIndex(sys.argv[1], 3)
        print(i.count(), flush=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:  # searches and queries take the read path
            started = time.monotonic()
            i.format_version()
            if i.count() == 7:
                break
            time.sleep(0.001)
        print(started, flush=True)
        sys.stdin.readline()               # built once more
        i.verify_integrity()               # write path: reads the generation every time
        print(i.count(), flush=True)
    """)
    index = RabitqIndex(index_dir, 3)
    build(index, rows(5, 3))
    child = subprocess.Popen([sys.executable, "-c", script, index_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().split() == ["5"]
        build(index, rows(7, 3, seed=1))
        built = time.monotonic()
        # The first read-path call that served the new version started at most 50 ms after
        # the build (plus the child's 1 ms polling and some scheduling slack).
        assert float(child.stdout.readline()) - built < 0.05 + 0.03
        build(index, rows(9, 3, seed=2))
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.stdout.readline().split() == ["9"]
    finally:
        child.stdin.close()
        assert child.wait(timeout=60) == 0


def test_swap_that_keeps_failing_raises_the_matching_oserror_subclass(index_dir):
    """An immutable live directory cannot be renamed: the ten attempts all fail."""
    index = RabitqIndex(index_dir, 3)
    build(index, rows(6, 3))
    if subprocess.run(["chattr", "+i", index_dir], capture_output=True).returncode != 0:
        pytest.skip("no immutable attribute on this file system")
    try:
        with pytest.raises(PermissionError) as info:
            build(index, rows(4, 3, seed=1))
    finally:
        subprocess.run(["chattr", "-i", index_dir], check=True)
    assert str(info.value) == "Operation not permitted (os error 1)"
    assert info.value.errno == 1
    assert index.count() == 0  # closed before the swap; reopens on its next checked call
    assert index.verify_integrity() == (True, [])
    assert index.count() == 6
    assert RabitqIndex(index_dir, 3).count() == 6
    assert sorted(os.listdir(os.path.dirname(index_dir))) == ["seg", "seg.lock"]


def test_rows_whose_squared_norm_overflows_still_build(index_dir):
    # k-means never samples a row whose squared norm is infinite; it is still assigned.
    data = np.array([[3e38, -1e-40], [0.0, 1e-45], [1.0, 2.0]], dtype="<f4")
    index = RabitqIndex(index_dir, 2)
    build(index, data, n_clusters=3)
    assert (index.count(), index.quant_scale()) == (3, float(np.float32(3e38)))
