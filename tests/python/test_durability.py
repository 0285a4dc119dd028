"""Hostile directories and lost versions as a user meets them: a FIFO or device where a
segment file belongs is refused without blocking, crcs.bin names outside the segment are
refused, a damaged id hash is rebuilt, a complete previous version hidden behind an
incomplete directory comes back, and every path naming a directory locks the same file."""
import json
import os
import shutil
import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import korvane

DIM = 6
N = 60


def vectors(n, seed=0):
    return np.random.default_rng(seed).normal(size=(n, DIM)).astype("<f4")


def build(path, n=N):
    index = korvane.RabitqIndex(path, DIM)
    index.build(vectors(n).tobytes(), n, [f"r{i}" for i in range(n)],
                [json.dumps({"i": i}) for i in range(n)], 4)
    return index


def run_child(code, timeout=60):
    """Runs `code` in a fresh interpreter; a hang fails the test instead of blocking it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.dirname(korvane.__file__))] + sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize("name", ["codes.bin", "wal.bin", "generation", "delta.bin"])
def test_fifo_in_place_of_a_segment_file_is_refused_without_blocking(tmp_path, name):
    path = str(tmp_path / "seg")
    build(path).close()
    target = os.path.join(path, name)
    if os.path.exists(target):
        os.remove(target)
    os.mkfifo(target)
    proc = run_child(f"""
        import korvane
        try:
            korvane.RabitqIndex({path!r}, {DIM})
        except OSError as e:
            print(e)
        """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == f"corrupt index: {name} is not a regular file — refusing to open"


def crcs_bin(entries):
    payload = struct.pack("<Q", len(entries))
    for name, value in entries.items():
        raw = name.encode()
        payload += struct.pack("<Q", len(raw)) + raw + struct.pack("<I", value)
    return b"KRCR" + struct.pack("<I", zlib.crc32(payload) & 0xFFFFFFFF) + payload


@pytest.mark.parametrize("name", ["/etc/hostname", "../seg2/codes.bin", "..", "a/b"])
def test_crcs_names_outside_the_segment_are_refused(tmp_path, name):
    path = str(tmp_path / "seg")
    build(path).close()
    with open(os.path.join(path, "crcs.bin"), "wb") as f:
        f.write(crcs_bin({name: 1}))
    with pytest.raises(OSError) as info:
        korvane.RabitqIndex(path, DIM)
    assert str(info.value) == ("corrupt index: crcs.bin records a name that is not a plain "
                               "file name — refusing to open")


def test_damaged_middle_of_idhash_is_rebuilt_and_every_id_found(tmp_path, capfd):
    path = str(tmp_path / "seg")
    build(path).close()
    hash_path = os.path.join(path, "idhash.bin")
    data = bytearray(open(hash_path, "rb").read())
    middle = (N // 2) * 12
    data[middle + 8:middle + 12] = struct.pack("<I", 0xFFFFFFFF)  # a slot out of range
    open(hash_path, "wb").write(bytes(data))
    index = korvane.RabitqIndex(path, DIM)
    err = capfd.readouterr().err
    assert err == (f"Korvane: idhash.bin at {path} records out of order or out of range — "
                   "rebuilding id map from ids\n")
    # Every live id is found: deletes answer True, an upsert supersedes the old row.
    for i in range(N):
        assert index.delete(f"r{i}") is True, i
    assert index.count() == 0
    index.add("r0", vectors(1, seed=5).tobytes())
    assert index.count() == 1


def test_complete_previous_version_is_restored_past_an_incomplete_directory(tmp_path, capfd):
    path = str(tmp_path / "seg")
    build(path).close()
    os.rename(path, path + ".old")
    os.mkdir(path)
    with open(os.path.join(path, "junk.txt"), "w") as f:
        f.write("left by someone")
    index = korvane.RabitqIndex(path, DIM)
    assert capfd.readouterr().err == (
        f"Korvane: restored the previous version of {path} from {path}.old "
        f"(moved the incomplete {path} to {path}.broken)\n")
    assert index.count() == N
    index.flush()
    assert not os.path.exists(path + ".old")
    assert os.listdir(path + ".broken") == ["junk.txt"]


def test_empty_directory_in_the_way_is_removed(tmp_path, capfd):
    path = str(tmp_path / "seg")
    build(path).close()
    os.rename(path, path + ".old")
    os.mkdir(path)
    index = korvane.RabitqIndex(path, DIM)
    assert capfd.readouterr().err == (
        f"Korvane: restored the previous version of {path} from {path}.old "
        f"(removed the incomplete {path}, which held no index)\n")
    assert index.count() == N
    assert not os.path.exists(path + ".broken")


def test_every_path_naming_the_directory_locks_the_same_file(tmp_path):
    path = str(tmp_path / "seg")
    build(path).close()
    os.symlink(path, str(tmp_path / "link"))
    for alias in (str(tmp_path / "link"), path + "/.", path + "/"):
        index = korvane.RabitqIndex(alias, DIM)
        index.add(f"via-{len(alias)}", vectors(1, seed=3).tobytes())
        index.close()
    locks = sorted(n for n in os.listdir(tmp_path) if n.endswith(".lock"))
    assert locks == ["seg.lock"]
    # Messages still name the path as given.
    with pytest.raises(ValueError, match=r"index at .*/link was built with dim=6"):
        korvane.RabitqIndex(str(tmp_path / "link"), DIM + 1)
