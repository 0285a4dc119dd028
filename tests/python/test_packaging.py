"""The product around the module: how `make` picks its Python, and the type stub.

The setup tests run scripts/setup.sh through the Makefile in a scratch copy of the clone. They
set KORVANE_SETUP_SKIP_INSTALL=1 so that no package is downloaded: the choice of interpreter and
the creation of the virtualenv are real, the pip installs are not. The installs themselves run
for real in CI, where `make test` starts from a fresh clone without a virtualenv and so goes
through exactly that path.
"""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HERE_VENV = sys.prefix != sys.base_prefix


def _system_like_python():
    """An interpreter that runs outside any virtualenv: Debian's own when present (it is
    marked externally managed, so pip refuses it), else the base of the running one."""
    for cand in ("/usr/bin/python3",):
        if os.path.exists(cand):
            out = subprocess.run([cand, "-c", "import sys; print(sys.prefix == sys.base_prefix,"
                                  " sys.version_info >= (3, 11))"],
                                 capture_output=True, text=True)
            if out.stdout.split() == ["True", "True"]:
                return cand
    return os.path.realpath(getattr(sys, "_base_executable", sys.executable))


@pytest.fixture
def scratch(tmp_path):
    """A scratch clone holding what `make setup` reads, and a bin folder put first on PATH."""
    clone = tmp_path / "clone"
    (clone / "scripts").mkdir(parents=True)
    shutil.copy(os.path.join(ROOT, "Makefile"), clone)
    shutil.copy(os.path.join(ROOT, "scripts", "setup.sh"), clone / "scripts")
    bindir = tmp_path / "bin"
    bindir.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("VIRTUAL_ENV", "PYTHON", "PYTHONHOME", "PYTHONPATH", "MAKEFLAGS",
                        "MFLAGS", "MAKELEVEL", "KORVANE_BASE_PYTHON")}
    env["PATH"] = f"{bindir}:/usr/local/bin:/usr/bin:/bin"
    env["KORVANE_SETUP_SKIP_INSTALL"] = "1"
    return clone, bindir, env


def _make(clone, env, *args):
    return subprocess.run(["make", "--no-print-directory", "-C", str(clone), *args], env=env,
                          capture_output=True, text=True, timeout=300)


def _shim(bindir, name, body):
    path = bindir / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


@pytest.mark.slow
def test_setup_on_a_system_interpreter_creates_and_uses_the_clone_venv(scratch):
    clone, bindir, env = scratch
    system = _system_like_python()
    (bindir / "python3").symlink_to(system)
    venv_python = clone / ".venv" / "bin" / "python"

    assert _make(clone, env, "print-python").stdout.strip() == str(venv_python)
    r = _make(clone, env, "setup")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "creating the virtualenv" in r.stdout
    probe = subprocess.run([str(venv_python), "-c", "import sys; print(sys.prefix != "
                            "sys.base_prefix, sys.prefix, sys.base_prefix)"],
                           capture_output=True, text=True, check=True).stdout.split()
    assert probe[0] == "True" and os.path.samefile(probe[1], clone / ".venv")
    base = subprocess.run([system, "-c", "import sys; print(sys.base_prefix)"],
                          capture_output=True, text=True, check=True).stdout.strip()
    assert probe[2] == base
    # pip works inside it, where it is refused on an externally managed interpreter.
    subprocess.run([str(venv_python), "-m", "pip", "--version"], check=True,
                   capture_output=True)
    # Every target runs with that interpreter, and a second setup reuses it.
    dry = _make(clone, env, "-n", "build", "test-py")
    assert f"{venv_python} -m pip install" in dry.stdout
    assert f"{venv_python} -m pytest" in dry.stdout
    again = _make(clone, env, "setup")
    assert again.returncode == 0 and "creating" not in again.stdout


def test_setup_inside_an_active_virtualenv_uses_it(scratch):
    if not HERE_VENV:
        pytest.skip("the test runner itself is not in a virtualenv")
    clone, bindir, env = scratch
    env["PATH"] = os.path.dirname(sys.executable) + ":" + env["PATH"]
    env["VIRTUAL_ENV"] = sys.prefix
    chosen = _make(clone, env, "print-python").stdout.strip()
    assert os.path.samefile(chosen, sys.executable)
    r = _make(clone, env, "setup")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not (clone / ".venv").exists()


def test_explicit_python_is_used_as_given(scratch):
    clone, bindir, env = scratch
    (bindir / "python3").symlink_to(_system_like_python())
    given = "/opt/somewhere/bin/python"
    assert _make(clone, env, "print-python", f"PYTHON={given}").stdout.strip() == given
    dry = _make(clone, env, "-n", "build", f"PYTHON={given}")
    assert f"{given} -m pip install" in dry.stdout
    env["PYTHON"] = given
    assert _make(clone, env, "print-python").stdout.strip() == given


def test_plain_user_without_the_debian_packages_is_told_what_to_install(scratch):
    clone, bindir, env = scratch
    (bindir / "python3").symlink_to(_system_like_python())
    _shim(bindir, "id", 'echo 1000')
    _shim(bindir, "dpkg-query",
          'case "$3" in libtbb-dev|rapidjson-dev) echo "unknown ok not-installed";; '
          '*) echo "install ok installed";; esac')
    r = _make(clone, env, "setup")
    assert r.returncode != 0
    assert "apt-get install libtbb-dev rapidjson-dev" in r.stderr
    assert not (clone / ".venv").exists()


def _need_mypy():
    # CI installs mypy through the setup; elsewhere a venv without it skips these two.
    if not os.environ.get("CI"):
        pytest.importorskip("mypy")


def _mypy_config(tmp_path):
    cfg = tmp_path / "mypy.ini"
    cfg.write_text("[mypy]\n")
    return cfg


@pytest.mark.slow
def test_stub_matches_the_built_module(tmp_path):
    """mypy's stubtest compares korvane.pyi with the imported module's signatures."""
    _need_mypy()
    stub_dir = os.path.join(ROOT, "src", "ivf_rabitq_py")
    env = dict(os.environ, MYPYPATH=stub_dir)
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "korvane",
                        "--mypy-config-file", str(_mypy_config(tmp_path))],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.slow
def test_typed_example_passes_mypy_strict(tmp_path):
    _need_mypy()
    stub_dir = os.path.join(ROOT, "src", "ivf_rabitq_py")
    example = os.path.join(ROOT, "examples", "typed_usage.py")
    env = dict(os.environ, MYPYPATH=stub_dir)
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), example],
                       capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    # The example also runs.
    subprocess.run([sys.executable, example, str(tmp_path / "idx")], check=True, timeout=120)


def test_setup_refuses_a_python_older_than_3_11(scratch):
    clone, bindir, env = scratch
    _shim(bindir, "python3", 'echo "Python 3.9" >&2; exit 1')
    r = _make(clone, env, "setup")
    assert r.returncode != 0
    assert "older than Python 3.11" in r.stderr
    assert not (clone / ".venv").exists()
