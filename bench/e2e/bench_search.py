#!/usr/bin/env python3
"""Search speed against recall@10: korvane beside faiss IndexIVFRaBitQ (with and without
IndexRefineFlat, qb 4), faiss IndexIVFFlat and hnswlib, on the same rows in the same run.

For each dataset under ../shared/data/ (its first --rows rows, 200,000 by default, or all of
them with --full; seeded generated rows when none is present), every system is built once
with all CPUs, nlist = n_clusters = floor(sqrt(n)) and 2 bits per element for both RaBitQ
indexes, hnswlib with M 16 and ef_construction 200. Each system is then searched in child
processes pinned to one CPU ("single": one query per call from one Python thread) and to two
CPUs ("threads2": two Python threads calling at once, one query per call), sweeping nprobe
(and rerank, refine k_factor) or ef. Filtered runs add an attribute with 10%, 1% and 0.1% of
the rows set, uncorrelated (random rows) or correlated with the vectors (the rows furthest
along one random direction), and report recall against the exact filtered answer, rows
returned against min(k, matches), and speed; korvane uses ensure_target_k.

Prints one JSON object per measurement, then tables with ratios to korvane, and writes a PNG
(recall on x, queries per second on a log y). Each setting is timed over --repeat passes
of the queries and the fastest pass counts.

Goals: single thread at recall@10 >= 0.95, korvane's QPS >= 1.5x faiss IVF-RaBitQ + refine
and >= hnswlib's, with memory per vector <= 0.3x hnswlib's; filtered at 1% with
ensure_target_k, always min(k, matches) rows, recall >= 0.95 and latency <= 3x unfiltered.

    python3 bench/e2e/bench_search.py [--rows 200000 | --full] [--queries 500] [--repeat 3]
        [--systems korvane,faiss-rabitq,faiss-rabitq-refine,faiss-ivfflat,hnswlib]
        [--modes single,threads2] [--no-filtered] [--png bench/out/bench_search.png] [--tiny]
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import datasets  # noqa: E402

SYSTEMS = ("korvane", "faiss-rabitq", "faiss-rabitq-refine", "faiss-ivfflat", "hnswlib")
# --kernels adds these: korvane under each KORVANE_KERNELS table, faiss restricted to AVX2.
KERNEL_SYSTEMS = ("korvane@avx512", "korvane@avx2", "korvane@portable",
                  "faiss-rabitq-refine@avx2")
MODES = ("single", "threads2")
K = 10
SELECTIVITIES = (("10", 0.10), ("1", 0.01), ("01", 0.001))
TAGS = [f"{kind}{name}" for kind in ("u", "c") for name, _ in SELECTIVITIES]

# Sweeps. korvane: nprobe x rerank; faiss IVF: nprobe (x k_factor with refine); hnswlib: ef.
NPROBES = (1, 2, 4, 8, 12, 16, 24, 32, 48, 64, 128)
RERANKS = (10, 20, 50, 200)
K_FACTORS = (2, 4, 8)
EFS = (10, 16, 24, 32, 48, 64, 96, 128, 200, 300, 500)
# Filtered runs: a few settings per system.
FILTER_NPROBES = (8, 16, 32, 64)
FILTER_EFS = (32, 128)
HNSW_FILTER_QUERIES = 50


# ---- data ---------------------------------------------------------------------------------

def tags_for(base, seed=1):
    """n x len(TAGS) uint8: uncorrelated tags (random rows) and correlated ones (rows furthest
    along a random direction), each with the selectivities above."""
    n = len(base)
    rng = np.random.default_rng(seed)
    out = np.zeros((n, len(TAGS)), dtype=np.uint8)
    order_random = rng.permutation(n)
    direction = rng.normal(size=base.shape[1]).astype(np.float32)
    order_along = np.argsort(-(base @ direction), kind="stable")
    for j, (_, frac) in enumerate(SELECTIVITIES):
        m = max(1, int(round(frac * n)))
        out[order_random[:m], j] = 1
        out[order_along[:m], len(SELECTIVITIES) + j] = 1
    return out


def filtered_truth(base, queries, mask, k):
    """Exact k nearest rows among those where mask is set (float squared L2, ties to the lower
    id), as ids; -1 pads when fewer than k match."""
    rows = np.flatnonzero(mask)
    sub = base[rows].astype(np.float64)
    norms = (sub ** 2).sum(1)
    out = np.full((len(queries), k), -1, dtype=np.int64)
    for start in range(0, len(queries), 64):
        q = queries[start:start + 64].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ sub.T + (q ** 2).sum(1)[:, None]
        idx = np.argsort(d, axis=1, kind="stable")[:, :k]
        out[start:start + 64, :idx.shape[1]] = rows[idx]
    return out


def recall(found, truth, k):
    hits = total = 0
    for row, t in zip(found, truth):
        t = [int(x) for x in t[:k] if x >= 0]
        total += len(t)
        hits += len(set(row[:k]) & set(t))
    return hits / max(1, total)


# ---- build (child, all CPUs) --------------------------------------------------------------

def build_child(a):
    base = np.load(os.path.join(a.work, "base.npy"))
    n, dim = base.shape
    nlist = max(1, math.isqrt(n))
    out = {"system": a.system, "n": n, "dim": dim, "nlist": nlist}
    t0 = time.perf_counter()
    if a.system == "korvane":
        import korvane

        ids = [str(i) for i in range(n)]
        path = os.path.join(a.work, "korvane")
        korvane.RabitqIndex(path, dim, n_bits=2).build(base.tobytes(), n, ids, [None] * n, nlist)
        out["build_s"] = time.perf_counter() - t0
        out["bytes"] = dir_bytes(path)
        out["search_bytes"] = sum(os.path.getsize(os.path.join(path, f)) for f in
                                  ("codes.bin", "metas.bin", "orig.bin", "origscale.bin"))
        # A second segment with the filter attributes as metadata, for the filtered runs.
        tags = np.load(os.path.join(a.work, "tags.npy"))
        metas = ["{" + ",".join(f'"{t}":{int(v)}' for t, v in zip(TAGS, row)) + "}"
                 for row in tags]
        t1 = time.perf_counter()
        korvane.RabitqIndex(os.path.join(a.work, "korvane-meta"), dim, n_bits=2).build(
            base.tobytes(), n, ids, metas, nlist)
        out["build_meta_s"] = time.perf_counter() - t1
    elif a.system.startswith("faiss"):
        import faiss

        quantizer = faiss.IndexFlatL2(dim)
        if a.system == "faiss-ivfflat":
            index = faiss.IndexIVFFlat(quantizer, dim, nlist)
        else:
            index = faiss.IndexIVFRaBitQ(quantizer, dim, nlist, faiss.METRIC_L2, True, 2)
        index.train(base)
        index.add(base)
        out["build_s"] = time.perf_counter() - t0
        path = os.path.join(a.work, a.system + ".faiss")
        faiss.write_index(index, path)
        out["bytes"] = os.path.getsize(path)
        if a.system == "faiss-rabitq":
            # The refine variant keeps the float rows besides the same IVF index.
            out["refine_bytes"] = out["bytes"] + base.nbytes
    else:
        import hnswlib

        index = hnswlib.Index(space="l2", dim=dim)
        index.init_index(max_elements=n, ef_construction=200, M=16)
        index.add_items(base, np.arange(n))
        out["build_s"] = time.perf_counter() - t0
        path = os.path.join(a.work, "hnswlib.bin")
        index.save_index(path)
        out["bytes"] = os.path.getsize(path)
    print(json.dumps(out))


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))


# ---- search (child, pinned) ---------------------------------------------------------------

def split_system(name):
    """("korvane", "avx2") for "korvane@avx2"; the table is None for a plain name."""
    system, _, table = name.partition("@")
    return system, (table or None)


def child_env(name):
    """The environment of a child running `name`: korvane's table through KORVANE_KERNELS,
    faiss's through FAISS_OPT_LEVEL (read when faiss is imported)."""
    env = dict(os.environ)
    env.setdefault("OPENBLAS_NUM_THREADS", "1")
    system, table = split_system(name)
    env.pop("KORVANE_KERNELS", None)
    if table and system == "korvane":
        env["KORVANE_KERNELS"] = table
    elif table and system.startswith("faiss"):
        env["FAISS_OPT_LEVEL"] = "generic" if table == "portable" else table
    return env


class Searcher:
    """One system loaded in a search child: configurations to sweep and a one-query search."""

    def __init__(self, system, work, base, tags):
        system = split_system(system)[0]
        self.system = system
        self.base = base
        self.tags = tags
        self.keep = []  # objects that faiss parameters borrow
        if system == "korvane":
            import korvane

            dim = base.shape[1]
            self.index = korvane.RabitqIndex(os.path.join(work, "korvane"), dim)
            self.meta_index = korvane.RabitqIndex(os.path.join(work, "korvane-meta"), dim)
        elif system.startswith("faiss"):
            import faiss

            faiss.omp_set_num_threads(1)
            name = "faiss-ivfflat" if system == "faiss-ivfflat" else "faiss-rabitq"
            ivf = faiss.read_index(os.path.join(work, name + ".faiss"))
            self.ivf = ivf
            self.index = ivf
            if system == "faiss-rabitq-refine":
                self.index = faiss.IndexRefineFlat(ivf, faiss.swig_ptr(base))
        else:
            import hnswlib

            self.index = hnswlib.Index(space="l2", dim=base.shape[1])
            self.index.load_index(os.path.join(work, "hnswlib.bin"), max_elements=len(base))
            self.index.set_num_threads(1)

    def configs(self):
        if self.system == "korvane":
            return [{"nprobe": p, "rerank": r} for p in NPROBES for r in RERANKS]
        if self.system == "faiss-rabitq-refine":
            return [{"nprobe": p, "k_factor": f} for p in NPROBES for f in K_FACTORS]
        if self.system.startswith("faiss"):
            return [{"nprobe": p} for p in NPROBES]
        return [{"ef": e} for e in EFS]

    def filter_configs(self):
        if self.system == "korvane":
            return [{"nprobe": p, "rerank": 100} for p in FILTER_NPROBES]
        if self.system == "faiss-rabitq-refine":
            return [{"nprobe": p, "k_factor": 4} for p in FILTER_NPROBES]
        if self.system.startswith("faiss"):
            return [{"nprobe": p} for p in FILTER_NPROBES]
        return [{"ef": e} for e in FILTER_EFS]

    def prepare(self, cfg, tag=None):
        """Returns search(q) -> list of ids for one configuration (and filter tag)."""
        if self.system == "korvane":
            index = self.index if tag is None else self.meta_index
            text = None if tag is None else '{"%s": 1}' % tag
            nprobe, rerank = cfg["nprobe"], cfg["rerank"]
            ensure = tag is not None

            def search(q):
                return [int(i) for i, _ in index.search(q.tobytes(), K, nprobe, rerank, text,
                                                        ensure)]
            return search
        if self.system.startswith("faiss"):
            import faiss

            params = faiss.IVFRaBitQSearchParameters() if "rabitq" in self.system \
                else faiss.SearchParametersIVF()
            params.nprobe = cfg["nprobe"]
            if "rabitq" in self.system:
                params.qb = 4
            if tag is not None:
                mask = self.tags[:, TAGS.index(tag)]
                bitmap = np.packbits(mask, bitorder="little")
                selector = faiss.IDSelectorBitmap(len(mask), faiss.swig_ptr(bitmap))
                params.sel = selector
                self.keep += [bitmap, selector]
            if self.system == "faiss-rabitq-refine":
                outer = faiss.IndexRefineSearchParameters()
                outer.k_factor = cfg["k_factor"]
                outer.base_index_params = params
                self.keep.append(params)
                params = outer
            index = self.index

            def search(q):
                _, ids = index.search(q[None, :], K, params=params)
                return [int(i) for i in ids[0] if i >= 0]
            return search
        self.index.set_ef(max(cfg["ef"], K))
        flt = None
        if tag is not None:
            mask = self.tags[:, TAGS.index(tag)]
            flt = lambda label: bool(mask[label])  # noqa: E731
        index = self.index

        def search(q):
            try:
                labels, _ = index.knn_query(q[None, :], K, num_threads=1, filter=flt)
            except RuntimeError:  # fewer than k reachable rows pass the filter
                return []
            return [int(i) for i in labels[0]]
        return search


def timed(search, queries, threads, latencies=None, cpu=None):
    """Runs every query once (one per call) on `threads` Python threads; returns the found
    ids in query order and the wall time. Each call's own time goes to `latencies[i]` when
    a list is given; the process's CPU seconds over the pass to cpu[0] when one is given."""
    found = [None] * len(queries)
    clock = time.perf_counter

    def run(lo, hi):
        if latencies is None:
            for i in range(lo, hi):
                found[i] = search(queries[i])
            return
        for i in range(lo, hi):
            t = clock()
            found[i] = search(queries[i])
            latencies[i] = clock() - t

    c0 = time.process_time()
    t0 = time.perf_counter()
    if threads == 1:
        run(0, len(queries))
    else:
        bounds = np.linspace(0, len(queries), threads + 1).astype(int)
        workers = [threading.Thread(target=run, args=(bounds[i], bounds[i + 1]))
                   for i in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    wall = time.perf_counter() - t0
    if cpu is not None:
        cpu[0] = time.process_time() - c0
    return found, wall


def best_of(search, queries, threads, repeat):
    """timed() `repeat` times: the ids of the first pass, the shortest wall time (so that a
    burst of load from elsewhere on the machine does not decide a point), the per-call
    latencies of that fastest pass, and the smallest CPU time of any pass (CPU seconds of the
    whole process: on a loaded machine the steadier measure of the work a pass did)."""
    lat = [0.0] * len(queries)
    cpu = [0.0]
    found, wall = timed(search, queries, threads, lat, cpu)
    best_lat, best_cpu = lat, cpu[0]
    for _ in range(repeat - 1):
        lat = [0.0] * len(queries)
        w = timed(search, queries, threads, lat, cpu)[1]
        best_cpu = min(best_cpu, cpu[0])
        if w < wall:
            wall, best_lat = w, lat
    return found, wall, best_lat, best_cpu


def latency_fields(lat):
    ordered = sorted(lat)
    pick = lambda f: ordered[min(len(ordered) - 1, int(f * len(ordered)))] * 1e6  # noqa: E731
    return {"p50_us": pick(0.50), "p99_us": pick(0.99)}


def search_child(a):
    cpus = [int(c) for c in a.cpus.split(",")] if a.cpus else sorted(os.sched_getaffinity(0))
    threads = 1 if a.mode == "single" else 2
    os.sched_setaffinity(0, set(cpus[:threads]))  # before any library sizes its pool
    base = np.load(os.path.join(a.work, "base.npy"))
    queries = np.load(os.path.join(a.work, "queries.npy"))
    gt = np.load(os.path.join(a.work, "gt.npy"))
    tags = np.load(os.path.join(a.work, "tags.npy"))
    s = Searcher(a.system, a.work, base, tags)
    common = {"dataset": a.dataset, "system": a.system, "mode": a.mode, "n": len(base),
              "round": a.round}
    warm = s.prepare(s.configs()[len(s.configs()) // 2])
    timed(warm, queries[:50], 1)
    configs = s.configs()
    if a.configs:
        keep = json.loads(a.configs).get(s.system)
        if keep is not None:
            configs = [c for c in configs if c in keep]
    for cfg in configs:
        found, wall, lat, cpu = best_of(s.prepare(cfg), queries, threads, a.repeat)
        print(json.dumps({**common, **cfg, "recall": recall(found, gt, K),
                          "qps": len(queries) / wall, **latency_fields(lat),
                          "cpu_us": cpu / len(queries) * 1e6,
                          "cpu_qps": len(queries) / max(cpu, 1e-9)}), flush=True)
    if a.mode != "single" or a.no_filtered:
        return
    # hnswlib filters through a Python callback per visited node, which is slow enough at low
    # selectivity that it gets fewer queries.
    fq = queries[:HNSW_FILTER_QUERIES] if a.system == "hnswlib" else queries
    for tag in TAGS:
        truth = np.load(os.path.join(a.work, f"truth-{tag}.npy"))[:len(fq)]
        matches = int(tags[:, TAGS.index(tag)].sum())
        want = min(K, matches)
        for cfg in s.filter_configs():
            found, wall, _, _ = best_of(s.prepare(cfg, tag), fq, 1, a.repeat)
            returned = [len(f) for f in found]
            print(json.dumps({**common, **cfg, "filter": tag, "matches": matches,
                              "queries": len(fq),
                              "recall": recall(found, truth, K), "qps": len(fq) / wall,
                              "mean_returned": float(np.mean(returned)), "wanted": want,
                              "full_results": sum(r >= want for r in returned) / len(found)}),
                  flush=True)


# ---- parent -------------------------------------------------------------------------------

def child(kind, **kw):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind]
    for key, value in kw.items():
        if value is True:
            cmd.append("--" + key.replace("_", "-"))
        elif value is not None and value is not False:
            cmd += ["--" + key.replace("_", "-"), str(value)]
    proc = subprocess.run(cmd, capture_output=True, text=True, env=child_env(kw["system"]))
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr)
        raise SystemExit(f"child {kind} {kw} failed")
    # A kernel fallback or FAISS_OPT_LEVEL notice is worth seeing beside the figures.
    for line in proc.stderr.splitlines():
        if line.startswith("Korvane: "):
            print("# " + kw["system"] + ": " + line, file=sys.stderr)
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]


def installed(system):
    system = split_system(system)[0]
    return datasets.have_module("korvane" if system == "korvane" else system.split("-")[0], system)


def build_name(system):
    """The build a system searches: variants share their base system's, and the refine
    variant shares the plain IVF-RaBitQ index."""
    system = split_system(system)[0]
    return "faiss-rabitq" if system == "faiss-rabitq-refine" else system


def by_cpu(results):
    """Single-thread rows rank by queries per CPU second of the searching process instead of
    per wall second (the wall figure stays as wall_qps): on a machine others load, CPU time
    moves far less than wall time. Two-thread rows keep wall QPS, which is what they show."""
    for r in results:
        if r.get("mode") == "single" and "cpu_qps" in r and "wall_qps" not in r:
            r["wall_qps"] = r["qps"]
            r["qps"] = r["cpu_qps"]
    return results


def merge_rounds(results):
    """One row per (system, mode, setting, filter): the median QPS and latencies over the
    rounds, with the lowest and highest QPS seen."""
    groups = {}
    for r in results:
        key = json.dumps({k: v for k, v in r.items()
                          if k not in ("qps", "p50_us", "p99_us", "round", "recall",
                                       "mean_returned", "full_results", "cpu_us", "cpu_qps",
                                       "wall_qps")}, sort_keys=True)
        groups.setdefault(key, []).append(r)
    out = []
    for rows in groups.values():
        merged = dict(rows[0])
        merged.pop("round", None)
        for f in ("qps", "p50_us", "p99_us", "cpu_us", "cpu_qps"):
            vals = sorted(r[f] for r in rows if f in r)
            if vals:
                merged[f] = vals[len(vals) // 2] if len(vals) % 2 else \
                    0.5 * (vals[len(vals) // 2 - 1] + vals[len(vals) // 2])
        merged["qps_min"] = min(r["qps"] for r in rows)
        merged["qps_max"] = max(r["qps"] for r in rows)
        merged["rounds"] = len(rows)
        out.append(merged)
    return out


def frontier(points):
    """The (recall, qps) points not beaten on both, by recall."""
    best = []
    for p in sorted(points, key=lambda p: (-p["recall"], -p["qps"])):
        if not best or p["qps"] > best[-1]["qps"]:
            best.append(p)
    return sorted(best, key=lambda p: p["recall"])


def qps_at(points, target):
    ok = [p for p in points if p["recall"] >= target]
    return max(ok, key=lambda p: p["qps"]) if ok else None


def describe(p):
    return ",".join(f"{k}={p[k]}" for k in ("nprobe", "rerank", "k_factor", "ef") if k in p)


def report(dataset, builds, results, systems, modes):
    n = builds["korvane"]["n"] if "korvane" in builds else next(iter(builds.values()))["n"]
    memory = {}
    for s in systems:
        b = builds.get(build_name(s))
        if b:
            refine = split_system(s)[0] == "faiss-rabitq-refine"
            memory[s] = (b["refine_bytes"] if refine else b["bytes"]) / n
    print(f"\n{dataset}: n = {n:,}, k = {K}; memory = index bytes per vector")
    if "korvane" in builds:
        print(f"  korvane search data (codes, factors, int8 rows, scales): "
              f"{builds['korvane']['search_bytes'] / n:.1f} B/vector")
    print(f"\n  build seconds (all CPUs): " + ", ".join(
        f"{s} {b['build_s']:.1f}" for s, b in builds.items() if "build_s" in b))
    for target in (0.90, 0.95, 0.99):
        basis = "single: per CPU second" if any("wall_qps" in r for r in results) else "wall"
        print(f"\n  recall@10 >= {target}  (QPS ({basis}): median over rounds "
              "[lowest-highest]; latency p50/p99 us)")
        print(f"  {'system':<26}{'mode':<10}{'QPS':>9}{'x korvane':>11}{'B/vec':>8}"
              f"{'x korvane':>11}  setting")
        for mode in modes:
            ours = qps_at([r for r in results if r["system"] == "korvane" and r["mode"] == mode
                           and "filter" not in r], target)
            for s in systems:
                best = qps_at([r for r in results if r["system"] == s and r["mode"] == mode
                               and "filter" not in r], target)
                mem = memory.get(s, float("nan"))
                mem_ratio = mem / memory["korvane"] if "korvane" in memory else float("nan")
                if best is None:
                    print(f"  {s:<26}{mode:<10}{'-':>9}{'':>11}{mem:>8.0f}{mem_ratio:>11.2f}"
                          "  not reached")
                    continue
                ratio = best["qps"] / ours["qps"] if ours else float("nan")
                spread = (f" [{best['qps_min']:.0f}-{best['qps_max']:.0f}]"
                          if best.get("rounds", 1) > 1 else "")
                lat = (f" p50/p99 {best['p50_us']:.0f}/{best['p99_us']:.0f} us"
                       if "p50_us" in best else "")
                if "cpu_us" in best:
                    lat += f", CPU {best['cpu_us']:.0f} us/query"
                print(f"  {s:<26}{mode:<10}{best['qps']:>9.0f}{ratio:>11.2f}{mem:>8.0f}"
                      f"{mem_ratio:>11.2f}  {describe(best)} (recall {best['recall']:.3f})"
                      f"{spread}{lat}")
    if "single" in modes and "threads2" in modes:
        print("\n  two Python threads on two CPUs against one thread, same setting "
              "(aggregate QPS; latency p50/p99 us)")
        for s in systems:
            for target in (0.90, 0.95):
                one = qps_at([r for r in results if r["system"] == s and r["mode"] == "single"
                              and "filter" not in r], target)
                if one is None:
                    continue
                two = [r for r in results if r["system"] == s and r["mode"] == "threads2"
                       and "filter" not in r and describe(r) == describe(one)]
                if not two:
                    continue
                two = two[0]
                one_qps = one.get("wall_qps", one["qps"])  # wall against wall
                print(f"  {s:<26}recall>={target}: 1 thread {one_qps:.0f} QPS "
                      f"({one.get('p50_us', 0):.0f}/{one.get('p99_us', 0):.0f}), 2 threads "
                      f"{two['qps']:.0f} QPS ({two.get('p50_us', 0):.0f}/"
                      f"{two.get('p99_us', 0):.0f}) = {two['qps'] / one_qps:.2f}x, "
                      f"p99/p50 {two.get('p99_us', 0) / max(1e-9, two.get('p50_us', 1)):.2f}"
                      f"  {describe(one)}")
    filtered = [r for r in results if "filter" in r]
    if filtered:
        print("\n  filtered, single thread: best QPS with recall >= 0.95 (else the best recall)")
        print(f"  {'system':<22}{'filter':<8}{'matches':>8}{'recall':>8}{'QPS':>9}"
              f"{'returned':>10}{'full':>7}  setting")
        for tag in TAGS:
            for s in systems:
                rows = [r for r in filtered if r["system"] == s and r["filter"] == tag]
                if not rows:
                    continue
                best = qps_at(rows, 0.95) or max(rows, key=lambda r: (r["recall"], r["qps"]))
                print(f"  {s:<22}{tag:<8}{best['matches']:>8}{best['recall']:>8.3f}"
                      f"{best['qps']:>9.0f}{best['mean_returned']:>7.2f}/{best['wanted']:<2}"
                      f"{best['full_results']:>7.2f}  {describe(best)}")


def draw(all_results, png):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("# matplotlib not installed: no PNG", file=sys.stderr)
        return
    datasets_seen = sorted({r["dataset"] for r in all_results})
    fig, axes = plt.subplots(1, len(datasets_seen), figsize=(7 * len(datasets_seen), 5),
                             squeeze=False)
    for ax, dataset in zip(axes[0], datasets_seen):
        rows = [r for r in all_results if r["dataset"] == dataset and "filter" not in r]
        for s in sorted({r["system"] for r in rows}, key=lambda x: (x not in SYSTEMS, x)):
            for mode in MODES:
                pts = frontier([r for r in rows if r["system"] == s and r["mode"] == mode])
                if pts:
                    ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts],
                            marker="o", markersize=3, linestyle="-" if mode == "single" else "--",
                            label=f"{s} ({mode})")
        ax.set_yscale("log")
        ax.set_xlabel("recall@10")
        per_cpu = any("wall_qps" in r for r in rows)
        ax.set_ylabel("queries per second" +
                      (" (single: per CPU second; threads2: wall)" if per_cpu else ""))
        ax.set_title(f"{dataset}, n = {rows[0]['n']:,}" if rows else dataset)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(png)), exist_ok=True)
    fig.savefig(png, dpi=110)
    print(f"wrote {png}")


def report_logs(paths, png, cpu=False):
    """Tables and plot from saved output: build lines carry "build_s", results "qps"."""
    builds, results = {}, []
    for path in paths:
        with open(path) as f:
            for line in f:
                if not line.startswith("{"):
                    continue
                r = json.loads(line)
                if "build_s" in r:
                    builds.setdefault(r.get("dataset"), {})[r["system"]] = r
                elif "qps" in r:
                    results.append(r)
    if cpu:
        by_cpu(results)
    for dataset in sorted({r["dataset"] for r in results}):
        rows = [r for r in results if r["dataset"] == dataset]
        systems = sorted({r["system"] for r in rows}, key=lambda x: (x not in SYSTEMS, x))
        modes = [m for m in MODES if any(r["mode"] == m for r in rows)]
        rows = merge_rounds(rows)
        report(dataset, builds.get(dataset, {}), rows, systems, modes)
        results = [r for r in results if r["dataset"] != dataset] + rows
    draw(results, png)
    return 0


TEXT_CACHE = os.path.expanduser("~/.cache/korvane")


def load_text(name, max_rows, max_queries):
    """The dense side of the real-text set made by ../shared/data/text/make_text_dataset.py,
    from ~/.cache/korvane/<name> (or the generator's default ~/.cache/korvane-data/<name>)."""
    for root in (TEXT_CACHE, os.path.expanduser("~/.cache/korvane-data")):
        folder = os.path.join(root, name)
        if os.path.isfile(os.path.join(folder, "info.json")):
            break
    else:
        raise SystemExit(f"{name} not found under {TEXT_CACHE}: make it with "
                         "../shared/data/text/make_text_dataset.py --out <that folder>")
    base = np.load(os.path.join(folder, "dense.npy"), mmap_mode="r")
    queries = np.load(os.path.join(folder, "queries_dense.npy")).astype(np.float32)
    if max_queries:
        queries = queries[:max_queries]
    if max_rows and max_rows < len(base):
        base = np.ascontiguousarray(base[:max_rows], dtype=np.float32)
        gt = datasets.exact_knn(base, queries, 100)
    else:
        base = np.ascontiguousarray(base, dtype=np.float32)
        gt = np.load(os.path.join(folder, "gt_dense.npy")).astype(np.int64)[:len(queries)]
    return datasets.Dataset(name, base, queries, gt, real=True)


def prepare_work(ds, work, filtered):
    """Writes the rows, queries, truth and filter tags into `work` unless a previous run with
    the same rows left them there."""
    stamp = os.path.join(work, "data.json")
    want = {"dataset": ds.name, "n": int(len(ds.base)), "queries": int(len(ds.queries)),
            "filtered": bool(filtered)}
    if os.path.isfile(stamp):
        with open(stamp) as f:
            have = json.load(f)
        if have == want or (have["filtered"] and {**have, "filtered": False} ==
                            {**want, "filtered": False}):
            return
    os.makedirs(work, exist_ok=True)
    base = np.ascontiguousarray(ds.base, dtype=np.float32)
    queries = np.ascontiguousarray(ds.queries, dtype=np.float32)
    np.save(os.path.join(work, "base.npy"), base)
    np.save(os.path.join(work, "queries.npy"), queries)
    np.save(os.path.join(work, "gt.npy"), ds.gt)
    tags = tags_for(base)
    np.save(os.path.join(work, "tags.npy"), tags)
    if filtered:
        for j, tag in enumerate(TAGS):
            np.save(os.path.join(work, f"truth-{tag}.npy"),
                    filtered_truth(base, queries, tags[:, j], K))
    with open(stamp, "w") as f:
        json.dump(want, f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--child", choices=("build", "search"), help=argparse.SUPPRESS)
    ap.add_argument("--system", help=argparse.SUPPRESS)
    ap.add_argument("--mode", help=argparse.SUPPRESS)
    ap.add_argument("--work", help=argparse.SUPPRESS)
    ap.add_argument("--round", type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--dataset", help="one dataset by name (default: every one present); "
                    "text-dev-256 is the dense side of the real-text set")
    ap.add_argument("--rows", type=int, default=200_000, help="base rows used per dataset")
    ap.add_argument("--full", action="store_true", help="every row of each dataset")
    ap.add_argument("--queries", type=int, default=500)
    ap.add_argument("--repeat", type=int, default=3,
                    help="passes over the queries per setting; the fastest counts")
    ap.add_argument("--rounds", type=int, default=1,
                    help="times every system's sweep runs, systems alternating; the median "
                         "QPS of the rounds is reported with the lowest and highest")
    ap.add_argument("--systems", default=",".join(SYSTEMS),
                    help="systems; NAME@TABLE runs korvane under KORVANE_KERNELS=TABLE or "
                         "faiss under FAISS_OPT_LEVEL=TABLE")
    ap.add_argument("--kernels", action="store_true",
                    help="also " + ", ".join(KERNEL_SYSTEMS) + " side by side")
    ap.add_argument("--modes", default=",".join(MODES))
    ap.add_argument("--cpus", default=None,
                    help="CPUs the search children use, e.g. 1 or 0,1 (the first for single)")
    ap.add_argument("--configs", default=None,
                    help='JSON: settings to run per system, e.g. \'{"hnswlib": [{"ef": 48}]}\'')
    ap.add_argument("--no-filtered", action="store_true")
    ap.add_argument("--by-cpu", action="store_true",
                    help="single-thread QPS from CPU time instead of wall time (tables, plot)")
    ap.add_argument("--png", default=os.path.join(HERE, "..", "out", "bench_search.png"))
    ap.add_argument("--workdir", default=None, help="where the data and indexes go")
    ap.add_argument("--cache", default=None,
                    help="keep data and built indexes in DIR/<dataset>-<rows> and reuse them "
                         "in later runs (build figures come from the run that built them)")
    ap.add_argument("--build-only", action="store_true")
    ap.add_argument("--tiny", action="store_true", help="a few thousand rows (CI smoke run)")
    ap.add_argument("--report", nargs="+", metavar="LOG",
                    help="only print the tables and draw the plot from the JSON lines of "
                         "earlier runs (several logs are combined)")
    a = ap.parse_args()
    if a.report:
        return report_logs(a.report, a.png, a.by_cpu)
    if a.child == "build":
        return build_child(a)
    if a.child == "search":
        return search_child(a)

    global NPROBES, RERANKS, EFS, K_FACTORS, FILTER_NPROBES, FILTER_EFS
    if a.tiny:
        a.rows, a.queries = 3000, 50
        NPROBES, RERANKS, EFS, K_FACTORS = (2, 8), (20,), (16, 64), (2,)
        FILTER_NPROBES, FILTER_EFS = (8,), (64,)
    wanted = [s for s in a.systems.split(",") if s]
    if a.kernels:
        wanted += [s for s in KERNEL_SYSTEMS if s not in wanted]
    systems = [s for s in wanted if installed(s)]
    modes = [m for m in a.modes.split(",") if m]
    if a.dataset and a.dataset.startswith("text-"):
        names = [a.dataset]
    else:
        if a.dataset and a.dataset not in datasets.available():
            raise SystemExit(f"dataset {a.dataset} not found under {datasets.SHARED_DATA} "
                             "(set KORVANE_DATA to the folder that holds it)")
        names = [a.dataset] if a.dataset else (datasets.available() or [None])
    all_results = []
    for name in names:
        max_rows = None if a.full else a.rows
        if name and name.startswith("text-"):
            ds = load_text(name, max_rows, a.queries)
        else:
            ds = datasets.load(name, max_rows=max_rows, max_queries=a.queries)
        if a.cache:
            work = os.path.join(os.path.expanduser(a.cache), f"{ds.name}-{len(ds.base)}")
        else:
            work = tempfile.mkdtemp(prefix="korvane-bench-search-", dir=a.workdir)
        try:
            prepare_work(ds, work, not a.no_filtered)
            dataset = ds.name
            del ds
            builds = {}
            for b_name in dict.fromkeys(build_name(s) for s in systems):
                saved = os.path.join(work, b_name + ".build.json")
                if a.cache and os.path.isfile(saved):
                    with open(saved) as f:
                        b = json.load(f)
                    b["cached"] = True
                else:
                    b = child("build", system=b_name, work=work)[0]
                    with open(saved, "w") as f:
                        json.dump(b, f)
                b["dataset"] = dataset
                builds[b_name] = b
                print(json.dumps(b), flush=True)
            if a.build_only:
                continue
            results = []
            for rnd in range(a.rounds):
                for s in systems:
                    for mode in modes:
                        for r in child("search", system=s, mode=mode, work=work,
                                       dataset=dataset, no_filtered=a.no_filtered,
                                       repeat=a.repeat, cpus=a.cpus, configs=a.configs,
                                       round=rnd):
                            print(json.dumps(r), flush=True)
                            results.append(r)
            merged = merge_rounds(by_cpu(results) if a.by_cpu else results)
            report(dataset, builds, merged, systems, modes)
            all_results += merged
        finally:
            if not a.cache:
                shutil.rmtree(work, ignore_errors=True)
    if all_results:
        draw(all_results, a.png)
    return 0


if __name__ == "__main__":
    sys.exit(main())
