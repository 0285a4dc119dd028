#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build/fuzz and runs each for a short fixed time, seeded with tests/data (golden files and
# their damaged copies). Any crash, sanitizer report or leak fails the script; libFuzzer leaves
# the crashing input as build/fuzz/crash-* -- add it to tests/data as a damaged file.
#   FUZZ_SECONDS   total fuzzing time, split evenly between targets (default 20)
set -euo pipefail
cd "$(dirname "$0")/.."

TOTAL=${FUZZ_SECONDS:-20}
BUILD=build/fuzz
# pointer-overflow is left out: RapidJSON 1.1's internal stack computes null + offset before
# its first allocation (harmless, but UBSan reports it on every parse).
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=pointer-overflow -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=OFF \
  -DKORVANE_BUILD_FUZZ=ON -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" >/dev/null

targets=()
for src in fuzz/*_fuzz.cc; do
  targets+=("$(basename "$src" .cc)")
done
cmake --build "$BUILD" -j2 --target "${targets[@]}"

per=$(( TOTAL / ${#targets[@]} ))
(( per < 1 )) && per=1
for t in "${targets[@]}"; do
  corpus="$BUILD/corpus/$t"
  mkdir -p "$corpus"
  echo "fuzz: $t for ${per}s"
  # New inputs go to the first directory (build/fuzz/corpus); the committed seed corpus and
  # tests/data are read only.
  seeds=("../../tests/data")
  [[ -d "fuzz/corpus/$t" ]] && seeds+=("../../fuzz/corpus/$t")
  (cd "$BUILD" && "./fuzz/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 "corpus/$t" "${seeds[@]}" 2>"fuzz-$t.log") || {
    tail -n 40 "$BUILD/fuzz-$t.log"
    echo "fuzz: $t FAILED" >&2
    exit 1
  }
done
echo "fuzz: ${#targets[@]} passed, 0 failed"
