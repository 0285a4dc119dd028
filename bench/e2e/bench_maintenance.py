#!/usr/bin/env python3
"""Maintenance: compact, rebuild and merge_segments against bulk builds of the same rows, and a
FAISS merge of RaBitQ inverted lists as the peer for compact's streaming rate.

On the dev dataset (the first one under ../shared/data/, else generated vectors; --rows rows),
an index is built from the first rows - --delta rows, the last --delta rows are added through
the log and checkpointed (delta rows), and 10% of all rows are deleted. Every case then runs
in its own child process on a fresh copy of that directory, pinned to --threads CPUs:

  compact     wall time, output bytes / wall (GB/s), and the growth of peak RSS (VmHWM after
              the call minus VmHWM after the open) against the segment's size; with --tmpfs
              also on a copy in a tmpfs directory, where fsync costs nothing and the
              software's own rate shows;
  disk        what each work directory's file system allows: 256 MiB written in 16 MiB
              writes and one fsync (tmpfs: the page-cache copy alone);
  rebuild     wall time;
  build-live  a bulk build of the same live rows (the yardstick of compact and rebuild);
  merge       merge_segments of 4 segments of rows/4 rows each into one, wall time and peak
              RSS growth against 2 x the training sample matrix + 64 MiB;
  build-all   a bulk build of those rows (the yardstick of merge);
  faiss       IndexIVFRaBitQ (2 bits) merge_from of a (rows - delta)-row index and a delta-row
              index sharing one trained quantizer: code bytes moved / wall (GB/s);
  search p99  a second process searching in a loop (k 10, nprobe 32): p99 latency while quiet
              and while a compact runs in a third process.

Goals: compact >= 1 GB/s and <= 0.25 x build-live, RSS growth <= 0.5 x segment size;
rebuild <= 1.0 x build-live; merge <= 1.2 x build-all, RSS growth <= 2 x sample + 64 MiB.
Prints one JSON object per case (median of --runs), a table with ratios, and writes a PNG.

    python3 bench/e2e/bench_maintenance.py [--rows 1000000] [--delta 100000] [--threads 2]
        [--runs 3] [--dir DIR] [--tmpfs /dev/shm/DIR]
        [--cases compact,rebuild,build-live,merge,faiss,p99]
        [--keep-compacted DIR] [--png bench/e2e/bench_maintenance.png] [--tiny]

--keep-compacted copies the last compacted directory (disk case) to DIR, for a byte-for-byte
comparison of two builds' outputs (`diff -r` / `cmp`).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402

MiB = 1 << 20

CHILD_PRELUDE = """
import json, os, sys, time
import numpy as np
def vmhwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0
def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:THREADS]))
import korvane
args = json.loads(sys.argv[1])
"""

PREPARE = """
base = np.load(args["base"], mmap_mode="r")
n, dim = base.shape
keep = n - args["delta"]
ix = korvane.RabitqIndex(args["path"], dim)
ids = [f"r{i}" for i in range(n)]
metas = ['{"i": %d, "g": "g%d"}' % (i, i % 16) for i in range(n)]
ix.build(np.ascontiguousarray(base[:keep]).tobytes(), keep, ids[:keep], metas[:keep],
         max(1, int(keep ** 0.5)), seed=42)
ix.set_durability(1 << 30)
for i in range(keep, n):
    ix.add(ids[i], base[i].tobytes(), metas[i])
ix.sync()
ix.flush()
for i in range(0, n, 10):
    ix.delete(ids[i])
ix.sync()
ix.flush()
print(json.dumps({"stats": ix.stats()}))
"""

COMPACT = """
ix = korvane.RabitqIndex(args["path"], args["dim"])
before_bytes = dir_bytes(args["path"])
hwm0 = vmhwm()
t0, c0 = time.perf_counter(), time.process_time()
getattr(ix, args["op"])()
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
hwm1 = vmhwm()
print(json.dumps({"wall": wall, "cpu": cpu, "rss_growth": hwm1 - hwm0, "in_bytes": before_bytes,
                  "out_bytes": dir_bytes(args["path"]), "stats": ix.stats()}))
"""

BUILD = """
base = np.load(args["base"], mmap_mode="r")
idx = np.load(args["rows"]).tolist()
rows = np.ascontiguousarray(base[np.asarray(idx)])
n, dim = rows.shape
ids = [f"r{i}" for i in idx]
metas = ['{"i": %d, "g": "g%d"}' % (i, i % 16) for i in idx]
ix = korvane.RabitqIndex(args["path"], dim)
t0, c0 = time.perf_counter(), time.process_time()
ix.build(rows.tobytes(), n, ids, metas, max(1, int(n ** 0.5)), seed=42)
print(json.dumps({"wall": time.perf_counter() - t0, "cpu": time.process_time() - c0,
                  "out_bytes": dir_bytes(args["path"])}))
"""

MERGE = """
hwm0 = vmhwm()
t0, c0 = time.perf_counter(), time.process_time()
rows, dropped = korvane.merge_segments(args["out"], args["dirs"], [], 0, 0.0, [], None, 2)
wall, cpu = time.perf_counter() - t0, time.process_time() - c0
print(json.dumps({"wall": wall, "cpu": cpu, "rss_growth": vmhwm() - hwm0, "rows": rows,
                  "out_bytes": dir_bytes(args["out"])}))
"""

SEARCH = """
ix = korvane.RabitqIndex(args["path"], args["dim"])
queries = np.load(args["queries"])
stop = args["stop"]
out = []
i = 0
print("ready", flush=True)
while not os.path.exists(stop):
    q = queries[i % len(queries)].tobytes()
    t0 = time.perf_counter()
    ix.search(q, 10, nprobe=32)
    t1 = time.perf_counter()
    out.append((t0, t1 - t0))
    i += 1
print(json.dumps(out))
"""

FAISS = """
import faiss
faiss.omp_set_num_threads(THREADS)
base = np.load(args["base"], mmap_mode="r")
n, dim = base.shape
keep = n - args["delta"]
quantizer = faiss.IndexFlatL2(dim)
big = faiss.IndexIVFRaBitQ(quantizer, dim, max(1, int(n ** 0.5)), faiss.METRIC_L2, True, 2)
big.train(np.ascontiguousarray(base[: min(n, 100000)], dtype="float32"))
small = faiss.clone_index(big)  # trained, empty, the same quantizer and rotation
big.add(np.ascontiguousarray(base[:keep], dtype="float32"))
small.add(np.ascontiguousarray(base[keep:], dtype="float32"))
t0 = time.perf_counter()
big.merge_from(small, 0)
wall = time.perf_counter() - t0
print(json.dumps({"wall": wall, "out_bytes": big.ntotal * (big.code_size + 8)}))
"""


def run_child(code, args, threads, timeout=3600):
    src = textwrap.dedent(CHILD_PRELUDE).replace("THREADS", str(threads)) + textwrap.dedent(
        code).replace("THREADS", str(threads))
    done = subprocess.run([sys.executable, "-c", src, json.dumps(args)], capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout.strip().splitlines()[-1])


def fresh_copy(src, dst):
    for leftover in (dst, dst + ".compacting", dst + ".old", dst + ".broken"):
        shutil.rmtree(leftover, ignore_errors=True)
    shutil.copytree(src, dst)


def disk_rate(work, total=256 * MiB, block=16 * MiB):
    """What the work directory's disk allows: bytes / wall of writing `total` bytes in
    `block` writes and one fsync (as `dd bs=16M count=16 conv=fsync` does)."""
    path = os.path.join(work, "disk-rate.tmp")
    zeros = bytes(block)
    t0 = time.perf_counter()
    with open(path, "wb") as f:
        for _ in range(total // block):
            f.write(zeros)
        f.flush()
        os.fsync(f.fileno())
    wall = time.perf_counter() - t0
    os.remove(path)
    return total / wall


def median_case(runs, make):
    results = [make() for _ in range(runs)]
    walls = [r["wall"] for r in results]
    best = results[walls.index(statistics.median_low(walls))]
    best["walls"] = walls
    return best


def search_during_compact(template, work, dim, queries_file, threads, quiet_s=2.0):
    path = os.path.join(work, "p99")
    fresh_copy(template, path)
    stop = os.path.join(work, "stop")
    if os.path.exists(stop):
        os.remove(stop)
    src = textwrap.dedent(CHILD_PRELUDE).replace("THREADS", str(threads)) + textwrap.dedent(
        SEARCH)
    searcher = subprocess.Popen(
        [sys.executable, "-c", src,
         json.dumps({"path": path, "dim": dim, "queries": queries_file, "stop": stop})],
        stdout=subprocess.PIPE, text=True)
    assert searcher.stdout.readline().strip() == "ready"
    time.sleep(quiet_s)
    t_start = time.perf_counter()
    compact = run_child(COMPACT, {"path": path, "dim": dim, "op": "compact"}, threads)
    t_end = time.perf_counter()
    time.sleep(0.2)
    open(stop, "w").close()
    out, _ = searcher.communicate(timeout=600)
    samples = json.loads(out.strip().splitlines()[-1])
    quiet = [lat for t, lat in samples if t < t_start]
    busy = [lat for t, lat in samples if t_start <= t <= t_end]

    def p99(xs):
        return float(np.percentile(xs, 99)) * 1000 if xs else float("nan")

    return {"quiet_p99_ms": p99(quiet), "compact_p99_ms": p99(busy), "quiet_n": len(quiet),
            "compact_n": len(busy), "compact_wall": compact["wall"]}


ALL_CASES = ("compact", "rebuild", "build-live", "merge", "faiss", "p99")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--delta", type=int, default=100_000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--dir", help="work directory (default: a temporary one)")
    ap.add_argument("--tmpfs", help="a second work directory on tmpfs (e.g. /dev/shm/x): "
                    "compact and the disk line run there too")
    ap.add_argument("--cases", default=",".join(ALL_CASES),
                    help="comma-separated subset of " + ",".join(ALL_CASES))
    ap.add_argument("--keep-compacted", help="copy the last compacted directory here")
    ap.add_argument("--png", default=os.path.join(HERE, "bench_maintenance.png"))
    ap.add_argument("--tiny", action="store_true", help="20,000 rows, one run (smoke test)")
    ap.add_argument("--no-faiss", action="store_true")
    args = ap.parse_args()
    if args.tiny:
        args.rows, args.delta, args.runs = 20_000, 2_000, 1
    wanted = set(args.cases.split(","))
    if wanted - set(ALL_CASES):
        ap.error(f"unknown cases {sorted(wanted - set(ALL_CASES))}")
    if args.no_faiss:
        wanted.discard("faiss")

    data = datasets.load(max_rows=args.rows, max_queries=200)
    base = np.ascontiguousarray(data.base[: args.rows], dtype="<f4")
    n, dim = base.shape
    work = args.dir or tempfile.mkdtemp(prefix="korvane-bench-maint-")
    os.makedirs(work, exist_ok=True)
    base_file = os.path.join(work, "base.npy")
    if not os.path.exists(base_file):
        np.save(base_file, base)
    queries_file = os.path.join(work, "queries.npy")
    np.save(queries_file, np.ascontiguousarray(data.queries, dtype="<f4"))
    print(f"# {data.name}: {n} x {dim}, delta {args.delta}, 10% deleted, threads "
          f"{args.threads}, runs {args.runs}, work dir {work}"
          + (f", tmpfs dir {args.tmpfs}" if args.tmpfs else ""), flush=True)

    template = os.path.join(work, "template")
    t0 = time.perf_counter()
    if not os.path.exists(os.path.join(template, "manifest.bin")):
        prepared = run_child(PREPARE, {"base": base_file, "path": template,
                                       "delta": args.delta}, args.threads)
        print(f"# prepared {prepared['stats']} in {time.perf_counter() - t0:.1f} s", flush=True)
    live_rows = [i for i in range(n) if i % 10 != 0]
    cases = {}
    # (label, work directory) of each file system compact runs on.
    places = [("", work)]
    if args.tmpfs:
        os.makedirs(args.tmpfs, exist_ok=True)
        places.append(("tmpfs", args.tmpfs))

    def op(name, place=work):
        seg = os.path.join(place, "seg")
        src = template if place == work else os.path.join(place, "template")

        def make():
            fresh_copy(src, seg)
            return run_child(COMPACT, {"path": seg, "dim": dim, "op": name}, args.threads)
        return make

    def rows_file(rows, name):
        path = os.path.join(work, name + ".rows.npy")
        np.save(path, np.asarray(rows, dtype=np.int64))
        return path

    def build(rows, name):
        listed = rows_file(rows, name)

        def make():
            path = os.path.join(work, name)
            shutil.rmtree(path, ignore_errors=True)
            return run_child(BUILD, {"base": base_file, "path": path, "rows": listed},
                             args.threads)
        return make

    def label(case, place_label):
        return f"{case} {place_label}".strip()

    disk = {}
    for place_label, place in places:
        if place != work:
            fresh_copy(template, os.path.join(place, "template"))
        disk[place_label] = [disk_rate(place) for _ in range(args.runs)]
        print(json.dumps({"case": label("disk", place_label),
                          "bytes_per_s": disk[place_label]}), flush=True)
    if "compact" in wanted:
        # The file systems alternate run by run, so a change in the machine's load hits both.
        results = {place_label: [] for place_label, _ in places}
        for _ in range(args.runs):
            for place_label, place in places:
                results[place_label].append(op("compact", place)())
        for place_label, _ in places:
            walls = [r["wall"] for r in results[place_label]]
            best = results[place_label][walls.index(statistics.median_low(walls))]
            best["walls"] = walls
            cases[label("compact", place_label)] = best
            print(json.dumps({"case": label("compact", place_label), **best}), flush=True)
        if args.keep_compacted:
            shutil.rmtree(args.keep_compacted, ignore_errors=True)
            shutil.copytree(os.path.join(work, "seg"), args.keep_compacted)
    if "rebuild" in wanted:
        cases["rebuild"] = median_case(args.runs, op("rebuild"))
        print(json.dumps({"case": "rebuild", **cases["rebuild"]}), flush=True)
    if "build-live" in wanted:
        cases["build-live"] = median_case(args.runs, build(live_rows, "build-live"))
        print(json.dumps({"case": "build-live", **cases["build-live"]}), flush=True)

    # Four segments of n/4 rows each, merged into one.
    quarter = n // 4
    if "merge" in wanted:
        parts = []
        for p in range(4):
            path = os.path.join(work, f"part{p}")
            if not os.path.exists(os.path.join(path, "manifest.bin")):
                listed = rows_file(range(p * quarter, (p + 1) * quarter), f"part{p}")
                run_child(BUILD, {"base": base_file, "path": path, "rows": listed},
                          args.threads)
            parts.append(path)

        def merge():
            out = os.path.join(work, "merged")
            shutil.rmtree(out, ignore_errors=True)
            return run_child(MERGE, {"out": out, "dirs": parts}, args.threads)

        cases["merge"] = median_case(args.runs, merge)
        print(json.dumps({"case": "merge", **cases["merge"]}), flush=True)
        cases["build-all"] = median_case(args.runs,
                                         build(list(range(4 * quarter)), "build-all"))
        print(json.dumps({"case": "build-all", **cases["build-all"]}), flush=True)

    if "faiss" in wanted and datasets.have_module("faiss", "faiss"):
        cases["faiss"] = median_case(args.runs, lambda: run_child(
            FAISS, {"base": base_file, "delta": args.delta}, args.threads))
        print(json.dumps({"case": "faiss", **cases["faiss"]}), flush=True)

    p99 = None
    if "p99" in wanted:
        p99 = search_during_compact(template, work, dim, queries_file, args.threads)
        print(json.dumps({"case": "search-p99", **p99}), flush=True)

    # Table.
    w = 4 * quarter
    k = max(1, int(w ** 0.5))
    sample = min(max(40 * k, 50000), 1_000_000, w) * dim * 4
    bl = cases.get("build-live")
    print()
    print(f"{'case':<14}{'wall s':>9}{'cpu s':>8}{'runs':>26}  notes")

    def row(name, case, notes=""):
        walls = str([round(x, 2) for x in case["walls"]])
        cpu = f"{case['cpu']:>8.2f}" if "cpu" in case else f"{'':>8}"
        print(f"{name:<14}{case['wall']:>9.2f}{cpu}{walls:>26}  {notes}")

    for place_label, _ in places:
        rates = disk[place_label]
        print(f"{label('disk', place_label):<14}{'':>9}{'':>8}{'':>26}  "
              f"{statistics.median(rates) / 1e9:.2f} GB/s with fsync (runs "
              f"{[round(x / 1e9, 2) for x in rates]}), 256 MiB in 16 MiB writes")
    for place_label, _ in places:
        c = cases.get(label("compact", place_label))
        if not c:
            continue
        seg_bytes = c["in_bytes"]
        notes = (f"{c['out_bytes'] / c['wall'] / 1e9:.2f} GB/s written "
                 f"({c['out_bytes'] / c['cpu'] / 1e9:.2f} GB per CPU-s; "
                 f"{c['out_bytes'] / 1e6:.0f} MB)")
        if bl:
            notes += f"; {c['wall'] / bl['wall']:.3f}x build-live"
        notes += (f"; RSS growth {c['rss_growth'] / MiB:.0f} MiB = "
                  f"{c['rss_growth'] / seg_bytes:.2f}x segment ({seg_bytes / MiB:.0f} MiB)")
        row(label("compact", place_label), c, notes)
    if "rebuild" in cases:
        row("rebuild", cases["rebuild"],
            f"{cases['rebuild']['wall'] / bl['wall']:.2f}x build-live" if bl else "")
    if bl:
        row("build-live", bl)
    if "merge" in cases:
        m, ba = cases["merge"], cases["build-all"]
        row("merge 4x", m, f"{m['wall'] / ba['wall']:.2f}x build-all; RSS growth "
            f"{m['rss_growth'] / MiB:.0f} MiB vs 2 x sample + 64 MiB = "
            f"{(2 * sample + 64 * MiB) / MiB:.0f} MiB")
        row("build-all", ba)
    if "faiss" in cases:
        f = cases["faiss"]
        row("faiss merge", f, f"{f['out_bytes'] / f['wall'] / 1e9:.2f} GB/s (codes + ids of the "
            "merged lists)")
    if p99:
        print(f"search p99: quiet {p99['quiet_p99_ms']:.2f} ms ({p99['quiet_n']} searches), "
              f"during compact {p99['compact_p99_ms']:.2f} ms ({p99['compact_n']} searches, "
              f"compact {p99['compact_wall']:.2f} s)")

    names = [x for x in ["compact", "compact tmpfs", "rebuild", "build-live", "merge",
                         "build-all"] if x in cases]
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        fig, ax = plt.subplots(figsize=(7, 3.5))
        ax.bar(names, [cases[x]["wall"] for x in names],
               color=[f"C{i}" for i in range(len(names))])
        ax.set_ylabel("wall s (median)")
        ax.set_title(f"korvane maintenance, {data.name} {n} x {dim}, {args.threads} threads")
        fig.tight_layout()
        fig.savefig(args.png, dpi=100)
        print(f"wrote {args.png}")
    except ImportError:
        print("matplotlib not installed: no PNG")
    if not args.dir:
        shutil.rmtree(work, ignore_errors=True)
    if args.tmpfs and not args.dir:
        shutil.rmtree(args.tmpfs, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
