"""Build, search, write and checkpoint an index, in code that `mypy --strict` accepts against
korvane.pyi (tests/python/test_packaging.py checks both that and that it runs).

    python examples/typed_usage.py [INDEX_DIR]
"""

from __future__ import annotations

import json
import os
import sys
import tempfile

import numpy as np
import numpy.typing as npt

import korvane

Hits = list[tuple[str, float]]


def make_rows(n: int, dim: int, seed: int = 0) -> npt.NDArray[np.float32]:
    return np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)


def build_index(path: str, rows: npt.NDArray[np.float32]) -> korvane.RabitqIndex:
    n, dim = rows.shape
    ids = [f"row-{i}" for i in range(n)]
    metas: list[str | None] = [json.dumps({"group": i % 4, "tag": f"t{i % 2}"})
                               for i in range(n)]
    index = korvane.RabitqIndex(path, dim)
    index.build(rows.tobytes(), n, ids, metas, n_clusters=max(1, int(n**0.5)), seed=7)
    return index


def nearest(index: korvane.RabitqIndex, query: npt.NDArray[np.float32], k: int,
            group: int | None = None) -> Hits:
    flt = json.dumps({"group": group}) if group is not None else None
    return index.search(query.tobytes(), k, nprobe=16, filter_json=flt, ensure_target_k=True)


def main(path: str) -> int:
    rows = make_rows(2_000, 32)
    index = build_index(path, rows)
    hits = nearest(index, rows[10], 5)
    assert hits[0][0] == "row-10", hits
    in_group = nearest(index, rows[10], 5, group=3)
    assert all(int(i.split("-")[1]) % 4 == 3 for i, _ in in_group), in_group

    index.add("extra", rows[11].tobytes(), json.dumps({"group": 9}))
    existed: bool = index.delete("row-11")
    main_rows, delta_rows, deleted_rows = index.stats()
    index.flush()
    ok, problems = index.verify_integrity()
    opened, written = index.format_version()
    print(f"{index.count()} rows (main {main_rows}, delta {delta_rows}, deleted {deleted_rows}),"
          f" deleted row-11: {existed}, integrity ok: {ok} {problems}, format {opened}/{written}")
    print("nearest to row 10:", [(i, round(d, 2)) for i, d in hits])
    return 0


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(tempfile.mkdtemp(), "idx")
    sys.exit(main(target))
