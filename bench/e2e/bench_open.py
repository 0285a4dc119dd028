#!/usr/bin/env python3
"""Open time of a built index: cold and warm page cache, with and without prewarm.

Builds one index (the largest dataset under ../shared/data/, else --n seeded generated rows;
n_clusters = sqrt(n), 2 bits), then times the RabitqIndex constructor (lock, recovery, open
with its checksum checks) in fresh child processes:
  - warm: the files are in the page cache; median of --runs opens in one child after one
    untimed open;
  - cold: before each open the page cache is emptied ("echo 3 > /proc/sys/vm/drop_caches"
    where permitted, else every file of the index is dropped from the cache with
    posix_fadvise(DONTNEED) after a sync); median of --runs children.
each with set_residency(prewarm) off and on. Prints one JSON object per case and a table.
Goal: warm open under 50 ms for 1,000,000 rows.

    python3 bench/e2e/bench_open.py [--n 1000000] [--runs 5] [--index PATH] [--tiny]
"""
import argparse
import json
import math
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402

CHILD = r"""
import json, statistics, sys, time
import korvane
path, dim, prewarm, runs = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
korvane.set_residency(prewarm, False)
times = []
for i in range(runs):
    t0 = time.perf_counter()
    index = korvane.RabitqIndex(path, dim)
    times.append(time.perf_counter() - t0)
    assert index.count() > 0
    del index
print(json.dumps(times))
"""


def drop_page_cache(path):
    """Empties the page cache of the index's files; returns how."""
    try:
        os.sync()
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "drop_caches"
    except OSError:
        for name in os.listdir(path):
            fd = os.open(os.path.join(path, name), os.O_RDONLY)
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
        return "fadvise_dontneed"


def open_times(path, dim, prewarm, runs):
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(dim), "1" if prewarm else "0",
                          str(runs)], check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def build_index(path, n_generated, tiny):
    names = datasets.available()
    if names:
        name = max(names, key=lambda nm: np.load(datasets.SHARED_DATA / nm / "base.npy",
                                                  mmap_mode="r").shape[0])
        base = np.load(datasets.SHARED_DATA / name / "base.npy", mmap_mode="r")
        if tiny:
            base = base[:3000]
    else:
        name = "generated"
        base = datasets.generated(n=3000 if tiny else n_generated, n_queries=1, k=1).base
    import korvane

    n, dim = base.shape
    raw = np.ascontiguousarray(base, dtype="<f4").tobytes()
    t0 = time.perf_counter()
    korvane.RabitqIndex(path, dim).build(raw, n, [f"r{i}" for i in range(n)], [None] * n,
                                         max(1, math.isqrt(n)))
    return name, n, dim, time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="rows when data is generated")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--index", help="an existing index directory to open instead of building")
    ap.add_argument("--dim", type=int, help="its dimension (with --index)")
    ap.add_argument("--tiny", action="store_true", help="a few thousand rows (CI smoke run)")
    args = ap.parse_args()

    workdir = None
    if args.index:
        path, name, dim = args.index, os.path.basename(args.index), args.dim
        n = None
    else:
        workdir = tempfile.mkdtemp(prefix="korvane-bench-open-")
        path = os.path.join(workdir, "seg")
        name, n, dim, build_s = build_index(path, args.n, args.tiny)
        print(json.dumps({"bench": "open_setup", "dataset": name, "n": n, "dim": dim,
                          "build_s": build_s}), flush=True)
    try:
        rows = []
        for prewarm in (False, True):
            warm = open_times(path, dim, prewarm, args.runs + 1)[1:]
            rows.append(("warm", prewarm, statistics.median(warm), None))
            cold, how = [], None
            for _ in range(args.runs):
                how = drop_page_cache(path)
                cold.extend(open_times(path, dim, prewarm, 1))
            rows.append(("cold", prewarm, statistics.median(cold), how))
        for cache, prewarm, median_s, how in rows:
            print(json.dumps({"bench": "open", "dataset": name, "n": n, "cache": cache,
                              "prewarm": prewarm, "median_ms": median_s * 1e3,
                              "runs": args.runs, "cold_by": how}), flush=True)
        print()
        print(f"{'cache':<8}{'prewarm':<10}{'open ms (median)':>18}")
        for cache, prewarm, median_s, how in rows:
            note = f"  ({how})" if how else ""
            print(f"{cache:<8}{str(prewarm):<10}{median_s * 1e3:>18.1f}{note}")
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
