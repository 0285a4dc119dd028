#!/usr/bin/env bash
# Installs what building and testing korvane needs, idempotently and without questions:
# the Debian packages of the C++ dependencies, then the Python build and test tools.
# Run as root (apt-get); a user without root must install the packages listed below.
set -euo pipefail

PY=${PYTHON:-python3}
DEB_PACKAGES=(build-essential cmake pkg-config libtbb-dev rapidjson-dev libroaring-dev
              libdeflate-dev zlib1g-dev libgtest-dev clang libclang-rt-14-dev)
if [ "${WITH_BENCH:-0}" = 1 ]; then
  # The documentation the real-text benchmark set is made from (bench/e2e/bench_sparse.py,
  # ../shared/data/text/make_text_dataset.py), where this distribution ships it.
  for p in linux-doc-6.12 python3.11-doc dict-gcide; do
    apt-cache show "$p" >/dev/null 2>&1 && DEB_PACKAGES+=("$p")
  done
fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: not root; please install: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

need_pip=()
$PY -c 'import scikit_build_core' 2>/dev/null || need_pip+=("scikit-build-core>=0.10")
$PY -c 'import pytest' 2>/dev/null || need_pip+=(pytest)
$PY -c 'import numpy' 2>/dev/null || need_pip+=(numpy)
command -v ninja >/dev/null 2>&1 || need_pip+=(ninja)
if [ "${WITH_BENCH:-0}" = 1 ]; then
  $PY -c 'import faiss' 2>/dev/null || need_pip+=(faiss-cpu)
  $PY -c 'import hnswlib' 2>/dev/null || need_pip+=(hnswlib)
  $PY -c 'import matplotlib' 2>/dev/null || need_pip+=(matplotlib)
  $PY -c 'import scipy' 2>/dev/null || need_pip+=(scipy)
  $PY -c 'import sklearn' 2>/dev/null || need_pip+=(scikit-learn)
  $PY -c 'import duckdb' 2>/dev/null || need_pip+=(duckdb)
fi
if ((${#need_pip[@]})); then
  echo "setup: pip installing: ${need_pip[*]}"
  $PY -m pip install -q "${need_pip[@]}"
fi
