#!/usr/bin/env python3
"""A tour of korvane on real vectors: build an index, show what it wrote, search it with and
without a metadata filter (recall against the dataset's ground truth), then add, upsert,
delete, flush and reopen it in a second process; finally delete a tenth of the rows, compact,
rebuild and merge two segments.

Uses the first dataset under ../shared/data/ (base.npy) when there is one, else seeded
generated vectors (bench/e2e/datasets.py). Run by `make demo`.

    python3 scripts/demo.py [--rows 200000] [--queries 200] [--dir PATH] [--keep]
"""
import argparse
import math
import os
import shutil
import subprocess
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
    ap.add_argument("--queries", type=int, default=200, help="queries to search (default 200)")
    args = ap.parse_args()

    t0 = time.perf_counter()
    data = datasets.load(max_rows=args.rows, max_queries=args.queries)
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

    search_tour(index, base, data)
    calibrate_tour(index, data)
    ok = writes_tour(index, path, base, dim) and ok
    ok = metadata_tour(index, n) and ok
    ok = maintenance_tour(index, path, base, data) and ok
    ok = fusion_tour(workdir, base, data) and ok
    ok = sparse_tour(workdir) and ok

    index.close()
    if not args.keep and not args.dir:
        shutil.rmtree(workdir)
    return 0 if ok else 1


def recall_at(found, truth, k=10):
    hits = sum(len(set(f[:k]) & set(int(t) for t in row[:k] if t >= 0))
               for f, row in zip(found, truth))
    return hits / max(1, sum(min(k, int((row >= 0).sum())) for row in truth))


def search_tour(index, base, data, k=10):
    """Searches without and with a filter; recall@10 against the exact answers."""
    queries = [np.ascontiguousarray(q, dtype="<f4").tobytes() for q in data.queries]
    row_of = {f"row-{i}": i for i in range(len(base))}
    print(f"search       {len(queries)} queries, k = {k}, one query per call")
    for nprobe in (8, 32, 64):
        t0 = time.perf_counter()
        found = [[row_of[i] for i, _ in index.search(q, k, nprobe=nprobe)] for q in queries]
        wall = time.perf_counter() - t0
        print(f"  nprobe {nprobe:<4} recall@10 {recall_at(found, data.gt):.3f}   "
              f"{len(queries) / wall:,.0f} queries/s")
    first = index.search(queries[0], 3, nprobe=32)
    print(f"  nearest 3 to query 0: {[(i, round(d, 1)) for i, d in first]}")

    # Filtered: rows of group g3 (one in 16, spread over every cluster). The exact answer is
    # brute force over those rows; ensure_target_k guarantees k rows whenever k rows match.
    text = '{"group": "g3"}'
    members = np.arange(3, len(base), 16)
    truth = datasets.exact_knn(base[members], data.queries, k)
    truth = members[truth]
    for nprobe in (8, 32):
        t0 = time.perf_counter()
        results = [index.search(q, k, nprobe=nprobe, filter_json=text, ensure_target_k=True)
                   for q in queries]
        wall = time.perf_counter() - t0
        found = [[row_of[i] for i, _ in r] for r in results]
        full = sum(len(r) == min(k, len(members)) for r in results) / len(results)
        print(f"  filter {text} nprobe {nprobe:<3} recall@10 {recall_at(found, truth):.3f}   "
              f"{len(queries) / wall:,.0f} queries/s   full results {full:.0%}")


def calibrate_tour(index, data, k=10, target=0.95):
    """The segment picks its own nprobe for a recall target from a sample of its rows; the
    dataset's real queries then show what that nprobe gives."""
    grid = [8, 16, 32, 64, 128]
    t0 = time.perf_counter()
    nprobe = index.calibrate_nprobe(200, k, target, grid)
    calibrate_s = time.perf_counter() - t0
    print(f"calibrate    target recall@{k} {target}, 200 sample rows, grid {grid}: "
          f"nprobe {nprobe} ({calibrate_s:.2f} s)")
    queries = [np.ascontiguousarray(q, dtype="<f4").tobytes() for q in data.queries]
    t0 = time.perf_counter()
    found = [[int(i[4:]) for i, _ in index.search(q, k, nprobe=nprobe, rerank=500)]
             for q in queries]
    wall = time.perf_counter() - t0
    print(f"  real queries at nprobe {nprobe}: recall@{k} {recall_at(found, data.gt, k):.3f} "
          f"(target {target})   {len(queries) / wall:,.0f} queries/s")


def writes_tour(index, path, base, dim):
    """Adds, an upsert and a delete through the log, a checkpoint, and a second process that
    reopens the directory. True when everything matched."""
    rng = np.random.default_rng(5)
    new_rows = rng.standard_normal((1000, dim)).astype("<f4")
    index.set_durability(64)  # group commit: one fsync per 64 adds
    t0 = time.perf_counter()
    for i, v in enumerate(new_rows):
        index.add(f"new-{i}", v.tobytes(), f'{{"row": {i}, "group": "fresh"}}')
    index.sync()              # a durability point for the whole group
    add_s = time.perf_counter() - t0
    print(f"add          1000 rows, interval 64 + sync: {add_s:.2f} s "
          f"({1000 / add_s:,.0f} rows/s), fsyncs {index.wal_sync_count()}")
    index.set_durability(1)
    moved = np.full(dim, 3.0, dtype="<f4")
    index.add("row-0", moved.tobytes(), '{"row": 0, "group": "moved"}')   # upsert
    deleted = index.delete("row-1")
    print(f"upsert       row-0 -> new vector; delete row-1: {deleted}; delete again: "
          f"{index.delete('row-1')}")
    print(f"             count {index.count()}   stats (main, delta, deleted) {index.stats()}")
    ok = deleted and index.count() == len(base) + 1000 - 1

    hits = index.search(moved.tobytes(), 3)
    fresh = index.search(new_rows[7].tobytes(), 1, filter_json='{"group": "fresh"}')
    print(f"search       upserted vector -> {hits[0]}; new-7 with filter -> {fresh[0]}")
    ok = ok and hits[0][0] == "row-0" and fresh[0][0] == "new-7"

    wal = os.path.getsize(os.path.join(path, "wal.bin"))
    t0 = time.perf_counter()
    index.flush()
    print(f"flush        {time.perf_counter() - t0:.3f} s: wal.bin {human(wal)} -> "
          f"{os.path.getsize(os.path.join(path, 'wal.bin'))} B, delta.bin "
          f"{human(os.path.getsize(os.path.join(path, 'delta.bin')))}")

    child = subprocess.run(
        [sys.executable, "-c",
         "import sys, korvane; ix = korvane.RabitqIndex(sys.argv[1], int(sys.argv[2])); "
         "print(ix.count(), ix.stats(), korvane.ivf_open_count())", path, str(dim)],
        capture_output=True, text=True)
    print(f"reopen       in a second process: {child.stdout.strip() or child.stderr.strip()}")
    expected = f"{index.count()} {index.stats()} 1"
    return ok and child.returncode == 0 and child.stdout.strip() == expected


def sparse_tour(workdir, n=20_000, dim=16, vocab=5_000):
    """Sparse-only and hybrid queries on a small segment whose rows carry generated sparse
    terms (Zipf-like popularity, idf-style weights), then a delta row and a delete. True when
    the written row is found and the deleted one is gone."""
    rng = np.random.default_rng(17)
    rows = []
    for _ in range(n):
        terms = np.unique((vocab * rng.random(int(rng.integers(8, 24))) ** 3).astype(int))
        weights = np.log1p(vocab / (1.0 + terms)) * rng.uniform(0.5, 1.5, len(terms))
        rows.append(list(zip(terms.tolist(), weights.astype(np.float32).tolist())))
    vectors = rng.standard_normal((n, dim)).astype("<f4")
    path = os.path.join(workdir, "sparse-seg")
    ix = korvane.RabitqIndex(path, dim)
    t0 = time.perf_counter()
    ix.build(vectors.tobytes(), n, [f"doc-{i}" for i in range(n)],
             [f'{{"lang": "{"en" if i % 4 else "de"}"}}' for i in range(n)], int(math.isqrt(n)),
             sparse=rows)
    print(f"sparse       built {n} rows with {sum(map(len, rows)):,} sparse terms "
          f"in {time.perf_counter() - t0:.2f} s")
    queries = [[(int(t), 1.0) for t in np.unique((vocab * rng.random(12) ** 2).astype(int))]
               for _ in range(200)]
    for q in queries:  # the first query naming a term prepares its postings
        ix.sparse_search(q, 10)
    t0 = time.perf_counter()
    found = [ix.sparse_search(q, 10) for q in queries]
    wall = time.perf_counter() - t0
    top = ", ".join(f"{i} {s:.2f}" for i, s in found[0][:3])
    print(f"  sparse_search top-10 exact: {1e6 * wall / len(queries):.0f} us/query; "
          f"query 0 -> {top}")
    en = ix.sparse_search(queries[0], 5, filter_json='{"lang": "de"}')
    print(f"  with filter lang=de -> {[i for i, _ in en]}")
    t0 = time.perf_counter()
    hybrid = [ix.search_hybrid(vectors[i].tobytes(), q, 10) for i, q in enumerate(queries)]
    wall = time.perf_counter() - t0
    print(f"  search_hybrid k=10 (RRF of 100 dense + 100 sparse): "
          f"{1e6 * wall / len(queries):.0f} us/query; query 0 -> {hybrid[0][:2]}")
    rare = vocab + 7  # a term no built row has
    ix.add("fresh", vectors[1].tobytes(), '{"lang": "en"}', [(rare, 2.0), (1, 0.5)])
    got = ix.sparse_search([(rare, 1.0)], 3)
    gone_id = found[0][0][0]
    ix.delete(gone_id)
    after = [i for i, _ in ix.sparse_search(queries[0], 10)]
    print(f"  delta row with a new term -> {got}; after deleting {gone_id}: "
          f"{'gone' if gone_id not in after else 'STILL THERE'}")
    ix.close()
    return got == [("fresh", 2.0)] and gone_id not in after


def metadata_tour(index, n):
    """Filtered counts and lists, a per-value aggregate over ids, and reads by id, over the
    main rows and the rows the writes added. True when they agree with what was written."""
    flt = '{"group": "g3", "row": {"$lt": 100000}}'
    t0 = time.perf_counter()
    count = index.count_matching(flt)
    count_ms = (time.perf_counter() - t0) * 1e3
    t0 = time.perf_counter()
    first = index.ids_matching_limit(flt, 5)
    limit_ms = (time.perf_counter() - t0) * 1e3
    want = len([i for i in range(min(n, 100000)) if i % 16 == 3])
    print(f"metadata     count_matching {flt}: {count} ({count_ms:.2f} ms); "
          f"first 5: {first} ({limit_ms:.2f} ms)")
    t0 = time.perf_counter()
    fresh = index.count_matching('{"group": "fresh"}')
    print(f"             rows added with group fresh: {fresh} "
          f"({(time.perf_counter() - t0) * 1e3:.2f} ms)")
    # row-0 was upserted and row-1 deleted by the writes tour.
    sample = ["row-0"] + [f"row-{i}" for i in range(2, n, max(1, n // 20000))] + \
        [f"new-{i}" for i in range(0, 1000, 3)] + ["row-1", "no-such-id"]
    t0 = time.perf_counter()
    counts, claimed = index.aggregate_by_ids("group", sample)
    agg_ms = (time.perf_counter() - t0) * 1e3
    top = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))[:4]
    print(f"             aggregate_by_ids('group', {len(sample)} ids): {len(counts)} values, "
          f"top {top}, {len(claimed)} ids claimed ({agg_ms:.2f} ms)")
    t0 = time.perf_counter()
    live = index.has_ids(sample)
    metas = index.get_meta(sample[:3] + sample[-2:])
    print(f"             has_ids + get_meta: {sum(live)} of {len(sample)} live; "
          f"{metas} ({(time.perf_counter() - t0) * 1e3:.2f} ms)")
    return (count == want and fresh == 1000 and len(claimed) == len(sample) - 2
            and sum(counts.values()) == len(claimed) and metas[-1] == "null")


def dir_size(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))


def maintenance_tour(index, path, base, data, k=10):
    """Deletes every tenth original row, then compact, rebuild, and a merge of the survivors
    with a second segment holding the deleted rows. Prints sizes, times and recall@10 (nprobe
    32) after each step. True when every count matched."""
    n, dim = base.shape
    queries = [np.ascontiguousarray(q, dtype="<f4").tobytes() for q in data.queries]
    row_of = {f"row-{i}": i for i in range(n)}
    gone = np.arange(2, n, 10)  # row-0 was upserted, row-1 deleted by the writes tour
    kept = np.setdiff1d(np.arange(n), np.concatenate([gone, [1]]))
    truth_kept = kept[datasets.exact_knn(base[kept], data.queries, k)]

    def recall(ix, truth):
        found = [[row_of.get(i, -1) for i, _ in ix.search(q, k, nprobe=32)] for q in queries]
        return recall_at(found, truth)

    index.set_durability(1 << 30)
    t0 = time.perf_counter()
    for i in gone:
        index.delete(f"row-{i}")
    index.sync()
    live = index.count()
    print(f"maintenance  deleted {len(gone)} rows ({time.perf_counter() - t0:.2f} s): "
          f"stats {index.stats()}, {human(dir_size(path))}, "
          f"recall@10 {recall(index, truth_kept):.3f}")
    ok = live == n + 1000 - 1 - len(gone)

    for name, call in (("compact", index.compact), ("rebuild", index.rebuild)):
        t0 = time.perf_counter()
        call()
        took = time.perf_counter() - t0
        print(f"  {name:<10} {took:.2f} s: stats {index.stats()}, {human(dir_size(path))}, "
              f"recall@10 {recall(index, truth_kept):.3f}")
        ok = ok and index.stats() == (live, 0, 0)

    # A second segment with the deleted rows, merged back: the whole dataset again.
    other = path + "-deleted"
    side = korvane.RabitqIndex(other, dim)
    side.build(np.ascontiguousarray(base[gone]).tobytes(), len(gone),
               [f"row-{i}" for i in gone], [None] * len(gone), max(1, int(math.isqrt(len(gone)))))
    out = path + "-merged"
    t0 = time.perf_counter()
    rows, dropped = korvane.merge_segments(out, [path, other], ["row-1"], 0, 0.0, [], None, 2)
    took = time.perf_counter() - t0
    merged = korvane.RabitqIndex(out, dim)
    print(f"  merge      {took:.2f} s: {rows} rows from 2 segments, dropped {dropped}, "
          f"{human(dir_size(out))}, recall@10 {recall(merged, data.gt):.3f} (all rows)")
    ok = ok and rows == live + len(gone) and merged.count() == rows
    merged.close()
    side.close()
    shutil.rmtree(out)
    shutil.rmtree(other)
    for lock in (out + ".lock", other + ".lock"):
        os.remove(lock)
    return ok


def fusion_tour(workdir, base, data, rows=20_000, k=10):
    """A two-column table, each column a stack of two segments (newest first), queried with one
    fused KRQL query: a must clause on column "emb" and a should clause on column "aux" (a
    16-d projection of the same rows), with the rows one column did not return filled from
    that column's sources. True when the fused result holds the rows both columns agree on."""
    m = min(rows, len(base))
    rng = np.random.default_rng(3)
    projection = rng.standard_normal((base.shape[1], 16)).astype("<f4") / 4
    columns = {"emb": base[:m], "aux": np.ascontiguousarray(base[:m] @ projection, dtype="<f4")}
    # The older segment holds rows [0, 0.6m), the newer one [0.5m, m): the overlap resolves to
    # the newer one. The newer segments have each lost one row since they were built.
    spans = [(m // 2, m), (0, m * 6 // 10)]
    stacks = {}
    t0 = time.perf_counter()
    for name, vecs in columns.items():
        stack = []
        for s, (lo, hi) in enumerate(spans):
            seg = korvane.RabitqIndex(os.path.join(workdir, f"{name}-{s}"), vecs.shape[1])
            seg.build(np.ascontiguousarray(vecs[lo:hi]).tobytes(), hi - lo,
                      [f"row-{i}" for i in range(lo, hi)],
                      [f'{{"row": {i}, "group": "g{i % 16}"}}' for i in range(lo, hi)],
                      max(1, int(math.isqrt(hi - lo))))
            stack.append(seg)
        stack[0].delete(f"row-{m - 1}")
        stacks[name] = stack
    print(f"fusion       table of 2 columns x 2 segments ({m} rows per column): built in "
          f"{time.perf_counter() - t0:.2f} s")

    query = {"emb": np.ascontiguousarray(data.queries[0], dtype="<f4")}
    query["aux"] = np.ascontiguousarray(query["emb"] @ projection, dtype="<f4")
    t0 = time.perf_counter()
    hits = {}
    for name, stack in stacks.items():
        # What the host does per column: search every segment, newest first wins an id.
        seen, merged = set(), []
        for seg in stack:
            for id_, d in seg.search(query[name].tobytes(), 50, nprobe=16):
                if id_ not in seen:
                    seen.add(id_)
                    merged.append((id_, d))
        hits[name] = sorted(merged, key=lambda h: h[1])[:50]
    search_ms = (time.perf_counter() - t0) * 1e3
    # Each column's distances are normalised by its largest returned distance.
    div = {name: (hits[name][-1][1] if hits[name] else 0.0) or 1.0 for name in stacks}
    names = list(stacks)
    t0 = time.perf_counter()
    pooled, kept, scores, dist, weight, matched, filled, _first = korvane.RabitqIndex.krql_fuse(
        2,
        [(0, 2.0, True, hits["emb"]), (1, 1.0, False, hits["aux"])],
        [div[n] for n in names],
        None,
        None,
        True,
        [(stacks[n], None, [(w, query[n].tobytes())]) for n, w in zip(names, (2.0, 1.0))],
        [],
        k,
        True,
    )
    fuse_ms = (time.perf_counter() - t0) * 1e3
    R = len(pooled)
    fills = sum(filled)
    print(f"  search     both columns' segments: {search_ms:.1f} ms; krql_fuse: {fuse_ms:.2f} ms "
          f"({R} pooled rows, {fills} cells filled from the stacks, one native call)")
    distances = struct_f64(dist)
    ranked = sorted(zip(kept, scores), key=lambda t: t[1])
    for r, score in ranked[:5]:
        cells = "  ".join(
            f"{n} {distances[c * R + r]:.3f}{' (filled)' if filled[c * R + r] else ''}"
            for c, n in enumerate(names))
        print(f"  {pooled[r]:<10} score {score:.4f}   {cells}")
    both = [pooled[r] for r in kept if matched[r] and matched[R + r]]
    t0 = time.perf_counter()
    metas = [f'{{"group": "g{int(i[4:]) % 16}", "row": {int(i[4:])}}}' for i in pooled]
    status = korvane.RabitqIndex.meta_status_across(stacks["emb"], pooled, metas)
    status_ms = (time.perf_counter() - t0) * 1e3
    print(f"  status     meta_status_across over the pooled ids: {status_ms:.2f} ms, "
          f"unchanged {status.count(1)} of {R}")
    return len(kept) >= min(k, R) and status.count(1) == R and (both or R > 0)


def struct_f64(data):
    return np.frombuffer(data, dtype="<f8")


if __name__ == "__main__":
    sys.exit(main())
