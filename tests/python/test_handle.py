"""A handle on a directory without an index, the constructor's lock file and recovery, and
how lock-file failures are reported."""
import math
import os

import pytest

import korvane
from korvane import RabitqIndex

NO_INDEX = "index not built/opened"


# (call, exception class or None for a return value, message or expected value)
EMPTY_HANDLE_ANSWERS = {
    "search": (lambda i: i.search(b"\0" * 12, 5), RuntimeError, NO_INDEX),
    "calibrate_nprobe with an empty grid": (
        lambda i: i.calibrate_nprobe(10, 3, 0.9, []),
        RuntimeError,
        NO_INDEX,
    ),
    "add": (lambda i: i.add("a", [1.0, 2.0, 3.0], '{"k": 1}', [(1, 0.5)]), OSError,
            "RuntimeError: " + NO_INDEX),
    "search_hybrid": (lambda i: i.search_hybrid(b"\0" * 12, [(1, 1.0)], 5), RuntimeError, NO_INDEX),
    "sparse_search": (lambda i: i.sparse_search([(1, 1.0)], 5), RuntimeError, NO_INDEX),
    "delete": (lambda i: i.delete("a"), OSError, "RuntimeError: " + NO_INDEX),
    "flush": (lambda i: i.flush(), None, None),
    "compact": (lambda i: i.compact(), None, None),
    "rebuild": (lambda i: i.rebuild(), None, None),
    "rebuild with n_clusters": (lambda i: i.rebuild(n_clusters=4), None, None),
    "count": (lambda i: i.count(), None, 0),
    "stats": (lambda i: i.stats(), None, (0, 0, 0)),
    "fit_count": (lambda i: i.fit_count(), None, 0),
    "get_meta": (lambda i: i.get_meta(["a"], 100), RuntimeError, NO_INDEX),
    "get_meta_bounded": (lambda i: i.get_meta_bounded(["a"], 100, True), RuntimeError, NO_INDEX),
    "has_ids": (lambda i: i.has_ids(["a"]), RuntimeError, NO_INDEX),
    "get_vectors": (lambda i: i.get_vectors(["a"]), RuntimeError, NO_INDEX),
    "get_sparse": (lambda i: i.get_sparse(["a"]), RuntimeError, NO_INDEX),
    "quant_scale": (lambda i: i.quant_scale(), None, 0.0),
    "format_version": (lambda i: i.format_version(), RuntimeError, NO_INDEX),
    "pca_basis": (lambda i: i.pca_basis(), RuntimeError, NO_INDEX),
    "ids_matching": (lambda i: i.ids_matching('{"k": 1}'), RuntimeError, NO_INDEX),
    "count_matching": (lambda i: i.count_matching(), RuntimeError, NO_INDEX),
    "aggregate_by_ids": (lambda i: i.aggregate_by_ids("k", ["a"]), RuntimeError, NO_INDEX),
    "exists_matching": (lambda i: i.exists_matching(""), RuntimeError, NO_INDEX),
    "set_durability": (lambda i: i.set_durability(10), None, None),
    "set_wal_sync_ms": (lambda i: i.set_wal_sync_ms(50), None, None),
    "wal_sync_count": (lambda i: i.wal_sync_count(), None, 0),
    "sync": (lambda i: i.sync(), OSError, NO_INDEX),
    "close": (lambda i: i.close(), None, None),
    "verify_integrity": (lambda i: i.verify_integrity(), RuntimeError, NO_INDEX),
    "ids_matching_limit": (lambda i: i.ids_matching_limit(None, 0), RuntimeError, NO_INDEX),
    "distances_to_many with the handle as a source": (
        lambda i: RabitqIndex.distances_to_many([([i], ["a"], b"\0" * 12)]),
        RuntimeError,
        NO_INDEX,
    ),
    "meta_status_across with the handle as a source": (
        lambda i: RabitqIndex.meta_status_across([i], ["a"], ["{}"]),
        RuntimeError,
        NO_INDEX,
    ),
    "meta_status_columns with the handle as a source": (
        lambda i: RabitqIndex.meta_status_columns([([], None), ([i], [0])], ["a"], "{}"),
        RuntimeError,
        NO_INDEX,
    ),
    "merge_segments of unbuilt directories": (
        lambda i: korvane.merge_segments("out", ["a", "b"], ["x"], 0, 0.0, [], None, 2),
        None,
        (0, []),
    ),
}


@pytest.mark.parametrize("name", list(EMPTY_HANDLE_ANSWERS))
def test_empty_handle_answers(name, empty_index, tmp_path):
    call, exc, expected = EMPTY_HANDLE_ANSWERS[name]
    if exc is None:
        assert call(empty_index) == expected
    else:
        with pytest.raises(exc) as info:
            call(empty_index)
        assert type(info.value) is exc
        assert str(info.value) == expected
    # Whatever the call, an unbuilt directory gains nothing but the lock file beside it.
    assert os.listdir(tmp_path) == ["seg.lock"]


def test_cross_source_helpers_without_sources_answer_without_lookups():
    assert RabitqIndex.meta_status_across([], ["a", "b", "c"], ["{}", "1", "x"]) == b"\0\0\0"
    assert RabitqIndex.meta_status_columns([([], None), ([], [1, 1])], ["a", "b"], "{}\n1") == [
        [],
        [],
    ]
    # With no ids, metas is not split and every index is out of range.
    assert RabitqIndex.meta_status_columns([([], None)], [], "a\nb") == [[]]
    with pytest.raises(ValueError, match=r"^a row index is out of range for 0 ids$"):
        RabitqIndex.meta_status_columns([([], [0])], [], "")
    with pytest.raises(ValueError, match=r"^2 ids but 1 metadata$"):
        RabitqIndex.meta_status_columns([([], None)], ["a", "b"], "{}")
    with pytest.raises(ValueError, match=r"^2 ids but 3 metadata$"):
        RabitqIndex.meta_status_columns([([], None)], ["a", "b"], "{}\n{}\n")
    with pytest.raises(ValueError, match=r"^2 ids but 1 metadata$"):
        RabitqIndex.meta_status_across([], ["a", "b"], ["{}"])
    dist = RabitqIndex.distances_to_many([([], ["a"], b"")], parallel=False)
    assert len(dist) == 1 and math.isnan(dist[0][0])


def _fuse(**overrides):
    args = dict(
        n_cols=2,
        clauses=[],
        divs=[1.0, 1.0],
        ban=None,
        gates=None,
        has_should=False,
        fill=[([], None, []), ([], None, [])],
        prefer=[],
        top=None,
        parallel=False,
    )
    args.update(overrides)
    return RabitqIndex.krql_fuse(**args)


def test_krql_fuse_validation_and_the_empty_pool(empty_index):
    with pytest.raises(ValueError, match=r"^krql_fuse: 2 columns, 1 divisors, 2 fill entries$"):
        _fuse(divs=[1.0])
    with pytest.raises(ValueError, match=r"^krql_fuse: clause column 2 >= 2$"):
        _fuse(clauses=[(0, 1.0, False, [("a", 0.5)]), (2, 1.0, True, [])])
    with pytest.raises(TypeError, match=r"^argument 'clauses': "):
        _fuse(clauses=[(0, 1.0, False, (("a", 0.5),))])  # hits must be a list
    with pytest.raises(TypeError, match=r"^argument 'fill': "):
        _fuse(fill=[([empty_index], None, [(1.0, "not bytes")]), ([], None, [])])
    # Nothing pooled: no row, every matrix empty. Prefer hits on unpooled ids change nothing.
    empty = ([], [], [], b"", b"", b"", b"", b"")
    assert _fuse(clauses=[(1, 2.0, True, [])], prefer=[(0.5, 1.0, [("z", 0.1)])], top=3,
                 gates=(1, None, 0), ban={"z"}) == empty
    # One row, hit in column 0 only; column 1 returned nothing, so nothing is filled.
    ids, rows, scores, dist, weight, matched, filled, first = _fuse(
        clauses=[(0, 1.0, False, [("a", 0.5)])]
    )
    assert (ids, rows, scores, matched, filled, first) == (
        ["a"], [0], [0.5], b"\1\0", b"\0\0", b"\0"
    )


def test_constructor_rejects_dim_zero_before_touching_the_disk(tmp_path):
    with pytest.raises(ValueError, match=r"^dim must be >= 1$"):
        RabitqIndex(str(tmp_path / "seg"), 0)
    assert os.listdir(tmp_path) == []


def test_constructor_needs_the_parent_directory(tmp_path):
    with pytest.raises(OSError) as info:
        RabitqIndex(str(tmp_path / "missing" / "seg"), 8)
    assert str(info.value) == "No such file or directory (os error 2)"


def test_constructor_accepts_missing_and_empty_directories(tmp_path):
    RabitqIndex(str(tmp_path / "new"), 8)
    os.mkdir(tmp_path / "empty")
    RabitqIndex(str(tmp_path / "empty"), 8, skip_fields=["a"])
    assert sorted(os.listdir(tmp_path)) == ["empty", "empty.lock", "new.lock"]


def _touch(path, text="x"):
    with open(path, "w") as f:
        f.write(text)


def test_constructor_recovers_leftovers_of_an_interrupted_publish(tmp_path):
    seg = tmp_path / "seg"
    os.mkdir(seg)
    _touch(seg / "codes.writing.tmp")
    _touch(seg / "writing.tmp")  # not a temporary of an atomic write: kept
    os.mkdir(tmp_path / "seg.compacting")
    _touch(tmp_path / "seg.compacting" / "codes.bin")
    opens = korvane.ivf_open_count()
    index = RabitqIndex(str(seg), 8)
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]
    assert os.listdir(seg) == ["writing.tmp"]
    assert index.count() == 0
    assert korvane.ivf_open_count() == opens  # no manifest, no open attempt


def test_constructor_renames_a_complete_old_version_back(tmp_path):
    # The crash came between the two renames of a publish: only seg.old is complete.
    os.mkdir(tmp_path / "seg.old")
    _touch(tmp_path / "seg.old" / "manifest.bin")
    opens = korvane.ivf_open_count()
    # Recovery restores the directory, so the constructor then opens it (which this build
    # cannot do yet, or which fails on this stand-in manifest): an OSError either way.
    with pytest.raises(OSError):
        RabitqIndex(str(tmp_path / "seg"), 8)
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]
    assert os.listdir(tmp_path / "seg") == ["manifest.bin"]
    assert korvane.ivf_open_count() == opens + 1


def test_constructor_drops_the_old_version_after_a_completed_swap(tmp_path):
    os.mkdir(tmp_path / "seg")
    _touch(tmp_path / "seg" / "manifest.bin", "new")
    os.mkdir(tmp_path / "seg.old")
    _touch(tmp_path / "seg.old" / "manifest.bin", "old")
    with pytest.raises(OSError):
        RabitqIndex(str(tmp_path / "seg"), 8)
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]
    with open(tmp_path / "seg" / "manifest.bin") as f:
        assert f.read() == "new"


def test_constructor_refuses_another_dim_than_the_built_one(tmp_path):
    path = str(tmp_path / "seg")
    RabitqIndex(path, 8).build(b"\0" * 64, 2, ["a", "b"], [None, None], 1)
    with pytest.raises(ValueError) as info:
        RabitqIndex(path, 16)
    assert str(info.value) == (
        f"dim mismatch: opened with dim=16 but the index at {path} was built with dim=8"
    )


LOCK_FAILURE = "Is a directory (os error 21)"


@pytest.mark.parametrize(
    "call, message",
    [
        # Methods that carry the first error as text name its class in front of it.
        (lambda i, path: i.flush(), "OSError: " + LOCK_FAILURE),
        (lambda i, path: i.compact(), "OSError: " + LOCK_FAILURE),
        (lambda i, path: i.rebuild(), "OSError: " + LOCK_FAILURE),
        (lambda i, path: i.sync(), "OSError: " + LOCK_FAILURE),
        (lambda i, path: i.add("a", b"\0" * 12), "OSError: " + LOCK_FAILURE),
        (lambda i, path: i.delete("a"), "OSError: " + LOCK_FAILURE),
        # The others raise the rendered system error alone.
        (lambda i, path: i.verify_integrity(), LOCK_FAILURE),
        (lambda i, path: i.search([0.0, 0.0, 0.0], 1), LOCK_FAILURE),
        (lambda i, path: i.count_matching(), LOCK_FAILURE),
        (lambda i, path: RabitqIndex(path, 3), LOCK_FAILURE),
    ],
)
def test_lock_file_failures(call, message, tmp_path):
    path = str(tmp_path / "seg")
    index = RabitqIndex(path, 3)
    # The lock file can no longer be opened for writing: a directory took its place.
    os.remove(tmp_path / "seg.lock")
    os.mkdir(tmp_path / "seg.lock")
    with pytest.raises(OSError) as info:
        call(index, path)
    assert type(info.value) is OSError
    assert str(info.value) == message
