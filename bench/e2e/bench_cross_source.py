#!/usr/bin/env python3
"""Cross-source lookups and multi-column fusion, each beside the Python loop a host would run
without them (one call per segment, pending ids resolved in Python; for the fusion, the host's
own fusion routine in Python over such lookups).

Cases (all on the default data-parallel pool, i.e. every processor of this machine):
  - distances_to_many: --ids ids x 4 queries over a stack of 3 segments of --rows rows
    (goal: <= 10 ms on 2 threads), beside the per-segment loop and a per-id loop;
  - meta_status_across: the same ids with unchanged metadata (goal: <= 5 ms), beside the
    per-segment loop;
  - krql_fuse: 3 columns with --hits hits each, fills from stacks of 2 segments of
    --fuse-rows rows (goal: <= 20 ms), beside the fusion in Python.
Ids are drawn uniformly from the stack's id range, so about half resolve in the newest
segment, a quarter in each older one. Vectors are --dim-d Gaussian rows (small, so the builds
are quick); the segments are built once into --workdir.

Prints one JSON object per case and a table of medians over --runs runs: wall time and the
process's CPU time (the machine is shared: CPU time is the steadier figure). Writes a PNG of
the medians when matplotlib is installed.

    python3 bench/e2e/bench_cross_source.py [--rows 300000] [--ids 10000] [--runs 7] [--tiny]
"""
from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

from korvane import RabitqIndex

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parents[1] / "tests" / "python"))
from reference import fusion as python_fusion  # noqa: E402  (the host's fusion, in Python)


def build_segment(path, dim, lo, hi, seed):
    """Rows "row{i}" for i in [lo, hi), metadata {"k": i, "tag": ...}."""
    index = RabitqIndex(str(path), dim)
    if index.count() == hi - lo:
        return index
    n = hi - lo
    vecs = np.random.default_rng(seed).normal(size=(n, dim)).astype("<f4")
    ids = [f"row{i}" for i in range(lo, hi)]
    metas = [meta_text(i) for i in range(lo, hi)]
    t0 = time.perf_counter()
    index.build(vecs.tobytes(), n, ids, metas, max(1, int(math.sqrt(n))))
    print(f"# built {path.name}: {n} rows in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    return index


def meta_text(i):
    return '{"k":%d,"tag":"t%d"}' % (i, i % 7)


def timed(fn, runs):
    walls, cpus, result = [], [], None
    for _ in range(runs):
        w, c = time.perf_counter(), time.process_time()
        result = fn()
        cpus.append(time.process_time() - c)
        walls.append(time.perf_counter() - w)
    return statistics.median(walls) * 1e3, statistics.median(cpus) * 1e3, result


# --- the host's loops without the native helpers ----------------------------------------------


def loop_distances(stack, ids, queries):
    """One call per segment for the ids still pending, newest first."""
    out = [math.nan] * len(ids)
    pending = list(range(len(ids)))
    for source in stack:
        if not pending:
            break
        (found,) = RabitqIndex.distances_to_many([([source], [ids[i] for i in pending], queries)])
        still = []
        for i, d in zip(pending, found):
            if math.isnan(d):
                still.append(i)
            else:
                out[i] = d
        pending = still
    return out


def per_id_distances(stack, ids, queries):
    """Row by row, crossing into the module once per id and segment."""
    out = []
    for id_ in ids:
        d = math.nan
        for source in stack:
            (found,) = RabitqIndex.distances_to_many([([source], [id_], queries)])
            if not math.isnan(found[0]):
                d = found[0]
                break
        out.append(d)
    return out


def loop_status(stack, ids, metas):
    out = bytearray(len(ids))
    pending = list(range(len(ids)))
    for source in stack:
        if not pending:
            break
        got = RabitqIndex.meta_status_across(
            [source], [ids[i] for i in pending], [metas[i] for i in pending])
        still = []
        for i, s in zip(pending, got):
            if s == 0:
                still.append(i)
            else:
                out[i] = s
        pending = still
    return bytes(out)


def python_fuse(args):
    stacks = [sources for (sources, _t, _q) in args["fill"]]

    def lookup(column, ids, vectors):
        return loop_distances(stacks[column], ids, vectors)

    return python_fusion.fuse(
        args["n_cols"], args["clauses"], args["divs"], args["ban"], args["gates"],
        args["has_should"], [(t, q) for (_s, t, q) in args["fill"]], args["prefer"],
        args["top"], lookup)


# --- cases --------------------------------------------------------------------------------------


def case_distances(stack, ids, dim, runs, rng):
    queries = rng.normal(size=(4, dim)).astype("<f4").tobytes()
    native = timed(lambda: RabitqIndex.distances_to_many([(stack, ids, queries)]), runs)
    loop = timed(lambda: loop_distances(stack, ids, queries), runs)
    per_id = timed(lambda: per_id_distances(stack, ids, queries), max(1, runs // 3))
    same = all((math.isnan(a) and math.isnan(b)) or a == b
               for a, b in zip(native[2][0], loop[2]))
    assert same and len(per_id[2]) == len(ids)
    found = sum(not math.isnan(d) for d in native[2][0])
    return {"case": "distances_to_many", "ids": len(ids), "queries": 4, "found": found,
            "native": native[:2], "per_segment_loop": loop[:2], "per_id_loop": per_id[:2]}


def case_status(stack, ids, runs):
    metas = [meta_text(int(i[3:])) for i in ids]
    native = timed(lambda: RabitqIndex.meta_status_across(stack, ids, metas), runs)
    loop = timed(lambda: loop_status(stack, ids, metas), runs)
    assert native[2] == loop[2] and set(native[2]) == {1}
    return {"case": "meta_status_across", "ids": len(ids), "native": native[:2],
            "per_segment_loop": loop[:2]}


def case_fuse(columns, fuse_rows, hits, dim, runs, rng):
    clauses, fill = [], []
    for c, stack in enumerate(columns):
        chosen = rng.choice(2 * fuse_rows, size=hits, replace=False)
        dists = np.sort(rng.uniform(0.5, 4.0, size=hits))
        clauses.append((c, 1.0 + c, c == 0, [(f"row{int(j)}", float(d))
                                              for j, d in zip(chosen, dists)]))
        fill.append((stack, {f"row{int(j)}" for j in rng.choice(2 * fuse_rows, 50)},
                     [(1.0 + c, rng.normal(size=(1, dim)).astype("<f4").tobytes())]))
    args = dict(n_cols=len(columns), clauses=clauses, divs=[2.0, 3.0, 4.0], ban=None,
                gates=None, has_should=False, fill=fill,
                prefer=[(0.3, 2.0, clauses[1][3][:100])], top=100, parallel=True)
    native = timed(lambda: RabitqIndex.krql_fuse(**args), runs)
    python = timed(lambda: python_fuse(args), max(1, runs // 3))
    got, want = native[2], python[2]
    assert got[0] == want[0] and got[1] == want[1] and got[2] == want[2]
    filled = sum(got[6])
    return {"case": "krql_fuse", "columns": len(columns), "hits_per_column": hits,
            "pooled": len(got[0]), "filled_cells": filled, "native": native[:2],
            "python_fusion": python[:2]}


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=300_000)
    ap.add_argument("--fuse-rows", type=int, default=100_000)
    ap.add_argument("--ids", type=int, default=10_000)
    ap.add_argument("--hits", type=int, default=1_000)
    ap.add_argument("--dim", type=int, default=16)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--workdir", default=None, help="keep the segments here between runs")
    ap.add_argument("--png", default=str(HERE / "bench_cross_source.png"))
    ap.add_argument("--tiny", action="store_true")
    args = ap.parse_args()
    if args.tiny:
        args.rows, args.fuse_rows, args.ids, args.hits, args.runs = 3000, 2000, 300, 100, 2
    workdir = Path(args.workdir) if args.workdir else Path(tempfile.mkdtemp(prefix="kcs-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        rng = np.random.default_rng(11)
        half = args.rows // 2
        # Newest first: rows [0, N), [N/2, 3N/2), [N, 2N).
        stack = [build_segment(workdir / f"seg{s}-{args.rows}-{args.dim}", args.dim,
                               s * half, s * half + args.rows, s) for s in range(3)]
        ids = [f"row{int(j)}" for j in rng.integers(0, 2 * args.rows, size=args.ids)]
        fh = args.fuse_rows
        columns = [[build_segment(workdir / f"col{c}-{s}-{fh}-{args.dim}", args.dim,
                                  s * fh, (s + 1) * fh, 100 + 10 * c + s) for s in range(2)]
                   for c in range(3)]
        results = [
            case_distances(stack, ids, args.dim, args.runs, rng),
            case_status(stack, ids, args.runs),
            case_fuse(columns, fh, args.hits, args.dim, args.runs, rng),
        ]
    finally:
        if not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    threads = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    for r in results:
        r["threads"] = threads
        r["rows"] = args.rows if r["case"] != "krql_fuse" else args.fuse_rows
        print(json.dumps(r))
    print(f"\n{'case':<20} {'native ms (wall/cpu)':>22} {'python loop ms (wall/cpu)':>28} "
          f"{'ratio (wall)':>13}")
    for r in results:
        peer_name = "python_fusion" if r["case"] == "krql_fuse" else "per_segment_loop"
        native, peer = r["native"], r[peer_name]
        print(f"{r['case']:<20} {native[0]:>10.2f} / {native[1]:<9.2f} "
              f"{peer[0]:>14.2f} / {peer[1]:<11.2f} {peer[0] / native[0]:>12.1f}x")
        if "per_id_loop" in r:
            p = r["per_id_loop"]
            print(f"{'  (per-id loop)':<20} {'':>22} {p[0]:>14.2f} / {p[1]:<11.2f} "
                  f"{p[0] / native[0]:>12.1f}x")
    draw(results, args.png)
    return 0


def draw(results, png):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("# matplotlib not installed: no PNG", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(7, 3.5))
    labels, native, peer = [], [], []
    for r in results:
        labels.append(r["case"])
        native.append(r["native"][0])
        peer.append(r["python_fusion" if r["case"] == "krql_fuse" else "per_segment_loop"][0])
    x = np.arange(len(labels))
    ax.bar(x - 0.2, native, 0.4, label="korvane (one call)")
    ax.bar(x + 0.2, peer, 0.4, label="Python loop over per-segment calls")
    ax.set_xticks(x, labels)
    ax.set_ylabel("median wall ms")
    ax.set_yscale("log")
    ax.legend()
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print(f"wrote {png}")


if __name__ == "__main__":
    sys.exit(main())
