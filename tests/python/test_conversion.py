"""Argument conversion: every check with its exception class and exact message.

The handle in these tests has dim 3 and no index, so a call whose arguments pass every check
reaches the handle and answers "index not built/opened" (in the form its method uses).
"""
import math
import os
import pathlib
import re
import struct
from decimal import Decimal

import pytest

import korvane
from korvane import RabitqIndex

NO_INDEX_WRITE = "RuntimeError: index not built/opened"  # add and delete carry it as text
NO_INDEX = "index not built/opened"
NAN = float("nan")
INF = float("inf")


def f32_bytes(*values):
    return struct.pack(f"<{len(values)}f", *values)


def plain(x):
    """A float the way the messages print it: shortest digits, no exponent."""
    return format(Decimal(repr(x)), "f")


def non_finite(name, index, shown):
    return (
        f"{name} has a non-finite component at index {index} ({shown}); "
        "a NaN/inf vector cannot be ranked"
    )


def check(call, exc, message):
    """`message`: the exact text, a compiled pattern, or None (class only)."""
    with pytest.raises(exc) as info:
        call()
    text = str(info.value)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(text), text
    elif message is not None:
        assert text == message


def arg_type(name):
    """The TypeError of a conversion names the parameter in front of the interpreter's text."""
    return re.compile(f"argument '{name}': .*")


class Index:
    def __index__(self):
        return 3


class Real:
    def __float__(self):
        return 0.5


# (call on the dim-3 handle, exception, message)
CASES = {
    # Dense vectors: bytes or any sequence of floats; length, finiteness, query norm.
    "add 12 bytes accepted": (lambda i: i.add("a", b"\0" * 12), OSError, NO_INDEX_WRITE),
    "add bytes not a multiple of 4": (
        lambda i: i.add("a", b"\0" * 11),
        ValueError,
        "vector bytes length 11 is not a multiple of 4 (little-endian f32)",
    ),
    "add wrong length": (lambda i: i.add("a", b"\0" * 16), ValueError, "vector dim 4 != 3"),
    "add list wrong length": (lambda i: i.add("a", [1.0, 2.0]), ValueError, "vector dim 2 != 3"),
    "query bytes not a multiple of 4": (
        lambda i: i.search(b"\0" * 11, 1),
        ValueError,
        "vector bytes length 11 is not a multiple of 4 (little-endian f32)",
    ),
    "query wrong length": (lambda i: i.search(b"\0" * 16, 1), ValueError, "query dim 4 != 3"),
    "query NaN": (
        lambda i: i.search([1.0, 2.0, NAN], 1),
        ValueError,
        non_finite("query", 2, "NaN"),
    ),
    "query -inf as bytes": (
        lambda i: i.search(f32_bytes(0.0, -INF, 0.0), 1),
        ValueError,
        non_finite("query", 1, "-inf"),
    ),
    "1e39 rounds to inf": (
        lambda i: i.add("a", [1e39, 0.0, 0.0]),
        ValueError,
        non_finite("vector", 0, "inf"),
    ),
    "lowest offending index": (
        lambda i: i.add("a", [0.0, INF, NAN]),
        ValueError,
        non_finite("vector", 1, "inf"),
    ),
    "query norm too large": (
        lambda i: i.search([1e19] * 3, 1),
        ValueError,
        "query is too large to rank: its squared L2 norm 299999998830386870000000000000000000000"
        " overflows float32 distances (limit 85070586659632215000000000000000000000)",
    ),
    "add has no norm limit": (lambda i: i.add("a", [1e19] * 3), OSError, NO_INDEX_WRITE),
    "numeric sequence with __float__": (
        lambda i: i.add("a", [Real(), 1, 2.5]),
        OSError,
        NO_INDEX_WRITE,
    ),
    "vector of strings": (lambda i: i.add("a", ["x"] * 3), TypeError, arg_type("vector")),
    "vector not a sequence": (lambda i: i.add("a", 3.0), TypeError, arg_type("vector")),
    # Sparse pairs.
    "sparse inf weight": (
        lambda i: i.add("a", b"\0" * 12, None, [(5, 0.5), (7, INF)]),
        ValueError,
        "sparse weight inf for term 7 is not finite; a NaN/inf sparse weight cannot be ranked",
    ),
    "sparse 3-tuple": (
        lambda i: i.add("a", b"\0" * 12, None, [(5, 0.5, 1)]),
        ValueError,
        "expected tuple of length 2, but got tuple of length 3",
    ),
    "sparse negative term": (
        lambda i: i.add("a", b"\0" * 12, None, [(-1, 0.5)]),
        OverflowError,
        None,
    ),
    "sparse term above u32": (
        lambda i: i.add("a", b"\0" * 12, None, [(2**32, 0.5)]),
        OverflowError,
        None,
    ),
    "sparse list pair": (
        lambda i: i.add("a", b"\0" * 12, None, [[5, 0.5]]),
        TypeError,
        arg_type("sparse"),
    ),
    "sparse accepted with duplicates": (
        lambda i: i.add("a", b"\0" * 12, None, [(5, 0.5), (5, -1.0)]),
        OSError,
        NO_INDEX_WRITE,
    ),
    "sparse query NaN": (
        lambda i: i.sparse_search([(1, 0.5), (2, NAN)], 3),
        ValueError,
        "sparse query has a non-finite weight at position 1 (NaN); "
        "a NaN/inf sparse weight cannot be ranked",
    ),
    "hybrid sparse -inf": (
        lambda i: i.search_hybrid(b"\0" * 12, [(9, -INF)], 3),
        ValueError,
        "sparse query has a non-finite weight at position 0 (-inf); "
        "a NaN/inf sparse weight cannot be ranked",
    ),
    "hybrid checks the query first": (
        lambda i: i.search_hybrid(b"\0" * 16, [(9, NAN)], 3, rrf_k=0),
        ValueError,
        "query dim 4 != 3",
    ),
    # Metadata.
    "metadata empty text": (
        lambda i: i.add("a", b"\0" * 12, ""),
        ValueError,
        re.compile(r'metadata is not valid JSON \(.* at line 1 column \d+\); pass None or "\{\}"'),
    ),
    "metadata trailing text": (
        lambda i: i.add("a", b"\0" * 12, "[1] x"),
        ValueError,
        re.compile(r'metadata is not valid JSON \(.* at line 1 column 5\); pass None or "\{\}"'),
    ),
    "metadata fault on line 2": (
        lambda i: i.add("a", b"\0" * 12, '{"a":\n  }'),
        ValueError,
        re.compile(r'metadata is not valid JSON \(.* at line 2 column 3\); pass None or "\{\}"'),
    ),
    "metadata null": (lambda i: i.add("a", b"\0" * 12, "null"), OSError, NO_INDEX_WRITE),
    "metadata array with spaces": (
        lambda i: i.add("a", b"\0" * 12, " [1,2] "),
        OSError,
        NO_INDEX_WRITE,
    ),
    "metadata not str": (lambda i: i.add("a", b"\0" * 12, {}), TypeError, arg_type("metadata")),
    # Scalars.
    "interval above u32": (lambda i: i.set_durability(2**32), OverflowError, None),
    "interval negative": (lambda i: i.set_durability(-1), OverflowError, None),
    "interval float": (lambda i: i.set_durability(1.0), TypeError, arg_type("interval")),
    "ms above u64": (lambda i: i.set_wal_sync_ms(2**64), OverflowError, None),
    "k negative": (lambda i: i.search(b"\0" * 12, -1), OverflowError, None),
    "k text": (lambda i: i.search(b"\0" * 12, "3"), TypeError, arg_type("k")),
    "k via __index__": (lambda i: i.search(b"\0" * 12, Index()), RuntimeError, NO_INDEX),
    "int is not a bool": (
        lambda i: i.search(b"\0" * 12, 3, ensure_target_k=1),
        TypeError,
        arg_type("ensure_target_k"),
    ),
    "target_recall text": (
        lambda i: i.calibrate_nprobe(10, 3, "high", [8]),
        TypeError,
        arg_type("target_recall"),
    ),
    "grid of floats": (
        lambda i: i.calibrate_nprobe(10, 3, 0.9, [8.0]),
        TypeError,
        arg_type("grid"),
    ),
    "rrf_k text": (
        lambda i: i.search_hybrid(b"\0" * 12, [], 3, rrf_k="60"),
        TypeError,
        arg_type("rrf_k"),
    ),
    "rebuild n_clusters float": (lambda i: i.rebuild(2.5), TypeError, arg_type("n_clusters")),
    "max_result_bytes negative": (lambda i: i.get_meta(["a"], -1), OverflowError, None),
    "limit negative": (lambda i: i.ids_matching_limit(None, -1), OverflowError, None),
    # Strings and string sequences.
    "id not str": (lambda i: i.delete(b"a"), TypeError, arg_type("id")),
    "ids bare str": (lambda i: i.has_ids("abc"), TypeError, arg_type("ids")),
    "ids item not str": (lambda i: i.has_ids(["a", 1]), TypeError, arg_type("ids")),
    "ids not a sequence": (lambda i: i.has_ids({"a": 1}), TypeError, arg_type("ids")),
    "ids tuple accepted": (lambda i: i.has_ids(("a", "b")), RuntimeError, NO_INDEX),
    "filter not str": (lambda i: i.count_matching(5), TypeError, arg_type("filter_json")),
    "field not str": (lambda i: i.aggregate_by_ids(None, []), TypeError, arg_type("field")),
}


@pytest.mark.parametrize("name", list(CASES))
def test_conversion_checks(name, empty_index):
    call, exc, message = CASES[name]
    check(lambda: call(empty_index), exc, message)


def _power_of_two_components(low, high):
    """Components whose squares are exactly 2**low + ... + 2**high (float32 powers of two)."""
    values = []
    for e in range(low, high + 1):
        if e % 2 == 0:
            values.append(2.0 ** (e // 2))
        else:
            values += [2.0 ** ((e - 1) // 2)] * 2
    return values


def test_query_norm_limit_is_inclusive(tmp_path):
    # 2**102 + ... + 2**125 == 2**126 - 2**102, the limit itself, summed exactly in double.
    at_limit = _power_of_two_components(102, 125)
    index = RabitqIndex(str(tmp_path / "seg"), len(at_limit) + 1)
    check(lambda: index.search(at_limit + [0.0], 1), RuntimeError, NO_INDEX)
    over = at_limit + [2.0**37]  # one double ulp of 2**126 more
    norm = 2.0**126 - 2.0**102 + 2.0**74
    check(
        lambda: index.search(over, 1),
        ValueError,
        f"query is too large to rank: its squared L2 norm {plain(norm)} overflows float32 "
        "distances (limit 85070586659632215000000000000000000000)",
    )


def test_bytes_at_an_odd_address_convert_like_a_list(empty_index):
    # A bytes object's buffer is aligned; a misaligned view is copied instead of read in
    # place. Both paths, and the list path, must see the same values: a NaN planted at the
    # same position is reported identically.
    values = (1.5, -2.25, NAN)
    raw = f32_bytes(*values)
    shifted = (b"x" + raw)[1:]
    messages = set()
    for vector in (raw, shifted, list(values), bytes(bytearray(raw))):
        with pytest.raises(ValueError) as info:
            empty_index.search(vector, 1)
        messages.add(str(info.value))
    assert messages == {non_finite("query", 2, "NaN")}


@pytest.mark.parametrize(
    "rrf_k, shown", [(0, "0"), (-1.5, "-1.5"), (NAN, "NaN"), (INF, "inf"), (1e39, "inf")]
)
def test_rrf_k_must_be_finite_and_positive(rrf_k, shown, empty_index):
    check(
        lambda: empty_index.search_hybrid(b"\0" * 12, [], 3, rrf_k=rrf_k),
        ValueError,
        f"rrf_k must be a finite positive number, got {shown}",
    )
    check(lambda: empty_index.search_hybrid(b"\0" * 12, [], 3, rrf_k=1e-30), RuntimeError, NO_INDEX)


BUILD_CASES = {
    "bytes length": (
        dict(vectors=b"\0" * 11, n=1, ids=["a"], metadatas=[None], n_clusters=1),
        ValueError,
        "vectors bytes 11 != n*dim*4 12",
    ),
    "expected length beyond 64 bits": (
        dict(vectors=b"", n=2**62, ids=[], metadatas=[], n_clusters=1),
        ValueError,
        "vectors bytes 0 != n*dim*4 55340232221128654848",
    ),

    "ids length": (
        dict(vectors=b"\0" * 12, n=1, ids=[], metadatas=[None], n_clusters=1),
        ValueError,
        "ids length 0 != n 1",
    ),
    "metadatas length": (
        dict(vectors=b"\0" * 12, n=1, ids=["a"], metadatas=[], n_clusters=1),
        ValueError,
        "metadatas length 0 != n 1",
    ),
    "sparse length": (
        dict(vectors=b"\0" * 12, n=1, ids=["a"], metadatas=["{}"], n_clusters=1, sparse=[[], []]),
        ValueError,
        "sparse length 2 != n 1",
    ),
    "NaN reported by row and position": (
        dict(
            vectors=f32_bytes(0, 0, 0, 1, 2, NAN),
            n=2,
            ids=["a", "b"],
            metadatas=[None, None],
            n_clusters=1,
        ),
        ValueError,
        non_finite("vector 1", 2, "NaN"),
    ),
    "sparse weight": (
        dict(
            vectors=b"\0" * 12, n=1, ids=["a"], metadatas=[None], n_clusters=1, sparse=[[(3, NAN)]]
        ),
        ValueError,
        "sparse weight NaN for term 3 is not finite; a NaN/inf sparse weight cannot be ranked",
    ),
    "pca with one item": (
        dict(vectors=b"", n=0, ids=[], metadatas=[], n_clusters=1, pca=[[1.0, 2.0]]),
        ValueError,
        "pca must be a 2-sequence [mean, comps], got 1 elements",
    ),
    "pca text": (
        dict(vectors=b"", n=0, ids=[], metadatas=[], n_clusters=1, pca="ab"),
        TypeError,
        arg_type("pca"),
    ),
    "vectors as a list": (
        dict(vectors=[0.0] * 3, n=1, ids=["a"], metadatas=[None], n_clusters=1),
        TypeError,
        arg_type("vectors"),
    ),
    "ids bare str": (
        dict(vectors=b"\0" * 12, n=1, ids="a", metadatas=[None], n_clusters=1),
        TypeError,
        arg_type("ids"),
    ),
    "metadata item not a str": (
        dict(vectors=b"\0" * 12, n=1, ids=["a"], metadatas=[{}], n_clusters=1),
        TypeError,
        arg_type("metadatas"),
    ),
}


@pytest.mark.parametrize("name", list(BUILD_CASES))
def test_build_checks_touch_nothing_on_disk(name, empty_index, tmp_path):
    kwargs, exc, message = BUILD_CASES[name]
    before = sorted(os.listdir(tmp_path))
    check(lambda: empty_index.build(**kwargs), exc, message)
    assert sorted(os.listdir(tmp_path)) == before == ["seg.lock"]


def test_build_length_check_is_exact_beyond_128_bits(tmp_path):
    huge = RabitqIndex(str(tmp_path / "seg"), 2**64 - 1)
    n = 2**64 - 1  # n * dim * 4 needs 130 bits: it must neither wrap nor match
    check(
        lambda: huge.build(b"\0" * 12, n, [], [], 1),
        ValueError,
        f"vectors bytes 12 != n*dim*4 {n * (2**64 - 1) * 4}",
    )


def test_build_accepts_empty_sparse_and_a_two_item_pca(empty_index, tmp_path):
    # An empty sparse list counts as no sparse terms; a 2-item pca passes its shape check.
    empty_index.build(
        f32_bytes(1, 2, 3), 1, ["a"], ['{"k": 1}'], 4, sparse=[], pca=[[0.0] * 3, [0.0] * 9]
    )
    assert empty_index.count() == 1
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]


def test_query_batches(empty_index, tmp_path):
    wide = RabitqIndex(str(tmp_path / "wide"), 8)
    four = RabitqIndex(str(tmp_path / "four"), 4)

    def jobs(*job_list):
        return lambda: RabitqIndex.distances_to_many(list(job_list))

    def whole(dim, size):
        return (
            f"queries must be whole {dim}-dim little-endian f32 vectors for sources of one dim, "
            f"got {size} bytes"
        )

    check(jobs(([empty_index, wide], ["x"], b"\0" * 12)), ValueError, whole(3, 12))
    check(jobs(([four], ["x"], b"\0" * 12)), ValueError, whole(4, 12))
    check(jobs(([four], ["x"], b"")), ValueError, whole(4, 0))
    check(
        jobs(([four], ["x"], f32_bytes(0, 0, 0, 0, 1, NAN, 0, 0))),
        ValueError,
        non_finite("query", 5, "NaN"),
    )
    # Batches are checked in job order, all before any source is touched.
    check(
        jobs(([four], ["x"], b"\0" * 16), ([four], ["y"], b"\0" * 3)), ValueError, whole(4, 3)
    )
    check(jobs(([four], ["x"], "text")), TypeError, arg_type("jobs"))
    check(
        jobs(([four], ["x"])), ValueError, "expected tuple of length 3, but got tuple of length 2"
    )
    check(jobs([[four], ["x"], b""]), TypeError, arg_type("jobs"))
    check(jobs(([four, "not a handle"], ["x"], b"")), TypeError, arg_type("jobs"))
    # A job without sources has an empty batch and accepts any bytes.
    result = RabitqIndex.distances_to_many([([], ["a", "b"], b""), ([], [], b"\0" * 7)])
    assert len(result) == 2 and result[1] == []
    assert len(result[0]) == 2 and all(math.isnan(d) for d in result[0])


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: korvane.set_residency(1, True), TypeError, arg_type("prewarm")),
        (lambda: korvane.set_residency(True, None), TypeError, arg_type("mlock")),
        (lambda: korvane.slot_space_ok(-1, 0), OverflowError, None),
        (lambda: korvane.slot_space_ok(2**64, 0), OverflowError, None),
        (lambda: RabitqIndex(pathlib.Path("x"), 3), TypeError, arg_type("path")),
        (lambda: RabitqIndex("x", 3, skip_fields="a"), TypeError, arg_type("skip_fields")),
        (lambda: RabitqIndex("x", -3), OverflowError, None),
        (lambda: RabitqIndex("x", 2**64), OverflowError, None),
        (lambda: RabitqIndex("x", 0), ValueError, "dim must be >= 1"),
        (
            lambda: korvane.merge_segments("o", ["a"], [], 0, 1.0, "ab", None, 2),
            TypeError,
            arg_type("skip"),
        ),
        (
            lambda: korvane.merge_segments("o", ["a"], [], 0, 1.0, [], [[1.0], [2.0], [3.0]], 2),
            ValueError,
            "pca must be a 2-sequence [mean, comps], got 3 elements",
        ),
        (lambda: korvane.merge_segments("o", ["a"], [], -1, 1.0, [], None, 2), OverflowError, None),
    ],
)
def test_module_function_and_constructor_conversions(call, exc, message, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    check(call, exc, message)
    assert os.listdir(tmp_path) == []  # no check touches the disk


def test_accepted_scalar_edges(empty_index, tmp_path):
    assert empty_index.set_durability(2**32 - 1) is None
    assert empty_index.set_wal_sync_ms(2**64 - 1) is None
    assert korvane.set_residency(False, True) is None
    assert korvane.slot_space_ok(True, 0) is True  # a bool is an int for integer parameters
    index = RabitqIndex(str(tmp_path / "other"), Index(), n_bits=0, skip_fields=("a",))
    check(lambda: index.search([0.0, 0.0, 0.0], 1), RuntimeError, NO_INDEX)
