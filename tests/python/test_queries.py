"""Metadata queries: reads by id (metadata texts with and without a memory bound, liveness,
vectors, sparse terms), the four filter scans and the string-field aggregate, each checked
against pure-Python models over a segment with delta rows, an upsert and tombstones; the
sequential and parallel scan paths on both sides of the 50,000-row threshold, also on one
thread; and the messages of every failure."""
import json
import os
import shutil
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvane
from korvane import RabitqIndex
from reference import filters, int8, metaquery

DIM = 6
OVER = "search result exceeds max_result_bytes"


def compact(value):
    return None if value is None else json.dumps(value, separators=(",", ":"), sort_keys=True)


def main_meta(i):
    """Row i's metadata: strings, numbers, booleans, a field that holds numbers in some rows
    and strings in others, texts with separators inside strings, a skip_index field and rows
    without metadata or with a bare JSON value."""
    if i % 11 == 5:
        return None
    if i % 13 == 7:
        return [1, 2, {"a": 3}]
    m = {"color": ["red", "green", "blue"][i % 3], "n": i, "secret": f"s{i}"}
    if i % 2 == 0:
        m["flag"] = i % 4 == 0
    if i % 5 == 1:
        m["flag"] = "true"  # the string, labelled like the boolean true
    m["mix"] = i if i % 3 == 0 else f"m{i % 4}"
    if i % 7 == 3:
        m["note"] = 'a,b:[c]{"d"}\\'
    return m


def main_sparse(i):
    if i == 4:
        return [(9, 1.0), (9, 2.0)]  # a term twice: two postings
    return [(200 + i % 3, 1.5), (i % 5, 0.25 * i)]  # given with the larger term first


def vectors(n, dim, seed):
    return np.random.default_rng(seed).normal(0, 3, size=(n, dim)).astype("<f4")


class Seg:
    """A built segment and what the queries must answer over it, kept in step with the
    writes made through `add` and `delete`."""

    def __init__(self, path, n=60, n_clusters=4, dim=DIM, metas=None, sparse=True,
                 skip_index=("secret",)):
        self.path, self.dim = path, dim
        self.data = vectors(n, dim, seed=3)
        ids = [f"r{i}" for i in range(n)]
        metas = metas if metas is not None else [main_meta(i) for i in range(n)]
        texts = [compact(m) if m is not None else "null" for m in metas]
        RabitqIndex(path, dim).build(
            self.data.tobytes(), n, ids, texts, n_clusters,
            sparse=[main_sparse(i) for i in range(n)] if sparse else None,
            skip_index=list(skip_index))
        self.ix = RabitqIndex(path, dim)
        # Live rows in scan order: main rows by slot, then delta rows by arrival.
        self.order = list(int8.main_ids(path))
        self.meta = dict(zip(ids, texts))
        self.sparse = {f"r{i}": sorted(main_sparse(i)) if sparse else [] for i in range(n)}
        self.vec = {}
        rows, scale, _ = int8.main_rows(path)
        for ident, row in rows.items():
            self.vec[ident] = dequantize(row, scale)
        self.quant_scale = scale

    def add(self, ident, meta, sparse=()):
        v = vectors(1, self.dim, seed=len(self.order) + 100)[0]
        text = compact(meta) if meta is not None else None
        self.ix.add(ident, v.tobytes(), text, list(sparse))
        if ident in self.order:
            self.order.remove(ident)
        self.order.append(ident)
        self.meta[ident] = text if text is not None else "null"
        self.sparse[ident] = list(sparse)
        _, scale, per_row = int8.main_rows(self.path)
        row = int8.Row.from_vector(v, None if per_row else scale)
        self.vec[ident] = dequantize(row, scale)

    def delete(self, ident):
        assert self.ix.delete(ident)
        self.order.remove(ident)

    def matching(self, filter_text):
        if filter_text in (None, "", "null"):
            return list(self.order)
        keep = filters.keep(filter_text, {i: self.meta[i] for i in self.order})
        return [i for i in self.order if keep(i)]


def dequantize(row, quant_scale):
    s = int8.row_scale(row.exp) if row.exp != 0 else np.float32(quant_scale)
    return [float(np.float32(np.float32(b - 128) / np.float32(127)) * s) for b in row.bytes]


@pytest.fixture
def seg(tmp_path):
    """60 main rows, then an upsert of a main row, two new rows (one deleted again) and a
    deleted main row."""
    s = Seg(str(tmp_path / "seg"))
    s.add("r1", {"color": "violet", "n": 1000, "flag": True}, [(7, 0.5), (3, 1.0), (7, 2.0)])
    s.add("d0", {"color": "red", "mix": "m1", "n": -1}, [(1, 1.0)])
    s.add("d1", {"color": "blue"})
    s.add("d2", None, [(2, 3.0)])
    s.delete("r2")
    s.delete("d1")
    return s


MISSING_IDS = ["r2", "d1", "nope", ""]


# ---------------------------------------------------------------- reads by id

def test_get_meta_returns_each_ids_text_in_order_and_null_for_missing_or_deleted(seg):
    ids = ["r1", "r0", "d0", "r5", "r7"] + MISSING_IDS + ["r0"]
    want = [seg.meta[i] if i in seg.order else "null" for i in ids]
    assert seg.ix.get_meta(ids) == want
    assert seg.ix.get_meta(ids, max_result_bytes=None) == want
    assert seg.ix.get_meta([]) == []
    assert seg.ix.get_meta(["r1"]) == ['{"color":"violet","flag":true,"n":1000}']
    assert seg.ix.get_meta(["r7"]) == ["[1,2,{\"a\":3}]"]


def test_has_ids_reports_liveness_per_id(seg):
    ids = ["r0", "r1", "d0", "d2"] + MISSING_IDS
    assert seg.ix.has_ids(ids) == [True] * 4 + [False] * len(MISSING_IDS)
    # A batch large enough for the hash-ordered lookup, with repeats and misses mixed in.
    many = [f"r{i}" for i in range(60)] * 2 + ["d0", "x", "d1"]
    assert seg.ix.has_ids(many) == [i in seg.order for i in many]


def test_get_vectors_dequantizes_main_and_delta_rows(seg):
    ids = ["r0", "r9", "r1", "d0"] + MISSING_IDS
    got = seg.ix.get_vectors(ids)
    for ident, v in zip(ids, got):
        if ident in seg.order:
            assert len(v) == DIM
            assert v == seg.vec[ident], ident
        else:
            assert v == []


def test_get_sparse_gives_main_rows_in_term_order_and_delta_rows_as_given(seg):
    ids = ["r3", "r4", "r1", "d0", "d2", "r0"] + MISSING_IDS
    got = seg.ix.get_sparse(ids)
    assert got[0] == [(3, 0.75), (200, 1.5)]
    assert got[1] == [(9, 1.0), (9, 2.0)]
    assert got[2] == [(7, 0.5), (3, 1.0), (7, 2.0)]  # the upsert's list, as given
    assert got[3] == [(1, 1.0)]
    assert got[4] == [(2, 3.0)]
    assert got[5] == [(0, 0.0), (200, 1.5)]
    assert got[6:] == [[]] * len(MISSING_IDS)


def test_reads_by_id_reject_wrong_argument_types(seg):
    for call in (seg.ix.get_meta, seg.ix.has_ids, seg.ix.get_vectors, seg.ix.get_sparse):
        with pytest.raises(TypeError):
            call("r0")  # a bare str is not an id list
        with pytest.raises(TypeError):
            call([1])
    with pytest.raises(OverflowError):
        seg.ix.get_meta(["r0"], -1)
    with pytest.raises(TypeError):
        seg.ix.get_meta_bounded(["r0"])


# ---------------------------------------------------------------- bounded lookups

def test_memory_estimate_examples():
    assert metaquery.units("{}") == 128
    doc = '{"a":[1,2],"b":"c"}'
    assert len(doc) == 19 and metaquery.units(doc) == 128 * 2 + 288 * 2 + 256 * 2 == 1344


@pytest.mark.parametrize("text, units", [
    ("{}", 128),
    ('{"a":[1,2],"b":"c"}', 1344),
    ('"x,y:[z]{"', 40),             # separators inside a string cost nothing
    ('{"k":"a\\"b,c"}', 256 + 128),  # an escaped quotation mark does not end the string
    ('{"b":1,"k":"a\\\\"}', 128 + 288 + 2 * 256),  # an escaped backslash does not escape
    ("[" * 10 + "]" * 10, 1280),
    ('"' + "x" * 100 + '"', 408),
])
def test_a_single_text_costs_its_estimate_and_one_unit_less_fails(tmp_path, text, units):
    s = Seg(str(tmp_path / "s"), n=3, n_clusters=1, metas=[json.loads(text), {}, {}],
            sparse=False, skip_index=())
    assert metaquery.units(text) == units
    assert s.ix.get_meta_bounded(["r0"], units) == ([text], units, 0)
    with pytest.raises(ValueError) as e:
        s.ix.get_meta_bounded(["r0"], units - 1)
    assert str(e.value) == OVER
    assert s.ix.get_meta(["r0"], units) == [text]
    with pytest.raises(ValueError, match="^" + OVER + "$"):
        s.ix.get_meta(["r0"], units - 1)


def bounded_cases(seg):
    ids = ["r0", "r5", "nope", "r3", "r7", "d0", "r2", "r1", "r10", "r0"]
    texts = [seg.meta[i] if i in seg.order else None for i in ids]
    return ids, texts


@pytest.mark.parametrize("charge_nulls, fast", [(True, False), (False, False), (False, True)])
def test_bounded_lookup_passes_exactly_from_the_models_smallest_budget(seg, charge_nulls, fast):
    ids, texts = bounded_cases(seg)
    least = metaquery.smallest_budget(texts, charge_nulls, fast)
    for budget in (least, least + 1, least + 1000, 2**64 - 1):
        want = metaquery.bounded(texts, budget, charge_nulls, fast)
        if charge_nulls:
            assert seg.ix.get_meta(ids, budget) == want[0]
        else:
            assert seg.ix.get_meta_bounded(ids, budget, fast) == want
    for budget in (0, least // 2, least - 1):
        with pytest.raises(ValueError) as e:
            if charge_nulls:
                seg.ix.get_meta(ids, budget)
            else:
                seg.ix.get_meta_bounded(ids, budget, fast_upper=fast)
        assert str(e.value) == OVER


def test_nulls_cost_sixteen_units_in_get_meta_and_nothing_in_get_meta_bounded(seg):
    assert seg.meta["r5"] == "null"  # a live row without metadata
    nulls = ["r5", "nope", "r2", "d1", "d2"]
    assert seg.ix.get_meta_bounded(nulls, 0) == (["null"] * 5, 0, 5)
    assert seg.ix.get_meta_bounded(nulls, 0, True) == (["null"] * 5, 0, 5)
    assert seg.ix.get_meta(nulls, 16 * 5) == ["null"] * 5
    with pytest.raises(ValueError, match=OVER):
        seg.ix.get_meta(nulls, 16 * 5 - 1)
    # A budget of 0 fails get_meta for any id, and get_meta_bounded at the first real text.
    with pytest.raises(ValueError, match=OVER):
        seg.ix.get_meta(["nope"], 0)
    assert seg.ix.get_meta([], 0) == []
    with pytest.raises(ValueError, match=OVER):
        seg.ix.get_meta_bounded(["nope", "r0"], 0)


def test_fast_bound_is_used_only_when_it_fits(seg):
    text = seg.meta["r0"]
    fast = 288 * len(text)
    scanned = metaquery.units(text)
    assert fast > scanned
    assert seg.ix.get_meta_bounded(["r0"], fast, True) == ([text], fast, 0)
    # One unit short of the fast bound: the text is scanned instead, and fits.
    assert seg.ix.get_meta_bounded(["r0"], fast - 1, True) == ([text], scanned, 0)
    assert seg.ix.get_meta_bounded(["r0"], fast) == ([text], scanned, 0)


def test_reconstructed_texts_charge_the_dictionary_keys_they_copy(tmp_path):
    metas = [{"c": "alpha", "n": 3, "b": True}, {"c": "beta"}, {"c": "alpha", "s": "zz"},
             None, {"c": "gamma"}]
    s = Seg(str(tmp_path / "s"), n=5, n_clusters=1, metas=metas, sparse=False, skip_index=())
    os.remove(os.path.join(s.path, "meta_off.bin"))  # texts are rebuilt from the columns
    ix = RabitqIndex(s.path, DIM)
    ids = ["r0", "r2", "r3", "nope", "r0"]
    want = ['{"b":true,"c":"alpha","n":3.0}', '{"c":"alpha","s":"zz"}', "{}", "null",
            '{"b":true,"c":"alpha","n":3.0}']
    assert ix.get_meta(ids) == want
    # Keys copied: "alpha" (5 bytes) for c, the typed key of true (5 bytes) for b, "zz" (2).
    keys = 5 + 5 + 2
    texts = [t if t != "null" else None for t in want]
    least = metaquery.smallest_budget(texts, False, key_bytes=keys)
    assert ix.get_meta_bounded(ids, least) == metaquery.bounded(texts, least, False,
                                                                key_bytes=keys)
    with pytest.raises(ValueError, match=OVER):
        ix.get_meta_bounded(ids, least - 1)
    with pytest.raises(ValueError, match=OVER):
        ix.get_meta_bounded(["r1"], 3)  # "beta" does not fit
    assert ix.get_meta_bounded(["r3", "nope"], 128) == (["{}", "null"], 128, 1)
    least = metaquery.smallest_budget(texts, True, key_bytes=keys)
    assert ix.get_meta(ids, least) == want
    with pytest.raises(ValueError, match=OVER):
        ix.get_meta(ids, least - 1)


# ---------------------------------------------------------------- filter scans

FILTERS = [
    None, "", "null", "{}",
    '{"color": "red"}',
    '{"color": {"$ne": "red"}}',
    '{"n": {"$gte": 10, "$lt": 40}}',
    '{"flag": true}',
    '{"flag": "true"}',
    '{"mix": {"$in": [0, "m1", 9]}}',
    '{"$or": [{"color": "blue"}, {"n": {"$lt": 5}}]}',
    '{"$nor": [{"color": "red"}, {"flag": {"$exists": true}}]}',
    '{"color": "red", "n": {"$gt": 2}, "flag": {"$exists": false}}',
    '{"note": {"$exists": true}}',
    '{"color": "nothing"}',
    '{"absent": null}',
]


@pytest.mark.parametrize("flt", FILTERS)
def test_filter_scans_agree_with_the_reference(seg, flt):
    want = seg.matching(flt)
    assert seg.ix.ids_matching(flt) == want
    assert seg.ix.count_matching(flt) == len(want)
    assert seg.ix.exists_matching(flt) is bool(want)
    for k in sorted({0, 1, 2, len(want) - 1, len(want), len(want) + 1, 10**6} - {-1}):
        assert seg.ix.ids_matching_limit(flt, k) == want[:k], k


def test_no_filter_lists_main_rows_in_slot_order_then_delta_rows_in_arrival_order(seg):
    got = seg.ix.ids_matching()
    assert got == seg.order
    assert got[-3:] == ["r1", "d0", "d2"]
    assert seg.ix.count_matching() == len(seg.order)
    assert seg.ix.exists_matching() is True


def test_scans_over_an_index_whose_rows_are_all_deleted(tmp_path):
    s = Seg(str(tmp_path / "s"), n=4, n_clusters=1, sparse=False)
    for i in range(4):
        s.delete(f"r{i}")
    assert s.ix.exists_matching() is False
    assert s.ix.exists_matching("{}") is False
    assert s.ix.count_matching(None) == 0
    assert s.ix.ids_matching() == []
    assert s.ix.ids_matching_limit(None, 5) == []


@pytest.mark.parametrize("flt, message", [
    ("   ", None),  # "bad filter: ..." with the reader's text
    (" null", "filter must be an object, got null"),
    ("[]", "filter must be an object, got an array"),
    ('{"$or": []}', "$or requires a non-empty array"),
    ('{"$foo": 1}', "unknown top-level operator $foo"),
    ('{"color": [1]}', "array equality on field color is not supported"),
    ('{"color": {"$bad": 1}}', "unknown operator $bad on field color"),
])
def test_a_bad_filter_raises_its_message_from_every_scan_and_stays_bad(seg, flt, message):
    calls = [lambda: seg.ix.ids_matching(flt), lambda: seg.ix.count_matching(flt),
             lambda: seg.ix.exists_matching(flt), lambda: seg.ix.ids_matching_limit(flt, 3),
             lambda: seg.ix.ids_matching_limit(flt, 0)]
    for call in calls * 2:  # a failed compile is not cached: the second round fails alike
        with pytest.raises(ValueError) as e:
            call()
        if message is None:
            assert str(e.value).startswith("bad filter: ")
        else:
            assert str(e.value) == message


def test_filter_scan_argument_types(seg):
    with pytest.raises(TypeError):
        seg.ix.count_matching(5)
    with pytest.raises(TypeError):
        seg.ix.ids_matching_limit(None)
    with pytest.raises(OverflowError):
        seg.ix.ids_matching_limit(None, -1)


def test_an_add_that_brings_a_new_value_is_found_by_the_same_filter_text(seg):
    flt = '{"color": "teal"}'
    assert seg.ix.count_matching(flt) == 0
    seg.add("d9", {"color": "teal"})
    assert seg.ix.ids_matching(flt) == ["d9"]
    assert seg.ix.exists_matching(flt) is True


# ---------------------------------------------------------------- aggregate

def test_aggregate_counts_live_rows_by_label_and_lists_the_claimed_positions(seg):
    ids = ["r0", "r1", "r2", "nope", "d0", "r5", "r3", "d1", "r0", "r6"]
    counts, claimed = seg.ix.aggregate_by_ids("color", ids)
    live = [i for i, ident in enumerate(ids) if ident in seg.order]
    assert claimed == live
    want = {}
    for i in live:
        value = json.loads(seg.meta[ids[i]])
        if isinstance(value, dict) and "color" in value:
            label = metaquery.label(value["color"])
            want[label] = want.get(label, 0) + 1
    assert counts == want
    assert sum(counts.values()) < len(claimed)  # r5 has no metadata: claimed, not counted


def test_aggregate_labels_typed_keys_and_merges_equal_labels(seg):
    # flag holds booleans and the string "true"; true and "true" share the label "true".
    ids = [f"r{i}" for i in range(60)] + ["d0", "d2"]
    counts, claimed = seg.ix.aggregate_by_ids("flag", ids)
    want = {}
    for ident in ids:
        if ident not in seg.order:
            continue
        value = json.loads(seg.meta[ident])
        if isinstance(value, dict) and "flag" in value:
            label = metaquery.label(value["flag"])
            want[label] = want.get(label, 0) + 1
    assert counts == want and set(counts) == {"true", "false"}
    assert claimed == [i for i, ident in enumerate(ids) if ident in seg.order]


@pytest.mark.parametrize("field", ["n", "mix", "secret", "absent", ""])
def test_aggregate_returns_none_for_fields_without_a_lone_string_column(seg, field):
    # n: numeric; mix: numeric and string; secret: skip_index; the others: no column.
    assert seg.ix.aggregate_by_ids(field, ["r0", "r1"]) is None


def test_aggregate_over_a_column_that_only_delta_rows_have(seg):
    # With skip_fields given, an add creates the column; main rows have no value in it.
    ix = RabitqIndex(seg.path, DIM, skip_fields=[])
    for i, value in enumerate(["x", "y", "x", True]):
        ix.add(f"e{i}", vectors(1, DIM, i)[0].tobytes(), json.dumps({"fresh": value}))
    counts, claimed = ix.aggregate_by_ids("fresh", ["r0", "e0", "e1", "e2", "e3", "nope"])
    assert counts == {"x": 2, "y": 1, "true": 1}
    assert claimed == [0, 1, 2, 3, 4]
    assert ix.ids_matching('{"fresh": "x"}') == ["e0", "e2"]


def test_aggregate_with_no_live_ids(seg):
    assert seg.ix.aggregate_by_ids("color", ["nope", "r2"]) == ({}, [])
    assert seg.ix.aggregate_by_ids("color", []) == ({}, [])
    with pytest.raises(TypeError):
        seg.ix.aggregate_by_ids(1, ["r0"])


# ---------------------------------------------------------------- module surface

def test_ivf_open_count_docstring():
    assert korvane.ivf_open_count.__doc__ == (
        "Total `IvfIndex::open()` calls this process has made")


def test_queries_reopen_after_another_handle_checkpoints(seg):
    other = RabitqIndex(seg.path, DIM)
    other.add("z9", vectors(1, DIM, 5)[0].tobytes(), '{"color": "red"}')
    other.flush()  # raises the generation
    time.sleep(0.1)  # reads check the generation at most every 50 ms
    assert seg.ix.has_ids(["z9"]) == [True]
    assert seg.ix.ids_matching('{"color": "red"}')[-1] == "z9"


# ---------------------------------------------------------------- thresholds and threads

BIG_SCRIPT = textwrap.dedent("""
    import json, sys
    from korvane import RabitqIndex
    path, dim = sys.argv[1], int(sys.argv[2])
    ix = RabitqIndex(path, dim)
    out = {}
    for flt in json.loads(sys.argv[3]):
        key = flt or "none"
        out[key] = [ix.ids_matching(flt), ix.count_matching(flt), ix.exists_matching(flt),
                    [ix.ids_matching_limit(flt, k) for k in (0, 1, 7, 3000, 10**9)]]
    print(json.dumps(out))
""")

BIG_FILTERS = [None, '{"g": 3}', '{"g": {"$in": [1, 2]}, "v": {"$lt": 500}}',
               '{"g": 97}', '{"g": 98}', '{"v": {"$gt": 1e9}}']


def big_meta(i):
    # g = 97 only in the last rows of the main part, 98 only in delta rows.
    return {"g": i % 7 if i < 49990 else 97, "v": i % 1000}


@pytest.fixture(scope="module", params=[49_999, 50_000])
def big(request, tmp_path_factory):
    n = request.param
    path = str(tmp_path_factory.mktemp(f"big{n}") / "seg")
    dim = 4
    data = vectors(n, dim, seed=1)
    ids = [f"b{i}" for i in range(n)]
    RabitqIndex(path, dim).build(data.tobytes(), n, ids, [json.dumps(big_meta(i)) for i in
                                                           range(n)], 8)
    ix = RabitqIndex(path, dim)
    ix.set_durability(1 << 20)
    for i in range(5):
        ix.add(f"new{i}", data[i].tobytes(), json.dumps({"g": 98 if i % 2 else 3, "v": i}))
    for ident in ("b0", "b7", "b49990", "new3"):
        ix.delete(ident)
    ix.sync()
    order = [i for i in int8.main_ids(path) if i not in ("b0", "b7", "b49990")]
    metas = {ids[i]: json.dumps(big_meta(i)) for i in range(n)}
    for i in (0, 1, 2, 4):
        order.append(f"new{i}")
        metas[f"new{i}"] = json.dumps({"g": 98 if i % 2 else 3, "v": i})
    return path, dim, order, metas


@pytest.mark.slow
def test_scans_on_both_sides_of_the_parallel_threshold_agree_with_the_reference(big):
    path, dim, order, metas = big
    ix = RabitqIndex(path, dim)
    for flt in BIG_FILTERS:
        keep = (lambda _: True) if flt is None else filters.keep(flt, metas)
        want = [i for i in order if keep(i)]
        got = ix.ids_matching(flt)
        assert got == want, flt
        assert ix.count_matching(flt) == len(want)
        assert ix.exists_matching(flt) is bool(want)
        for k in (0, 1, 7, 3000, len(want), 10**9):
            assert ix.ids_matching_limit(flt, k) == want[:k]


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="needs CPU affinity")
def test_scans_give_the_same_answers_on_one_thread(big):
    path, dim, _, _ = big
    code = "import os; os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})\n" + BIG_SCRIPT
    one = subprocess.run([sys.executable, "-c", code, path, str(dim), json.dumps(BIG_FILTERS)],
                         capture_output=True, text=True, check=True)
    every = subprocess.run([sys.executable, "-c", BIG_SCRIPT, path, str(dim),
                            json.dumps(BIG_FILTERS)], capture_output=True, text=True, check=True)
    assert json.loads(one.stdout) == json.loads(every.stdout)


def test_aggregate_labels_untyped_keys_of_a_format_2_segment(tmp_path):
    from test_filter import write_format_2
    path = str(tmp_path / "v2")
    rows = [{"k": True}, {"k": "true"}, {"k": "x"}, {"k": [1]}, {"j": 1}]
    dim = write_format_2(path, rows)
    ix = RabitqIndex(path, dim)
    assert ix.format_version()[0] == 2
    ids = [f"m{i}" for i in range(len(rows))] + ["nope"]
    counts, claimed = ix.aggregate_by_ids("k", ids)
    # Below format 3 true and "true" share one key; labels are the key texts.
    assert counts == {"true": 2, "x": 1, "[1]": 1}
    assert claimed == [0, 1, 2, 3, 4]
    assert ix.get_meta(["m0", "m3"]) == ['{"k":true}', '{"k":[1]}']
