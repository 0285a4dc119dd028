"""One handle used from many threads, and which calls let other threads run while they wait."""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from korvane import RabitqIndex

NO_INDEX = "index not built/opened"


def test_many_threads_share_one_handle(tmp_path):
    path = str(tmp_path / "seg")
    index = RabitqIndex(path, 3)
    expected = [
        (lambda: index.count(), None, 0),
        (lambda: index.stats(), None, (0, 0, 0)),
        (lambda: index.wal_sync_count(), None, 0),
        (lambda: index.set_durability(7), None, None),
        (lambda: index.set_wal_sync_ms(3), None, None),
        (lambda: index.close(), None, None),
        (lambda: index.flush(), None, None),
        (lambda: index.search(b"\0" * 12, 3), RuntimeError, NO_INDEX),
        (lambda: index.format_version(), RuntimeError, NO_INDEX),
        (lambda: index.add("a", [1.0, 2.0, 3.0], "{}"), OSError, "RuntimeError: " + NO_INDEX),
        (lambda: index.delete("a"), OSError, "RuntimeError: " + NO_INDEX),
        (lambda: index.sync(), OSError, NO_INDEX),
        (lambda: index.verify_integrity(), RuntimeError, NO_INDEX),
        (lambda: RabitqIndex.meta_status_across([index], ["a"], ["{}"]), RuntimeError, NO_INDEX),
        # Another handle on the same directory takes the exclusive lock meanwhile.
        (lambda: RabitqIndex(path, 3).count(), None, 0),
    ]
    failures = []
    barrier = threading.Barrier(8)

    def worker(seed):
        barrier.wait()
        for step in range(300):
            call, exc, want = expected[(seed * 7 + step) % len(expected)]
            try:
                got = call()
            except Exception as e:  # noqa: BLE001  (compared below)
                if exc is None or type(e) is not exc or str(e) != want:
                    failures.append(repr(e))
            else:
                if exc is not None or got != want:
                    failures.append(repr(got))

    threads = [threading.Thread(target=worker, args=(s,)) for s in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert sorted(os.listdir(tmp_path)) == ["seg.lock"]


# Each call below blocks on the directory's lock file while another holder keeps it
# exclusively. If a call kept the interpreter lock while it waited, the main thread of the
# child could never run again and the child would hang until the timeout.
BLOCKING_CALLS = {
    "constructor": "korvane.RabitqIndex(path, 3)",
    "flush": "index.flush()",
    "compact": "index.compact()",
    "rebuild": "index.rebuild()",
    "sync": "index.sync()",
    "add": "index.add('a', b'\\0' * 12)",
    "delete": "index.delete('a')",
    "verify_integrity": "index.verify_integrity()",
    "search": "index.search(b'\\0' * 12, 1)",
    "get_meta": "index.get_meta(['a'])",
    "format_version": "index.format_version()",
    "distances_to_many": "korvane.RabitqIndex.distances_to_many([([index], ['a'], b'\\0' * 12)])",
}


@pytest.mark.slow
def test_calls_waiting_for_the_directory_lock_release_the_interpreter_lock(tmp_path):
    script = textwrap.dedent(
        """
        import fcntl, os, sys, threading, time
        import korvane
        path = sys.argv[1]
        index = korvane.RabitqIndex(path, 3)
        for name, code in CALLS.items():
            holder = os.open(path + ".lock", os.O_RDWR)
            fcntl.flock(holder, fcntl.LOCK_EX)
            done = threading.Event()
            def run(code=code):
                try:
                    exec(code, {"korvane": korvane, "index": index, "path": path})
                except Exception:
                    pass
                done.set()
            worker = threading.Thread(target=run)
            worker.start()
            ticks = 0
            deadline = time.monotonic() + 0.15
            while time.monotonic() < deadline:  # only runs if the worker let go of the GIL
                ticks += 1
            still_waiting = not done.is_set()
            os.close(holder)  # releases the exclusive lock
            worker.join()
            print(name, "waited" if still_waiting else "did not wait", ticks > 0)
        """
    ).replace("CALLS", repr(BLOCKING_CALLS))
    result = subprocess.run(
        [sys.executable, "-c", script, str(tmp_path / "seg")],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"{name} waited True" for name in BLOCKING_CALLS]
