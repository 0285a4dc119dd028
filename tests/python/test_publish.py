"""Every state a crash during a publish (or its rollback) can leave on disk, laid out by hand,
and what the next constructor makes of it: always the old or the new version, never neither."""
import os
import shutil
import struct

import numpy as np
import pytest

from korvane import RabitqIndex

DIM = 5
OLD_ROWS, NEW_ROWS = 6, 9


def _build(path, n, seed):
    data = np.random.default_rng(seed).normal(size=(n, DIM)).astype("<f4")
    RabitqIndex(path, DIM).build(data.tobytes(), n, [f"r{i}" for i in range(n)], [None] * n, 2)


def _set_generation(path, value):
    with open(os.path.join(path, "generation"), "wb") as f:
        f.write(struct.pack("<Q", value))


@pytest.fixture(scope="module")
def versions(tmp_path_factory):
    """An old version (generation 4) and the new one that would replace it (generation 5)."""
    root = tmp_path_factory.mktemp("versions")
    old, new = str(root / "old"), str(root / "new")
    _build(old, OLD_ROWS, 1)
    _build(new, NEW_ROWS, 2)
    _set_generation(old, 4)
    _set_generation(new, 5)
    return old, new


def _place(version, path, drop=()):
    shutil.copytree(version, path)
    for name in drop:
        os.remove(os.path.join(path, name))


def _corrupt_manifest(path):
    p = os.path.join(path, "manifest.bin")
    with open(p, "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 0x40]))


# state -> (layout of the siblings, rows the next constructor serves, what is left beside seg)
CRASH_STATES = {
    # Crash while the staging directory was being written: the old version stays live.
    "staging, partial": (
        lambda d, old, new: (_place(old, d), _place(new, d + ".compacting",
                                                     drop=["manifest.bin", "crcs.bin"])),
        OLD_ROWS, ["seg", "seg.lock"]),
    "staging, complete": (
        lambda d, old, new: (_place(old, d), _place(new, d + ".compacting")),
        OLD_ROWS, ["seg", "seg.lock"]),
    # After the first rename (live -> .old): the old version comes back.
    "half-swapped": (
        lambda d, old, new: (_place(old, d + ".old"), _place(new, d + ".compacting")),
        OLD_ROWS, ["seg", "seg.lock"]),
    # After the second rename: the new version is live, .old is discarded.
    "swapped": (
        lambda d, old, new: (_place(new, d), _place(old, d + ".old")),
        NEW_ROWS, ["seg", "seg.lock"]),
    # Rollback of a new version that failed to open, after its first rename (live -> .broken).
    "rolling back": (
        lambda d, old, new: (_place(new, d + ".broken"), _corrupt_manifest(d + ".broken"),
                             _place(old, d + ".old")),
        OLD_ROWS, ["seg", "seg.broken", "seg.lock"]),
    # Rolled back: the failed version stays in .broken for inspection.
    "rolled back": (
        lambda d, old, new: (_place(old, d), _place(new, d + ".broken"),
                             _corrupt_manifest(d + ".broken")),
        OLD_ROWS, ["seg", "seg.broken", "seg.lock"]),
}


@pytest.mark.parametrize("state", list(CRASH_STATES))
def test_constructor_after_a_crash_serves_the_old_or_the_new_version(state, versions, tmp_path):
    layout, rows, left = CRASH_STATES[state]
    seg = str(tmp_path / "seg")
    layout(seg, *versions)
    # Half-written files of atomic writes go too; a plain "writing.tmp" is not one of them.
    stray = os.path.isdir(seg)
    if stray:
        for name in ("codes.writing.tmp", "generation.writing.tmp", "writing.tmp"):
            with open(os.path.join(seg, name), "wb") as f:
                f.write(b"x")

    index = RabitqIndex(seg, DIM)
    assert index.count() == rows
    assert index.verify_integrity() == (True, [])
    assert sorted(os.listdir(tmp_path)) == left
    temporaries = [n for n in os.listdir(seg) if n.endswith("writing.tmp")]
    assert temporaries == (["writing.tmp"] if stray else [])
    expected_generation = 4 if rows == OLD_ROWS else 5
    with open(os.path.join(seg, "generation"), "rb") as f:
        assert struct.unpack("<Q", f.read(8))[0] == expected_generation


def test_a_handle_keeps_its_state_while_another_process_left_the_directory_half_swapped(
        versions, tmp_path):
    seg = str(tmp_path / "seg")
    _place(versions[0], seg)
    index = RabitqIndex(seg, DIM)
    # Another process died between the renames of its publish.
    os.rename(seg, seg + ".old")
    _place(versions[1], seg + ".compacting")
    assert index.format_version() == (3, 3)  # no manifest to reopen: the held state serves
    assert index.count() == OLD_ROWS
    # The next constructor recovers the directory.
    assert RabitqIndex(seg, DIM).count() == OLD_ROWS
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.lock"]


def test_a_build_after_a_rollback_keeps_the_broken_version_until_the_next_rollback(
        versions, tmp_path):
    seg = str(tmp_path / "seg")
    _place(versions[0], seg)
    _place(versions[1], seg + ".broken")
    index = RabitqIndex(seg, DIM)
    data = np.ones((3, DIM), dtype="<f4")
    index.build(data.tobytes(), 3, ["a", "b", "c"], [None] * 3, 1)
    assert index.count() == 3
    assert sorted(os.listdir(tmp_path)) == ["seg", "seg.broken", "seg.lock"]
    with open(os.path.join(seg, "generation"), "rb") as f:
        assert struct.unpack("<Q", f.read(8))[0] == 5
