"""calibrate_nprobe against a pure-Python emulation of the selection (live rows, seeded sample,
dequantised sample queries, exact truth without the query's own row, recall per grid value
from the module's own search, float32 means in sample order); the same answer on pools of 1, 2
and 4 threads and in the background; the early answers and the bad-input paths."""
import json
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from korvane import RabitqIndex
from reference import int8

F32 = np.float32
MASK = (1 << 64) - 1
NO_INDEX = "index not built/opened"
GRID = [1, 2, 3, 5, 8]


def xorshift(x):
    x ^= (x << 13) & MASK
    x ^= x >> 7
    x ^= (x << 17) & MASK
    return x


class Emulated:
    """A segment built from `data`, then written to through the handle, with everything the
    emulation needs: each slot's int8 row and id, and which slots are live."""

    def __init__(self, path, data, n_clusters, adds=(), deletes=()):
        self.dim = data.shape[1]
        self.path = path
        self.memo = {}
        ids = [f"r{i}" for i in range(len(data))]
        self.index = RabitqIndex(path, self.dim)
        self.index.build(data.tobytes(), len(data), ids, ["null"] * len(data), n_clusters)
        by_id, self.quant_scale, self.row_scales = int8.main_rows(path)
        main_ids = int8.main_ids(path)
        self.slot_ids = list(main_ids)
        self.rows = [by_id[i] for i in main_ids]
        scales = open(os.path.join(path, "origscale.bin"), "rb").read() if self.row_scales else None
        self.exps = [scales[8 * s + 4] if scales else 0 for s in range(len(main_ids))]
        self.slot_of = {ident: s for s, ident in enumerate(main_ids)}
        self.dead = set()
        for ident, vector in adds:  # an add of an existing id is an upsert
            self.index.add(ident, vector.astype("<f4").tobytes())
            if ident in self.slot_of:
                self.dead.add(self.slot_of[ident])
            row = int8.Row.from_vector(vector, None if self.row_scales else self.quant_scale)
            self.slot_of[ident] = len(self.rows)
            self.slot_ids.append(ident)
            self.rows.append(row)
            self.exps.append(row.exp)
        for ident in deletes:
            assert self.index.delete(ident)
            self.dead.add(self.slot_of.pop(ident))

    def live(self):
        return [s for s in range(len(self.rows)) if s not in self.dead]

    def sample(self, n_samples, seed):
        live = self.live()
        m = min(len(live), n_samples)
        x = seed ^ 0x9E3779B97F4A7C15
        for j in range(m):
            x = xorshift(x)
            r = j + x % (len(live) - j)
            live[j], live[r] = live[r], live[j]
        return live[:m]

    def query(self, slot):
        """The slot's int8 row, dequantised in float32: (b - 128) / 127 * s."""
        exp = self.exps[slot]
        s = int8.row_scale(exp) if exp != 0 else F32(self.quant_scale)
        centred = (self.rows[slot].bytes - 128).astype(np.float32)
        return (centred / F32(127)) * F32(s)

    def truth(self, slot, q, k):
        query = int8.Query(q, self.quant_scale, self.row_scales)
        scored = sorted((int8.distance(self.rows[s], query), s) for s in self.live())
        return [s for _, s in scored[:k + 1] if s != slot][:k]

    def means(self, n_samples, k, grid, rerank, seed):
        """(sorted grid, mean recall per grid value) as the calibration computes them."""
        key = (n_samples, k, tuple(grid), rerank, seed)
        if key not in self.memo:
            self.memo[key] = self._means(n_samples, k, grid, rerank, seed)
        return self.memo[key]

    def _means(self, n_samples, k, grid, rerank, seed):
        k = max(k, 1)
        grid = sorted(set(grid))
        sums = [F32(0)] * len(grid)
        samples = self.sample(n_samples, seed)
        for slot in samples:
            q = self.query(slot)
            truth = set(self.truth(slot, q, k))
            for g, nprobe in enumerate(grid):
                found = [self.slot_of[i] for i, _ in
                         self.index.search(q.astype("<f4").tobytes(), k + 1, nprobe=nprobe,
                                           rerank=rerank)]
                found = [s for s in found if s != slot][:k]
                recall = F32(sum(s in truth for s in found)) / F32(max(len(truth), 1))
                sums[g] = F32(sums[g] + recall)
        return grid, [F32(s) / F32(len(samples)) if samples else F32("nan") for s in sums]


def select(grid, means, target):
    target = F32(target)
    return next((v for v, m in zip(grid, means) if target <= m), grid[-1])


def clustered(n, dim, n_centres, seed):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 1.0, size=(n_centres, dim))
    rows = centres[rng.integers(0, n_centres, size=n)] + rng.normal(0, 1.0, size=(n, dim))
    return rows.astype("<f4")


@pytest.fixture(scope="module")
def seg(tmp_path_factory):
    """900 main rows in 30 clusters, 40 adds (5 of them upserts), 25 deletes (2 of a delta
    row): neighbours straddle clusters, so recall grows with nprobe."""
    data = clustered(900, 12, 30, seed=4)
    rng = np.random.default_rng(9)
    fresh = clustered(40, 12, 30, seed=5)
    adds = [(f"r{i * 7}" if i < 5 else f"n{i}", fresh[i]) for i in range(40)]
    deletes = [f"r{i}" for i in range(3, 900, 37)] + ["n7", "n30"]
    rng.shuffle(deletes)
    path = str(tmp_path_factory.mktemp("calibrate") / "seg")
    return Emulated(path, data, 30, adds, deletes)


@pytest.mark.parametrize("n_samples, k, rerank, seed", [
    (40, 5, 10, 1234),
    (25, 1, 5, 2**64 - 1),
])
def test_answers_the_emulated_selection(seg, n_samples, k, rerank, seed):
    grid, means = seg.means(n_samples, k, GRID, rerank, seed)
    assert means[0] < means[-1]  # the grid spans a real range of recall
    targets = [0.0, *means, float(np.nextafter(max(means), F32(2))), 1.0, 1.5, math.nan]
    for target in targets:
        for background in (False, True):
            got = seg.index.calibrate_nprobe(n_samples, k, float(target), list(reversed(GRID)),
                                             rerank=rerank, seed=seed, background=background)
            assert got == select(grid, means, target), (target, background, means)


def test_grid_is_sorted_and_deduplicated(seg):
    grid, means = seg.means(20, 4, [2, 5], 10, 3)
    for target in (0.0, means[0], means[1], 2.0):
        answer = select(grid, means, target)
        assert seg.index.calibrate_nprobe(20, 4, float(target), [5, 5, 2], rerank=10,
                                          seed=3) == answer
        assert seg.index.calibrate_nprobe(20, 4, float(target), (2, 5), rerank=10,
                                          seed=3) == answer


def test_seed_chooses_the_sample(seg):
    assert seg.sample(30, 1) != seg.sample(30, 2)
    first = [seg.index.calibrate_nprobe(30, 5, 0.9, GRID, rerank=10, seed=1) for _ in range(3)]
    assert len(set(first)) == 1


@pytest.mark.parametrize("n_samples, target, grid, expected", [
    (30, 0.5, [], 64),                   # empty grid
    (0, 0.0, [4, 16, 8], 16),            # no sample: the mean is not a number
    (30, 0.0, [16, 4, 8], 4),            # any measured mean reaches 0
    (30, 1.01, [16, 4, 8], 16),          # nothing reaches a target above 1
    (30, math.nan, [16, 4, 8], 16),
    (30, 1e39, [3, 1], 3),               # beyond float32: infinity
    (30, -1, [3, 1], 1),                 # an int target converts
], ids=["empty", "no-sample", "zero", "above-one", "nan", "huge", "int"])
def test_answers_without_a_measurable_choice(seg, n_samples, target, grid, expected):
    for background in (False, True):
        assert seg.index.calibrate_nprobe(n_samples, 5, target, grid,
                                          background=background) == expected


@pytest.mark.parametrize("k", [0, 1])
def test_k_zero_measures_as_one(seg, k):
    grid, means = seg.means(20, 1, GRID, 6, 8)
    for target in means:
        assert seg.index.calibrate_nprobe(20, k, float(target), GRID, rerank=6,
                                          seed=8) == select(grid, means, target)


def test_too_few_live_rows_or_one_cluster_answer_the_smallest(tmp_path):
    # k = 10: 12 live rows (k + 2) are measured, 11 (k + 1) are too few to measure.
    data = clustered(12, 6, 3, seed=1)
    small = RabitqIndex(str(tmp_path / "small"), 6)
    small.build(data.tobytes(), 12, [f"r{i}" for i in range(12)], ["null"] * 12, 3)
    assert small.calibrate_nprobe(50, 10, 2.0, [4, 2, 8]) == 8
    small.delete("r0")
    assert small.calibrate_nprobe(50, 10, 2.0, [4, 2, 8]) == 2
    small.add("extra", data[0].tobytes())  # a delta row counts as live
    assert small.calibrate_nprobe(50, 10, 2.0, [4, 2, 8]) == 8
    assert small.calibrate_nprobe(50, 2**64 - 1, 2.0, [4, 2, 8]) == 2  # no overflow at k + 1

    one = RabitqIndex(str(tmp_path / "one"), 6)
    one.build(data.tobytes(), 12, [f"r{i}" for i in range(12)], ["null"] * 12, 1)
    for background in (False, True):
        assert one.calibrate_nprobe(50, 2, 2.0, [4, 2, 8], background=background) == 2


def thread_count():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def test_unbuilt_index_raises_and_a_failed_background_call_leaves_nothing_running(
        empty_index, seg):
    for background in (False, True):
        with pytest.raises(RuntimeError) as e:
            empty_index.calibrate_nprobe(10, 3, 0.9, [], background=background)
        assert str(e.value) == NO_INDEX
    seg.index.calibrate_nprobe(10, 3, 0.9, [2, 4], background=True)  # the pool exists now
    before = thread_count()
    for _ in range(20):
        with pytest.raises(RuntimeError):
            empty_index.calibrate_nprobe(10, 3, 0.9, [8], background=True)
    assert thread_count() == before
    assert seg.index.calibrate_nprobe(10, 3, 0.0, [4, 2], background=True) == 2


CHILD = """
import json, os, sys
if sys.argv[2] == "1cpu":
    os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
from korvane import RabitqIndex
index = RabitqIndex(sys.argv[1], 12)
targets = json.loads(sys.argv[3])
print(json.dumps([[index.calibrate_nprobe(40, 5, t, %r, rerank=10, background=b)
                   for t in targets] for b in (False, True)]))
""" % (GRID,)


@pytest.mark.slow
def test_same_answer_on_pools_of_one_two_and_four_threads(seg):
    grid, means = seg.means(40, 5, GRID, 10, 1234)
    targets = [float(m) for m in means]
    expected = [select(grid, means, t) for t in targets]
    assert len(set(expected)) > 2
    for maint_threads in ("1", "2", "4"):
        for cpus in ("1cpu", "all"):
            env = dict(os.environ, KORVANE_MAINT_THREADS=maint_threads)
            out = subprocess.run([sys.executable, "-c", CHILD, seg.path, cpus,
                                  json.dumps(targets)], env=env, capture_output=True, text=True,
                                 timeout=120)
            assert out.returncode == 0, out.stderr
            assert json.loads(out.stdout) == [expected, expected], (maint_threads, cpus)


def test_concurrent_callers_in_both_pools_get_the_sequential_answers(seg):
    grid, means = seg.means(40, 5, GRID, 10, 1234)
    targets = [float(m) for m in means]
    expected = [select(grid, means, t) for t in targets]
    results = {}

    def run(name, background):
        results[name] = [seg.index.calibrate_nprobe(40, 5, t, GRID, rerank=10,
                                                    background=background) for t in targets]

    threads = [threading.Thread(target=run, args=(i, i % 3 != 0)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: expected for i in range(4)}
