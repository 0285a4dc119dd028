#!/usr/bin/env python3
"""A tour of korvane on real vectors: build an index and show what it wrote.

Uses the first dataset under ../shared/data/ (base.npy) when there is one, else seeded
generated vectors (bench/e2e/datasets.py). Run by `make demo`.

    python3 scripts/demo.py [--rows 200000] [--dir PATH] [--keep]
"""
import argparse
import math
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import korvane

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench", "e2e"))
import datasets  # noqa: E402


def human(n_bytes):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n_bytes < 1024 or unit == "GiB":
            return f"{n_bytes:.0f} {unit}" if unit == "B" else f"{n_bytes:.1f} {unit}"
        n_bytes /= 1024


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=200_000, help="rows to index (default 200000)")
    ap.add_argument("--dir", help="index directory (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the index directory afterwards")
    args = ap.parse_args()

    t0 = time.perf_counter()
    data = datasets.load(max_rows=args.rows, max_queries=1)
    base = np.ascontiguousarray(data.base[: args.rows], dtype="<f4")
    n, dim = base.shape
    origin = "real" if data.real else "generated (no dataset found under shared/data)"
    print(f"dataset      {data.name}: {n} x {dim} float32, {origin}")
    print(f"  loaded in  {time.perf_counter() - t0:.2f} s")

    workdir = args.dir or tempfile.mkdtemp(prefix="korvane-demo-")
    path = os.path.join(workdir, "seg") if not args.dir else args.dir
    n_clusters = max(1, int(math.isqrt(n)))
    ids = [f"row-{i}" for i in range(n)]
    metadatas = [f'{{"row": {i}, "group": "g{i % 16}"}}' for i in range(n)]

    index = korvane.RabitqIndex(path, dim)
    t0 = time.perf_counter()
    index.build(base.tobytes(), n, ids, metadatas, n_clusters, seed=42)
    build_s = time.perf_counter() - t0
    print(f"build        {n} rows, {n_clusters} clusters, 2 bits: {build_s:.2f} s "
          f"({n / build_s:,.0f} rows/s)")

    print(f"files        in {path}")
    total = 0
    for name in sorted(os.listdir(path)):
        size = os.path.getsize(os.path.join(path, name))
        total += size
        print(f"  {name:<16}{size:>14,} B  {human(size):>10}")
    print(f"  {'total':<16}{total:>14,} B  {human(total):>10}"
          f"   (vectors as float32: {human(base.nbytes)})")

    print(f"count        {index.count()}   stats {index.stats()}   fit_count {index.fit_count()}")
    print(f"quant_scale  {index.quant_scale():g}   format_version {index.format_version()}")
    t0 = time.perf_counter()
    ok, messages = index.verify_integrity()
    print(f"verify       ok={ok} messages={messages} ({time.perf_counter() - t0:.2f} s)")

    index.close()
    if not args.keep and not args.dir:
        shutil.rmtree(workdir)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
