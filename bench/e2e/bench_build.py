#!/usr/bin/env python3
"""Bulk build time and peak memory: korvane against faiss IndexIVFRaBitQ and hnswlib.

For the largest dataset under ../shared/data/ (when present) and for seeded generated vectors
(1,000,000 x 128 by default), each system builds on the same float32 rows, with
nlist = n_clusters = floor(sqrt(n)) and 2 bits per element (korvane n_bits 2, faiss
nb_bits 2), hnswlib with M 16 and ef_construction 200. Every build runs in its own child
process pinned to --threads CPUs, so its peak RSS is its own; the child reads the rows from
a raw float32 file, so the input is held once. Prints one JSON object per build, a table
with ratios to korvane, and writes a PNG.

Goals: korvane's build time <= 1.0x faiss IVF-RaBitQ and <= 0.3x hnswlib; its input plus
what the build holds on top of it (RSS sampled during the call) <= input + 1.3 x files written.

    python3 bench/e2e/bench_build.py [--n 1000000] [--threads 2] [--runs 1]
        [--systems korvane,faiss,hnswlib] [--png bench/e2e/bench_build.png] [--tiny]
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

SYSTEMS = ("korvane", "faiss", "hnswlib")


def peak_rss_bytes():
    # VmHWM belongs to this process image; ru_maxrss would also carry the parent's peak
    # across fork and exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def current_rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- child side ------------------------------------------------------------------------

class RssSampler:
    """The largest resident set seen every 5 ms while the block runs (the build releases the
    interpreter lock, so this thread keeps sampling)."""

    def __enter__(self):
        import threading

        self.peak = current_rss_bytes()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.wait(0.005):
            self.peak = max(self.peak, current_rss_bytes())

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, current_rss_bytes())


def worker(args):
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[: args.threads]))
    # Each system's libraries are loaded before the baseline, so it counts only the build.
    __import__({"korvane": "korvane", "faiss": "faiss", "hnswlib": "hnswlib"}[args.worker])
    start_rss = current_rss_bytes()
    result = {"system": args.worker, "n": args.n, "dim": args.dim, "nlist": args.nlist,
              "threads": args.threads}
    if args.worker == "korvane":
        import korvane

        with open(args.input, "rb") as f:
            raw = f.read()  # the bytes build takes, held once
        out = tempfile.mkdtemp(prefix="korvane-bench-", dir=args.workdir)
        path = os.path.join(out, "seg")
        ids = [f"r{i}" for i in range(args.n)]
        metas = [None] * args.n
        index = korvane.RabitqIndex(path, args.dim, n_bits=2)
        before = current_rss_bytes()
        with RssSampler() as sampler:
            t0 = time.perf_counter()
            index.build(raw, args.n, ids, metas, args.nlist)
            result["wall_s"] = time.perf_counter() - t0
        # What the build itself held on top of its input and the caller's Python lists.
        result["build_extra_bytes"] = sampler.peak - before
        result["files_bytes"] = sum(os.path.getsize(os.path.join(path, p))
                                    for p in os.listdir(path))
        result["input_bytes"] = len(raw)
        index.close()
        shutil.rmtree(out)
        result["version"] = "korvane"
    else:
        x = np.fromfile(args.input, dtype="<f4").reshape(args.n, args.dim)
        result["input_bytes"] = x.nbytes
        if args.worker == "faiss":
            import faiss

            faiss.omp_set_num_threads(args.threads)
            t0 = time.perf_counter()
            quantizer = faiss.IndexFlatL2(args.dim)
            index = faiss.IndexIVFRaBitQ(quantizer, args.dim, args.nlist, faiss.METRIC_L2, True, 2)
            index.train(x)
            index.add(x)
            result["wall_s"] = time.perf_counter() - t0
            result["version"] = faiss.__version__
        else:
            import hnswlib

            t0 = time.perf_counter()
            index = hnswlib.Index(space="l2", dim=args.dim)
            index.init_index(max_elements=args.n, ef_construction=200, M=16)
            index.add_items(x, num_threads=args.threads)
            result["wall_s"] = time.perf_counter() - t0
            result["version"] = getattr(hnswlib, "__version__", "hnswlib")
    result["start_rss_bytes"] = start_rss
    result["peak_rss_bytes"] = peak_rss_bytes()
    print(json.dumps(result))


# ---- parent side -----------------------------------------------------------------------

def largest_real_dataset():
    best = None
    for name in datasets.available():
        shape = np.load(datasets.SHARED_DATA / name / "base.npy", mmap_mode="r").shape
        if best is None or shape[0] > best[1]:
            best = (name, shape[0])
    return best[0] if best else None


def write_rows(kind, n, dim, path):
    if kind == "generated":
        rng = np.random.default_rng(7)
        centres = rng.normal(0, 10, size=(max(16, int(math.isqrt(n)) // 2), dim))
        out = np.lib.format.open_memmap(path + ".npy", mode="w+", dtype="<f4", shape=(n, dim))
        for start in range(0, n, 100_000):
            m = min(100_000, n - start)
            out[start:start + m] = (centres[rng.integers(0, len(centres), size=m)]
                                    + rng.normal(0, 3, size=(m, dim)))
        out.flush()
        rows = np.load(path + ".npy", mmap_mode="r")
        os.remove(path + ".npy")
    else:
        rows = np.load(datasets.SHARED_DATA / kind / "base.npy", mmap_mode="r")
        rows = rows[:n] if n else rows
        n = rows.shape[0]
    with open(path, "wb") as f:
        for start in range(0, n, 100_000):
            f.write(np.ascontiguousarray(rows[start:start + 100_000], dtype="<f4").tobytes())
    return n, rows.shape[1]


def run_child(system, path, n, dim, nlist, threads, workdir):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", system, "--input", path,
           "--n", str(n), "--dim", str(dim), "--nlist", str(nlist), "--threads", str(threads),
           "--workdir", workdir]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def installed(system):
    return system == "korvane" or datasets.have_module(system, system)


def mib(b):
    return b / 2**20


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--worker", choices=SYSTEMS, help=argparse.SUPPRESS)
    ap.add_argument("--input", help=argparse.SUPPRESS)
    ap.add_argument("--dim", type=int, default=128, help=argparse.SUPPRESS)
    ap.add_argument("--nlist", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--n", type=int, default=1_000_000, help="rows of the generated set")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--runs", type=int, default=1, help="median of this many builds")
    ap.add_argument("--systems", default=",".join(SYSTEMS))
    ap.add_argument("--png", default=os.path.join(HERE, "bench_build.png"))
    ap.add_argument("--workdir", default=None, help="where the data and the index go")
    ap.add_argument("--tiny", action="store_true", help="a few thousand rows (CI smoke run)")
    args = ap.parse_args()
    if args.worker:
        return worker(args)

    systems = [s for s in args.systems.split(",") if s and installed(s)]
    workdir = tempfile.mkdtemp(prefix="korvane-bench-build-", dir=args.workdir)
    n_generated = 3000 if args.tiny else args.n
    sets = [("generated", n_generated)]
    real = largest_real_dataset()
    if real:
        sets.insert(0, (real, 3000 if args.tiny else None))
    results = []
    try:
        for kind, n in sets:
            path = os.path.join(workdir, "rows.f32")
            n, dim = write_rows(kind, n, args.dim, path)
            nlist = max(1, math.isqrt(n))
            for system in systems:
                runs = [run_child(system, path, n, dim, nlist, args.threads, workdir)
                        for _ in range(args.runs)]
                best = dict(runs[0])
                best["wall_s"] = statistics.median(r["wall_s"] for r in runs)
                best["peak_rss_bytes"] = max(r["peak_rss_bytes"] for r in runs)
                best["dataset"] = kind
                best["runs"] = args.runs
                print(json.dumps(best), flush=True)
                results.append(best)
            os.remove(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print()
    print(f"{'dataset':<20}{'system':<10}{'build s':>10}{'x korvane':>11}"
          f"{'peak MiB':>11}{'x korvane':>11}")
    for kind, _ in sets:
        rows = [r for r in results if r["dataset"] == kind]
        ours = next((r for r in rows if r["system"] == "korvane"), None)
        for r in rows:
            t_ratio = r["wall_s"] / ours["wall_s"] if ours else float("nan")
            m_ratio = r["peak_rss_bytes"] / ours["peak_rss_bytes"] if ours else float("nan")
            print(f"{kind:<20}{r['system']:<10}{r['wall_s']:>10.2f}{t_ratio:>11.2f}"
                  f"{mib(r['peak_rss_bytes']):>11.0f}{m_ratio:>11.2f}")
        if ours:
            extra = ours["build_extra_bytes"]
            print(f"{'':<20}korvane: input {mib(ours['input_bytes']):.0f} MiB + build working "
                  f"set {mib(extra):.0f} MiB = {mib(ours['input_bytes'] + extra):.0f} MiB; goal "
                  f"input + 1.3 x files ({mib(ours['files_bytes']):.0f} MiB) = "
                  f"{mib(ours['input_bytes'] + 1.3 * ours['files_bytes']):.0f} MiB")
    draw(results, sets, args.png)


def draw(results, sets, png):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("# matplotlib not installed: no PNG", file=sys.stderr)
        return
    systems = [s for s in SYSTEMS if any(r["system"] == s for r in results)]
    fig, axes = plt.subplots(1, 2, figsize=(11, 4))
    width = 0.8 / max(1, len(systems))
    for ax, key, label, scale in ((axes[0], "wall_s", "build time (s)", 1.0),
                                  (axes[1], "peak_rss_bytes", "peak RSS (MiB)", 2.0**-20)):
        for j, system in enumerate(systems):
            values = [next((r[key] * scale for r in results
                            if r["dataset"] == kind and r["system"] == system), 0.0)
                      for kind, _ in sets]
            xs = [i + j * width for i in range(len(sets))]
            bars = ax.bar(xs, values, width, label=system)
            ax.bar_label(bars, fmt="%.0f" if scale != 1.0 else "%.1f", fontsize=8)
        ax.set_xticks([i + width * (len(systems) - 1) / 2 for i in range(len(sets))])
        ax.set_xticklabels([next(f"{kind}\n{r['n']:,} x {r['dim']}" for r in results
                                 if r["dataset"] == kind) for kind, _ in sets])
        ax.set_ylabel(label)
        ax.legend()
    threads = results[0]["threads"] if results else 0
    fig.suptitle(f"Bulk build on {threads} threads: nlist = sqrt(n), 2-bit codes; "
                 "hnswlib M 16, ef_construction 200")
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    print(f"wrote {png}")


if __name__ == "__main__":
    sys.exit(main())
