#!/usr/bin/env python3
"""Write throughput, checkpoint time and log replay time, beside SQLite as the reference.

Rows are 128-d float32 vectors with about 100 bytes of JSON metadata. Each case runs in
fresh child processes on a freshly built index (--base rows), and reports the median of
--runs repeats:
  - adds/s for durability interval 1 (an fsync per add), interval 64, and time mode 10 ms,
    from 1 process and from 2 processes at once on one directory (their summed rate);
  - the same rows inserted by Python's sqlite3 in WAL mode (vector as a blob, metadata as
    text, INSERT OR REPLACE), paired with the korvane mode of the same durability:
      interval 1  ~ synchronous=FULL, one transaction per row (an fsync per row);
      interval 64 ~ synchronous=FULL, one transaction per 64 rows (an fsync per 64 rows; a
                    power loss may lose up to 63 rows in both);
      time 10 ms  ~ synchronous=NORMAL, one transaction per row. NORMAL in WAL mode never
                    fsyncs on commit, only when the WAL is checkpointed, so a power loss may
                    lose any number of recent commits; time mode is the closest korvane mode
                    and still the stricter one (it fsyncs at least every 10 ms of adds).
    interval 64 is also shown beside NORMAL, a comparison that favours SQLite;
  - checkpoint (flush) time of --delta delta rows;
  - open time of an index whose log holds --delta logged adds (the replay).
Prints one JSON object per case, then a table. Goals: at least SQLite's rate in each
matching durability mode; replay of 100,000 ops under 1 s.

    python3 bench/e2e/bench_writes.py [--adds 2000] [--delta 100000] [--runs 3] [--tiny]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

DIM = 128

ADDER = r"""
import sys, time, json
import numpy as np
import korvane
path, who, n, interval, sync_ms, start_at = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
rng = np.random.default_rng(int.from_bytes(who.encode(), "little"))
rows = rng.standard_normal((n, DIM)).astype("<f4")
meta = [json.dumps({"title": f"document {who}-{i}", "tags": ["alpha", "beta"], "n": i,
                    "lang": "en", "pad": "x" * 20}) for i in range(n)]
ix = korvane.RabitqIndex(path, DIM)
ix.set_durability(interval)
ix.set_wal_sync_ms(sync_ms)
while time.time() < start_at:
    time.sleep(0.001)
t0 = time.perf_counter()
for i in range(n):
    ix.add(f"{who}-{i}", rows[i].tobytes(), meta[i])
print(time.perf_counter() - t0)
""".replace("DIM", str(DIM))

SQLITE = r"""
import sqlite3, sys, time, json
import numpy as np
path, who, n, sync, per_commit, start_at = sys.argv[1], sys.argv[2], int(sys.argv[3]), \
    sys.argv[4], int(sys.argv[5]), float(sys.argv[6])
rng = np.random.default_rng(int.from_bytes(who.encode(), "little"))
rows = rng.standard_normal((n, DIM)).astype("<f4")
meta = [json.dumps({"title": f"document {who}-{i}", "tags": ["alpha", "beta"], "n": i,
                    "lang": "en", "pad": "x" * 20}) for i in range(n)]
db = sqlite3.connect(path, timeout=60, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute(f"PRAGMA synchronous={sync}")
while time.time() < start_at:
    time.sleep(0.001)
t0 = time.perf_counter()
for i in range(n):
    if per_commit > 1 and i % per_commit == 0:
        db.execute("BEGIN")
    db.execute("INSERT OR REPLACE INTO rows VALUES (?, ?, ?)",
               (f"{who}-{i}", rows[i].tobytes(), meta[i]))
    if per_commit > 1 and (i % per_commit == per_commit - 1 or i == n - 1):
        db.execute("COMMIT")
print(time.perf_counter() - t0)
""".replace("DIM", str(DIM))

TIMED = r"""
import sys, time
import korvane
path, what = sys.argv[1], sys.argv[2]
t0 = time.perf_counter()
ix = korvane.RabitqIndex(path, DIM)
opened = time.perf_counter() - t0
if what == "open":
    print(opened, ix.stats())
else:
    t0 = time.perf_counter()
    ix.flush()
    print(time.perf_counter() - t0, ix.stats())
""".replace("DIM", str(DIM))


def env():
    import korvane
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join([os.path.dirname(korvane.__file__)] + sys.path)
    return e


def build(path, n):
    import korvane
    rng = np.random.default_rng(1)
    base = rng.standard_normal((n, DIM)).astype("<f4")
    ix = korvane.RabitqIndex(path, DIM)
    ix.build(base.tobytes(), n, [f"base-{i}" for i in range(n)],
             [json.dumps({"n": i}) for i in range(n)], max(1, int(n ** 0.5)), seed=3)
    ix.close()


def run_parallel(script, args_of, procs):
    """Starts `procs` children together; returns their summed rows/s."""
    start_at = time.time() + 1.0
    children = [subprocess.Popen([sys.executable, "-c", script] + args_of(p) + [str(start_at)],
                                 stdout=subprocess.PIPE, text=True, env=env())
                for p in range(procs)]
    outs = [c.communicate()[0] for c in children]
    assert all(c.returncode == 0 for c in children), outs
    return [float(o.split()[0]) for o in outs]


def korvane_rate(work, base, n, procs, interval, sync_ms):
    path = os.path.join(work, "seg")
    shutil.rmtree(path, ignore_errors=True)
    build(path, base)
    secs = run_parallel(ADDER, lambda p: [path, f"w{p}", str(n), str(interval), str(sync_ms)],
                        procs)
    return sum(n / s for s in secs)


def sqlite_rate(work, n, procs, sync, per_commit):
    import sqlite3
    path = os.path.join(work, "ref.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE rows (id TEXT PRIMARY KEY, vec BLOB, meta TEXT)")
    db.commit()
    db.close()
    secs = run_parallel(SQLITE, lambda p: [path, f"w{p}", str(n), sync, str(per_commit)], procs)
    return sum(n / s for s in secs)


def timed(path, what):
    out = subprocess.run([sys.executable, "-c", TIMED, path, what], capture_output=True,
                         text=True, env=env(), check=True).stdout.split(maxsplit=1)
    return float(out[0]), out[1].strip()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--adds", type=int, default=2000, help="adds per process and case")
    ap.add_argument("--base", type=int, default=20000, help="rows of the built index")
    ap.add_argument("--delta", type=int, default=100_000, help="rows for checkpoint/replay")
    ap.add_argument("--runs", type=int, default=3, help="repeats per case (median)")
    ap.add_argument("--tiny", action="store_true", help="a smoke run at a tiny size")
    args = ap.parse_args()
    if args.tiny:
        args.adds, args.base, args.delta, args.runs = 50, 500, 500, 1

    work = tempfile.mkdtemp(prefix="korvane-bench-writes-")
    results = []

    def report(case, value, unit, **extra):
        row = {"bench": "writes", "case": case, unit: round(value, 4), **extra}
        print(json.dumps(row), flush=True)
        results.append(row)

    try:
        # (korvane mode, interval, sync_ms, SQLite synchronous, rows per SQLite commit)
        modes = [("interval 1", 1, 0, "FULL", 1), ("interval 64", 64, 0, "FULL", 64),
                 ("interval 64", 64, 0, "NORMAL", 1), ("time 10 ms", 1, 10, "NORMAL", 1)]
        for procs in (1, 2):
            ours_by_mode = {}
            for name, interval, sync_ms, sqlite_sync, per_commit in modes:
                n = args.adds if interval > 1 or sync_ms else max(10, args.adds // 4)
                if (interval, sync_ms) not in ours_by_mode:
                    ours_by_mode[interval, sync_ms] = statistics.median(
                        korvane_rate(work, args.base, n, procs, interval, sync_ms)
                        for _ in range(args.runs))
                ours = ours_by_mode[interval, sync_ms]
                ref = statistics.median(sqlite_rate(work, n, procs, sqlite_sync, per_commit)
                                        for _ in range(args.runs))
                sqlite_mode = sqlite_sync + (f"/{per_commit}" if per_commit > 1 else "")
                report(f"adds {name} vs {sqlite_mode}, {procs} proc", ours, "rows_per_s",
                       procs=procs, sqlite_sync=sqlite_sync, sqlite_rows_per_commit=per_commit,
                       sqlite_rows_per_s=round(ref, 1), ratio=round(ours / ref, 3))

        # A log of --delta adds: replayed by an open, then checkpointed.
        path = os.path.join(work, "seg")
        shutil.rmtree(path, ignore_errors=True)
        build(path, args.base)
        per = args.delta // 2
        run_parallel(ADDER, lambda p: [path, f"d{p}", str(per), "100000", "0"], 2)
        log_mb = os.path.getsize(os.path.join(path, "wal.bin")) / 2**20
        opens = [timed(path, "open") for _ in range(args.runs)]
        report("open replaying the log", statistics.median(t for t, _ in opens), "seconds",
               logged_ops=2 * per, wal_mib=round(log_mb, 1), stats=opens[0][1])
        t, stats = timed(path, "flush")
        report("checkpoint", t, "seconds", delta_rows=2 * per, stats=stats,
               delta_mib=round(os.path.getsize(os.path.join(path, "delta.bin")) / 2**20, 1))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print()
    print(f"{'case':<40}{'korvane':>14}{'sqlite':>14}{'ratio':>8}")
    for r in results:
        if "rows_per_s" in r:
            print(f"{r['case']:<40}{r['rows_per_s']:>12,.0f}/s{r['sqlite_rows_per_s']:>12,.0f}/s"
                  f"{r['ratio']:>8.2f}")
        else:
            print(f"{r['case']:<40}{r['seconds']:>13.3f}s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
