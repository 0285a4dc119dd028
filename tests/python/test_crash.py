"""Crash and multi-process safety of writes: children killed with SIGKILL at random moments,
concurrent writers on one directory, and checkpoints across processes.

Each child reports on stdout "try <op> <id>" before a mutation and "ok" once the call has
returned, so the parent knows every confirmed mutation and the one in flight when it died.
Liveness of an id is checked with delete(): True exactly when the id has a live row.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import korvane
from test_writes import DIM, built, wal_records

WRITER = r"""
import random, sys
import korvane
path, seed = sys.argv[1], int(sys.argv[2])
flush_every, interval = int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
ix = korvane.RabitqIndex(path, DIM)
if interval:
    ix.set_durability(interval)
live = sys.stdin.read().split()
n = 0
def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()
while True:
    n += 1
    r = rng.random()
    if r < 0.2 and live:
        victim = live.pop(rng.randrange(len(live)))
        say(f"try D {victim}")
        assert ix.delete(victim)
    elif r < 0.3 and live:
        target = rng.choice(live)
        say(f"try U {target}")
        ix.add(target, [rng.uniform(-1, 1) for _ in range(DIM)], '{"u": 1}')
    else:
        new = f"s{seed}-{n}"
        say(f"try A {new}")
        ix.add(new, [rng.uniform(-1, 1) for _ in range(DIM)], None)
        live.append(new)
    say("ok")
    if flush_every and n % flush_every == 0:
        say("try F -")
        ix.flush()
        say("ok")
    if interval and n % 25 == 0:
        say("try S -")
        ix.sync()
        say("ok")
""".replace("DIM", str(DIM))


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(korvane.__file__)] + sys.path)
    return env


def start_writer(path, seed, live, flush_every=0, interval=0):
    proc = subprocess.Popen(
        [sys.executable, "-c", WRITER, path, str(seed), str(flush_every), str(interval)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        env=child_env(), text=True)
    proc.stdin.write("\n".join(sorted(live)))  # the live ids it may delete or upsert
    proc.stdin.close()
    return proc


def kill_and_read(proc, delay):
    time.sleep(delay)
    proc.send_signal(signal.SIGKILL)
    out = proc.stdout.read()
    proc.wait(timeout=60)
    return out.splitlines() if out.endswith("\n") else out.splitlines()[:-1]


def apply_report(lines, live, dead):
    """Applies the confirmed mutations of a child's report to `live` and `dead`; returns the
    mutation in flight when it died, or None."""
    pending = None
    for line in lines:
        if line.startswith("try "):
            _, op, rid = line.split(" ", 2)
            pending = (op, rid)
        elif line == "ok":
            op, rid = pending
            if op == "A":
                live.add(rid)
            elif op == "D":
                live.discard(rid)
                dead.add(rid)
            pending = None
    return pending


def check_directory(path, live, dead, in_flight):
    """Reopens a copy of `path` and checks every confirmed id: live ones found, deleted ones
    never back. The mutation in flight may or may not have happened."""
    copy = path + "-check"
    shutil.rmtree(copy, ignore_errors=True)
    shutil.copytree(path, copy)
    index = korvane.RabitqIndex(copy, DIM)
    index.set_durability(1 << 30)  # the checking deletes need no flush each
    unsure = {in_flight[1]} if in_flight and in_flight[0] in ("A", "D") else set()
    count = index.count()
    assert len(live - unsure) <= count <= len(live | unsure)
    for rid in sorted(live - unsure):
        assert index.delete(rid) is True, f"confirmed id {rid} lost"
    for rid in sorted(dead - unsure):
        assert index.delete(rid) is False, f"deleted id {rid} came back"
    index.close()
    shutil.rmtree(copy)


def kill_loop(index_dir, seeds, flush_every=0, interval=0, delays=(0.25, 1.2)):
    built(index_dir).close()
    live = {f"r{i}" for i in range(40)}
    dead = set()
    for seed in seeds:
        rng = random.Random(seed)
        proc = start_writer(index_dir, seed, live, flush_every, interval)
        in_flight = apply_report(kill_and_read(proc, rng.uniform(*delays)), live, dead)
        check_directory(index_dir, live, dead, in_flight)
        # Settle the mutation in flight before the next child starts: whether or not it
        # landed, its id is deleted now (the next child only deletes and upserts live ids).
        if in_flight and in_flight[0] in ("A", "D"):
            probe = korvane.RabitqIndex(index_dir, DIM)
            probe.set_durability(1 << 30)
            probe.delete(in_flight[1])
            probe.sync()
            probe.close()
            live.discard(in_flight[1])
            dead.add(in_flight[1])
    return live, dead


@pytest.mark.parametrize("seeds", [range(3), pytest.param(range(3, 40), marks=pytest.mark.slow)])
def test_killed_writer_loses_no_confirmed_write(index_dir, seeds):
    live, dead = kill_loop(index_dir, seeds)
    assert dead  # the children did delete rows


@pytest.mark.parametrize("seeds", [range(100, 103),
                                   pytest.param(range(103, 140), marks=pytest.mark.slow)])
def test_killed_flush_loses_no_confirmed_write(index_dir, seeds):
    kill_loop(index_dir, seeds, flush_every=4)
    assert os.path.exists(os.path.join(index_dir, "delta.bin"))


@pytest.mark.parametrize("seeds", [range(200, 202),
                                   pytest.param(range(202, 230), marks=pytest.mark.slow)])
def test_group_commit_keeps_what_sync_covered(index_dir, seeds):
    # Interval 1000: only the sync() every 25 mutations makes anything durable.
    kill_loop(index_dir, seeds, interval=1000)


def test_two_writers_then_a_checkpoint_from_a_third(index_dir):
    built(index_dir).close()
    shared = [f"r{i}" for i in range(0, 40, 2)]  # both children upsert these
    writer = textwrap.dedent(f"""
        import random, sys
        import korvane
        name = sys.argv[1]
        rng = random.Random(name)
        ix = korvane.RabitqIndex({index_dir!r}, {DIM})
        ix.set_durability(8)
        mine = []
        for n in range(150):
            r = rng.random()
            if r < 0.2 and mine:
                assert ix.delete(mine.pop(rng.randrange(len(mine))))
            elif r < 0.45:
                ix.add(rng.choice({shared!r}), [rng.uniform(-1, 1) for _ in range({DIM})],
                       '{{"by": "%s"}}' % name)
            else:
                mine.append(f"{{name}}-{{n}}")
                ix.add(mine[-1], [rng.uniform(-1, 1) for _ in range({DIM})])
            if n == 75:
                ix.delete("r1")  # both log it: neither sees the other; replay skips the second
        ix.sync()
    """)
    procs = [subprocess.Popen([sys.executable, "-c", writer, name], env=child_env())
             for name in ("p", "q")]
    assert [p.wait(timeout=120) for p in procs] == [0, 0]

    # The sequential application of the log, computed here from its bytes.
    expected = {f"r{i}": None for i in range(40)}
    for tag, rid, vec, meta, _ in wal_records(index_dir):
        if tag == 0:
            expected[rid] = vec
        else:
            expected.pop(rid, None)
    assert "r1" not in expected

    subprocess.run([sys.executable, "-c",
                    f"import korvane; korvane.RabitqIndex({index_dir!r}, {DIM}).flush()"],
                   env=child_env(), check=True, timeout=120)
    assert os.path.getsize(os.path.join(index_dir, "wal.bin")) == 0

    index = korvane.RabitqIndex(index_dir, DIM)
    assert index.count() == len(expected)
    # The last logged vector of an id wins: a search for it finds that id first.
    upserted = [rid for rid in shared if expected.get(rid) is not None]
    assert upserted
    for rid in upserted[:5]:
        q = np.asarray(expected[rid], dtype="<f4")
        assert index.search(q.tobytes(), 1)[0][0] == rid
    index.set_durability(1 << 30)
    for rid in sorted(expected):
        assert index.delete(rid) is True, rid
    assert index.count() == 0
