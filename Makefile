# make demo  - install what is missing, build, and run a tour on a real dataset
# make test  - install what is missing, build, run the C++ unit tests and pytest
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD_DIR := build/py
FUZZ_SECONDS ?= 20
# CI builds with warnings as errors.
ifeq ($(CI),true)
WERROR := ON
else
WERROR := OFF
endif
PIP_FLAGS := --no-build-isolation --no-deps -q \
  -C cmake.define.KORVANE_BUILD_TESTS=ON \
  -C cmake.define.KORVANE_WERROR=$(WERROR) \
  -C build.verbose=false

.PHONY: setup build test test-cpp test-py test-portable test-sanitize test-tsan fuzz-smoke demo bench clean

setup:
	bash scripts/setup.sh

# One CMake build serves both the extension (installed by pip) and the unit tests.
build: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install $(PIP_FLAGS) .

test-cpp: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

test-py: build
	$(PYTHON) -m pytest -q tests/python

# The same unit tests with only the portable kernels selected, built with clang so its
# warnings are checked too.
test-portable: setup
	cmake -S . -B build/portable -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON \
	  -DKORVANE_PORTABLE_ONLY=ON -DKORVANE_WERROR=$(WERROR) >/dev/null
	cmake --build build/portable -j $(JOBS)
	ctest --test-dir build/portable --output-on-failure

# Every decoder of untrusted bytes fuzzed briefly under clang with sanitizers.
fuzz-smoke: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz_smoke.sh

# AddressSanitizer + UndefinedBehaviorSanitizer build of the unit tests (not part of `test`).
test-sanitize: setup
	cmake -S . -B build/asan -G Ninja -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON \
	  -DKORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure

# ThreadSanitizer build (clang) of the unit tests, the concurrency stress driver among them
# (not part of `test`). KORVANE_STRESS_OPS sets the stress driver's operations per writer.
test-tsan: setup
	cmake -S . -B build/tsan -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DKORVANE_BUILD_PYTHON=OFF -DKORVANE_BUILD_TESTS=ON -DKORVANE_TSAN=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/tsan -j $(JOBS) --target korvane_unit_tests
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  build/tsan/korvane_unit_tests

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure
	$(PYTHON) -m pytest -q tests/python
	$(MAKE) --no-print-directory test-portable
	$(MAKE) --no-print-directory fuzz-smoke

demo: build
	$(PYTHON) scripts/demo.py

bench: setup
	WITH_BENCH=1 bash scripts/setup.sh
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install $(PIP_FLAGS) -C cmake.define.KORVANE_BUILD_BENCH=ON .
	$(PYTHON) bench/run_all.py

clean:
	rm -rf build
