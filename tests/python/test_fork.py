"""A process that forks after using the module: the child has none of the parent's threads,
so every operation in it must run on the calling thread instead of waiting for a pool."""
import os
import signal
import time

import numpy as np
import pytest

import korvane

DIM = 8
N = 20000  # enough rows that builds, compaction and searches split their work into chunks


def build(path, seed):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((N, DIM)).astype("<f4")
    index = korvane.RabitqIndex(path, DIM)
    index.build(base.tobytes(), N, [f"r{i}" for i in range(N)],
                ['{"g": "%s", "i": %d}' % ("ab"[i % 2], i) for i in range(N)], 16, seed=1,
                sparse=[[(i % 7, 1.0)] for i in range(N)])
    return index, base


def exercise(path, seed):
    """Every pool the library has: build, add, checkpoint, compact, search, queries."""
    index, base = build(path, seed)
    for i in range(500):
        index.add(f"n{i}", base[i].tobytes(), '{"g": "c"}')
    index.flush()
    index.compact()
    hits = index.search(base[3].tobytes(), 1, nprobe=64)
    assert hits[0][0] in ("r3", "n3"), hits
    assert index.count_matching('{"g": "c"}') == 500
    assert index.has_ids(["r0", "n499", "x"]) == [True, True, False]
    assert index.sparse_search([(3, 1.0)], 5)
    return index


@pytest.mark.slow
def test_a_child_forked_after_use_builds_searches_and_compacts(tmp_path):
    parent = exercise(os.path.join(str(tmp_path), "parent"), 0)
    child = os.fork()
    if child == 0:  # pragma: no cover - runs in the child
        code = 1
        try:
            signal.alarm(120)  # a deadlock must not stall the suite
            exercise(os.path.join(str(tmp_path), "child"), 1)
            korvane.RabitqIndex(os.path.join(str(tmp_path), "parent"), DIM).search(
                np.zeros(DIM, "<f4").tobytes(), 3)
            code = 0
        finally:
            os._exit(code)
    deadline = time.monotonic() + 150
    while True:
        pid, status = os.waitpid(child, os.WNOHANG)
        if pid == child:
            break
        if time.monotonic() > deadline:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            raise AssertionError("the forked child hung")
        time.sleep(0.05)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    # The parent's pools still work after the fork.
    parent.compact()
    assert parent.count() == N + 500
