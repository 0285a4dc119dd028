"""Dense search: every reported distance against the pure-Python int8 reference, recall
against brute force, tombstones, ties, filters with and without ensure_target_k, argument
edge cases, golden older-format segments and concurrent callers."""
import os
import shutil
import struct
import threading
import zlib

import numpy as np
import pytest

from korvane import RabitqIndex
from reference import filters, int8, knn

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN_V2 = os.path.join(HERE, "..", "data", "segments", "v2")

N, DIM, N_CLUSTERS = 4000, 40, 40  # dim not a multiple of 64


def clustered(n, dim, n_centres, seed, noise=4.0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, 4, size=(n_centres, dim)).astype(np.float32)
    rows = centres[rng.integers(0, n_centres, size=n)] + rng.normal(0, noise, size=(n, dim))
    queries = centres[rng.integers(0, n_centres, size=30)] + rng.normal(0, noise, size=(30, dim))
    return rows.astype("<f4"), queries.astype("<f4")


class Segment:
    """A built segment with its reference rows (read back from orig.bin and origscale.bin),
    its slot order (from ids.bin) and its metadata."""

    def __init__(self, path, data, metas, n_clusters, tombstoned=()):
        self.path = path
        self.ids = [f"r{i}" for i in range(len(data))]
        self.metas = dict(zip(self.ids, metas))
        RabitqIndex(path, data.shape[1]).build(data.tobytes(), len(data), self.ids, metas,
                                               n_clusters)
        self.rows, self.quant_scale, self.row_scales = int8.main_rows(path)
        self.slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
        if tombstoned:
            write_tombstones(path, [self.slot[i] for i in tombstoned])
            for ident in tombstoned:
                del self.rows[ident]
        self.index = RabitqIndex(path, data.shape[1])

    def query(self, q):
        return int8.Query(q, self.quant_scale, self.row_scales)

    def truth(self, q, k, filter_text=None):
        keep = filters.keep(filter_text, self.metas) if filter_text else None
        return knn.nearest(self.rows, self.query(q), k, self.slot, keep)


def write_tombstones(path, slots):
    """deleted.bin holding `slots` (all below 65536, at most 4096): the framed portable Roaring
    serialization with one array container."""
    slots = sorted(slots)
    payload = (struct.pack("<IIHHI", 12346, 1, 0, len(slots) - 1, 16) +
               b"".join(struct.pack("<H", s) for s in slots))
    with open(os.path.join(path, "deleted.bin"), "wb") as f:
        f.write(b"KRDB" + struct.pack("<I", zlib.crc32(payload)) + payload)


def metadata_of(i):
    return '{"g": %d, "t": "%s", "odd": %s}' % (i % 10, "abc"[i % 3], "true" if i % 2 else "false")


@pytest.fixture(scope="module")
def seg(tmp_path_factory):
    data, queries = clustered(N, DIM, N_CLUSTERS, seed=3)
    path = str(tmp_path_factory.mktemp("search") / "seg")
    s = Segment(path, data, [metadata_of(i) for i in range(N)], N_CLUSTERS)
    s.data, s.queries = data, queries
    return s


def assert_exact_distances(seg, q, hits):
    """Ascending, no id twice, and every distance exactly the reference distance of its id."""
    ref_q = seg.query(q)
    assert [d for _, d in hits] == sorted(d for _, d in hits)
    assert len({i for i, _ in hits}) == len(hits)
    for ident, d in hits:
        assert d == int8.distance(seg.rows[ident], ref_q), ident


def recall(found, truth):
    return len({i for i, _ in found} & {i for _, i in truth}) / len(truth)


def test_reference_rows_are_the_int8_copies_of_the_vectors(seg):
    # The reference reads the stored bytes; delta rows are modelled from their vectors, so the
    # two must agree.
    for i in range(0, N, 37):
        row = int8.Row.from_vector(seg.data[i])
        assert (row.bytes == seg.rows[seg.ids[i]].bytes).all()
        assert row.exp == seg.rows[seg.ids[i]].exp


@pytest.mark.parametrize("nprobe, floor", [(4, 0.95), (32, 0.99)])
def test_distances_are_exact_and_recall_is_above_the_floor(seg, nprobe, floor):
    total = 0.0
    for q in seg.queries:
        hits = seg.index.search(q.tobytes(), 10, nprobe=nprobe)
        assert len(hits) == 10
        assert_exact_distances(seg, q, hits)
        total += recall(hits, seg.truth(q, 10))
    assert total / len(seg.queries) >= floor


def test_probing_everything_with_a_wide_rerank_is_brute_force(seg):
    for q in seg.queries[:5]:
        hits = seg.index.search(list(map(float, q)), 25, nprobe=N_CLUSTERS, rerank=N)
        assert hits == [(i, d) for d, i in seg.truth(q, 25)]


FILTERS = [
    '{"g": 3}',
    '{"g": {"$in": [1, 7]}, "t": {"$ne": "a"}}',
    '{"$or": [{"g": {"$lt": 2}}, {"odd": true}]}',
    '{"$nor": [{"t": "b"}, {"g": {"$gte": 5}}]}',
    '{"odd": {"$exists": true}, "g": {"$not": {"$gt": 0}}}',
]


@pytest.mark.parametrize("filter_text", FILTERS)
def test_filtered_results_pass_the_filter_and_complete_to_the_exact_answer(seg, filter_text):
    keep = filters.keep(filter_text, seg.metas)
    for q in seg.queries[:8]:
        hits = seg.index.search(q.tobytes(), 10, nprobe=4, filter_json=filter_text)
        assert len(hits) == 10
        assert all(keep(i) for i, _ in hits)
        assert_exact_distances(seg, q, hits)
        # Every matching row reachable: ensure_target_k with k above the match count returns
        # them all, which is the exact filtered answer.
        matching = sum(1 for i in seg.ids if keep(i))
        every = seg.index.search(q.tobytes(), N, nprobe=1, filter_json=filter_text,
                                 ensure_target_k=True)
        assert every == [(i, d) for d, i in seg.truth(q, N, filter_text)]
        assert len(every) == matching


def test_absent_filter_texts_mean_no_filter(seg):
    for q in seg.queries[:5]:
        plain = seg.index.search(q.tobytes(), 10, nprobe=2, rerank=20)
        for absent in (None, "", "null"):
            assert seg.index.search(q.tobytes(), 10, nprobe=2, rerank=20,
                                    filter_json=absent) == plain


def test_argument_edge_cases(seg):
    q = seg.queries[0].tobytes()
    assert seg.index.search(q, 0) == []
    assert seg.index.search(q, 0, filter_json='{"g": 1}') == []
    assert seg.index.search(q, 5, nprobe=0) == seg.index.search(q, 5, nprobe=1)
    assert seg.index.search(q, 30, nprobe=3, rerank=2) == seg.index.search(q, 30, nprobe=3,
                                                                           rerank=30)
    assert len(seg.index.search(q, 2**64 - 1, nprobe=2**64 - 1, rerank=2**64 - 1)) == N


@pytest.mark.parametrize("call, exc, message", [
    (lambda i: i.search(b"\0" * 12, 1), ValueError, f"query dim 3 != {DIM}"),
    (lambda i: i.search([0.0] * (DIM - 1) + [float("nan")], 1), ValueError,
     f"query has a non-finite component at index {DIM - 1} (NaN); a NaN/inf vector cannot be "
     "ranked"),
    (lambda i: i.search([0.0] * DIM, 1, filter_json=" null"), ValueError,
     "filter must be an object, got null"),
    (lambda i: i.search([0.0] * DIM, 1, filter_json="   "), ValueError,
     "bad filter: expected value at line 1 column 3"),
    (lambda i: i.search([0.0] * DIM, 0, filter_json='{"g": {"$in": 1}}'), ValueError,
     "$in requires an array on field g"),
    (lambda i: i.search([0.0] * DIM, 1, filter_json='{"$or": []}'), ValueError,
     "$or requires a non-empty array"),
    # The query is checked before the filter is compiled.
    (lambda i: i.search([0.0] * 3, 1, filter_json="["), ValueError, f"query dim 3 != {DIM}"),
])
def test_bad_input_raises_with_its_message(seg, call, exc, message):
    with pytest.raises(exc) as info:
        call(seg.index)
    assert str(info.value) == message


def test_unbuilt_index_is_reported_before_the_filter_is_compiled(index_dir):
    index = RabitqIndex(index_dir, 3)
    with pytest.raises(RuntimeError, match="^index not built/opened$"):
        index.search([0.0] * 3, 1, filter_json="[")


def test_tombstoned_rows_never_come_back(tmp_path):
    data, queries = clustered(600, 12, 6, seed=5)
    dead = [f"r{i}" for i in range(0, 600, 3)]
    seg = Segment(str(tmp_path / "seg"), data, [metadata_of(i) for i in range(600)], 6, dead)
    # Each deleted row queried by its own vector: its exact nearest neighbour is itself.
    for i in range(0, 60, 3):
        for kwargs in ({}, {"filter_json": '{"g": {"$gte": 0}}', "ensure_target_k": True}):
            hits = seg.index.search(data[i].tobytes(), 10, nprobe=6, **kwargs)
            assert f"r{i}" not in {ident for ident, _ in hits}
            assert hits == [(ident, d) for d, ident in seg.truth(data[i], 10)]
    assert len(seg.index.search(queries[0].tobytes(), 1000, nprobe=6)) == 400


def test_equal_distances_are_ordered_by_slot(tmp_path):
    data, _ = clustered(200, 8, 4, seed=9)
    copies = [7, 50, 120, 199]
    data[copies] = data[copies[0]]
    seg = Segment(str(tmp_path / "seg"), data, [None] * 200, 4)
    # An added row (a later slot than every main row) with the same vector comes last.
    seg.index.add("added", data[7].tobytes())
    hits = seg.index.search(data[7].tobytes(), 5, nprobe=4)
    assert len({d for _, d in hits}) == 1
    assert [i for i, _ in hits] == sorted((f"r{c}" for c in copies), key=seg.slot.get) + [
        "added"]


def test_added_upserted_and_deleted_rows(tmp_path):
    data, queries = clustered(1500, 24, 12, seed=13)
    seg = Segment(str(tmp_path / "seg"), data, [metadata_of(i) for i in range(1500)], 12)
    rng = np.random.default_rng(14)
    added = (data[rng.integers(0, 1500, size=300)] + rng.normal(0, 1, size=(300, 24))).astype("<f4")
    for j, v in enumerate(added):
        ident = f"d{j}"
        seg.index.add(ident, v.tobytes(), metadata_of(j))
        seg.rows[ident] = int8.Row.from_vector(v)
        seg.metas[ident] = metadata_of(j)
        seg.slot[ident] = 1500 + j
    # An upsert moves r5 to a new vector (a new delta slot); deletes hit main and delta rows.
    moved = (data[5] + 3.0).astype("<f4")
    seg.index.add("r5", moved.tobytes(), metadata_of(5))
    seg.rows["r5"] = int8.Row.from_vector(moved)
    seg.slot["r5"] = 1800
    for ident in ["r0", "r9", "d0", "d7", "d150"]:
        assert seg.index.delete(ident)
        del seg.rows[ident]
    for q in list(queries[:6]) + [data[9], added[7], moved]:
        for text in (None, '{"g": {"$in": [0, 5]}}'):
            hits = seg.index.search(q.tobytes(), 20, nprobe=12, rerank=2000, filter_json=text)
            assert hits == [(i, d) for d, i in seg.truth(q, 20, text)]
            fast = seg.index.search(q.tobytes(), 10, nprobe=2, filter_json=text)
            assert_exact_distances(seg, q, fast)
    assert seg.index.search(moved.tobytes(), 1, nprobe=12)[0][0] == "r5"
    assert len(seg.index.search(queries[0].tobytes(), 5000, nprobe=12)) == 1500 + 300 - 5


def test_ensure_target_k_finds_the_few_matches_in_clusters_not_probed(tmp_path):
    # 64 groups along the first axis; three rows of the farthest groups carry "rare".
    rng = np.random.default_rng(11)
    data = rng.normal(0, 1, size=(64 * 30, 6)).astype("<f4")
    data[:, 0] += 20.0 * (np.arange(64 * 30) % 64)
    rare = {64 * 30 - 1, 64 * 29 - 2, 64 * 28 - 3}
    metas = ['{"rare": 1}' if i in rare else '{"rare": 0}' for i in range(len(data))]
    seg = Segment(str(tmp_path / "seg"), data, metas, 64)
    q = np.zeros(6, dtype="<f4")
    text = '{"rare": 1}'
    # nprobe 1 filtered probes 16 clusters near the origin: none holds a rare row.
    assert seg.index.search(q.tobytes(), 10, nprobe=1, filter_json=text) == []
    hits = seg.index.search(q.tobytes(), 10, nprobe=1, filter_json=text, ensure_target_k=True)
    assert hits == [(i, d) for d, i in seg.truth(q, 10, text)]
    assert len(hits) == 3
    # A filter matching nothing stays empty either way.
    assert seg.index.search(q.tobytes(), 10, nprobe=1, filter_json='{"rare": 2}',
                            ensure_target_k=True) == []


def test_golden_format_2_segment(tmp_path):
    # One segment-wide int8 scale: distances from the segment bytes, or computed exactly in
    # float32 when the query exceeds the scale; untyped keys make true and "true" one key.
    path = str(tmp_path / "v2")
    shutil.copytree(GOLDEN_V2, path)
    rows, quant_scale, row_scales = int8.main_rows(path)
    assert not row_scales
    slot = {ident: s for s, ident in enumerate(int8.main_ids(path))}
    index = RabitqIndex(path, 6)
    for q in ([8.5, 1.5, 0.5, 1.5, 0.5, 0.5], [-30.0, 0, 0, 0, 0, 0]):
        expected = knn.nearest(rows, int8.Query(q, quant_scale, False), 8, slot)
        assert index.search(q, 8, nprobe=2) == [(i, d) for d, i in expected]
    for text in ('{"color": true}', '{"color": "true"}'):
        assert [i for i, _ in index.search([0.0] * 6, 8, filter_json=text)] == ["golf"]


def test_two_python_threads_get_the_answers_of_one(seg):
    expected = [seg.index.search(q.tobytes(), 10, nprobe=4) for q in seg.queries]
    got = [[None] * len(seg.queries) for _ in range(2)]

    def run(t):
        for _ in range(3):
            for j, q in enumerate(seg.queries):
                got[t][j] = seg.index.search(q.tobytes(), 10, nprobe=4)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected, expected]
