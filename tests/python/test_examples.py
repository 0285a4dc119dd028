"""examples/dask_segments.py on a LocalCluster of two worker processes."""

import importlib.util
import os

import numpy as np
import pytest

import korvane

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLE = os.path.join(ROOT, "examples", "dask_segments.py")

if not os.environ.get("CI"):  # CI installs dask through the setup; a bare venv skips
    pytest.importorskip("distributed")


def _load_example():
    spec = importlib.util.spec_from_file_location("dask_segments", EXAMPLE)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    from distributed import Client, LocalCluster

    scratch = tmp_path_factory.mktemp("dask")
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                           dashboard_address=None, local_directory=str(scratch))
    c = Client(cluster)
    # The workers import the example by name, as they would on a real cluster.
    c.upload_file(EXAMPLE)
    yield c
    c.close()
    cluster.close()


@pytest.mark.slow
def test_fanned_out_search_equals_the_merge_of_each_segments_top_k(client, tmp_path, capsys):
    mod = _load_example()
    n, dim, k = 4000, 24, 10
    base, queries = mod.make_data(n, dim, 60, seed=5)
    ids = [f"row-{i}" for i in range(n)]
    coll = mod.DaskSegments(client, str(tmp_path / "segments"))
    coll.build(ids, base, None, n_segments=4)

    # Four segments, each in its own directory under the folder of the worker that built it,
    # spread over both workers.
    dirs = [d for d, _ in coll.segments]
    assert len(set(dirs)) == 4
    owners = {w for _, w in coll.segments}
    assert len(owners) == 2
    for d, w in coll.segments:
        assert os.path.basename(os.path.dirname(d)).startswith("worker-")
    assert len({os.path.dirname(d) for d in dirs}) == 2

    found = coll.search(queries, k, nprobe=16, rerank=100)

    # The same merge, computed in this process from each segment's own answer.
    local = []
    for d in dirs:
        seg = korvane.RabitqIndex(d, dim)
        local.append([seg.search(q.tobytes(), k, nprobe=16, rerank=100) for q in queries])
    assert sum(korvane.RabitqIndex(d, dim).count() for d in dirs) == n
    expected = mod.merge_topk(local, k)
    assert found == expected
    # Hits come from several segments, so the merge did real work.
    bounds = np.linspace(0, n, 5).astype(int)
    segs_used = {int(np.searchsorted(bounds, int(i.split("-")[1]), side="right")) - 1
                 for hits in found for i, _ in hits}
    assert len(segs_used) > 1
    assert all(len(h) == k and [x[1] for x in h] == sorted(x[1] for x in h) for h in found)

    truth = mod.brute_force(base, queries, k)
    recall = mod.recall_at_k(found, truth, ids, k)
    with capsys.disabled():  # shown in the CI log
        print(f"\n  dask fan-out over 4 segments on 2 workers: recall@{k} {recall:.3f} "
              "against brute force")
    assert recall >= 0.85

    rows, worker = coll.fold(str(tmp_path / "merged"))
    assert rows == n and worker in owners
    merged = korvane.RabitqIndex(str(tmp_path / "merged"), dim)
    assert merged.count() == n
    one = [merged.search(q.tobytes(), k, nprobe=16, rerank=100) for q in queries]
    merged_recall = mod.recall_at_k(one, truth, ids, k)
    with capsys.disabled():
        print(f"  folded segment: recall@{k} {merged_recall:.3f}")
    assert merged_recall >= 0.85


def test_merge_topk_orders_by_distance_then_id():
    mod = _load_example()
    per_segment = [[[("b", 1.0), ("d", 3.0)]], [[("a", 1.0), ("c", 2.0)]], [[]]]
    assert mod.merge_topk(per_segment, 3) == [[("a", 1.0), ("b", 1.0), ("c", 2.0)]]
    assert mod.merge_topk(per_segment, 10) == [[("a", 1.0), ("b", 1.0), ("c", 2.0),
                                                ("d", 3.0)]]
    assert mod.merge_topk([], 3) == []
