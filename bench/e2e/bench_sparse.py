#!/usr/bin/env python3
"""Exact sparse top-k and hybrid search: korvane's sparse_search beside a scipy sparse
matrix product that does the same exact scoring, and search_hybrid against the sum of its two
halves.

Datasets:
- gen: a generated sparse set (default 1,000,000 rows): Zipf term popularity (s = 1.0) over a
  30,000-term vocabulary, 32-120 distinct terms per row, BM25-like weights (idf of the term
  times a saturated term frequency, all > 0); queries of 16-40 distinct terms, every weight
  1.0, drawn uniformly from the vocabulary (--gen-queries uniform, the default: a query holds
  a near-stopword now and then) or with the rows' own popularity (zipf: most queries hold
  several near-stopwords, ~6 M postings each). Dense vectors are 8-d (builds stay quick).
- text: the real-text set of ../shared/data/text (BM25 rows and 256-d LSA vectors of Debian
  documentation passages, 1,000 held-out queries with exact top-100 truth). Made by
  make_text_dataset.py into ~/.cache/korvane-data/ when --make-text is given (its packages
  come from `WITH_BENCH=1 make setup`); skipped when absent.

Data and built indexes are cached under ~/.cache/korvane/ (never in the repository).

Timing: every query is run once to warm up (the first query that names a long list sorts
that term's postings by slot; the warm-up pass is reported as "cold"), then --repeat timed
passes, pinned to one CPU; per-query latencies of the fastest pass count. Sparse latencies
(korvane and scipy, both single-threaded) are reported twice from the same calls: the calling
thread's CPU time, which a shared machine disturbs far less, and wall time. The hybrid
comparison is wall time (its dense half runs on the thread pool), medians. Peers run in the
same process on the same rows, one after the other.

Goals: gen, exact top-10 on one core, mean <= 1.0 ms and p99 <= 3 ms; hybrid k=10 p50 <=
dense p50 (k = D = 100) + sparse p50 (depth 100) + 50 us.

    python3 bench/e2e/bench_sparse.py [--rows 1000000] [--queries 500] [--repeat 3]
        [--sets gen,text] [--gen-queries uniform,zipf] [--make-text]
        [--png bench/out/bench_sparse.png] [--tiny]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Sequence
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
sys.path.insert(0, str(HERE))
import datasets  # noqa: E402

import korvane  # noqa: E402

CACHE = Path(os.environ.get("KORVANE_BENCH_CACHE", Path.home() / ".cache" / "korvane"))
TEXT_DIR = Path.home() / ".cache" / "korvane-data" / "text-dev-256"
TEXT_MAKER = datasets.SHARED_DATA / "text" / "make_text_dataset.py"
K = 10
VOCAB = 30_000


# ---------------------------------------------------------------------------------------
# Data


def zipf_probabilities(vocab, s=1.0):
    p = 1.0 / np.arange(1, vocab + 1, dtype=np.float64) ** s
    return p / p.sum()


def distinct_draws(rng, p, counts):
    """For each count c, c distinct terms drawn by popularity `p` (first occurrences of a
    longer draw with replacement, topped up when short)."""
    out = []
    cdf = np.cumsum(p)
    for c in counts:
        got = np.empty(0, dtype=np.int64)
        want = c
        while len(got) < c:
            draw = np.searchsorted(cdf, rng.random(3 * want + 16))
            draw = np.minimum(draw, len(p) - 1)
            _, first = np.unique(draw, return_index=True)
            fresh = draw[np.sort(first)]
            fresh = fresh[~np.isin(fresh, got)]
            got = np.concatenate([got, fresh])[:c]
            want = c - len(got)
        out.append(got)
    return out


def generate(rows, n_queries, seed=11):
    rng = np.random.default_rng(seed)
    p = zipf_probabilities(VOCAB)
    counts = rng.integers(32, 121, size=rows)
    df = 1.0 - (1.0 - p) ** counts.mean()  # expected fraction of rows holding each term
    idf = np.log1p((1.0 - df + 0.5 / rows) / (df + 0.5 / rows))
    indptr = np.zeros(rows + 1, dtype=np.int64)
    indptr[1:] = np.cumsum(counts)
    terms = np.empty(indptr[-1], dtype=np.uint32)
    chunk = 20_000
    for start in range(0, rows, chunk):
        stop = min(rows, start + chunk)
        for i, t in enumerate(distinct_draws(rng, p, counts[start:stop]), start):
            terms[indptr[i]:indptr[i + 1]] = np.sort(t)
    tf = rng.geometric(0.6, size=len(terms)).astype(np.float64)
    k1 = 1.2
    sat = tf * (k1 + 1) / (tf + k1)
    weights = (idf[terms] * sat).astype(np.float32)
    qcounts = rng.integers(16, 41, size=n_queries)
    queries = [np.sort(t).astype(np.uint32) for t in distinct_draws(rng, p, qcounts)]
    dense = rng.normal(size=(rows, 8)).astype(np.float32)
    qdense = rng.normal(size=(n_queries, 8)).astype(np.float32)
    return dict(indptr=indptr, terms=terms, weights=weights, dense=dense, qdense=qdense,
                queries=queries)


class LazyRows(Sequence):
    """The `sparse` argument of build, made row by row so that Python never holds every
    (term, weight) tuple at once."""

    def __init__(self, indptr, terms, weights):
        self.indptr, self.terms, self.weights = indptr, terms, weights

    def __len__(self):
        return len(self.indptr) - 1

    def __getitem__(self, i):
        a, b = self.indptr[i], self.indptr[i + 1]
        return list(zip(self.terms[a:b].tolist(), self.weights[a:b].tolist()))

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]


def build_index(path, dense, indptr, terms, weights, metas=None):
    n, dim = dense.shape
    if (Path(path) / "manifest.bin").exists():
        return korvane.RabitqIndex(str(path), dim)
    shutil.rmtree(path, ignore_errors=True)
    t0 = time.perf_counter()
    ix = korvane.RabitqIndex(str(path), dim)
    ix.build(np.ascontiguousarray(dense, dtype="<f4").tobytes(), n, [str(i) for i in range(n)],
             metas if metas is not None else [None] * n, max(1, int(np.sqrt(n))),
             sparse=LazyRows(indptr, terms, weights))
    print(f"# built {path} ({n} rows) in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    return ix


def uniform_queries(n_queries, seed=12):
    """Queries of 16-40 distinct terms drawn uniformly from the vocabulary, weight 1."""
    rng = np.random.default_rng(seed)
    return [np.sort(rng.choice(VOCAB, size=int(c), replace=False)).astype(np.uint32)
            for c in rng.integers(16, 41, size=n_queries)]


def gen_set(rows, n_queries, query_mode="uniform"):
    folder = CACHE / f"sparse-gen-{rows}"
    data_file = folder / "data.npz"
    if data_file.exists():
        z = np.load(data_file, allow_pickle=False)
        qptr = z["qptr"]
        data = {k: z[k] for k in ("indptr", "terms", "weights", "dense", "qdense")}
        data["queries"] = [z["qterms"][qptr[i]:qptr[i + 1]] for i in range(len(qptr) - 1)]
    else:
        t0 = time.perf_counter()
        data = generate(rows, max(n_queries, 1000))
        folder.mkdir(parents=True, exist_ok=True)
        qptr = np.concatenate([[0], np.cumsum([len(q) for q in data["queries"]])])
        np.savez(data_file, qptr=qptr, qterms=np.concatenate(data["queries"]),
                 **{k: data[k] for k in ("indptr", "terms", "weights", "dense", "qdense")})
        print(f"# generated {rows} rows in {time.perf_counter() - t0:.1f} s", file=sys.stderr)
    ix = build_index(folder / "index", data["dense"], data["indptr"], data["terms"],
                     data["weights"])
    drawn = data["queries"] if query_mode == "zipf" else uniform_queries(n_queries)
    queries = [[(int(t), 1.0) for t in q] for q in drawn[:n_queries]]
    return dict(name=f"gen-{rows}-{query_mode}", ix=ix, indptr=data["indptr"], terms=data["terms"],
                weights=data["weights"], vocab=VOCAB, queries=queries,
                qdense=data["qdense"][:n_queries], gt=None)


def text_set(n_queries, make):
    if not (TEXT_DIR / "info.json").exists():
        if not make:
            print(f"# {TEXT_DIR} absent (pass --make-text): text set skipped", file=sys.stderr)
            return None
        if not TEXT_MAKER.exists():
            print(f"# {TEXT_MAKER} absent: text set skipped", file=sys.stderr)
            return None
        r = subprocess.run([sys.executable, str(TEXT_MAKER)])
        if r.returncode != 0:
            print("# make_text_dataset.py failed: text set skipped", file=sys.stderr)
            return None
    ld = lambda name: np.load(TEXT_DIR / f"{name}.npy")  # noqa: E731
    dense, indptr, terms, weights = (ld("dense"), ld("sparse_indptr"), ld("sparse_terms"),
                                     ld("sparse_weights"))
    metas = (TEXT_DIR / "meta.jsonl").read_text().splitlines()
    ix = build_index(CACHE / "text-dev-256-index", dense, indptr, terms, weights, metas)
    qptr, qterms, qweights = (ld("queries_sparse_indptr"), ld("queries_sparse_terms"),
                              ld("queries_sparse_weights"))
    queries = [list(zip(qterms[qptr[i]:qptr[i + 1]].tolist(),
                        qweights[qptr[i]:qptr[i + 1]].tolist()))
               for i in range(min(n_queries, len(qptr) - 1))]
    return dict(name="text-dev-256", ix=ix, indptr=indptr, terms=terms, weights=weights,
                vocab=int(terms.max()) + 1, queries=queries,
                qdense=ld("queries_dense")[:len(queries)],
                gt=(ld("gt_sparse")[:len(queries)], ld("gt_sparse_scores")[:len(queries)]))


# ---------------------------------------------------------------------------------------
# Measurement


def timed(fn, items, repeat, clock=time.perf_counter):
    """Per-item latencies (seconds) of the fastest of `repeat` passes, after a warm-up pass
    whose total is returned too. `clock` is wall time, or time.thread_time for calls that
    run on the calling thread only (steadier on a shared machine)."""
    lat, _, cold = timed2(fn, items, repeat, clock)
    return lat, cold


def timed2(fn, items, repeat, clock=time.thread_time):
    """timed() that also returns the wall-time latencies of the same calls (of the pass
    that was fastest by `clock`)."""
    t0 = clock()
    for it in items:
        fn(it)
    cold = clock() - t0
    best = best_wall = None
    for _ in range(repeat):
        lat = np.empty(len(items))
        wall = np.empty(len(items))
        for i, it in enumerate(items):
            w = time.perf_counter()
            s = clock()
            fn(it)
            lat[i] = clock() - s
            wall[i] = time.perf_counter() - w
        if best is None or lat.sum() < best.sum():
            best, best_wall = lat, wall
    return best, best_wall, cold


def summary(lat, wall=None):
    out = dict(mean_ms=1e3 * lat.mean(), p50_ms=1e3 * np.percentile(lat, 50),
               p99_ms=1e3 * np.percentile(lat, 99), qps=1.0 / lat.mean())
    if wall is not None:
        out.update(wall_mean_ms=1e3 * wall.mean(), wall_p50_ms=1e3 * np.percentile(wall, 50),
                   wall_p99_ms=1e3 * np.percentile(wall, 99), wall_qps=1.0 / wall.mean())
    return out


def scipy_scorer(ds):
    import scipy.sparse as sp
    n = len(ds["indptr"]) - 1
    x = sp.csr_matrix((ds["weights"], ds["terms"].astype(np.int64), ds["indptr"]),
                      shape=(n, ds["vocab"]), dtype=np.float32)
    xt = x.T.tocsr()  # term -> rows: a query touches only its terms' rows

    def top(q):
        t = np.fromiter((p[0] for p in q), dtype=np.int64, count=len(q))
        w = np.fromiter((p[1] for p in q), dtype=np.float32, count=len(q))
        qv = sp.csr_matrix((w, t, [0, len(t)]), shape=(1, ds["vocab"]), dtype=np.float32)
        r = qv @ xt
        if r.nnz <= K:
            order = np.lexsort((r.indices, -r.data))
        else:
            part = np.argpartition(-r.data, K - 1)[:K]
            order = part[np.lexsort((r.indices[part], -r.data[part]))]
        return r.indices[order], r.data[order]
    return top


def run_set(ds, repeat, results):
    ix, queries = ds["ix"], ds["queries"]
    name = ds["name"]
    lat, wall, cold = timed2(lambda q: ix.sparse_search(q, K), queries, repeat)
    row = dict(set=name, system="korvane", what="sparse_search k=10 (thread CPU time; wall_*)",
               cold_s=cold, **summary(lat, wall))
    results.append(row)
    print(json.dumps(row), flush=True)

    top = scipy_scorer(ds)
    slat, swall, _ = timed2(top, queries, repeat)
    srow = dict(set=name, system="scipy", what="CSR q @ X^T + top-10 (thread CPU time; wall_*)",
                **summary(slat, swall))
    results.append(srow)
    print(json.dumps(srow), flush=True)

    # Agreement: korvane's top-10 scores against scipy's (ties and rounding aside), and
    # recall against the set's own truth where it has one (ties counted as hits).
    same = 0
    recall = []
    for i, q in enumerate(queries):
        got = ix.sparse_search(q, K)
        _, sc = top(q)
        ks = np.array([s for _, s in got], dtype=np.float32)
        if len(ks) == len(sc) and np.allclose(ks, sc, rtol=1e-5, atol=1e-6):
            same += 1
        if ds["gt"] is not None:
            gt_scores = ds["gt"][1][i]
            want = min(K, int((gt_scores > 0).sum()))
            if want:
                cut = gt_scores[want - 1]
                recall.append(min(want, sum(1 for _, s in got if s >= cut * (1 - 1e-5))) / want)
    agree = dict(set=name, top10_scores_equal_scipy=same / len(queries))
    if recall:
        agree["recall_at_10_vs_truth"] = float(np.mean(recall))
    results.append(agree)
    print(json.dumps(agree), flush=True)

    # Hybrid against its two halves at depth D = 100.
    qd = [np.ascontiguousarray(v, dtype="<f4").tobytes() for v in ds["qdense"]]
    pairs = list(zip(qd, queries))
    dlat, _ = timed(lambda p: ix.search(p[0], 100, nprobe=64, rerank=500), pairs, repeat)
    s100, _ = timed(lambda p: ix.sparse_search(p[1], 100), pairs, repeat)
    hlat, _ = timed(lambda p: ix.search_hybrid(p[0], p[1], K), pairs, repeat)
    h = dict(set=name, dense_p50_ms=1e3 * np.median(dlat), sparse100_p50_ms=1e3 * np.median(s100),
             hybrid_p50_ms=1e3 * np.median(hlat))
    h["fusion_overhead_us"] = 1e3 * (h["hybrid_p50_ms"] - h["dense_p50_ms"]
                                     - h["sparse100_p50_ms"])
    results.append(h)
    print(json.dumps(h), flush=True)
    return row, srow, h


def plot(results, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("# matplotlib not installed: no plot", file=sys.stderr)
        return
    rows = [r for r in results if "qps" in r]
    labels = [f"{r['set']}\n{r['system']}" for r in rows]
    fig, ax = plt.subplots(figsize=(max(5, 1.6 * len(rows)), 4))
    ax.bar(labels, [r["qps"] for r in rows])
    ax.set_ylabel("queries per second, one core (exact top-10)")
    ax.set_yscale("log")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path)
    print(f"# plot: {path}", file=sys.stderr)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sets", default="gen,text")
    ap.add_argument("--gen-queries", default="uniform",
                    help="comma list of uniform, zipf: how the gen set's query terms are drawn")
    ap.add_argument("--make-text", action="store_true")
    ap.add_argument("--cpu", type=int, default=None, help="pin to this CPU (default: the last)")
    ap.add_argument("--png", default=str(REPO / "bench" / "out" / "bench_sparse.png"))
    ap.add_argument("--tiny", action="store_true")
    args = ap.parse_args()
    if args.tiny:
        args.rows, args.queries, args.repeat, args.sets = 20_000, 50, 1, "gen"
    if not datasets.have_module("scipy", "the scipy peer"):
        return 1
    cpu = args.cpu if args.cpu is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    results = []
    table = []
    sets = args.sets.split(",")
    if "gen" in sets:
        for mode in args.gen_queries.split(","):
            table.append(run_set(gen_set(args.rows, args.queries, mode), args.repeat, results))
    if "text" in sets:
        ds = text_set(args.queries, args.make_text)
        if ds is not None:
            table.append(run_set(ds, args.repeat, results))
    print()
    print(f"{'set':22} {'korvane CPU mean/p50/p99 ms':>28} {'wall mean/p50/p99 ms':>26} "
          f"{'QPS':>7} {'scipy QPS':>10} {'ratio':>6} {'hybrid p50':>11} "
          f"{'dense+sparse100':>16} {'fusion us':>10}")
    for k, s, h in table:
        print(f"{k['set']:22} {k['mean_ms']:8.3f} /{k['p50_ms']:7.3f} /{k['p99_ms']:7.3f}   "
              f"{k['wall_mean_ms']:7.3f} /{k['wall_p50_ms']:7.3f} /{k['wall_p99_ms']:7.3f} "
              f"{k['qps']:7.0f} {s['qps']:10.1f} {k['qps'] / s['qps']:6.1f} "
              f"{h['hybrid_p50_ms']:9.3f}ms {h['dense_p50_ms'] + h['sparse100_p50_ms']:14.3f}ms "
              f"{h['fusion_overhead_us']:10.1f}")
    print("(QPS and ratio from thread CPU time; goals on gen: mean <= 1.0 ms, p99 <= 3 ms; "
          "hybrid p50 <= dense + sparse100 + 50 us)")
    plot(results, args.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
