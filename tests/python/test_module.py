"""The module surface: attributes, the class, text signatures, docstrings, argument passing
and initialisation."""
import ast
import copy
import ctypes
import importlib
import inspect
import os
import pickle
import subprocess
import sys
import textwrap

import pytest

import korvane
from korvane import RabitqIndex

MODULE_FUNCTIONS = {
    "merge_segments": "(out, dirs, tombstones, n_clusters, scale, skip, pca, n_bits, seed=42)",
    "slot_space_ok": "(current, adding)",
    "ivf_open_count": "()",
    "set_residency": "(prewarm, mlock)",
    "scan_json_chunk": "(data, state=0)",
    "scan_json_text": "(text)",
    "scan_json_texts": "(texts)",
}

# Instance methods in class order, then the static ones.
INSTANCE_METHODS = {
    "build": "($self, vectors, n, ids, metadatas, n_clusters, seed=42, sparse=None, "
    "skip_index=None, pca=None, quant_scale=0.0)",
    "search": "($self, query, k, nprobe=32, rerank=400, filter_json=None, ensure_target_k=False)",
    "calibrate_nprobe": "($self, n_samples, k, target_recall, grid, rerank=500, seed=1234, "
    "background=False)",
    "add": "($self, id, vector, metadata=None, sparse=None)",
    "search_hybrid": "($self, query, sparse_query, k, nprobe=64, rerank=500, filter_json=None, "
    "rrf_k=60.0, ensure_target_k=False)",
    "sparse_search": "($self, sparse_query, k, filter_json=None)",
    "delete": "($self, id)",
    "flush": "($self)",
    "compact": "($self)",
    "rebuild": "($self, n_clusters=None)",
    "count": "($self)",
    "stats": "($self)",
    "fit_count": "($self)",
    "get_meta": "($self, ids, max_result_bytes=None)",
    "get_meta_bounded": "($self, ids, max_result_bytes, fast_upper=False)",
    "has_ids": "($self, ids)",
    "get_vectors": "($self, ids)",
    "get_sparse": "($self, ids)",
    "quant_scale": "($self)",
    "format_version": "($self)",
    "pca_basis": "($self)",
    "ids_matching": "($self, filter_json=None)",
    "count_matching": "($self, filter_json=None)",
    "aggregate_by_ids": "($self, field, ids)",
    "exists_matching": "($self, filter_json=None)",
    "set_durability": "($self, interval)",
    "set_wal_sync_ms": "($self, ms)",
    "wal_sync_count": "($self)",
    "sync": "($self)",
    "close": "($self)",
    "verify_integrity": "($self)",
    "ids_matching_limit": "($self, filter_json, limit)",
}
STATIC_METHODS = {
    "distances_to_many": "(jobs, parallel=True)",
    "krql_fuse": "(n_cols, clauses, divs, ban, gates, has_should, fill, prefer, top, parallel)",
    "meta_status_across": "(sources, ids, metas, parallel=True)",
    "meta_status_columns": "(columns, ids, metas, parallel=True)",
}

# Descriptions the host's documentation quotes word for word.
QUOTED_DESCRIPTIONS = {
    "build": "Bulk build from contiguous little-endian f32 bytes (n*dim) + ids + metadata",
    "search": "Search. Returns list of (id, distance) ascending.",
    "add": "Incrementally add (or upsert) one vector + metadata JSON + optional sparse.",
    "search_hybrid": "Hybrid dense+sparse search fused by Reciprocal Rank Fusion.",
    "sparse_search": "Sparse-only retrieval returning [(id, score)] descending.",
    "delete": "Tombstone a row by id. Returns True if it existed and was live.",
    "flush": "Checkpoint: persist the in-RAM delta + tombstones and reset the WAL.",
    "compact": "Vacuum: fold the delta into the main index and drop tombstoned rows",
    "stats": "(main_count, delta_count, deleted_count) for maintenance/auto-vacuum policy.",
    "fit_count": "#vectors at the last k-means fit; auto-rebuild compares live_count to this.",
    "set_durability": "Durability mode for the WAL. interval=1 (default) fsyncs every op "
    "(strict).",
    "sync": "Force-fsync the WAL tail (use with group commit before a quiescent point).",
    "verify_integrity": "At-rest fsck of this segment's data files against their recorded CRCs.",
    "set_residency": "Set the process-global residency policy (prewarm / mlock of hot scan "
    "files).",
    "scan_json_chunk": "Return `(commas, openers, colons, next_state)` for a JSON byte chunk.\n"
    "State bit 0 means inside a string; bit 1 means an odd trailing backslash run.",
    "scan_json_text": "Return `(commas, openers, colons)` outside quoted strings in a JSON text.",
    "scan_json_texts": "Aggregate independent JSON texts with one Python-to-native call and no "
    "joined copy.\nLists and tuples avoid Python iterator allocation; other iterables stream "
    "itemwise.",
}


def _public(names):
    return [n for n in names if not (n.startswith("__") and n.endswith("__"))]


def test_module_holds_exactly_the_class_and_seven_functions_in_order():
    assert _public(vars(korvane)) == ["RabitqIndex", *MODULE_FUNCTIONS]


def test_class_is_a_plain_type_with_only_its_methods():
    assert RabitqIndex.__mro__ == (RabitqIndex, object)
    assert RabitqIndex.__module__ == "korvane"
    assert _public(RabitqIndex.__dict__) == [*INSTANCE_METHODS, *STATIC_METHODS]
    # No custom representation, comparison, length or pickling: only the constructor.
    assert [n for n in RabitqIndex.__dict__ if n not in _public(RabitqIndex.__dict__)] == [
        "__new__",
        "__doc__",
        "__module__",
    ]
    # The class docstring is its text signature and nothing else.
    assert RabitqIndex.__text_signature__ == "(path, dim, n_bits=2, skip_fields=None)"
    assert not RabitqIndex.__doc__
    assert str(inspect.signature(RabitqIndex)) == "(path, dim, n_bits=2, skip_fields=None)"
    with pytest.raises(TypeError):

        class Derived(RabitqIndex):  # noqa: F841  (a plain type, not a base class)
            pass


def test_handles_have_no_state_to_copy_or_pickle(empty_index):
    with pytest.raises(TypeError):
        pickle.dumps(empty_index)
    with pytest.raises(TypeError):
        copy.copy(empty_index)
    assert repr(empty_index).startswith("<korvane.RabitqIndex object at 0x")


@pytest.mark.parametrize(
    "owner, name, text_signature",
    [(RabitqIndex, n, s) for n, s in {**INSTANCE_METHODS, **STATIC_METHODS}.items()]
    + [(korvane, n, s) for n, s in MODULE_FUNCTIONS.items()],
)
def test_text_signatures(owner, name, text_signature, empty_index):
    function = getattr(owner, name)
    assert function.__text_signature__ == text_signature
    # inspect.signature reads the same parameters from a bound method.
    bound = getattr(empty_index, name) if owner is RabitqIndex else function
    expected = text_signature.replace("($self, ", "(").replace("($self)", "()")
    assert str(inspect.signature(bound)) == expected
    description = QUOTED_DESCRIPTIONS.get(name)
    if description is not None:
        assert function.__doc__.startswith(description)


def test_static_methods_need_no_instance(empty_index):
    assert RabitqIndex.distances_to_many([]) == []
    assert empty_index.distances_to_many([]) == []
    assert RabitqIndex.meta_status_across([], [], []) == b""


@pytest.mark.parametrize(
    "call, fragment",
    [
        (lambda i: i.search(b"\0" * 12), "missing required argument 'k'"),
        (lambda i: i.search(query=b"\0" * 12, k=1, bogus=2), "'bogus' is an invalid keyword"),
        (lambda i: i.count(1), "takes no arguments"),
        (lambda i: i.delete(), "missing required argument 'id'"),
        (lambda i: i.add("a", b"", None, None, None), "at most 4 arguments"),
        (lambda i: korvane.slot_space_ok(current=1), "missing required argument 'adding'"),
        (lambda i: RabitqIndex(dim=3), "missing required argument 'path'"),
    ],
)
def test_argument_passing_errors_name_the_parameter(call, fragment, empty_index):
    with pytest.raises(TypeError, match=fragment):
        call(empty_index)


def test_keyword_and_positional_forms_are_equivalent(index_dir):
    a = RabitqIndex(index_dir, 3, 2, ["x"])
    b = RabitqIndex(path=index_dir, dim=3, n_bits=2, skip_fields=["x"])
    assert a.stats() == b.stats() == (0, 0, 0)
    assert korvane.slot_space_ok(1, 2) is korvane.slot_space_ok(adding=2, current=1) is True


def test_repeated_import_returns_the_cached_module():
    assert importlib.import_module("korvane") is korvane
    assert sys.modules["korvane"] is korvane


def test_running_the_initialisation_again_raises_import_error():
    init = ctypes.PyDLL(korvane.__file__).PyInit_korvane
    init.restype = ctypes.py_object
    with pytest.raises(
        ImportError, match="^korvane may only be initialised once per interpreter process$"
    ):
        init()
    # The module object created the first time stays valid.
    assert korvane.slot_space_ok(0, 1) is True


def test_initialisation_from_a_subinterpreter_blocks_a_second_one():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("no subinterpreter runner in this interpreter")
    # The first import happens inside a subinterpreter; the main interpreter's import must
    # then run the entry point a second time, which is refused.
    script = textwrap.dedent(
        """
        import _testcapi
        _testcapi.run_in_subinterp("import korvane")
        try:
            import korvane
        except ImportError as e:
            print("refused:", e)
        else:
            print("imported twice")
        """
    )
    out = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=60, check=True
    ).stdout
    assert out.strip() == (
        "refused: korvane may only be initialised once per interpreter process"
    )


def _stub_path():
    beside = os.path.join(os.path.dirname(korvane.__file__), "korvane.pyi")
    here = os.path.dirname(__file__)
    in_tree = os.path.join(here, "..", "..", "src", "ivf_rabitq_py", "korvane.pyi")
    return beside if os.path.exists(beside) else in_tree


def _stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.args]
    defaults = [None] * (len(names) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults
    ]
    return [(n, d) for n, d in zip(names, defaults) if n not in ("self", "cls")]


def _runtime_parameters(obj):
    return [
        (p.name, None if p.default is inspect.Parameter.empty else p.default)
        for p in inspect.signature(obj).parameters.values()
        if p.name != "self"
    ]


def test_type_stub_matches_the_module():
    with open(_stub_path()) as f:
        tree = ast.parse(f.read())
    seen = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            seen.add(node.name)
            assert _stub_parameters(node) == _runtime_parameters(getattr(korvane, node.name))
        elif isinstance(node, ast.ClassDef) and node.name == "RabitqIndex":
            for member in node.body:
                seen.add(member.name)
                if member.name == "__new__":
                    runtime = RabitqIndex
                else:
                    runtime = getattr(RabitqIndex, member.name)
                assert _stub_parameters(member) == _runtime_parameters(runtime), member.name
    assert seen == {"__new__", *INSTANCE_METHODS, *STATIC_METHODS, *MODULE_FUNCTIONS}
