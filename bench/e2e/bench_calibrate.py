#!/usr/bin/env python3
"""nprobe self-calibration: wall time, and how the chosen nprobe does on real queries.

For each dataset (the SIFT dev set under ../shared/data/, all rows or --rows; the real-text
dense 256-d set built by ../shared/data/text/make_text_dataset.py into the cache
~/.cache/korvane-data/text-dev-256, built on first use; seeded generated rows when neither is
there), the index is built once (nlist = floor(sqrt(n)), 2 bits). Then for targets 0.90, 0.95
and 0.97, calibrate_nprobe(200 samples, k 10, grid [8, 16, 32, 64, 128], rerank 500) runs in
the foreground (data-parallel pool) and with background=True (maintenance pool), --repeat
times each; the median wall time is reported. Each answer is checked against a peer run side
by side: the offline sweep a user would otherwise do, searching the dataset's real queries at
every grid value and picking the smallest nprobe whose recall@10 reaches the target (the
"oracle"). The table shows the chosen nprobe, the recall@10 of the real queries at it, its
distance from the target, the oracle's nprobe, the recall@10 the sample queries themselves
reach at the chosen nprobe (recomputed here from the same seeded draw) and the time the
calibration took against the time of the sweep. Wall times on a shared machine depend on its
load, so the CPU seconds the process used (all threads) are shown beside them: on two otherwise
idle cores the wall time is about half of them.

Run with 2 CPUs for the figure the goal refers to (taskset -c 0,1 on a bigger machine).
Goal: <= 5 s per calibration on 2 threads for the ~1M-row SIFT set.

    python3 bench/e2e/bench_calibrate.py [--rows N] [--repeat 3] [--datasets sift,text]
        [--png bench/out/bench_calibrate.png] [--tiny]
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

sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
from reference import int8 as int8_ref  # noqa: E402

import korvane  # noqa: E402

K = 10
GRID = [8, 16, 32, 64, 128]
TARGETS = (0.90, 0.95, 0.97)
SAMPLES = 200
RERANK = 500
TEXT_CACHE = os.path.expanduser("~/.cache/korvane-data")
TEXT_NAME = "text-dev-256"
TEXT_SCRIPT = datasets.SHARED_DATA / "text" / "make_text_dataset.py"


def text_dataset_dir():
    """The real-text dense set, generated into the cache on first use; None without it.

    Another benchmark may build the same cache at the same time, so each builder writes into
    its own temporary folder and renames it into place; the first rename wins and the loser's
    copy is dropped. A folder counts as finished when its info.json exists (written last)."""
    final = os.path.join(TEXT_CACHE, TEXT_NAME)
    if os.path.isfile(os.path.join(final, "info.json")):
        return final
    if not TEXT_SCRIPT.is_file():
        print(f"# {TEXT_SCRIPT} not found: text set skipped", file=sys.stderr)
        return None
    os.makedirs(TEXT_CACHE, exist_ok=True)
    tmp = tempfile.mkdtemp(prefix=f".{TEXT_NAME}.", dir=TEXT_CACHE)
    print(f"# building the text set into {tmp} (a few minutes)", file=sys.stderr)
    child = subprocess.run([sys.executable, str(TEXT_SCRIPT), "--out", tmp])
    if child.returncode != 0 or not os.path.isfile(os.path.join(tmp, "info.json")):
        shutil.rmtree(tmp, ignore_errors=True)
        print(f"# text set generator failed (status {child.returncode}; 2 means a missing "
              "package, see its message): text set skipped", file=sys.stderr)
        return None
    try:
        os.rename(tmp, final)
    except OSError:  # someone else finished first (or left a half-built folder)
        shutil.rmtree(tmp, ignore_errors=True)
        if not os.path.isfile(os.path.join(final, "info.json")):
            print(f"# {final} exists but is unfinished: text set skipped", file=sys.stderr)
            return None
    return final


def load_text():
    folder = text_dataset_dir()
    if folder is None:
        return None
    base = np.load(os.path.join(folder, "dense.npy")).astype(np.float32)
    queries = np.load(os.path.join(folder, "queries_dense.npy")).astype(np.float32)
    gt = np.load(os.path.join(folder, "gt_dense.npy")).astype(np.int64)
    return datasets.Dataset("text-dev-256 (dense)", base, queries, gt, real=True)


def build(data, workdir):
    """The built index and its directory."""
    base = np.ascontiguousarray(data.base, dtype="<f4")
    n, dim = base.shape
    path = os.path.join(workdir, data.name.split()[0])
    index = korvane.RabitqIndex(path, dim)
    t0 = time.perf_counter()
    index.build(base.tobytes(), n, [str(i) for i in range(n)], ["null"] * n,
                max(1, math.isqrt(n)), seed=42)
    print(f"# {data.name}: built {n} x {dim} in {time.perf_counter() - t0:.1f} s",
          file=sys.stderr)
    return index, path


def sample_curve(index, path, seed=1234):
    """recall@10 of the calibration's own sample queries at every grid value, recomputed here:
    the same seeded draw of rows, each row's int8 copy dequantised as the query, its exact 10
    nearest other rows among the dequantised rows (float distances, which rank like the
    module's int8 distance up to rare near-ties) and the module's search at each nprobe."""
    ids = int8_ref.main_ids(path)
    slot_of = {ident: s for s, ident in enumerate(ids)}
    dim, *_, n, _seed, _scale = int8_ref.manifest_head(path)
    orig = np.fromfile(os.path.join(path, "orig.bin"), dtype=np.uint8).reshape(n, dim)
    exps = np.fromfile(os.path.join(path, "origscale.bin"), dtype=np.uint8).reshape(n, 8)[:, 4]
    scale = np.ldexp(np.float32(1), np.maximum(exps.astype(np.int32), 2) - 128)
    rows = ((orig.astype(np.float32) - np.float32(128)) / np.float32(127)
            * scale.astype(np.float32)[:, None])
    del orig
    live = list(range(n))
    x = seed ^ 0x9E3779B97F4A7C15
    mask = (1 << 64) - 1
    for j in range(min(SAMPLES, n)):
        x ^= (x << 13) & mask
        x ^= x >> 7
        x ^= (x << 17) & mask
        r = j + x % (n - j)
        live[j], live[r] = live[r], live[j]
    slots = live[:SAMPLES]
    queries = rows[slots]
    near = datasets.exact_knn(rows, queries, K + 1)
    del rows
    truth = [set([int(t) for t in row if t != s][:K]) for row, s in zip(near, slots)]
    curve = {}
    for nprobe in GRID:
        hits = 0
        for q, own, t in zip(queries, slots, truth):
            found = [slot_of[i] for i, _ in index.search(q.astype("<f4").tobytes(), K + 1,
                                                         nprobe=nprobe, rerank=RERANK)]
            hits += len(set([f for f in found if f != own][:K]) & t)
        curve[nprobe] = hits / (K * len(slots))
    return curve


def real_recall(index, queries, gt, nprobe):
    """recall@10 of the real queries at `nprobe`, and the seconds the pass took."""
    t0 = time.perf_counter()
    hits = 0
    for q, truth in zip(queries, gt):
        found = {int(i) for i, _ in index.search(q, K, nprobe=nprobe, rerank=RERANK)}
        hits += len(found & {int(t) for t in truth[:K]})
    return hits / (K * len(queries)), time.perf_counter() - t0


def run_dataset(data, workdir, repeat):
    index, path = build(data, workdir)
    queries = [np.ascontiguousarray(q, dtype="<f4").tobytes() for q in data.queries]
    # The peer: an offline sweep over the real queries at every grid value.
    sweep = {}
    sweep_s = 0.0
    for nprobe in GRID:
        sweep[nprobe], seconds = real_recall(index, queries, data.gt, nprobe)
        sweep_s += seconds
    samples = sample_curve(index, path)
    print(json.dumps({"dataset": data.name, "sweep": sweep, "sample_curve": samples,
                      "sweep_s": round(sweep_s, 2)}))
    rows = []
    for target in TARGETS:
        times = {"foreground": [], "background": []}
        cpu = {"foreground": [], "background": []}
        answers = set()
        for _ in range(repeat):
            for mode in times:
                c0, t0 = time.process_time(), time.perf_counter()
                chosen = index.calibrate_nprobe(SAMPLES, K, target, GRID, rerank=RERANK,
                                                background=(mode == "background"))
                times[mode].append(time.perf_counter() - t0)
                cpu[mode].append(time.process_time() - c0)
                answers.add(chosen)
        assert len(answers) == 1, f"answers differ between runs or modes: {answers}"
        chosen = answers.pop()
        oracle = next((p for p in GRID if sweep[p] >= target), GRID[-1])
        row = {
            "dataset": data.name, "target": target, "chosen": chosen,
            "real_recall": round(sweep[chosen], 4), "miss": round(sweep[chosen] - target, 4),
            "oracle": oracle, "sample_recall": round(samples[chosen], 4),
            "fg_s": round(statistics.median(times["foreground"]), 2),
            "bg_s": round(statistics.median(times["background"]), 2),
            "fg_cpu_s": round(statistics.median(cpu["foreground"]), 2),
            "bg_cpu_s": round(statistics.median(cpu["background"]), 2),
            "runs_s": {m: [round(t, 2) for t in ts] for m, ts in times.items()},
            "sweep_s": round(sweep_s, 2),
        }
        print(json.dumps(row))
        rows.append(row)
    index.close()
    return rows, sweep, samples


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("# matplotlib not installed: no plot", file=sys.stderr)
        return
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for (name, (rows, sweep, samples)), colour in zip(results.items(), ("C0", "C1", "C2")):
        ax.plot(GRID, [sweep[p] for p in GRID], "-o", color=colour,
                label=f"{name}: real queries")
        ax.plot(GRID, [samples[p] for p in GRID], "--", color=colour,
                label=f"{name}: the calibration's sample rows")
        by_nprobe = {}
        for r in rows:
            by_nprobe.setdefault(r["chosen"], []).append(f"{r['target']:.2f}")
        for nprobe, targets in by_nprobe.items():
            ax.plot([nprobe], [sweep[nprobe]], "*", color=colour, markersize=14)
            ax.annotate("target " + " / ".join(targets), (nprobe, sweep[nprobe]),
                        textcoords="offset points", xytext=(6, -12), fontsize=8)
    for t in TARGETS:
        ax.axhline(t, color="grey", linewidth=0.6, linestyle=":")
    ax.set_xscale("log", base=2)
    ax.set_xticks(GRID, [str(g) for g in GRID])
    ax.set_xlabel("nprobe")
    ax.set_ylabel("recall@10")
    ax.set_title("calibrate_nprobe: chosen nprobe (stars) for targets 0.90 / 0.95 / 0.97")
    ax.legend(fontsize=8, loc="lower right")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    print(f"# plot: {path}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, help="cut the SIFT base to its first rows")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--datasets", default="sift,text")
    ap.add_argument("--png", default=os.path.join(HERE, "..", "out", "bench_calibrate.png"))
    ap.add_argument("--tiny", action="store_true", help="20,000 generated rows, one run")
    args = ap.parse_args()

    chosen = args.datasets.split(",")
    loaded = []
    if args.tiny:
        loaded.append(datasets.generated(n=20_000, n_queries=100))
        args.repeat = 1
    else:
        if "sift" in chosen:
            loaded.append(datasets.load("sift128-imagenet", max_rows=args.rows))
        if "text" in chosen:
            text = load_text()
            if text is not None:
                loaded.append(text)
    workdir = tempfile.mkdtemp(prefix="korvane-bench-calibrate-")
    results = {}
    try:
        for data in loaded:
            results[data.name] = run_dataset(data, workdir, args.repeat)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    print(f"\n{'dataset':<26}{'target':>7}{'chosen':>7}{'real r@10':>10}{'- target':>9}"
          f"{'oracle':>7}{'sample':>7}{'fg s':>7}{'bg s':>7}{'fg cpu':>7}{'bg cpu':>7}"
          f"{'sweep s':>9}")
    for rows, _, _ in results.values():
        for r in rows:
            print(f"{r['dataset']:<26}{r['target']:>7.2f}{r['chosen']:>7}"
                  f"{r['real_recall']:>10.4f}{r['miss']:>+9.4f}{r['oracle']:>7}"
                  f"{r['sample_recall']:>7.3f}{r['fg_s']:>7.2f}{r['bg_s']:>7.2f}"
                  f"{r['fg_cpu_s']:>7.2f}{r['bg_cpu_s']:>7.2f}{r['sweep_s']:>9.2f}")
    plot(results, args.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
