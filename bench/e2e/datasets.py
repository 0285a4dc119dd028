"""Datasets for the demo and the end-to-end benchmarks.

Real vectors come from ../shared/data/<name>/ beside the repository (base.npy, queries.npy,
gt.npy) when that folder exists; otherwise a seeded clustered generator stands in, with exact
ground truth computed here. Nothing is ever downloaded.
"""
from __future__ import annotations

import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
SHARED_DATA = Path(os.environ.get("KORVANE_DATA", REPO.parent / "shared" / "data"))


@dataclass
class Dataset:
    name: str
    base: np.ndarray  # (n, dim) float32
    queries: np.ndarray  # (q, dim) float32
    gt: np.ndarray  # (q, >=k) int64 ids of the nearest base rows, nearest first
    real: bool


def have_module(module: str, system: str) -> bool:
    """Whether a peer library imports; prints why `system` is skipped when it does not."""
    try:
        __import__(module)
        return True
    except ImportError:
        print(f"# {module} not installed: {system} skipped", file=sys.stderr)
        return False


def available() -> list[str]:
    if not SHARED_DATA.is_dir():
        return []
    return sorted(p.name for p in SHARED_DATA.iterdir() if (p / "base.npy").is_file())


def exact_knn(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    """Brute-force squared-L2 k nearest neighbours (ties to the lower id)."""
    base = base.astype(np.float32)
    norms = (base.astype(np.float64) ** 2).sum(1)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 64):
        q = queries[start:start + 64].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ base.T.astype(np.float64) + (q ** 2).sum(1)[:, None]
        idx = np.argsort(d, axis=1, kind="stable")[:, :k]
        out[start:start + 64] = idx
    return out


def generated(n: int = 200_000, dim: int = 128, n_queries: int = 200, k: int = 100,
              seed: int = 7) -> Dataset:
    """Seeded clustered data: Gaussian blobs around random centres."""
    rng = np.random.default_rng(seed)
    n_centres = max(16, int(np.sqrt(n)) // 2)
    centres = rng.normal(0, 10, size=(n_centres, dim)).astype(np.float32)
    which = rng.integers(0, n_centres, size=n)
    base = centres[which] + rng.normal(0, 3, size=(n, dim)).astype(np.float32)
    qwhich = rng.integers(0, n_centres, size=n_queries)
    queries = centres[qwhich] + rng.normal(0, 3, size=(n_queries, dim)).astype(np.float32)
    return Dataset(f"generated-{n}x{dim}", base.astype(np.float32), queries.astype(np.float32),
                   exact_knn(base, queries, k), real=False)


def load(name: str | None = None, max_rows: int | None = None, max_queries: int | None = None) -> Dataset:
    """The named real dataset (or the first available), else generated data.

    With max_rows the base is cut to its first rows; the ground truth is then recomputed for
    that prefix so recall stays exact.
    """
    names = available()
    if name is None and names:
        name = names[0]
    if name is None or name not in names:
        return generated(n=max_rows or 200_000)
    folder = SHARED_DATA / name
    base = np.load(folder / "base.npy", mmap_mode="r")
    queries = np.load(folder / "queries.npy").astype(np.float32)
    if max_queries:
        queries = queries[:max_queries]
    if max_rows and max_rows < len(base):
        base = np.ascontiguousarray(base[:max_rows], dtype=np.float32)
        gt = exact_knn(base, queries, 100)
    else:
        base = np.ascontiguousarray(base, dtype=np.float32)
        gt = np.load(folder / "gt.npy").astype(np.int64)[: len(queries)]
    return Dataset(name, base, queries, gt, real=True)


def recall_at_k(found: list[list[int]], gt: np.ndarray, k: int) -> float:
    hits = 0
    for row, truth in zip(found, gt):
        hits += len(set(row[:k]) & set(int(t) for t in truth[:k]))
    return hits / (k * len(found))
