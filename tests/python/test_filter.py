"""The filter language through search: tests/data/filter_cases.json run case by case (matching
rows or the exact ValueError), on a format 3 segment (typed dictionary keys) and a format 2
one (untyped keys), with and without the rows added after the build."""
import importlib.util
import json
import os

import numpy as np
import pytest

from korvane import RabitqIndex

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
with open(os.path.join(DATA, "filter_cases.json")) as f:
    SPEC = json.load(f)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def filter_argument(case):
    """None for no argument, a string as written, any other value as its compact JSON text."""
    value = case["filter"]
    return value if value is None or isinstance(value, str) else compact(value)


def vectors(n, dim, seed):
    return np.random.default_rng(seed).normal(0, 1, size=(n, dim)).astype("<f4")


def write_format_2(path, main_rows):
    """A format 2 segment (untyped keys, one int8 scale) of `main_rows` at `path`, written by
    the independent encoder of the golden segments; rows are split between its two clusters
    by the sign of their first coordinate, so the first and third rows must differ in sign."""
    spec = importlib.util.spec_from_file_location(
        "make_segments", os.path.join(DATA, "segments", "make_segments.py"))
    writer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(writer)
    dim = writer.DIM
    data = vectors(len(main_rows), dim, seed=2)
    data[:, 0] = [9.0 if i != 2 else -9.0 for i in range(len(main_rows))]
    writer.ROWS = [(f"m{i}", list(map(float, data[i])), row, [])
                   for i, row in enumerate(main_rows)]
    writer.HERE = os.path.dirname(path)
    writer.make_v2()
    os.rename(os.path.join(writer.HERE, "v2"), path)
    return dim



class Fixture:
    """One fixture of the cases file, built in a directory: main rows, then (optionally) the
    delta rows added through a handle opened with the fixture's skip_fields."""

    def __init__(self, path, fixture, with_delta):
        main, delta = fixture["main_rows"], fixture["delta_rows"]
        if fixture["format_version"] == 3:
            dim = 4
            RabitqIndex(path, dim).build(
                vectors(len(main), dim, seed=1).tobytes(), len(main),
                [f"m{i}" for i in range(len(main))], [compact(m) for m in main], 2,
                skip_index=fixture["build_skip_index"])
        else:
            assert fixture["format_version"] == 2 and not fixture["build_skip_index"]
            dim = write_format_2(path, main)
        self.dim = dim
        self.index = RabitqIndex(path, dim, skip_fields=fixture["skip_fields"])
        assert self.index.format_version()[0] == fixture["format_version"]
        self.names = [f"m{i}" for i in range(len(main))]
        if with_delta:
            extra = vectors(len(delta), dim, seed=3)
            for j, row in enumerate(delta):
                self.index.add(f"d{j}", extra[j].tobytes(), compact(row))
                self.names.append(f"d{j}")

    def matching(self, filter_json):
        hits = self.index.search([0.0] * self.dim, 1000, nprobe=1000, filter_json=filter_json,
                                 ensure_target_k=True)
        return sorted(self.names.index(ident) for ident, _ in hits)


@pytest.fixture(scope="module")
def fixtures(tmp_path_factory):
    built = {}

    def get(name, with_delta):
        key = (name, with_delta)
        if key not in built:
            path = str(tmp_path_factory.mktemp(f"{name}-{with_delta}") / "seg")
            try:
                built[key] = Fixture(path, SPEC["fixtures"][name], with_delta)
            except pytest.skip.Exception as skipped:
                built[key] = skipped
        if isinstance(built[key], pytest.skip.Exception):
            pytest.skip(str(built[key]))
        return built[key]

    return get


def case_id(case):
    text = filter_argument(case)
    return f"{case['fixture']}:{'None' if text is None else text}"


@pytest.mark.parametrize("with_delta", [False, True], ids=["main", "main+delta"])
@pytest.mark.parametrize("case", SPEC["cases"], ids=case_id)
def test_filter_case(case, with_delta, fixtures):
    fixture = fixtures(case["fixture"], with_delta)
    text = filter_argument(case)
    if "error" in case:
        with pytest.raises(ValueError) as info:
            fixture.index.search([0.0] * fixture.dim, 5, filter_json=text)
        assert str(info.value) == case["error"]
        return
    expected = sorted(case["rows"])
    if not with_delta:
        # Rows added later never change which main rows a filter matches.
        expected = [r for r in expected if r < len(SPEC["fixtures"][case["fixture"]]["main_rows"])]
    assert fixture.matching(text) == expected


def test_a_filter_text_is_recompiled_after_an_add_brings_its_string(tmp_path):
    path = str(tmp_path / "seg")
    index = RabitqIndex(path, 3)
    index.build(vectors(20, 3, seed=4).tobytes(), 20, [f"r{i}" for i in range(20)],
                ['{"s": "old"}'] * 20, 2)
    text = '{"s": "new"}'
    assert index.search([0.0] * 3, 5, filter_json=text, ensure_target_k=True) == []
    index.add("fresh", [0.5, 0.5, 0.5], '{"s": "new"}')
    assert [i for i, _ in index.search([0.0] * 3, 5, filter_json=text,
                                       ensure_target_k=True)] == ["fresh"]
