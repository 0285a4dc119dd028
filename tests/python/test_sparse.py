"""Sparse and hybrid search: every score against the float32 reference (main rows, delta
rows, upserts and deletes, filters), ties and repeated terms, the fusion of the two halves
by Reciprocal Rank Fusion, ensure_target_k, messages, and the same answers on one CPU and
on all of them."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from korvane import RabitqIndex
from reference import filters, int8, knn
from reference import sparse as ref

DIM = 8
N = 800
N_CLUSTERS = 40
VOCAB = 40
TIE_WEIGHTS = (0.25, 0.5, 1.0, 2.0, -0.5)


def sparse_row(rng):
    """0-8 pairs, skewed to low term numbers, weights from a few values (equal scores are
    common), sometimes one term twice."""
    pairs = []
    for _ in range(int(rng.integers(0, 9))):
        term = int(VOCAB * rng.random() ** 2)
        pairs.append((term, float(rng.choice(TIE_WEIGHTS))))
        if rng.random() < 0.05:
            pairs.append((term, float(rng.choice(TIE_WEIGHTS))))
    return pairs


def random_query(rng):
    q = [(int(VOCAB * rng.random() ** 2), float(rng.choice(TIE_WEIGHTS + (0.0, 1.5))))
         for _ in range(int(rng.integers(1, 7)))]
    if rng.random() < 0.3:
        q.append(q[0])  # a repeated term counts twice
    return q


class Model:
    """A built segment plus the rows written after the build, mirrored in Python: live rows'
    sparse pairs, metadata and slots (main slots from ids.bin, delta slots in add order)."""

    def __init__(self, path, seed=1):
        rng = np.random.default_rng(seed)
        self.path = path
        self.vectors = rng.normal(0, 3, size=(N, DIM)).astype("<f4")
        ids = [f"r{i}" for i in range(N)]
        metas = [json.dumps({"cat": "abc"[i % 3], "n": i % 7}) for i in range(N)]
        sparse = [sparse_row(rng) for _ in range(N)]
        RabitqIndex(path, DIM).build(self.vectors.tobytes(), N, ids, metas, N_CLUSTERS,
                                     sparse=sparse)
        self.index = RabitqIndex(path, DIM)
        self.slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
        self.pairs = dict(zip(ids, sparse))
        self.metas = {i: json.loads(m) for i, m in zip(ids, metas)}
        self.next_slot = N
        self.rng = rng

    def add(self, ident, pairs, meta):
        self.index.add(ident, self.rng.normal(0, 3, size=DIM).astype("<f4").tobytes(),
                       json.dumps(meta), pairs)
        self.pairs[ident] = pairs
        self.metas[ident] = meta
        self.slot[ident] = self.next_slot
        self.next_slot += 1

    def delete(self, ident):
        assert self.index.delete(ident)
        del self.pairs[ident]
        del self.metas[ident]

    def expected(self, query, k, filter_text=None):
        keep = None
        if filter_text:
            keep = lambda i: filters.matches(json.loads(filter_text), self.metas[i])  # noqa
        return ref.top_k(self.pairs, query, k, self.slot, keep)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    m = Model(str(tmp_path_factory.mktemp("sparse") / "seg"))
    rng = np.random.default_rng(9)
    for i in range(40):  # new rows, then upserts of main and of delta rows
        m.add(f"d{i}", sparse_row(rng), {"cat": "abc"[i % 3], "n": i % 7})
    for i in range(0, 60, 6):
        m.add(f"r{i}", sparse_row(rng), {"cat": "b", "n": 3})
    m.add("d3", [(1, 2.0), (2, 0.5)], {"cat": "a", "n": 1})
    for ident in ["r1", "r7", "r100", "d5", "d9", "r6"]:
        m.delete(ident)
    return m


FILTERS = [None, '{"cat": "a"}', '{"n": {"$gte": 4}}', '{"$or": [{"cat": "b"}, {"n": 0}]}']


def test_scores_are_float32_dot_products_in_query_order(model):
    rng = np.random.default_rng(4)
    for _ in range(60):
        query = random_query(rng)
        for k in (1, 5, 17, 2000):
            for flt in FILTERS:
                got = model.index.sparse_search(query, k, filter_json=flt)
                assert got == model.expected(query, k, flt), (query, k, flt)


def test_ties_repeated_terms_and_empty_answers(tmp_path):
    path = str(tmp_path / "seg")
    vectors = np.zeros((4, DIM), dtype="<f4")
    vectors[:, 0] = [0, 1, 2, 3]
    sparse = [[(5, 1.0)], [(5, 1.0), (6, 0.5)], [], [(5, 1.0), (5, 1.0)]]
    RabitqIndex(path, DIM).build(vectors.tobytes(), 4, ["a", "b", "c", "d"], [None] * 4, 1,
                                 sparse=sparse)
    index = RabitqIndex(path, DIM)
    slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
    # "a" and "b" tie at 1.0: the lower slot first. "d" holds term 5 twice.
    got = index.sparse_search([(5, 1.0)], 3)
    assert got[0] == ("d", 2.0)
    assert got[1:] == sorted([("a", 1.0), ("b", 1.0)], key=lambda p: slot[p[0]])
    # A term repeated in the query counts twice.
    assert index.sparse_search([(6, 1.0), (6, 1.0)], 5) == [("b", 1.0)]
    assert index.sparse_search([(5, 1.0)], 0) == []
    # No row holds term 99; "c" holds nothing: never returned, whatever the filter.
    assert index.sparse_search([(99, 1.0)], 5) == []
    assert index.sparse_search([(99, 1.0)], 5, filter_json='{"x": {"$exists": false}}') == []
    assert "c" not in {i for i, _ in index.sparse_search([(5, 1.0), (6, 1.0)], 10)}
    # A deleted row is gone; a zero weight still makes a row a match, with score 0.
    index.delete("d")
    assert index.sparse_search([(5, 0.0)], 5) == sorted([("a", 0.0), ("b", 0.0)],
                                                        key=lambda p: slot[p[0]])


@pytest.mark.slow
def test_long_lists_with_filters_deletes_and_delta_rows(tmp_path):
    """A near-stopword that almost every row holds makes the list long enough for the top-k
    to skip most of it; filters, deleted rows and delta rows must still give the float32
    reference's answer, ties by slot included."""
    rng = np.random.default_rng(17)
    n = 4500
    path = str(tmp_path / "seg")
    ids = [f"r{i}" for i in range(n)]
    metas = [{"cat": "abc"[i % 3], "n": i % 7} for i in range(n)]
    pairs = {}
    for i in range(n):
        row = [(0, float(rng.choice((0.1, 0.3, 0.7))))] if rng.random() < 0.97 else []
        row += [(int(t), float(rng.choice((1.1, 1.7)))) for t in rng.integers(1, 30, 2)]
        if rng.random() < 0.3:
            row.append((int(rng.integers(100, 400)), float(rng.choice((4.0, 6.0, -2.0)))))
        pairs[ids[i]] = row
    vectors = rng.normal(0, 3, size=(n, DIM)).astype("<f4")
    RabitqIndex(path, DIM).build(vectors.tobytes(), n, ids, [json.dumps(m) for m in metas],
                                 20, sparse=[pairs[i] for i in ids])
    index = RabitqIndex(path, DIM)
    slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
    meta = dict(zip(ids, metas))
    for i in range(25):
        ident = f"d{i}"
        pairs[ident] = [(0, 0.3), (int(rng.integers(100, 400)), 6.0), (1 + i % 29, 1.7)]
        meta[ident] = {"cat": "abc"[i % 3], "n": i % 7}
        index.add(ident, vectors[i].tobytes(), json.dumps(meta[ident]), pairs[ident])
        slot[ident] = n + i
    for ident in [f"r{i}" for i in range(0, n, 9)] + ["d4"]:
        assert index.delete(ident)
        del pairs[ident]
    for _ in range(8):
        query = [(0, float(rng.choice((1.0, 0.5))))]
        query += [(int(t), 1.0) for t in rng.integers(1, 30, 2)]
        query += [(int(t), 1.0) for t in rng.integers(100, 400, 3)]
        rng.shuffle(query)
        full = ref.top_k(pairs, query, len(pairs), slot)
        for flt in FILTERS:
            want = full
            if flt:
                want = [p for p in full if filters.matches(json.loads(flt), meta[p[0]])]
            for k in (1, 10, 100):
                assert index.sparse_search(query, k, filter_json=flt) == want[:k], (query, flt, k)


def test_no_filter_spellings_agree(model):
    q = [(1, 1.0), (3, 0.5)]
    base = model.index.sparse_search(q, 20)
    for text in ("", "null"):
        assert model.index.sparse_search(q, 20, filter_json=text) == base
    qv = model.vectors[0].tobytes()
    hyb = model.index.search_hybrid(qv, q, 10)
    for text in ("", "null"):
        assert model.index.search_hybrid(qv, q, 10, filter_json=text) == hyb


def dense_ids(index, q, depth, nprobe, rerank, flt):
    return [i for i, _ in index.search(q, depth, nprobe=nprobe, rerank=rerank, filter_json=flt)]


@pytest.mark.parametrize("k", [0, 1, 10, 15])
@pytest.mark.parametrize("flt", [None, '{"cat": "c"}'])
def test_hybrid_is_the_fusion_of_its_two_halves(model, k, flt):
    rng = np.random.default_rng(k + 100)
    depth = max(10 * k, 100)
    for _ in range(8):
        qv = rng.normal(0, 3, size=DIM).astype("<f4").tobytes()
        sq = random_query(rng)
        for rrf_k, nprobe, rerank in ((60.0, 64, 500), (0.5, 2, 30)):
            got = model.index.search_hybrid(qv, sq, k, nprobe=nprobe, rerank=rerank,
                                            filter_json=flt, rrf_k=rrf_k)
            dense = dense_ids(model.index, qv, depth, nprobe, rerank, flt)
            sparse = [i for i, _ in model.index.sparse_search(sq, depth, filter_json=flt)]
            assert got == ref.rrf(dense, sparse, rrf_k, k, model.slot)


def test_hybrid_scores_of_one_sided_and_two_sided_rows(tmp_path):
    path = str(tmp_path / "seg")
    vectors = np.arange(5 * DIM, dtype="<f4").reshape(5, DIM)
    sparse = [[(1, 3.0)], [(1, 2.0)], [], [], []]
    RabitqIndex(path, DIM).build(vectors.tobytes(), 5, list("abcde"), [None] * 5, 1,
                                 sparse=sparse)
    index = RabitqIndex(path, DIM)
    got = dict(index.search_hybrid(vectors[0].tobytes(), [(1, 1.0)], 5))
    f = np.float32
    # "a" is first in both lists: 2/61. "b" is second in both. "c" is only found densely.
    assert got["a"] == float(f(1) / f(61) + f(1) / f(61))
    assert got["b"] == float(f(1) / f(62) + f(1) / f(62))
    assert got["c"] == float(f(1) / f(63))
    assert len(got) == 5
    assert index.search_hybrid(vectors[0].tobytes(), [(1, 1.0)], 0) == []


def test_ensure_target_k_recomputes_from_an_exact_dense_scan(tmp_path):
    # 40 clusters, nprobe 1: a filtered search probes at most 16 of them. The filter keeps 6
    # rows spread over the clusters and none of them has sparse terms, so the dense side
    # alone decides how many rows are fused.
    path = str(tmp_path / "seg")
    rng = np.random.default_rng(12)
    centres = rng.normal(0, 30, size=(N_CLUSTERS, DIM))
    vectors = (centres[np.arange(N) % N_CLUSTERS] + rng.normal(0, 1, size=(N, DIM))).astype("<f4")
    keep = set(range(0, N, N // 6))
    metas = [json.dumps({"pick": i in keep}) for i in range(N)]
    sparse = [[] if i in keep else [(1, 1.0)] for i in range(N)]
    ids = [f"r{i}" for i in range(N)]
    RabitqIndex(path, DIM).build(vectors.tobytes(), N, ids, metas, N_CLUSTERS, sparse=sparse)
    index = RabitqIndex(path, DIM)
    slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
    flt = '{"pick": true}'
    q = vectors[0] + 100.0
    plain = index.search_hybrid(q.tobytes(), [(1, 1.0)], 10, nprobe=1, filter_json=flt)
    assert len(plain) < len(keep)
    full = index.search_hybrid(q.tobytes(), [(1, 1.0)], 10, nprobe=1, filter_json=flt,
                               ensure_target_k=True)
    rows, quant_scale, row_scales = int8.main_rows(path)
    query = int8.Query(q, quant_scale, row_scales)
    picked = {f"r{i}" for i in keep}
    exact = [i for _, i in knn.nearest(rows, query, 100, slot, lambda i: i in picked)]
    assert full == ref.rrf(exact, [], 60.0, 10, slot)
    assert len(full) == len(keep)
    # Enough rows fused already: nothing is recomputed.
    wide = index.search_hybrid(q.tobytes(), [(1, 1.0)], 3, nprobe=1, filter_json=flt)
    assert index.search_hybrid(q.tobytes(), [(1, 1.0)], 3, nprobe=1, filter_json=flt,
                               ensure_target_k=True) == wide


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("call, message", [
    (lambda i: i.sparse_search([(1, 1.0), (2, NAN)], 5),
     "sparse query has a non-finite weight at position 1 (NaN); a NaN/inf sparse weight "
     "cannot be ranked"),
    (lambda i: i.sparse_search([(1, -INF)], 5),
     "sparse query has a non-finite weight at position 0 (-inf); a NaN/inf sparse weight "
     "cannot be ranked"),
    (lambda i: i.sparse_search([(1, 1.0)], 0, filter_json='{"$or": []}'),
     "$or requires a non-empty array"),
    (lambda i: i.sparse_search([(1, 1.0)], 5, filter_json="["),
     "bad filter: unexpected end of input at line 1 column 1"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=0.0),
     "rrf_k must be a finite positive number, got 0"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=-2.5),
     "rrf_k must be a finite positive number, got -2.5"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=NAN),
     "rrf_k must be a finite positive number, got NaN"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=INF),
     "rrf_k must be a finite positive number, got inf"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=1e39),
     "rrf_k must be a finite positive number, got inf"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, filter_json='{"$and": 1}'),
     "$and requires an array"),
    # Checked in order: the dense query, the sparse weights, rrf_k, then the filter.
    (lambda i: i.search_hybrid([0.0] * 3, [(1, NAN)], 5, rrf_k=0.0),
     f"query dim 3 != {DIM}"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, NAN)], 5, rrf_k=0.0),
     "sparse query has a non-finite weight at position 0 (NaN); a NaN/inf sparse weight "
     "cannot be ranked"),
    (lambda i: i.search_hybrid([0.0] * DIM, [(1, 1.0)], 5, rrf_k=0.0, filter_json="["),
     "rrf_k must be a finite positive number, got 0"),
])
def test_bad_input_raises_value_error_with_its_message(model, call, message):
    with pytest.raises(ValueError) as info:
        call(model.index)
    assert str(info.value) == message


def test_unbuilt_index_raises(index_dir):
    index = RabitqIndex(index_dir, DIM)
    with pytest.raises(RuntimeError, match="^index not built/opened$"):
        index.sparse_search([(1, 1.0)], 5)
    with pytest.raises(RuntimeError, match="^index not built/opened$"):
        index.search_hybrid([0.0] * DIM, [(1, 1.0)], 5)


CHILD = r"""
import json, sys
import numpy as np
from korvane import RabitqIndex
path, dim = sys.argv[1], int(sys.argv[2])
index = RabitqIndex(path, dim)
rng = np.random.default_rng(5)
out = []
for _ in range(20):
    q = rng.normal(0, 3, size=dim).astype("<f4").tobytes()
    sq = [(int(t), float(w)) for t, w in zip(rng.integers(0, 40, 5), rng.normal(size=5))]
    out.append(index.sparse_search(sq, 25))
    out.append(index.search_hybrid(q, sq, 10, nprobe=8))
    out.append(index.search_hybrid(q, sq, 10, nprobe=1, filter_json='{"cat": "a"}',
                                   ensure_target_k=True))
print(json.dumps(out))
"""


@pytest.mark.slow
def test_same_answers_on_one_cpu_and_on_all(model):
    cpus = sorted(os.sched_getaffinity(0))
    runs = []
    for mask in ([cpus[0]], cpus):
        def pin(mask=mask):
            os.sched_setaffinity(0, mask)
        r = subprocess.run([sys.executable, "-c", CHILD, model.path, str(DIM)],
                           capture_output=True, text=True, preexec_fn=pin, check=True)
        runs.append(json.loads(r.stdout))
    assert runs[0] == runs[1]
    assert any(runs[0])
