#!/usr/bin/env python3
"""korvane k-means (train_centroids + assign_all) against faiss.Kmeans on the same data.

Uses ../shared/data/sift128-imagenet/base.npy (uint8, cast to float32) when present, else
seeded clustered data. Both sides: same k, same training sample size, 10 iterations, the
same thread count; faiss assigns every row with its index after training. Prints a table
and one JSON line per side.

    python3 bench/e2e/bench_kmeans.py [--bench-bin build/rel/bench/micro/kmeans_bench]
        [--k 1000] [--n 1000000] [--threads 2] [--tiny]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_dataset():
    # shared/ sits beside the repository (../shared), or further up for a git worktree.
    d = ROOT
    for _ in range(4):
        d = os.path.dirname(d)
        p = os.path.join(d, "shared", "data", "sift128-imagenet", "base.npy")
        if os.path.exists(p):
            return p
    return os.path.join(ROOT, "..", "shared", "data", "sift128-imagenet", "base.npy")


DATASET = find_dataset()


def load_data(n, seed):
    if os.path.exists(DATASET):
        base = np.load(DATASET, mmap_mode="r")
        return np.ascontiguousarray(base[:n], dtype=np.float32), "sift128-imagenet"
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 10, size=(2000, 128)).astype(np.float32)
    labels = rng.integers(0, len(centres), size=n)
    data = centres[labels] + rng.normal(0, 3, size=(n, 128)).astype(np.float32)
    return data.astype(np.float32), "clustered-seeded"


def run_korvane(binary, data, k, threads):
    with tempfile.NamedTemporaryFile(suffix=".f32") as f:
        data.tofile(f.name)
        out = subprocess.run(
            [binary, f"--input={f.name}", f"--n={data.shape[0]}", f"--dim={data.shape[1]}",
             f"--k={k}", f"--threads={threads}", "--json"],
            check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_faiss(data, k, threads, sample):
    import faiss

    faiss.omp_set_num_threads(threads)
    km = faiss.Kmeans(data.shape[1], k, niter=10, seed=42, verbose=False,
                      max_points_per_centroid=max(1, sample // k), min_points_per_centroid=1)
    c0 = time.process_time()
    t0 = time.perf_counter()
    km.train(data)
    t1 = time.perf_counter()
    dist, _ = km.index.search(data, 1)
    t2 = time.perf_counter()
    c2 = time.process_time()
    return {"bench": "faiss_kmeans", "train_s": t1 - t0, "assign_s": t2 - t1,
            "total_s": t2 - t0, "cpu_s": c2 - c0, "mse": float(dist.mean()), "version": faiss.__version__}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bench-bin", default=os.path.join(ROOT, "build", "rel", "bench", "micro",
                                                        "kmeans_bench"))
    ap.add_argument("--k", type=int, default=1000)
    ap.add_argument("--n", type=int, default=1000000)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--tiny", action="store_true")
    args = ap.parse_args()
    n, k = (20000, 100) if args.tiny else (args.n, args.k)
    data, name = load_data(n, 7)
    n = data.shape[0]
    sample = min(n, max(50000, 40 * k))  # korvane's training sample size
    ours = run_korvane(args.bench_bin, data, k, args.threads)
    try:
        theirs = run_faiss(data, k, args.threads, sample)
    except ImportError:
        theirs = None
    print(f"dataset={name} n={n} dim={data.shape[1]} k={k} sample={sample} "
          f"threads={args.threads}")
    print(f"{'':10}{'train s':>10}{'assign s':>10}{'total s':>10}{'cpu s':>10}{'mse':>14}")
    for label, r in (("korvane", ours), ("faiss", theirs)):
        if r:
            print(f"{label:10}{r['train_s']:>10.3f}{r['assign_s']:>10.3f}"
                  f"{r['total_s']:>10.3f}{r['cpu_s']:>10.3f}{r['mse']:>14.1f}")
    if theirs:
        print(f"ratio korvane/faiss: wall {ours['total_s'] / theirs['total_s']:.2f}, "
              f"cpu {ours['cpu_s'] / theirs['cpu_s']:.2f}")
    else:
        print("faiss not installed (pip install faiss-cpu): no comparison")
    print(json.dumps(ours))
    if theirs:
        print(json.dumps(theirs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
