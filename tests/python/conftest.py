"""Shared fixtures: the built module and index directories under tmp_path."""
import os

import pytest

import korvane  # noqa: F401  (fail fast when the extension is not installed)


@pytest.fixture
def index_dir(tmp_path):
    """A path for an index directory that does not exist yet, in an existing parent."""
    return os.path.join(str(tmp_path), "seg")


@pytest.fixture
def empty_index(index_dir):
    """A handle on a directory that holds no index (dim 3)."""
    return korvane.RabitqIndex(index_dir, 3)
