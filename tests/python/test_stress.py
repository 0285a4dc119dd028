"""In-process stress: many threads mixing writes, reads and maintenance on two handles of one
built directory, checked against a model of which ids must be live at the end.

The interleaving differs from run to run; what is asserted does not. Each writer thread owns
its ids and always writes them through the same handle, so the last op of its own script
decides each id's fate whatever the other threads do, and a handle never answers a delete
from a view that misses its own earlier writes. Readers assert only what must hold under
every interleaving: a handle never returns an id it has itself deleted for good, and neither
handle returns one whose delete a completed flush made durable (once the read path's 50 ms
generation cache has expired)."""
import random
import threading
import time

import numpy as np
import pytest

from korvane import RabitqIndex

DIM = 8
N_MAIN = 64
WRITERS = 6
OPS_PER_WRITER = 70
# The read path re-reads the directory's generation at most every 50 ms.
GENERATION_CACHE_S = 0.05


def row_vector(i):
    rng = np.random.default_rng(i)
    return (rng.standard_normal(DIM) + (i % 4) * 3.0).astype(np.float32)


def writer_script(w):
    """The ops of writer w, fixed by its seed: (op, id, vector row, metadata).

    The writer owns ids "w{w}_{j}" and the main rows r{k} with k % WRITERS == w. Ids whose
    j is a multiple of 5 (and main rows with k % 3 == 0) are doomed: their last op is a
    delete, after which nothing re-adds them."""
    rng = random.Random(1000 + w)
    own_new = [f"w{w}_{j}" for j in range(14)]
    own_main = [f"r{k}" for k in range(N_MAIN) if k % WRITERS == w]
    script = []
    for step in range(OPS_PER_WRITER - 12):
        kind = rng.random()
        ident = rng.choice(own_new + own_main)
        if kind < 0.6:
            script.append(("add", ident, rng.randrange(10_000), f'{{"step":{step},"w":{w}}}'))
        else:
            script.append(("delete", ident, None, None))
    doomed = [i for i in own_new if int(i.split("_")[1]) % 5 == 0]
    doomed += [i for i in own_main if int(i[1:]) % 3 == 0]
    for ident in doomed:
        script.append(("add", ident, rng.randrange(10_000), '{"doomed":true}'))
        script.append(("delete", ident, None, None))
    return script, set(doomed)


def live_ids(index, query):
    """Every live id of the index: a search asking for more rows than it holds, completed by
    an exact scan."""
    return [i for i, _ in index.search(query, 100_000, nprobe=64, ensure_target_k=True)]


def model_of(scripts, main_ids):
    live = {i: "null" for i in main_ids}
    for script, _ in scripts:
        for op, ident, _row, meta in script:
            if op == "add":
                live[ident] = meta
            else:
                live.pop(ident, None)
    return live


@pytest.mark.slow
def test_threads_on_two_handles_end_in_the_modelled_state(tmp_path):
    path = str(tmp_path / "seg")
    main_ids = [f"r{k}" for k in range(N_MAIN)]
    base = np.stack([row_vector(k) for k in range(N_MAIN)])
    RabitqIndex(path, DIM).build(base.tobytes(), N_MAIN, main_ids, [None] * N_MAIN, 4, seed=3)

    handles = [RabitqIndex(path, DIM), RabitqIndex(path, DIM)]
    handles[1].set_durability(8)
    scripts = [writer_script(w) for w in range(WRITERS)]
    model = model_of(scripts, main_ids)

    failures = []
    done = threading.Event()
    # id -> time its final delete returned; per handle, and for every handle once flushed.
    gone_on = [dict(), dict()]
    gone_lock = threading.Lock()
    flushed_at = []  # (start, end) of every completed flush
    reads = [0]

    def forbidden_for(h, now):
        """Ids a search on handle h starting at `now` must not return."""
        with gone_lock:
            out = set(gone_on[h])
            for start, end in flushed_at:
                if now - end < GENERATION_CACHE_S * 2:
                    continue
                for other in (0, 1):
                    out.update(i for i, t in gone_on[other].items() if t < start)
        return out

    def writer(w):
        h = w % 2
        index = handles[h]
        script, doomed = scripts[w]
        remaining = {}
        for op, ident, _row, _meta in script:
            remaining[ident] = remaining.get(ident, 0) + 1
        try:
            for op, ident, row, meta in script:
                if op == "add":
                    index.add(ident, row_vector(row), meta)
                else:
                    index.delete(ident)
                remaining[ident] -= 1
                if op == "delete" and ident in doomed and remaining[ident] == 0:
                    with gone_lock:
                        gone_on[h][ident] = time.monotonic()
        except Exception as e:  # noqa: BLE001  (reported below)
            failures.append(f"writer {w}: {e!r}")

    def reader(r):
        rng = random.Random(r)
        while not done.is_set():
            h = rng.randrange(2)
            before = forbidden_for(h, time.monotonic())
            try:
                q = row_vector(rng.randrange(10_000))
                if rng.random() < 0.7:
                    got = [i for i, _ in handles[h].search(q, 10, nprobe=4)]
                else:
                    got = live_ids(handles[h], q)
                    handles[h].count()
            except Exception as e:  # noqa: BLE001
                failures.append(f"reader {r}: {e!r}")
                return
            reads[0] += 1
            back = before.intersection(got)
            if back:
                failures.append(f"reader {r} on handle {h} saw deleted ids {sorted(back)}")
                return

    def maintainer():
        rng = random.Random(7)
        while not done.is_set():
            choice = rng.random()
            h = rng.randrange(2)
            try:
                if choice < 0.35:
                    start = time.monotonic()
                    handles[h].flush()
                    with gone_lock:
                        flushed_at.append((start, time.monotonic()))
                elif choice < 0.45:
                    # Folds the delta into new main files and publishes them; both handles
                    # reopen on their next call.
                    start = time.monotonic()
                    handles[h].compact()
                    with gone_lock:
                        flushed_at.append((start, time.monotonic()))
                elif choice < 0.6:
                    try:
                        handles[h].sync()
                    except OSError as e:
                        # A handle that a close emptied, and no write reopened since, holds
                        # nothing to make durable and says so.
                        if str(e) != "index not built/opened":
                            raise
                elif choice < 0.8:
                    handles[h].close()
                else:
                    # A third handle: the constructor's exclusive lock and recovery, then a
                    # fresh open that replays the log the others are appending to.
                    RabitqIndex(path, DIM).count()
            except Exception as e:  # noqa: BLE001
                failures.append(f"maintainer: {e!r}")
                return
            time.sleep(0.01)

    threads = [threading.Thread(target=writer, args=(w,)) for w in range(WRITERS)]
    threads += [threading.Thread(target=reader, args=(r,)) for r in range(3)]
    threads.append(threading.Thread(target=maintainer))
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    for t in threads[:WRITERS]:
        t.join(max(0.0, deadline - time.monotonic()))
    # Let maintenance and reads overlap the final state too: a few more flushes after the
    # last write.
    flushes = len(flushed_at)
    while len(flushed_at) < flushes + 3 and time.monotonic() < deadline and not failures:
        time.sleep(0.01)
    done.set()
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "stress threads did not finish in 60 s"
    assert failures == []
    assert reads[0] > 0 and all(gone_on)

    def check_final(index):
        assert set(live_ids(index, row_vector(0))) == set(model)
        assert index.has_ids(every_id) == [i in model for i in every_id]
        assert index.get_meta(every_id) == [model.get(i, "null") for i in every_id]
        # Upserts kept the last vector: each added id is its own last vector's nearest row.
        for ident, row in last_row.items():
            hits = index.search(row_vector(row), 3, nprobe=64, ensure_target_k=True)
            assert ident in [i for i, d in hits if d == hits[0][1]], (ident, hits)

    last_row = {}
    for script, _ in scripts:
        for op, ident, row, _meta in script:
            if op == "add":
                last_row[ident] = row
    last_row_all = dict(last_row)
    last_row = {i: r for i, r in last_row.items() if i in model}
    every_id = sorted(set(model) | set(last_row_all))
    for h in (0, 1):
        handles[h].search(row_vector(0), 1)  # reopens a handle the maintainer closed last
        handles[h].sync()
    for index in (handles[0], handles[1], RabitqIndex(path, DIM)):
        # Each handle sees its own writes at once and the other's after a reopen; a search
        # reopens a closed handle, count() reports the state held.
        index.close()
        check_final(index)
        assert index.count() == len(model)
    handles[0].flush()
    fresh = RabitqIndex(path, DIM)
    main, delta, deleted = fresh.stats()
    assert main + delta - deleted == len(model)  # main grew when a compact folded the delta
    check_final(fresh)

def test_concurrent_deletes_of_one_id_report_one_success(tmp_path):
    """Many threads delete the same ids through one handle: exactly one delete of each id
    answers True, and the log holds one record per delete that did."""
    path = str(tmp_path / "seg")
    n = 40
    base = np.stack([row_vector(k) for k in range(n)])
    ids = [f"r{k}" for k in range(n)]
    index = RabitqIndex(path, DIM)
    index.build(base.tobytes(), n, ids, [None] * n, 2, seed=1)
    wins = [0] * 8
    barrier = threading.Barrier(8)

    def deleter(t):
        barrier.wait()
        for i in ids[::2]:
            if index.delete(i):
                wins[t] += 1

    threads = [threading.Thread(target=deleter, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sum(wins) == n // 2
    assert index.count() == n - n // 2
    fresh = RabitqIndex(path, DIM)
    assert fresh.count() == n - n // 2
    assert fresh.stats() == (n, 0, n // 2)
