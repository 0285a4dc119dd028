"""A collection larger than one segment, spread over the workers of a Dask cluster.

Each worker builds the segments assigned to it, each in its own directory under the worker's
folder, and keeps their handles open. A search fans the queries out to every segment (one task
per segment, run by the worker that owns its directory) and merges the per-segment top k by
distance: a row lives in exactly one segment, so the merged list is the top k of the union.
`fold` merges all segments into one on a worker
(the segment directories must then be readable there: one machine, or shared storage).

    python examples/dask_segments.py [--rows 20000] [--dim 64] [--segments 4] [--workers 2]
        [--queries 200] [--k 10] [--workdir DIR]

Without --scheduler it starts a LocalCluster of --workers processes; with
--scheduler tcp://host:8786 it uses a running cluster. `docs/design.md` sizes this for 100M
and 1B rows.
"""

from __future__ import annotations

import argparse
import heapq
import json
import math
import os
import shutil
import tempfile
import threading
import time
from collections.abc import Sequence

import numpy as np
from distributed import Client, LocalCluster, get_worker

import korvane

Hit = tuple[str, float]
# ---- on the workers -----------------------------------------------------------------------

def _open_handle(directory: str, dim: int) -> korvane.RabitqIndex:
    """The worker's open handle on `directory`, opened once and kept for later tasks."""
    worker = get_worker()
    lock = worker.__dict__.setdefault("_korvane_lock", threading.Lock())
    with lock:
        handles = worker.__dict__.setdefault("_korvane_handles", {})
        if directory not in handles:
            handles[directory] = korvane.RabitqIndex(directory, dim)
        return handles[directory]


def build_segment(directory: str, ids: list[str], vectors: np.ndarray,
                  metadatas: list[str | None], seed: int) -> tuple[str, str, int, float]:
    """Builds one segment in `directory` (its parent is created). Returns the directory, the
    worker's address, the row count and the build time in seconds."""
    t0 = time.perf_counter()
    os.makedirs(os.path.dirname(directory), exist_ok=True)
    n, dim = vectors.shape
    index = _open_handle(directory, dim)
    index.build(np.ascontiguousarray(vectors, dtype="<f4").tobytes(), n, ids, metadatas,
                max(1, math.isqrt(n)), seed=seed)
    return directory, get_worker().address, index.count(), time.perf_counter() - t0


def search_segment(directory: str, queries: np.ndarray, k: int, nprobe: int,
                   rerank: int) -> list[list[Hit]]:
    """Each query's top k in one segment: [(id, squared distance)] nearest first."""
    index = _open_handle(directory, queries.shape[1])
    return [index.search(q.tobytes(), k, nprobe=nprobe, rerank=rerank) for q in queries]


def merge_on_worker(out: str, dirs: list[str], n_bits: int,
                    seed: int) -> tuple[int, str]:
    """Folds the segments into one new segment at `out` (inputs are only read)."""
    if os.path.exists(out):
        shutil.rmtree(out)
    rows, _dropped = korvane.merge_segments(out, dirs, [], 0, 0.0, [], None, n_bits, seed)
    return rows, get_worker().address


# ---- on the client ------------------------------------------------------------------------

def merge_topk(per_segment: Sequence[Sequence[Sequence[Hit]]], k: int) -> list[list[Hit]]:
    """per_segment[s][q] is segment s's answer to query q; returns each query's k nearest of
    all segments' answers, by distance and then id (a total order, so merges agree)."""
    n_queries = len(per_segment[0]) if per_segment else 0
    return [heapq.nsmallest(k, (h for seg in per_segment for h in seg[q]),
                            key=lambda h: (h[1], h[0]))
            for q in range(n_queries)]


class DaskSegments:
    """A collection of korvane segments on the workers of `client`."""

    def __init__(self, client: Client, root: str, n_bits: int = 2, seed: int = 42):
        self.client = client
        self.root = root
        self.n_bits = n_bits
        self.seed = seed
        self.segments: list[tuple[str, str]] = []  # (directory, owning worker address)

    def build(self, ids: Sequence[str], vectors: np.ndarray,
              metadatas: Sequence[str | None] | None, n_segments: int) -> list[float]:
        """Partitions the rows into `n_segments` contiguous parts, assigned to the workers
        round robin; each worker builds its parts under root/<worker>/. Returns the build
        times of the segments."""
        workers = sorted(self.client.scheduler_info()["workers"])
        if not workers:
            raise RuntimeError("the cluster has no workers")
        if metadatas is None:
            metadatas = [None] * len(ids)
        bounds = np.linspace(0, len(ids), n_segments + 1).astype(int)
        futures = []
        for s in range(n_segments):
            lo, hi = bounds[s], bounds[s + 1]
            if lo == hi:
                continue
            w = s % len(workers)
            directory = os.path.join(self.root, f"worker-{w}", f"seg-{s:04d}")
            futures.append(self.client.submit(
                build_segment, directory, list(ids[lo:hi]), vectors[lo:hi],
                list(metadatas[lo:hi]), self.seed + s, workers=[workers[w]],
                allow_other_workers=False, pure=False))
        built = self.client.gather(futures)
        self.segments = [(d, addr) for d, addr, _, _ in built]
        return [secs for _, _, _, secs in built]

    def search_per_segment(self, queries: np.ndarray, k: int, nprobe: int = 32,
                           rerank: int = 400) -> list[list[list[Hit]]]:
        """Every segment's own top k for every query, in segment order."""
        queries = np.ascontiguousarray(queries, dtype="<f4")
        shared = self.client.scatter(queries, broadcast=True)
        futures = [self.client.submit(search_segment, d, shared, k, nprobe, rerank,
                                      workers=[addr], allow_other_workers=False, pure=False)
                   for d, addr in self.segments]
        return self.client.gather(futures)

    def search(self, queries: np.ndarray, k: int, nprobe: int = 32,
               rerank: int = 400) -> list[list[Hit]]:
        return merge_topk(self.search_per_segment(queries, k, nprobe, rerank), k)

    def fold(self, out: str) -> tuple[int, str]:
        """Merges every segment into one at `out` on the first segment's worker. Returns
        (rows, worker)."""
        dirs = [d for d, _ in self.segments]
        return self.client.submit(merge_on_worker, out, dirs, self.n_bits, self.seed,
                                  workers=[self.segments[0][1]], pure=False).result()


# ---- a run on generated data ---------------------------------------------------------------

def make_data(n: int, dim: int, n_queries: int, seed: int = 0) -> tuple[np.ndarray, np.ndarray]:
    """Clustered float32 rows (a mixture of Gaussians) and queries drawn near them."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((max(4, n // 500), dim), dtype=np.float32) * 4
    base = centres[rng.integers(0, len(centres), n)] + rng.standard_normal((n, dim),
                                                                          dtype=np.float32)
    queries = base[rng.integers(0, n, n_queries)] + 0.5 * rng.standard_normal(
        (n_queries, dim), dtype=np.float32)
    return base.astype(np.float32), queries.astype(np.float32)


def brute_force(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    d = ((queries[:, None, :].astype(np.float64) - base[None, :, :]) ** 2).sum(-1)
    return np.argsort(d, axis=1, kind="stable")[:, :k]


def recall_at_k(found: Sequence[Sequence[Hit]], truth: np.ndarray, ids: Sequence[str],
                k: int) -> float:
    hits = sum(len({i for i, _ in f[:k]} & {ids[j] for j in t[:k]})
               for f, t in zip(found, truth))
    return hits / (k * len(truth))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rows", type=int, default=20_000)
    ap.add_argument("--dim", type=int, default=64)
    ap.add_argument("--segments", type=int, default=4)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--queries", type=int, default=200)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--nprobe", type=int, default=32)
    ap.add_argument("--scheduler", help="address of a running scheduler")
    ap.add_argument("--workdir", help="where segments go (default: a temporary folder)")
    a = ap.parse_args()

    workdir = a.workdir or tempfile.mkdtemp(prefix="korvane-dask-")
    base, queries = make_data(a.rows, a.dim, a.queries)
    ids = [f"row-{i}" for i in range(a.rows)]
    metas = [json.dumps({"part": i % 7}) for i in range(a.rows)]

    cluster = None
    if a.scheduler:
        client = Client(a.scheduler)
    else:
        cluster = LocalCluster(n_workers=a.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None,
                               local_directory=os.path.join(workdir, "dask"))
        client = Client(cluster)
    try:
        coll = DaskSegments(client, os.path.join(workdir, "segments"))
        t0 = time.perf_counter()
        times = coll.build(ids, base, metas, a.segments)
        print(f"build     {a.rows} x {a.dim} in {len(coll.segments)} segments on "
              f"{len({w for _, w in coll.segments})} workers: {time.perf_counter() - t0:.2f} s"
              f" (segments {min(times):.2f}-{max(times):.2f} s)")
        t0 = time.perf_counter()
        found = coll.search(queries, a.k, nprobe=a.nprobe)
        secs = time.perf_counter() - t0
        truth = brute_force(base, queries, a.k)
        print(f"search    {len(queries)} queries fanned out to every segment: {secs:.2f} s, "
              f"recall@{a.k} {recall_at_k(found, truth, ids, a.k):.3f} against brute force")
        t0 = time.perf_counter()
        rows, worker = coll.fold(os.path.join(workdir, "merged"))
        merged = korvane.RabitqIndex(os.path.join(workdir, "merged"), a.dim)
        one = [merged.search(q.tobytes(), a.k, nprobe=a.nprobe) for q in queries]
        print(f"fold      {rows} rows merged into one segment on {worker}: "
              f"{time.perf_counter() - t0:.2f} s, recall@{a.k} "
              f"{recall_at_k(one, truth, ids, a.k):.3f}")
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        if not a.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
