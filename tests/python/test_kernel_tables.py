"""KORVANE_KERNELS: every kernel table gives the same search answers, the search exactness
tests pass under each one, and a request the CPU cannot serve or an unknown name falls back
with one line on standard error."""
import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from korvane import RabitqIndex

HERE = os.path.dirname(os.path.abspath(__file__))
TABLES = ("portable", "avx2", "avx512")

# Searches a built segment and prints the answers as JSON: run in a child so that the table
# is chosen afresh from the environment.
SEARCH_CHILD = r"""
import json, sys
import numpy as np
from korvane import RabitqIndex
path, dim = sys.argv[1], int(sys.argv[2])
queries = np.load(sys.argv[3])
index = RabitqIndex(path, dim)
out = []
for nprobe, rerank in ((1, 10), (3, 20), (8, 50), (64, 400)):
    for q in queries:
        out.append(index.search(q.tobytes(), 10, nprobe=nprobe, rerank=rerank))
print(json.dumps(out))
"""


def run_child(args, table, script=None):
    env = dict(os.environ)
    env.pop("KORVANE_KERNELS", None)
    if table is not None:
        env["KORVANE_KERNELS"] = table
    cmd = [sys.executable] + (["-c", script] if script else []) + args
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def segments(tmp_path_factory):
    """Built segments of 40, 128 and 200 dimensions (one, two and four words per plane) and
    their queries."""
    out = []
    rng = np.random.default_rng(5)
    for dim, n_bits in ((40, 2), (128, 2), (200, 3)):
        centres = rng.normal(0, 3, size=(24, dim))
        rows = (centres[rng.integers(0, 24, 3000)] + rng.normal(0, 2, (3000, dim))).astype("<f4")
        queries = (centres[rng.integers(0, 24, 12)] + rng.normal(0, 2, (12, dim))).astype("<f4")
        base = tmp_path_factory.mktemp(f"tables{dim}")
        path = str(base / "seg")
        RabitqIndex(path, dim, n_bits=n_bits).build(rows.tobytes(), len(rows),
                                                    [f"r{i}" for i in range(len(rows))],
                                                    [None] * len(rows), 24)
        np.save(str(base / "queries.npy"), queries)
        out.append((path, dim, str(base / "queries.npy")))
    return out


@pytest.mark.slow
def test_every_table_gives_the_same_ids_and_distances(segments):
    for path, dim, queries in segments:
        answers = {}
        for table in TABLES:
            proc = run_child([path, str(dim), queries], table, SEARCH_CHILD)
            assert proc.returncode == 0, proc.stderr
            answers[table] = json.loads(proc.stdout)
            assert all(len(a) == 10 for a in answers[table])
        assert answers["avx2"] == answers["portable"], dim
        assert answers["avx512"] == answers["portable"], dim


@pytest.mark.slow
@pytest.mark.parametrize("table", TABLES)
def test_search_exactness_tests_pass_under_each_table(table, tmp_path):
    proc = run_child(["-m", "pytest", "-q", "-p", "no:cacheprovider", "-x",
                      os.path.join(HERE, "test_search.py")], table)
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    assert "passed" in proc.stdout


FALLBACK = re.compile(r"Korvane: KORVANE_KERNELS=(\S+) asks for kernels this CPU cannot run; "
                      r"using the (portable|avx2) kernels\n")
UNKNOWN = re.compile(r'Korvane: KORVANE_KERNELS="([^"]*)" is not one of portable, avx2, avx512; '
                     r"using the (portable|avx2|avx512) kernels\n")


@pytest.mark.parametrize("value", ["AVX2", "sse4", "avx512 ", "fast"])
def test_an_unknown_name_warns_once_and_uses_the_best_table(segments, value):
    path, dim, queries = segments[0]
    proc = run_child([path, str(dim), queries], value, SEARCH_CHILD)
    assert proc.returncode == 0, proc.stderr
    assert len(json.loads(proc.stdout)) == 48
    lines = [line + "\n" for line in proc.stderr.splitlines()]
    assert len(lines) == 1, proc.stderr
    m = UNKNOWN.fullmatch(lines[0])
    assert m and m.group(1) == value, proc.stderr


def test_known_names_are_silent_or_fall_back_with_one_line(segments):
    path, dim, queries = segments[0]
    fell_back = {}
    for table in ("", *TABLES):
        proc = run_child([path, str(dim), queries], table, SEARCH_CHILD)
        assert proc.returncode == 0, proc.stderr
        lines = [line + "\n" for line in proc.stderr.splitlines()]
        if table in ("", "portable"):
            assert lines == [], table
            continue
        assert len(lines) <= 1, proc.stderr
        if lines:
            m = FALLBACK.fullmatch(lines[0])
            assert m and m.group(1) == table, proc.stderr
            fell_back[table] = m.group(2)
    # A CPU without AVX2 lacks AVX-512 too; the fallback names a lower table.
    if "avx2" in fell_back:
        assert fell_back == {"avx2": "portable", "avx512": "portable"}
    if "avx512" in fell_back:
        assert fell_back["avx512"] in ("portable", "avx2")
