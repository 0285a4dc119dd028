"""Lookups across stacks of sources: distances_to_many, meta_status_across and
meta_status_columns, checked against the pure-Python stack resolution in reference/."""
import json
import math
import os
import struct
import subprocess
import sys
import textwrap
import time
from decimal import Decimal

import numpy as np
import pytest

from korvane import RabitqIndex
from reference import cross_source as ref

DIM = 6
NO_INDEX = "index not built/opened"


def f32(*values):
    return struct.pack(f"<{len(values)}f", *values)


def whole(dim, size):
    return (
        f"queries must be whole {dim}-dim little-endian f32 vectors for sources of one dim, "
        f"got {size} bytes"
    )


def vectors(seed, n, dim=DIM):
    return np.random.default_rng(seed).normal(size=(n, dim)).astype("<f4")


def build(path, ids, vecs, metas=None, n_clusters=4):
    index = RabitqIndex(str(path), vecs.shape[1])
    metas = metas if metas is not None else ["null"] * len(ids)
    index.build(vecs.tobytes(), len(ids), ids, metas, n_clusters)
    return index


def same_floats(got, want):
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert (math.isnan(g) and math.isnan(w)) or g == w, (i, g, w)


def meta_of(i):
    return None if i % 7 == 0 else {"k": i, "tag": f"t{i % 3}"}


def text_of(value):
    return "null" if value is None else json.dumps(value, sort_keys=True, separators=(",", ":"))


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """Three sources, newest first, with overlapping ids, tombstones, delta rows and an upsert.
    Also returns the texts each one holds live, as the metadata reference models them."""
    root = tmp_path_factory.mktemp("stack")
    texts = [{}, {}, {}]

    def segment(slot, name, lo, hi, seed):
        ids = [f"r{i}" for i in range(lo, hi)]
        metas = [text_of(meta_of(i + slot)) for i in range(lo, hi)]
        index = build(root / name, ids, vectors(seed, len(ids)), metas)
        texts[slot].update(zip(ids, metas))
        return index

    new = segment(0, "new", 250, 350, 3)
    mid = segment(1, "mid", 100, 300, 2)
    old = segment(2, "old", 0, 200, 1)
    new.delete("r260")
    del texts[0]["r260"]
    mid.delete("r150")
    del texts[1]["r150"]
    mid.add("r120", vectors(9, 1)[0].tobytes(), '{"tag":"t9", "k": 120}')  # upsert: delta row
    texts[1]["r120"] = '{"k":120,"tag":"t9"}'
    mid.add("fresh", vectors(10, 1)[0].tobytes(), None)
    texts[1]["fresh"] = "null"
    ids = [f"r{i}" for i in range(0, 350, 1)] + ["fresh", "missing", "r150", "r260", ""]
    return [new, mid, old], texts, ids


QUERIES = vectors(77, 3)


def test_distances_match_the_reference_stack_resolution(stack):
    sources, _texts, ids = stack
    queries = QUERIES[:2]
    per_source = [ref.exact_distances(s, queries, DIM) for s in sources]
    want = ref.stack_distances(per_source, ids)
    # Only "missing" and "" are live nowhere: r260 and r150, tombstoned in one source, are
    # live in an older one.
    assert sum(math.isnan(d) for d in want) == 2
    for parallel in (True, False):
        (got,) = RabitqIndex.distances_to_many([(sources, ids, queries.tobytes())], parallel)
        same_floats(got, want)
    # Another order of the stack gives that order's answers; jobs come back in job order.
    reordered = sources[::-1]
    got = RabitqIndex.distances_to_many(
        [(reordered, ids, queries.tobytes()), (sources[:1], ids[:3], queries[:1].tobytes())]
    )
    same_floats(got[0], ref.stack_distances(per_source[::-1], ids))
    one = ref.exact_distances(sources[0], queries[:1], DIM)
    same_floats(got[1], ref.stack_distances([one], ids[:3]))


def test_newest_live_source_speaks_for_an_id(stack):
    sources, _texts, _ids = stack
    new, mid, old = sources
    q = QUERIES[:1]
    d_mid = ref.exact_distances(mid, q, DIM)
    d_old = ref.exact_distances(old, q, DIM)
    # r120 was upserted in mid; r150 is tombstoned in mid but live in old.
    (got,) = RabitqIndex.distances_to_many([([mid, old], ["r120", "r150", "r199"], q.tobytes())])
    assert got == [d_mid["r120"], d_old["r150"], d_mid["r199"]]
    assert d_mid["r199"] != d_old["r199"]
    # Each id gets the smaller of its distances to two queries.
    two = QUERIES[:2]
    (both,) = RabitqIndex.distances_to_many([([old], ["r5"], two.tobytes())])
    firsts = [ref.exact_distances(old, QUERIES[i : i + 1], DIM)["r5"] for i in range(2)]
    assert both == [min(firsts)]


def test_query_batch_checks(stack, tmp_path):
    sources, _texts, _ids = stack
    other = build(tmp_path / "eight", ["a"], vectors(1, 1, 8))
    cases = [
        ([sources[0], other], b"\0" * 24, whole(DIM, 24)),
        ([other, sources[0]], b"\0" * 24, whole(8, 24)),
        ([sources[0]], b"\0" * 12, whole(DIM, 12)),
        ([sources[0]], b"", whole(DIM, 0)),
        ([sources[0]], b"\0" * 25, whole(DIM, 25)),
        # Finiteness is checked over the whole batch: the index is the position in it.
        ([sources[0]], f32(*([0.0] * 7), float("inf"), 0, 0, 0, 0), None),
    ]
    for stack_, queries, message in cases:
        with pytest.raises(ValueError) as info:
            RabitqIndex.distances_to_many([(stack_, ["r1"], queries)])
        if message is None:
            assert str(info.value).startswith("query has a non-finite component at index 7 (inf)")
        else:
            assert str(info.value) == message


def test_the_norm_limit_holds_per_query_vector(stack):
    sources, _texts, _ids = stack
    # Each query's squared norm is 6e37, below the limit; the two together exceed it.
    big = [math.sqrt(1e37)] * DIM
    (got,) = RabitqIndex.distances_to_many([(sources, ["r1"], f32(*big) + f32(*big))])
    assert len(got) == 1 and not math.isnan(got[0])
    # The second query alone is too large: the message names its norm.
    too_big = [1e19] * DIM
    with pytest.raises(ValueError) as info:
        RabitqIndex.distances_to_many([(sources, ["r1"], f32(*big) + f32(*too_big))])
    norm = 0.0
    for v in too_big:
        norm += float(np.float32(v)) ** 2
    assert str(info.value) == (
        f"query is too large to rank: its squared L2 norm {format(Decimal(repr(norm)), 'f')} "
        "overflows float32 distances (limit 85070586659632215000000000000000000000)"
    )


def test_sources_that_are_stale_closed_unbuilt_or_of_another_dim(stack, tmp_path):
    sources, _texts, _ids = stack
    q = QUERIES[:1].tobytes()
    path = tmp_path / "live"
    first = build(path, ["a", "b"], vectors(5, 2))
    second = RabitqIndex(str(path), DIM)
    # Another handle's checkpoint raises the generation; the read path notices within 50 ms.
    second.add("c", vectors(6, 1)[0].tobytes(), None)
    second.delete("a")
    second.flush()
    time.sleep(0.06)
    (got,) = RabitqIndex.distances_to_many([([first], ["a", "b", "c"], q)])
    assert math.isnan(got[0]) and not math.isnan(got[1]) and not math.isnan(got[2])
    # A closed handle reopens lazily.
    first.close()
    assert RabitqIndex.distances_to_many([([first], ["b"], q)]) == [[got[1]]]
    # A handle without an index fails the whole call, even behind a source that answers.
    empty = RabitqIndex(str(tmp_path / "empty"), DIM)
    for jobs in (
        [([first, empty], ["b"], q)],
        [([first], ["b"], q), ([empty], [], q)],
    ):
        with pytest.raises(RuntimeError) as info:
            RabitqIndex.distances_to_many(jobs)
        assert str(info.value) == NO_INDEX
    with pytest.raises(RuntimeError, match=f"^{NO_INDEX}$"):
        RabitqIndex.meta_status_across([first, empty], ["b"], ["{}"])
    with pytest.raises(RuntimeError, match=f"^{NO_INDEX}$"):
        RabitqIndex.meta_status_columns([([first], None), ([empty], [0])], ["b"], "{}", False)
    # A source of another dimension is refused by the batch check.
    eight = build(tmp_path / "eight", ["a"], vectors(1, 1, 8))
    with pytest.raises(ValueError, match="^" + whole(DIM, 24) + "$"):
        RabitqIndex.distances_to_many([([first, eight], ["a"], q)])


def test_an_empty_stack_answers_nan_and_zero_without_checks():
    # No source: the batch is not checked, so any bytes pass.
    (got,) = RabitqIndex.distances_to_many([([], ["a", "b"], b"x")])
    assert len(got) == 2 and all(math.isnan(d) for d in got)
    assert RabitqIndex.meta_status_across([], ["a", "b"], ["{}", "x"]) == b"\0\0"


SCRIPT = textwrap.dedent(
    """
    import os, sys, json
    cpus = json.loads(sys.argv[1])
    if cpus:
        os.sched_setaffinity(0, cpus)
    import numpy as np
    from korvane import RabitqIndex
    dirs, ids, queries, metas = json.loads(sys.stdin.read())
    sources = [RabitqIndex(d, len(queries[0])) for d in dirs]
    q = np.asarray(queries, dtype="<f4").tobytes()
    (d,) = RabitqIndex.distances_to_many([(sources, ids, q)])
    s = RabitqIndex.meta_status_across(sources, ids, metas)
    print(json.dumps([[x.hex() for x in d], list(s)]))
    """
)


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs sched_setaffinity")
def test_results_do_not_depend_on_the_number_of_threads(tmp_path):
    # Fresh directories: the processes open them from disk, so nothing lives only in a log.
    sources = [
        build(tmp_path / f"s{j}", [f"r{i}" for i in range(j * 300, j * 300 + 600)],
              vectors(j, 600), [text_of(meta_of(i + j)) for i in range(j * 300, j * 300 + 600)])
        for j in range(3)
    ]
    ids = [f"r{i}" for i in range(0, 1300, 2)]
    metas = [text_of(meta_of(i)) for i in range(0, 1300, 2)]
    payload = json.dumps([[str(tmp_path / f"s{j}") for j in range(3)], ids,
                          QUERIES[:2].tolist(), metas])
    del sources
    outputs = []
    for cpus in ([0], []):
        run = subprocess.run([sys.executable, "-c", SCRIPT, json.dumps(cpus)], input=payload,
                             capture_output=True, text=True, timeout=120,
                             cwd=os.path.dirname(__file__))
        assert run.returncode == 0, run.stderr
        outputs.append(run.stdout)
    assert outputs[0] == outputs[1]
    statuses = json.loads(outputs[0])[1]
    assert set(statuses) == {0, 1, 2}


# --- metadata status ------------------------------------------------------------------------


def given_texts(ids):
    """Per id a given text: the same value spelled differently, a changed value, null, or a
    text that is not JSON, in turn."""
    out = []
    for n, id_ in enumerate(ids):
        i = int(id_[1:]) if id_.startswith("r") and id_[1:].isdigit() else 0
        value = meta_of(i)
        kind = n % 5
        if kind == 0 and value is not None:
            out.append(json.dumps(value, sort_keys=False) if i % 2 else text_of(value))
        elif kind == 1:
            out.append('{"tag": "t%d", "k": %d}' % (i % 3, i))  # keys b, a with spaces
        elif kind == 2:
            out.append(text_of({"k": -i}))
        elif kind == 3:
            out.append("null")
        else:
            out.append("{not json")
    return out


def test_meta_status_across_matches_the_reference(stack):
    sources, texts, ids = stack
    given = given_texts(ids)
    model = [(t, False) for t in texts]
    want = bytes(ref.stack_status(model, id_, g) for id_, g in zip(ids, given))
    assert set(want) == {0, 1, 2}
    for parallel in (True, False):
        assert RabitqIndex.meta_status_across(sources, ids, given, parallel) == want
    assert RabitqIndex.meta_status_across(sources[1:], ids, given) == bytes(
        ref.stack_status(model[1:], id_, g) for id_, g in zip(ids, given)
    )


def test_meta_status_edge_cases(tmp_path):
    older = build(tmp_path / "older", ["a", "b", "c"], vectors(1, 3),
                  ['{"a":1,"b":2}', '{"x":1}', '{"k":5}'])
    newer = build(tmp_path / "newer", ["a", "b", "d"], vectors(2, 3),
                  ["null", '{"x":2}', '{"a":[1,{"b":"c"}]}'])
    newer.add("e", vectors(3, 1)[0].tobytes(), '{"q": "r"}')
    cases = [
        # keys b then a with a space: canonicalised before comparing
        ([newer, older], "a", '{"b":2, "a":1}', 1),
        # a stores null in newer: the older source decides
        ([newer, older], "a", '{"a":1,"b":3}', 2),
        ([newer], "a", '{"a":1}', 0),
        # a given null matches a stored null byte for byte
        ([newer, older], "a", "null", 1),
        ([newer, older], "a", " null ", 1),
        # not JSON: 2 for a row with metadata, 0 for one without
        ([newer, older], "b", "{", 2),
        ([newer], "a", "{", 0),
        ([newer, older], "d", ' {"a" : [1, {"b": "c"}]} ', 1),
        ([newer, older], "d", '{"a":[1.0,{"b":"c"}]}', 2),  # stored verbatim: no loose match
        ([newer, older], "e", '{"q":"r"}', 1),  # a delta row
        ([newer, older], "zz", "{}", 0),
        ([], "a", "{}", 0),
    ]
    for sources, id_, given, want in cases:
        assert RabitqIndex.meta_status_across(sources, [id_], [given]) == bytes([want]), (
            id_, given)


def test_rows_rebuilt_from_columns_compare_loosely(tmp_path):
    path = tmp_path / "rebuilt"
    index = build(path, ["a", "b", "c"], vectors(1, 3), ['{"k":5,"s":"x"}', '{"k":2.5}', "null"])
    index.close()
    del index
    os.remove(path / "meta.bin")
    os.remove(path / "meta_off.bin")
    index = RabitqIndex(str(path), DIM)
    got = RabitqIndex.meta_status_across(
        [index], ["a", "a", "a", "b", "b"],
        ['{"s":"x","k":5}', '{"k":5.0,"s":"x"}', '{"k":6,"s":"x"}', '{"k":2.5}', "[1"],
    )
    assert got == bytes([1, 1, 2, 1, 2])


def test_meta_status_columns(stack):
    sources, texts, ids = stack
    given = given_texts(ids)
    model = [(t, False) for t in texts]
    status = {
        name: [ref.stack_status(m, id_, g) for id_, g in zip(ids, given)]
        for name, m in (("all", model), ("mid", model[1:2]), ("old", model[2:]))
    }
    listed = [200, 3, 200, 120, 0, 351, 120, 101, 150]
    columns = [
        (sources, None),
        ([sources[1]], listed),
        ([], list(range(len(ids)))),
        ([sources[2]], None),
    ]
    want = [
        [i for i, s in enumerate(status["all"]) if s == 2],
        [i for i in listed if status["mid"][i] == 2],
        [],
        [i for i, s in enumerate(status["old"]) if s == 2],
    ]
    # A position listed twice is reported twice, in the list's order.
    assert want[1][:2] == [200, 200] and want[0] and want[3]
    joined = "\n".join(given)
    for parallel in (True, False):
        assert RabitqIndex.meta_status_columns(columns, ids, joined, parallel) == want


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: RabitqIndex.meta_status_columns([([], [0, 2])], ["a", "b"], "x\ny"),
         "a row index is out of range for 2 ids"),
        (lambda: RabitqIndex.meta_status_columns([([], None)], ["a", "b"], "x"),
         "2 ids but 1 metadata"),
        (lambda: RabitqIndex.meta_status_columns([([], None)], ["a"], "x\n"),
         "1 ids but 2 metadata"),
        (lambda: RabitqIndex.meta_status_across([], ["a"], []), "1 ids but 0 metadata"),
    ],
)
def test_meta_status_argument_errors(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
