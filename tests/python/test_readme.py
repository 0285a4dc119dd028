"""README.md says what the built module does: its usage snippets run, its methods table lists
exactly the class's methods, and every method its feature list names answers a well-formed
call."""

import json
import os
import re

import numpy as np
import pytest

import korvane

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


def _section(text, title):
    m = re.search(rf"^## {re.escape(title)}\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    assert m, f"README has no '## {title}' section"
    return m.group(1)


def test_usage_snippets_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    blocks = re.findall(r"```python\n(.*?)```", _section(_readme(), "Usage"), re.S)
    assert len(blocks) >= 3
    namespace = {}
    for block in blocks:
        exec(compile(block, "README.md usage", "exec"), namespace)
    index = namespace["index"]
    # The figures the last snippet prints in its comment.
    assert index.count() == 5100 and index.stats() == (5000, 102, 2)


def test_methods_table_lists_the_class_methods():
    rows = re.findall(r"^\| [^|]+ \| `(\w+)\(", _section(_readme(), "Methods"), re.M)
    methods = [n for n, v in vars(korvane.RabitqIndex).items()
               if callable(v) or isinstance(v, staticmethod)]
    methods = [n for n in methods if not n.startswith("__")]
    assert len(methods) == 36
    assert sorted(rows) == sorted(methods)


@pytest.fixture(scope="module")
def small_index(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("readme") / "seg")
    rng = np.random.default_rng(3)
    x = rng.standard_normal((64, 8), dtype=np.float32)
    idx = korvane.RabitqIndex(path, 8)
    idx.build(x.tobytes(), 64, [f"r{i}" for i in range(64)],
              [json.dumps({"s": f"v{i % 3}", "n": i}) for i in range(64)], 4,
              sparse=[[(i % 5, 1.0)] for i in range(64)])
    return path, idx, x


def _probes(path, idx, x, scratch):
    """One well-formed call per method that a feature line names."""
    q = x[0].tobytes()
    cls = korvane.RabitqIndex
    return {
        "build": lambda: korvane.RabitqIndex(os.path.join(scratch, "b"), 8).build(
            x.tobytes(), 64, [f"r{i}" for i in range(64)], [None] * 64, 4),
        "search": lambda: idx.search(q, 3),
        "add": lambda: idx.add("extra", q),
        "delete": lambda: idx.delete("extra"),
        "set_durability": lambda: idx.set_durability(1),
        "set_wal_sync_ms": lambda: idx.set_wal_sync_ms(0),
        "sync": lambda: idx.sync(),
        "flush": lambda: idx.flush(),
        "verify_integrity": lambda: idx.verify_integrity(),
        "sparse_search": lambda: idx.sparse_search([(1, 1.0)], 3),
        "search_hybrid": lambda: idx.search_hybrid(q, [(1, 1.0)], 3),
        "ids_matching": lambda: idx.ids_matching('{"s": "v1"}'),
        "count_matching": lambda: idx.count_matching('{"s": "v1"}'),
        "get_meta": lambda: idx.get_meta(["r1"]),
        "get_vectors": lambda: idx.get_vectors(["r1"]),
        "get_sparse": lambda: idx.get_sparse(["r1"]),
        "compact": lambda: idx.compact(),
        "rebuild": lambda: idx.rebuild(),
        "merge_segments": lambda: korvane.merge_segments(
            os.path.join(scratch, "merged"), [path], [], 4, 0.0, [], None, 2),
        "distances_to_many": lambda: cls.distances_to_many([([idx], ["r1"], q)]),
        "meta_status_across": lambda: cls.meta_status_across([idx], ["r1"], ['{"n": 1}']),
        "meta_status_columns": lambda: cls.meta_status_columns([([idx], None)], ["r1"],
                                                               '{"n": 1}'),
        "krql_fuse": lambda: cls.krql_fuse(1, [(0, 1.0, False, [("r1", 0.5)])], [1.0], None,
                                           None, False, [([idx], None, [])], [], None, False),
        "calibrate_nprobe": lambda: idx.calibrate_nprobe(8, 3, 0.5, [1, 2, 4]),
        "scan_json_text": lambda: korvane.scan_json_text("[1,2]"),
        "scan_json_texts": lambda: korvane.scan_json_texts(["[1,2]"]),
        "scan_json_chunk": lambda: korvane.scan_json_chunk(b"[1,2]"),
    }


def test_every_listed_feature_answers(small_index, tmp_path):
    path, idx, x = small_index
    text = _readme()
    m = re.search(r"<!-- features:begin.*?-->\n(.*?)<!-- features:end -->", text, re.S)
    assert m, "README lost its delimited feature list"
    probes = _probes(path, idx, x, str(tmp_path))
    features = re.split(r"^- ", m.group(1), flags=re.M)[1:]
    assert len(features) >= 10
    named = {n for f in features for n in re.findall(r"`(\w+)`", f) if n in probes}
    assert named == set(probes), "README feature list misses " + ", ".join(set(probes) - named)
    for name in sorted(named):
        probes[name]()  # raises when the method regressed to a stub or broke


def test_design_doc_lists_the_layers_in_build_order():
    """CMakeLists.txt and the headers point at docs/design.md for the layer order and the
    directory states; the document must keep both."""
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        layers = re.search(r"foreach\(layer ([a-z ]+)\)", f.read()).group(1).split()
    with open(os.path.join(ROOT, "docs", "design.md"), encoding="utf-8") as f:
        design = f.read()
    listed = re.findall(r"^  ([a-z_/]+) {2,}", _section(design, "Layers"), re.M)
    assert [name for name in listed if name in layers] == layers
    assert "### Directory states" in design
    for state in ("Unbuilt", "Live", "Staging", "Half-swapped", "Swapped", "Rolled back"):
        assert f"| {state} |" in design
