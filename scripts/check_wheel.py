"""Checks that a repaired korvane wheel stands alone.

Usage: python scripts/check_wheel.py dist/korvane-*.whl

Creates a fresh virtualenv (no system site packages) under build/, installs the wheel there
without an index, and from a scratch directory (so that no build tree is on the path) imports
korvane, builds a small index and searches it. Then lists what the installed module loads:
every library must be either one of the platform's base libraries or bundled in the wheel's
korvane.libs folder, never a -dev package's copy under /usr.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import venv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Runs inside the fresh virtualenv: the standard library only, no numpy.
SMOKE = r"""
import os, random, struct, sys, tempfile
import korvane
assert os.path.realpath(korvane.__file__).startswith(os.path.realpath(sys.prefix)), korvane.__file__
dim, n = 16, 300
rng = random.Random(7)
rows = [[rng.uniform(-1, 1) for _ in range(dim)] for _ in range(n)]
blob = b"".join(struct.pack("<%df" % dim, *r) for r in rows)
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "seg")
    idx = korvane.RabitqIndex(path, dim)
    ids = ["r%d" % i for i in range(n)]
    metas = ['{"even": %s}' % ("true" if i % 2 == 0 else "false") for i in range(n)]
    idx.build(blob, n, ids, metas, 8)
    hits = idx.search(rows[5], 3, nprobe=8)
    assert hits[0][0] == "r5", hits
    even = idx.search(rows[5], 5, nprobe=8, filter_json='{"even": true}')
    assert even and all(int(i[1:]) % 2 == 0 for i, _ in even), even
    idx.add("new", [9.0] * dim, '{"even": true}')
    assert idx.search([9.0] * dim, 1, nprobe=8)[0][0] == "new"
    assert idx.delete("r5")
    idx.flush()
    idx.close()
    again = korvane.RabitqIndex(path, dim)
    assert again.count() == n, again.count()
print("wheel smoke: module", korvane.__file__)
print("wheel smoke: built %d rows, search, filter, add, delete, flush, reopen: ok" % n)
"""

# Type-checked with mypy --strict against the stub the wheel installs.
TYPED = """
import korvane

def nearest(index: korvane.RabitqIndex, query: list[float]) -> list[tuple[str, float]]:
    return index.search(query, 5, filter_json='{"even": true}')

main, delta, deleted = korvane.RabitqIndex("x", 4).stats()
total: int = main + delta - deleted
"""

# Libraries every manylinux platform provides (the policy's whitelist, glibc and friends).
BASE_LIBS = ("linux-vdso", "libc.so", "libm.so", "libpthread.so", "libdl.so", "librt.so",
             "libgcc_s.so", "ld-linux", "libstdc++.so")


def main() -> int:
    if len(sys.argv) != 2 or not sys.argv[1].endswith(".whl"):
        print(__doc__, file=sys.stderr)
        return 2
    wheel = os.path.abspath(sys.argv[1])
    t0 = time.perf_counter()
    # auditwheel's own account: the libraries it still expects from the system.
    show = subprocess.run([sys.executable, "-m", "auditwheel", "show", wheel], check=True,
                          capture_output=True, text=True).stdout
    external = sorted(set(re.findall(r"\b(lib[\w+.-]*?\.so(?:\.\d+)*)", show)))
    tag = re.search(r'platform\s+tag:\s+"([^"]+)"', show)
    print("wheel smoke: auditwheel show:", tag.group(1) if tag else "no platform tag",
          "; names", ", ".join(external))
    if not tag or not tag.group(1).startswith("manylinux"):
        print("wheel smoke: FAILED, not a manylinux wheel (not repaired?)", file=sys.stderr)
        return 1
    if not external or any(not lib.startswith(BASE_LIBS) for lib in external):
        print("wheel smoke: FAILED, the wheel expects non-base system libraries:\n" + show,
              file=sys.stderr)
        return 1
    env_dir = os.path.join(ROOT, "build", "wheel-venv")
    shutil.rmtree(env_dir, ignore_errors=True)
    venv.EnvBuilder(with_pip=True, clear=True).create(env_dir)
    py = os.path.join(env_dir, "bin", "python")
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel],
                   check=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([py, "-c", SMOKE], check=True, cwd=scratch, env=env)
        so = subprocess.run([py, "-c", "import korvane; print(korvane.__file__)"], cwd=scratch,
                            env=env, check=True, capture_output=True, text=True).stdout.strip()
        typed = os.path.join(scratch, "typed.py")
        with open(typed, "w") as f:
            f.write(TYPED)
        mypy = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--python-executable",
                               py, "--cache-dir", os.path.join(scratch, "mypy"), typed],
                              cwd=scratch, env=env, capture_output=True, text=True)
        if mypy.returncode != 0:
            print("wheel smoke: FAILED, mypy --strict with the installed stub:\n" + mypy.stdout,
                  file=sys.stderr)
            return 1
        print("wheel smoke: mypy --strict finds the installed stub (korvane-stubs)")
    ldd = subprocess.run(["ldd", so], check=True, capture_output=True, text=True).stdout
    bundled, foreign = [], []
    for line in ldd.splitlines():
        name = os.path.basename(line.strip().split(" ")[0])
        target = line.split("=>")[1].strip().split(" ")[0] if "=>" in line else ""
        if "korvane.libs" in target:
            bundled.append(name)
        elif not name.startswith(BASE_LIBS):
            foreign.append(line.strip())
    print("wheel smoke: bundled libraries:", ", ".join(sorted(bundled)) or "none")
    if foreign:
        print("wheel smoke: FAILED, loads libraries from outside the wheel:", *foreign,
              sep="\n  ", file=sys.stderr)
        return 1
    if not bundled:
        print("wheel smoke: FAILED, the wheel bundles no library (not repaired?)",
              file=sys.stderr)
        return 1
    size = os.path.getsize(wheel)
    print(f"wheel smoke: {os.path.basename(wheel)} ({size / 1e6:.1f} MB) "
          f"passed in {time.perf_counter() - t0:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
