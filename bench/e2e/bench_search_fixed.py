#!/usr/bin/env python3
"""The fixed cost of a dense search and the cost of re-ranking, one query per call on one
pinned CPU: wall and CPU microseconds per query at nprobe 1 with rerank 10 and 50, and at
nprobe 32 with rerank 50, on a korvane index that bench_search.py built and cached.

The re-rank cost per row is the difference between rerank 50 and rerank 10 at nprobe 1
divided by the difference in re-ranked rows, taken as 4 x rerank (the selection's allowance:
the rerank best estimates plus up to three times as many rows whose lower bound reaches
them, which a 2-bit code's wide bound nearly always fills). With fewer rows the true cost
per row is higher.

    KORVANE_DATA=../shared/data python3 bench/e2e/bench_search_fixed.py \\
        [--work ~/.cache/korvane/bench-search/sift128-imagenet-996848] [--passes 7] [--cpu 1]

Each setting runs --passes times over the queries, interleaved with the others; the median
pass is reported with the fastest, so the figures can be compared across builds run one
after the other.
"""
import argparse
import json
import os
import statistics
import sys
import time

import numpy as np

SETTINGS = ((1, 10), (1, 50), (32, 50))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--work", default=os.path.expanduser(
        "~/.cache/korvane/bench-search/sift128-imagenet-996848"),
        help="a bench_search.py cache folder (queries.npy and the korvane index)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--passes", type=int, default=7)
    ap.add_argument("--cpu", type=int, default=1, help="the CPU to pin to")
    a = ap.parse_args()
    if not os.path.isdir(os.path.join(a.work, "korvane")):
        raise SystemExit(f"no korvane index under {a.work}: run bench_search.py with --cache "
                         "first (for SIFT: --full --dataset sift128-imagenet)")
    os.sched_setaffinity(0, {a.cpu})
    import korvane

    queries = np.load(os.path.join(a.work, "queries.npy"))
    dim = queries.shape[1]
    reps = a.queries // len(queries) + 1
    qb = [q.tobytes() for q in np.concatenate([queries] * reps)[:a.queries]]
    index = korvane.RabitqIndex(os.path.join(a.work, "korvane"), dim)
    for q in qb[:200]:  # warm: the mapped files and the per-thread buffers
        index.search(q, 10, 32, 50)
    wall = {s: [] for s in SETTINGS}
    cpu = {s: [] for s in SETTINGS}
    for _ in range(a.passes):
        for s in SETTINGS:
            nprobe, rerank = s
            c0, w0 = time.thread_time(), time.perf_counter()
            for q in qb:
                index.search(q, 10, nprobe, rerank)
            cpu[s].append((time.thread_time() - c0) / len(qb) * 1e6)
            wall[s].append((time.perf_counter() - w0) / len(qb) * 1e6)
    rows = {}
    print(f"n = {index.count():,}, dim {dim}, "
          f"{len(qb)} queries x {a.passes} passes, CPU {a.cpu}")
    print(f"  {'setting':<22}{'wall us (median/min)':>22}{'CPU us (median/min)':>22}")
    for s in SETTINGS:
        med_w, min_w = statistics.median(wall[s]), min(wall[s])
        med_c, min_c = statistics.median(cpu[s]), min(cpu[s])
        rows[s] = (med_w, med_c)
        print(f"  nprobe {s[0]:>2}, rerank {s[1]:>3}  {med_w:>12.1f} / {min_w:<8.1f}"
              f"{med_c:>12.1f} / {min_c:<8.1f}")
        print(json.dumps({"nprobe": s[0], "rerank": s[1], "wall_us": med_w, "wall_us_min": min_w,
                          "cpu_us": med_c, "cpu_us_min": min_c}), file=sys.stderr)
    extra_rows = 4 * (50 - 10)
    per_row_wall = (rows[(1, 50)][0] - rows[(1, 10)][0]) / extra_rows * 1e3
    per_row_cpu = (rows[(1, 50)][1] - rows[(1, 10)][1]) / extra_rows * 1e3
    print(f"  re-rank, per row (rerank 50 against 10 at nprobe 1, {extra_rows} more rows): "
          f"{per_row_wall:.0f} ns wall, {per_row_cpu:.0f} ns CPU")
    print("  goals: nprobe 1, rerank 10 at most 10 us; re-rank at most 60 ns per row")
    return 0


if __name__ == "__main__":
    sys.exit(main())
