"""krql_fuse: the multi-column fusion against the pure-Python reference in reference/, its
fills from stacks of sources, and how it treats the host's tombstone containers."""
import gc
import math
import random
import struct
import sys

import numpy as np
import pytest

from korvane import RabitqIndex
from reference import cross_source as ref
from reference import fusion as ref_fusion

DIM = 5
NO_INDEX = "index not built/opened"


def vectors(seed, n):
    return np.random.default_rng(seed).normal(size=(n, DIM)).astype("<f4")


def build(path, ids, vecs):
    index = RabitqIndex(str(path), DIM)
    index.build(vecs.tobytes(), len(ids), ids, ["null"] * len(ids), 3)
    return index


@pytest.fixture(scope="module")
def columns(tmp_path_factory):
    """Three columns, each a stack of two segments (newest first) over overlapping ids; the
    newer segment of column 1 has a tombstone and a delta row."""
    root = tmp_path_factory.mktemp("columns")
    stacks = []
    for c in range(3):
        newer_ids = [f"r{i}" for i in range(40 * c, 40 * c + 90)]
        older_ids = [f"r{i}" for i in range(40 * c + 60, 40 * c + 160)]
        newer = build(root / f"c{c}new", newer_ids, vectors(10 * c + 1, len(newer_ids)))
        older = build(root / f"c{c}old", older_ids, vectors(10 * c + 2, len(older_ids)))
        stacks.append([newer, older])
    stacks[1][0].delete("r70")
    stacks[1][0].add("late", vectors(99, 1)[0].tobytes(), None)
    return stacks


class Lookup:
    """The reference's stack lookup over the sources a case gives each column: exhaustive
    searches of every source, cached per source and query bytes."""

    def __init__(self):
        self.cache = {}
        self.sources = []

    def __call__(self, column, ids, query_bytes):
        per_source = []
        for source in self.sources[column]:
            key = (id(source), query_bytes)
            if key not in self.cache:
                queries = np.frombuffer(query_bytes, dtype="<f4").reshape(-1, DIM)
                self.cache[key] = ref.exact_distances(source, queries, DIM)
            per_source.append(self.cache[key])
        return ref.stack_distances(per_source, ids)


# Shared by the tests of this module; its cache is keyed by source object.
LOOKUP = Lookup()


def same(got, want):
    if isinstance(want, float):
        return (math.isnan(got) and math.isnan(want)) or got == want
    return got == want


def unpack_f64(data):
    return list(struct.unpack(f"<{len(data) // 8}d", data))


def check_against_reference(lookup, args):
    got = RabitqIndex.krql_fuse(**args)
    lookup.sources = [sources for (sources, _t, _q) in args["fill"]]
    fill_ref = [(tomb, queries) for (_s, tomb, queries) in args["fill"]]
    want = ref_fusion.fuse(
        args["n_cols"], args["clauses"], args["divs"], args["ban"], args["gates"],
        args["has_should"], fill_ref, args["prefer"], args["top"], lookup,
    )
    assert len(got) == 8
    assert got[0] == want[0]
    assert got[1] == want[1]
    for name, g, w in (
        ("scores", got[2], want[2]),
        ("distance", unpack_f64(got[3]), want[3]),
        ("weight", unpack_f64(got[4]), want[4]),
    ):
        assert len(g) == len(w), name
        assert all(same(a, b) for a, b in zip(g, w)), (name, g, w)
    assert list(got[5]) == want[5]
    assert list(got[6]) == want[6]
    assert list(got[7]) == want[7]
    return got


def random_case(rng, stacks, seed):
    n_cols = 3
    pool = [f"r{i}" for i in range(0, 250)] + ["ghost0", "ghost1", "late"]
    big = seed % 5 == 0  # enough rows to fill for the parallel lookups
    clauses = []
    for _ in range(rng.randint(1, 5)):
        n_hits = rng.randint(60, 160) if big else rng.randint(0, 12)
        hits = [(rng.choice(pool), rng.choice([rng.uniform(0, 3), 0.25, 0.5]))
                for _ in range(n_hits)]
        if hits and rng.random() < 0.2:
            hits.append((hits[0][0], float("nan")))
        clauses.append((rng.randrange(n_cols), rng.choice([0.0, 0.5, 1.0, 2.0]),
                        rng.random() < 0.4, hits))
    fill = []
    for c in range(n_cols):
        queries = [
            (rng.choice([0.5, 1.0, 3.0]), vectors(1000 * seed + 7 * c + k, rng.randint(1, 2))
             .tobytes())
            for k in range(rng.randint(0, 2))
        ]
        tomb = rng.choice([None, set(), {rng.choice(pool) for _ in range(20)}])
        sources = stacks[c][rng.randint(0, 2):] if rng.random() < 0.3 else stacks[c]
        fill.append((sources, tomb, queries))
    return dict(
        n_cols=n_cols,
        clauses=clauses,
        divs=[rng.choice([1.0, 2.0, 0.7]) for _ in range(n_cols)],
        ban=rng.choice([None, [], {rng.choice(pool) for _ in range(5)}]),
        gates=rng.choice([None, (0, None, 0), (2, None, 0), (0, 1, 1), (0, None, 2)]),
        has_should=rng.random() < 0.5,
        fill=fill,
        prefer=[
            (rng.choice([0.3, 0.5, 1.5]), rng.choice([1.0, 2.0]),
             [(rng.choice(pool), rng.uniform(-0.5, 3)) for _ in range(rng.randint(1, 8))])
            for _ in range(rng.randint(0, 2))
        ],
        top=rng.choice([None, 0, 1, 3, 10]),
        parallel=rng.random() < 0.5,
    )


@pytest.mark.parametrize("seed", range(30))
def test_fusion_matches_the_reference(columns, seed):
    args = random_case(random.Random(seed), columns, seed)
    got = check_against_reference(LOOKUP, args)
    # The other setting of `parallel` gives the same answer.
    args["parallel"] = not args["parallel"]
    assert RabitqIndex.krql_fuse(**args) == got


def test_a_row_missing_from_a_column_is_filled_from_its_sources(columns):
    lookup = LOOKUP
    q = vectors(5, 1).tobytes()
    args = dict(
        n_cols=2,
        clauses=[(0, 1.0, False, [("r45", 0.5), ("r85", 0.25), ("r130", 0.125), ("ghost", 0.3)]),
                 (1, 2.0, False, [("r60", 0.75), ("r85", 1.5)])],
        divs=[1.0, 2.0], ban=None, gates=None, has_should=False,
        fill=[(columns[0], None, [(1.0, q)]), (columns[1], {"r130"}, [(4.0, q)])],
        prefer=[], top=None, parallel=False,
    )
    got = check_against_reference(lookup, args)
    assert got[0] == ["r45", "r85", "r130", "ghost", "r60"]
    R = 5
    distance, weight, filled = unpack_f64(got[3]), unpack_f64(got[4]), got[6]
    # r45 is live in column 1's sources: its distance / 2 with the query's weight.
    d45 = lookup(1, ["r45"], q)[0]
    assert not math.isnan(d45)
    assert (distance[R + 0], weight[R + 0], filled[R + 0]) == (d45 / 2.0, 4.0, 1)
    # r130 is in column 1's tombstones and ghost in no source: both get the column's worst
    # hit, 1.5 / 2 with its clause's weight 2.
    assert (distance[R + 2], weight[R + 2], filled[R + 2]) == (0.75, 2.0, 1)
    assert (distance[R + 3], weight[R + 3], filled[R + 3]) == (0.75, 2.0, 1)
    # r60, returned only by column 1, is filled in column 0 from column 0's sources.
    assert (distance[4], weight[4], filled[4]) == (lookup(0, ["r60"], q)[0], 1.0, 1)
    # r85 was returned by both columns: nothing filled.
    assert filled[1] == 0 and filled[R + 1] == 0


def test_pooled_ids_are_the_objects_given(columns):
    a, b = "".join(["r", "1"]), "".join(["r", "2"])
    got = RabitqIndex.krql_fuse(1, [(0, 1.0, False, [(a, 0.1), (b, 0.2)])], [1.0], None, None,
                                False, [([], None, [])], [], None, False)
    assert got[0][0] is a and got[0][1] is b


class Raising:
    """A tombstone container whose len() or `in` raises."""

    def __init__(self, fail_len, size=3, record=False):
        self.fail_len = fail_len
        self.size = size
        self.tested = [] if record else None

    def __len__(self):
        if self.fail_len:
            raise KeyError("len failed")
        return self.size

    def __contains__(self, item):
        if self.tested is not None:
            self.tested.append(item)
        raise ZeroDivisionError("in failed")


def test_tombstone_containers_that_raise_end_the_call_and_leak_nothing(columns):
    hit_id = "r" + "5"
    q = vectors(3, 1).tobytes()
    clauses = [(0, 1.0, False, [(hit_id, 0.5)]), (1, 1.0, False, [("r88", 0.5)])]
    for container, exc in ((Raising(True), KeyError), (Raising(False), ZeroDivisionError)):
        tracked = [container, hit_id, q, columns[1][0], clauses]
        before = [sys.getrefcount(o) for o in tracked]
        for _ in range(5):
            with pytest.raises(exc):
                RabitqIndex.krql_fuse(2, clauses, [1.0, 1.0], None, None, False,
                                      [(columns[0], None, [(1.0, q)]),
                                       (columns[1], container, [(1.0, q)])],
                                      [], None, True)
        gc.collect()  # the exceptions' tracebacks form cycles with pytest's frames
        assert [sys.getrefcount(o) for o in tracked] == before
    # Only rows to fill are tested, by the id objects the hits gave.
    container = Raising(False, record=True)
    with pytest.raises(ZeroDivisionError):
        RabitqIndex.krql_fuse(2, clauses, [1.0, 1.0], None, None, False,
                              [(columns[0], None, [(1.0, q)]), (columns[1], container, [])],
                              [], None, True)
    assert container.tested == [hit_id] and container.tested[0] is hit_id


def test_columns_without_rows_to_fill_are_not_planned(columns):
    # Column 1 returned every pooled row and column 0 only rows that are banned: neither needs
    # a fill, so their containers, queries and sources are never touched.
    clauses = [(0, 1.0, False, [("r1", 0.5)]), (1, 1.0, False, [("r1", 0.5), ("r2", 0.7)])]
    got = RabitqIndex.krql_fuse(
        2, clauses, [1.0, 1.0], {"r2"}, None, False,
        [(columns[0], Raising(True, 1), [(1.0, b"bad")]),
         (columns[1], Raising(True, 1), [(1.0, b"")])],
        [], None, False,
    )
    assert got[1] == [0] and list(got[6]) == [0, 0, 0, 0]
    # Without a worst hit (only NaN distances) a column is not filled either.
    got = RabitqIndex.krql_fuse(
        2, [(0, 1.0, False, [("r1", 0.5)]), (1, 1.0, False, [("r2", float("nan"))])],
        [1.0, 1.0], None, None, False,
        [([], None, []), (columns[1], Raising(True), [(1.0, b"bad")])], [], None, False,
    )
    assert list(got[6]) == [0, 1, 0, 0]


def test_fill_failures(columns, tmp_path):
    clauses = [(0, 1.0, False, [("r1", 0.5)]), (1, 1.0, False, [("r2", 0.5)])]

    def fuse(fill1):
        return RabitqIndex.krql_fuse(2, clauses, [1.0, 1.0], None, None, False,
                                     [([], None, []), fill1], [], None, False)

    q = vectors(1, 1).tobytes()
    with pytest.raises(ValueError) as info:
        fuse((columns[1], None, [(1.0, q), (1.0, q[:-4])]))
    assert str(info.value) == (
        "queries must be whole 5-dim little-endian f32 vectors for sources of one dim, "
        "got 16 bytes"
    )
    empty = RabitqIndex(str(tmp_path / "empty"), DIM)
    with pytest.raises(RuntimeError) as info:
        fuse((columns[1][:1] + [empty], None, [(1.0, q)]))
    assert str(info.value) == NO_INDEX
    # Without sources every row keeps NaN and takes the worst hit; any bytes pass.
    got = fuse(([], None, [(1.0, b"x")]))
    assert unpack_f64(got[3])[2] == 0.5
