#!/usr/bin/env python3
"""Metadata queries on one segment of --rows rows, beside DuckDB on the same rows.

The rows carry a 16-d vector and JSON metadata {"brand": one of 20 strings, "cat": one of 100
strings (so an equality on it keeps 1% of the rows), "price": a float in [0, 1000), "stock":
an integer in [0, 50)}. DuckDB holds the same values in a table with typed columns (the
metadata text as well, for the lookups). Cases, each timed as the median of --repeat calls,
and repeated over --runs passes (the table shows the median pass and the spread):
  count_1pct  count_matching('{"cat": "c7"}')          SELECT count(*) ... WHERE cat = 'c7'
  ids_1pct    ids_matching (the same 1%: ~10,000 ids)  SELECT id ... WHERE cat = 'c7'
  and3        count_matching of cat, price < 500 and stock >= 10, and the same SQL
  has_ids     has_ids of 10,000 ids (9,000 present)    ids joined with a table of the ids
  get_meta    get_meta of the same 10,000 ids          the metadata texts by the same join
Both run on one core by default (this process is pinned to one CPU before korvane loads, so
its pool has one thread, and DuckDB gets SET threads = 1); --threads 0 leaves both at the
machine's width. Goals on one core: count_1pct <= 2 ms, ids_1pct <= 3 ms, and3 <= 5 ms,
has_ids <= 5 ms, get_meta <= 20 ms.

The segment is built once and cached (default: $XDG_CACHE_HOME or ~/.cache, under
korvane-bench/); writes bench/out/queries.json and, with matplotlib, bench/out/queries.png.

    python3 bench/e2e/bench_queries.py [--rows 1000000] [--repeat 30] [--runs 3] [--tiny]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[2]
OUT = ROOT / "bench" / "out"
DIM = 16
FILTER_EQ = '{"cat": "c7"}'
FILTER_AND3 = '{"cat": "c7", "price": {"$lt": 500}, "stock": {"$gte": 10}}'
SQL_EQ = "cat = 'c7'"
SQL_AND3 = "cat = 'c7' AND price < 500 AND stock >= 10"


def columns(n: int, seed: int = 7):
    rng = np.random.default_rng(seed)
    return (rng.integers(0, 20, n), rng.integers(0, 100, n),
            np.round(rng.uniform(0, 1000, n), 2), rng.integers(0, 50, n))


def meta_text(brand, cat, price, stock) -> str:
    # Keys sorted, no blanks: the canonical form the segment stores.
    return f'{{"brand":"b{brand}","cat":"c{cat}","price":{price!r},"stock":{stock}}}'


def row_id(i: int) -> str:
    return f"doc-{i:08d}"


def cache_dir() -> Path:
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return Path(base) / "korvane-bench"


def build_segment(korvane, path: Path, n: int) -> None:
    if (path / "manifest.bin").exists():
        return
    brand, cat, price, stock = columns(n)
    metas = [meta_text(b, c, float(p), int(s)) for b, c, p, s in zip(brand, cat, price, stock)]
    vecs = np.random.default_rng(1).normal(size=(n, DIM)).astype("<f4")
    t0 = time.perf_counter()
    korvane.RabitqIndex(str(path), DIM).build(vecs.tobytes(), n, [row_id(i) for i in range(n)],
                                              metas, max(1, int(n ** 0.5)))
    print(f"built {n} rows in {time.perf_counter() - t0:.1f} s at {path}", flush=True)


def build_duckdb(duckdb, n: int, threads: int):
    """The same rows in a DuckDB table with typed columns, loaded from a CSV file."""
    brand, cat, price, stock = columns(n)
    con = duckdb.connect()
    if threads:
        con.execute(f"SET threads = {threads}")
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "rows.csv")
        with open(csv, "w") as f:
            f.write("id\tbrand\tcat\tprice\tstock\tmeta\n")
            for i, (b, c, p, s) in enumerate(zip(brand, cat, price, stock)):
                f.write(f"{row_id(i)}\tb{b}\tc{c}\t{float(p)!r}\t{int(s)}\t"
                        f"{meta_text(b, c, float(p), int(s))}\n")
        con.execute(
            "CREATE TABLE t AS SELECT * FROM read_csv(?, delim = '\t', header = true, "
            "quote = '', escape = '', columns = {'id': 'VARCHAR', 'brand': 'VARCHAR', "
            "'cat': 'VARCHAR', 'price': 'DOUBLE', 'stock': 'INTEGER', 'meta': 'VARCHAR'})",
            [csv])
    return con


def timed(fn, repeat: int, best: list) -> float:
    """The median call in ms; the fastest call is appended to `best`."""
    fn()
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    best.append(min(samples) * 1e3)
    return statistics.median(samples) * 1e3


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--lookups", type=int, default=10_000)
    ap.add_argument("--repeat", type=int, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=1, help="1: one core; 0: all cores")
    ap.add_argument("--cache", type=Path, default=None)
    ap.add_argument("--tiny", action="store_true", help="20,000 rows, to check it runs")
    args = ap.parse_args()
    if args.tiny:
        args.rows, args.lookups, args.repeat, args.runs = 20_000, 1_000, 3, 1
    if args.threads == 1 and hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})  # before the pool starts
    import korvane

    try:
        import duckdb
    except ImportError:
        duckdb = None
        print("duckdb not installed: korvane only (WITH_BENCH=1 make setup)")

    cache = args.cache or cache_dir()
    cache.mkdir(parents=True, exist_ok=True)
    seg = cache / f"queries-{args.rows}-{DIM}"
    build_segment(korvane, seg, args.rows)
    ix = korvane.RabitqIndex(str(seg), DIM)

    rng = np.random.default_rng(3)
    present = [row_id(int(i)) for i in rng.integers(0, args.rows, args.lookups * 9 // 10)]
    absent = [f"missing-{i}" for i in range(args.lookups - len(present))]
    probe = present + absent
    rng.shuffle(probe)

    cases = {
        "count_1pct": (lambda: ix.count_matching(FILTER_EQ), 2.0),
        "ids_1pct": (lambda: ix.ids_matching(FILTER_EQ), 3.0),
        "and3": (lambda: ix.count_matching(FILTER_AND3), 5.0),
        "has_ids": (lambda: ix.has_ids(probe), 5.0),
        "get_meta": (lambda: ix.get_meta(probe), 20.0),
    }
    # The answers must agree before anything is timed.
    eq_ids = ix.ids_matching(FILTER_EQ)
    peer = {}
    if duckdb is not None:
        con = build_duckdb(duckdb, args.rows, args.threads)
        con.execute("CREATE TEMP TABLE probe(pos INTEGER, id VARCHAR)")
        con.executemany("INSERT INTO probe VALUES (?, ?)", list(enumerate(probe)))
        q_has = "SELECT p.pos, t.id IS NOT NULL FROM probe p LEFT JOIN t USING (id) ORDER BY p.pos"
        q_meta = ("SELECT coalesce(t.meta, 'null') FROM probe p LEFT JOIN t USING (id) "
                  "ORDER BY p.pos")
        peer = {
            "count_1pct": lambda: con.execute(f"SELECT count(*) FROM t WHERE {SQL_EQ}").fetchall(),
            "ids_1pct": lambda: con.execute(f"SELECT id FROM t WHERE {SQL_EQ}").fetchall(),
            "and3": lambda: con.execute(f"SELECT count(*) FROM t WHERE {SQL_AND3}").fetchall(),
            "has_ids": lambda: con.execute(q_has).fetchall(),
            "get_meta": lambda: con.execute(q_meta).fetchall(),
        }
        assert peer["count_1pct"]()[0][0] == ix.count_matching(FILTER_EQ) == len(eq_ids)
        assert peer["and3"]()[0][0] == ix.count_matching(FILTER_AND3)
        assert sorted(r[0] for r in peer["ids_1pct"]()) == sorted(eq_ids)
        assert [r[1] for r in peer["has_ids"]()] == ix.has_ids(probe)
        assert [r[0] for r in peer["get_meta"]()] == ix.get_meta(probe)

    results = {name: {"korvane": [], "duckdb": [], "korvane_best": [], "duckdb_best": []}
               for name in cases}
    for _ in range(args.runs):
        for name, (fn, _goal) in cases.items():
            r = results[name]
            r["korvane"].append(timed(fn, args.repeat, r["korvane_best"]))
            if name in peer:
                r["duckdb"].append(timed(peer[name], args.repeat, r["duckdb_best"]))

    print(f"\n{args.rows:,} rows, {args.lookups:,} ids per lookup, "
          f"{'one core' if args.threads == 1 else 'all cores'}; "
          f"median of {args.repeat} calls, median [min-max] over {args.runs} runs, and the "
          f"fastest call (ms)")
    print(f"{'case':<11} {'korvane':>22} {'best':>6} {'duckdb':>22} {'best':>7} "
          f"{'duckdb/korvane':>15} {'goal':>6}")
    summary = {}
    for name, (_fn, goal) in cases.items():
        k = results[name]["korvane"]
        d = results[name]["duckdb"]
        km = statistics.median(k)
        kb = min(results[name]["korvane_best"])
        row = f"{name:<11} {km:8.2f} [{min(k):5.2f}-{max(k):5.2f}] {kb:6.2f}"
        if d:
            dm = statistics.median(d)
            db = min(results[name]["duckdb_best"])
            row += (f" {dm:8.2f} [{min(d):5.2f}-{max(d):5.2f}] {db:7.2f} "
                    f"{dm / km:15.2f}")
        else:
            row += f" {'-':>22} {'-':>7} {'-':>15}"
        row += f" {goal:6.1f}" + ("" if km <= goal else "  (over goal)")
        print(row)
        summary[name] = {"korvane_ms": k, "duckdb_ms": d, "goal_ms": goal,
                         "korvane_best_ms": results[name]["korvane_best"],
                         "duckdb_best_ms": results[name]["duckdb_best"]}
    OUT.mkdir(parents=True, exist_ok=True)
    (OUT / "queries.json").write_text(json.dumps({"rows": args.rows, "lookups": args.lookups,
                                                  "threads": args.threads, "cases": summary},
                                                 indent=1))
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return 0
    names = list(cases)
    x = np.arange(len(names))
    fig, ax = plt.subplots(figsize=(8, 4))
    ax.bar(x - 0.2, [statistics.median(results[n]["korvane"]) for n in names], 0.4,
           label="korvane")
    if peer:
        ax.bar(x + 0.2, [statistics.median(results[n]["duckdb"]) for n in names], 0.4,
               label="duckdb")
    ax.scatter(x, [cases[n][1] for n in names], marker="_", s=400, color="k", label="goal")
    ax.set_xticks(x, names)
    ax.set_ylabel("ms (median)")
    ax.set_yscale("log")
    ax.legend()
    fig.tight_layout()
    fig.savefig(OUT / "queries.png", dpi=120)
    return 0


if __name__ == "__main__":
    sys.exit(main())
