"""Runs every benchmark: the C++ micro-benchmarks built in build/py/bench/micro, then the
end-to-end scripts in bench/e2e (each compares korvane with faiss / hnswlib side by side and
writes its table and plot under bench/out/). Pass --tiny for a quick smoke run."""
from __future__ import annotations

import argparse
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
MICRO = ROOT / "build" / "py" / "bench" / "micro"
E2E = ROOT / "bench" / "e2e"


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tiny", action="store_true", help="smallest sizes, to check they run")
    args = parser.parse_args()
    failed = []
    for exe in sorted(MICRO.glob("*_bench")):
        cmd = [str(exe)] + (["--tiny"] if args.tiny else [])
        print(f"== {exe.name}", flush=True)
        if subprocess.run(cmd).returncode != 0:
            failed.append(exe.name)
    for script in sorted(E2E.glob("bench_*.py")):
        cmd = [sys.executable, str(script)] + (["--tiny"] if args.tiny else [])
        print(f"== {script.name}", flush=True)
        if subprocess.run(cmd, cwd=ROOT).returncode != 0:
            failed.append(script.name)
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
