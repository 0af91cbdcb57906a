# velora: `make demo` runs the main job, `make test` runs every test suite.
SHELL := /bin/bash
PYTHON ?= python3
# The deployed build targets CPython 3.8; pyenv provides one on our machines.
PY38 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.8*/bin/python) $(shell command -v python3.8))
JOBS ?= 2
# Also bounds the builds that pip runs through scikit-build-core.
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
# The test builds hold the tests' vehicle models (tests/cpp/models/) in the extensions as well.
CMAKE_COMMON := -DVELORA_BUILD_TESTS=ON -DVELORA_WERROR=ON -DVELORA_TEST_MODELS=ON
# No build isolation: `pip install .` and `make wheel` then reuse one build directory per
# interpreter (build/<wheel tag>, set in pyproject.toml) instead of compiling everything again.
PIP_INSTALL := -m pip install -q --disable-pip-version-check --no-build-isolation
# The installs the Python tests run against hold the tests' vehicle models too; every other
# install and the wheels do not (pyproject.toml sets the option OFF). Switching relinks the two
# extensions and compiles nothing else.
PIP_TEST_INSTALL := $(PIP_INSTALL) --config-settings=cmake.define.VELORA_TEST_MODELS=ON

.PHONY: bench-baseline fuzz-build fuzz-test fuzz py-asan-build demo-deps deps py38-check install demo test lint typecheck cpp-test cpp-asan-test py-test \
	py38-test py-asan-test tsan-test wheel wheel-deps wheel-test bench check check-build

demo-deps:
	bash tools/install_deps.sh demo $(PYTHON)

deps: py38-check
	bash tools/install_deps.sh test $(PYTHON) $(PY38)

# Before anything is built: the test suites and the wheels need CPython 3.8 next to $(PYTHON).
py38-check:
	@if [ -z "$(PY38)" ] || ! "$(PY38)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 8))' 2>/dev/null; then \
	  echo "make: CPython 3.8 not found: install it with pyenv (pyenv install 3.8) or name it with PY38=/path/to/python3.8" >&2; \
	  exit 1; \
	fi

install: demo-deps
	$(PYTHON) $(PIP_INSTALL) .

demo: install
	$(PYTHON) -m velora_lab drive

test: py38-check deps lint cpp-test cpp-asan-test py-test typecheck py38-test py-asan-test tsan-test \
  wheel-test fuzz-test

# The inner loop: lint, one Release build of the C++ tests and both extensions, the C++ tests, and
# the Python tests not marked slow against that build (PYTHONPATH, no install). A few minutes from
# a warm build/check; `make test` stays the full run.
CHECK_BUILD = build/check
check: lint check-build
	ctest --test-dir $(CHECK_BUILD) --output-on-failure -j $(JOBS)
	cd tests/python && PYTHONPATH=$(CURDIR)/$(CHECK_BUILD):$(CURDIR)/python \
	  $(PYTHON) -m pytest -q -m "not slow"

check-build:
	cmake -S . -B $(CHECK_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_COMMON) \
	  -DVELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build $(CHECK_BUILD) -j $(JOBS)

CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find simulator python tests bench -name '*.cpp' -o -name '*.h')
PY_DIRS = python tests/python tests/wheel bench examples tools

# Style of our own code: C++ by clang-format, Python by ruff (rules in .clang-format, pyproject.toml).
lint:
	clang-format --dry-run --Werror $(CXX_SOURCES)
	$(PYTHON) -m ruff check $(PY_DIRS)
	$(PYTHON) -m ruff format --check $(PY_DIRS)

# Types: the stubs of velora against the module built in build/py (the build of the development
# loop), and velora_lab under mypy --strict (settings in pyproject.toml). PYTHONPATH puts the
# stubs of this tree ahead of any installed copy.
# Against the installed module: the install reuses py-test's build directory, so this adds no
# build beyond relinking the extensions without the tests' models.
typecheck:
	$(PYTHON) $(PIP_INSTALL) .
	PYTHONPATH=$(CURDIR)/python $(PYTHON) -m mypy.stubtest velora
	PYTHONPATH=$(CURDIR)/python $(PYTHON) -m mypy

# The release build also compiles the benchmarks (not run here), so a change that breaks them fails.
cpp-test:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCH=ON $(CMAKE_COMMON)
	cmake --build build/release -j $(JOBS)
	ctest --test-dir build/release --output-on-failure

cpp-asan-test:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=ON $(CMAKE_COMMON)
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure

py-test:
	$(PYTHON) $(PIP_TEST_INSTALL) .
	cd tests/python && $(PYTHON) -m pytest

py38-test: py38-check
	$(PY38) $(PIP_TEST_INSTALL) .
	cd tests/python && $(PY38) -m pytest

# The extension built with AddressSanitizer, loaded into the ordinary interpreter.
py-asan-build:
	cmake -S . -B build/pyasan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=ON \
	  -DVELORA_TEST_MODELS=ON -DVELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build build/pyasan -j $(JOBS) --target velora velora_lab_native

# The interpreter with the sanitized extensions of build/pyasan (the interpreter's own leaks at
# exit are not ours).
PY_ASAN_ENV = PYTHONPATH=$(CURDIR)/build/pyasan:$(CURDIR)/python \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS=detect_leaks=0

py-asan-test: py-asan-build
	cd tests/python && $(PY_ASAN_ENV) $(PYTHON) -m pytest -p no:cacheprovider $(PY_ASAN_TESTS)

# Under the sanitizers: every test that reaches the extensions' C++ with inputs of its own. The
# rest of the companion's tests (sweeps, track import, the command line) drive the same C++ calls
# as these and run unsanitized above.
PY_ASAN_TESTS = module lab/test_arrays.py lab/test_batch.py lab/test_batch_hostile.py \
  lab/test_diagnostics.py lab/envs/test_env.py lab/test_laps.py lab/test_world.py

# ThreadSanitizer over the code that runs on several threads: the batch simulator and its pool (cars
# stepped one by one and in vector groups), from C++ and from Python (the batch tests, the vector
# environment, which steps its cars through the batch, and the diagnostic lines arriving from worker
# threads). One build, only the targets these need. halt_on_error makes any report fail the run;
# tools/tsan.supp silences reports whose frames all lie outside our code (the interpreter and NumPy
# are not built with ThreadSanitizer). The interpreter itself is preloaded, not a wrapper script
# that starts it (pyenv's shim is a shell script, which crashes under the runtime). pytest captures
# the standard streams and a report stops the process before they are shown, so the reports go to
# files, printed when the run fails.
TSAN_OPTIONS_ALL = halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tools/tsan.supp
PY_TSAN_TESTS = lab/test_batch.py lab/test_race.py lab/test_diagnostics.py lab/envs/test_env.py \
  -k "test_batch or test_race or test_diagnostics or vector_env"
tsan-test:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=thread \
	  -DVELORA_BUILD_TESTS=ON -DVELORA_TEST_MODELS=ON -DVELORA_BUILD_PYTHON=ON \
	  -DPython_EXECUTABLE=$$(command -v $(PYTHON)) -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build build/tsan -j $(JOBS) --target batch_simulator_test race_world_test \
	  vector_step_test velora velora_lab_native
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" build/tsan/batch_simulator_test
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" build/tsan/vector_step_test
	TSAN_OPTIONS="$(TSAN_OPTIONS_ALL)" build/tsan/race_world_test
	rm -f build/tsan/report.*
	cd tests/python && py=$$($(PYTHON) -c 'import sys; print(sys.executable)') && \
	  PYTHONPATH=$(CURDIR)/build/tsan:$(CURDIR)/python \
	  LD_PRELOAD="$$(g++ -print-file-name=libtsan.so)" \
	  TSAN_OPTIONS="$(TSAN_OPTIONS_ALL) log_path=$(CURDIR)/build/tsan/report" \
	  $$py -m pytest -p no:cacheprovider $(PY_TSAN_TESTS) || { cat $(CURDIR)/build/tsan/report.* 2>/dev/null; exit 1; }

# manylinux wheels of velora-sim for CPython 3.11 and 3.8 in dist/, repaired by auditwheel (which
# gives them the oldest manylinux tag that this machine's glibc and libstdc++ allow). They link
# only libraries every manylinux system has, so there is nothing to graft and no ELF to patch:
# `--patcher none` makes a wheel that would need a bundled library fail here.
# `make wheel PYTHONS=python3` builds for that interpreter alone: no CPython 3.8, no test tools.
PYTHONS ?= $(PYTHON) $(PY38)
WHEEL_PYTHONS = $(PYTHONS)
# The default list holds CPython 3.8: look for it first, as the test suites do.
WHEEL_PY38_CHECK = $(if $(filter file default undefined,$(origin PYTHONS)),py38-check)

wheel-deps: $(WHEEL_PY38_CHECK)
	bash tools/install_deps.sh wheel $(WHEEL_PYTHONS)

wheel: wheel-deps
	rm -rf build/wheel-raw && mkdir -p dist
	rm -f dist/velora_sim-*.whl
	for py in $(WHEEL_PYTHONS); do \
	  $$py -m pip wheel -q --disable-pip-version-check --no-deps --no-build-isolation \
	    -w build/wheel-raw . || exit 1; \
	done
	$(firstword $(WHEEL_PYTHONS)) -m auditwheel repair --patcher none -w dist build/wheel-raw/velora_sim-*.whl
	ls dist/velora_sim-*.whl

# Each wheel in a fresh virtual environment, with no index: numpy from build/wheelhouse (made by
# `make deps`), velora-sim from dist/. Then a lap and the version from its console script.
wheel-test: deps wheel
	cd tests/wheel && VELORA_WHEEL_PYTHONS="$(WHEEL_PYTHONS)" $(PYTHON) -m pytest

# The extensions are built beside the benchmarks, so the Python rows measure this tree.
bench:
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCH=ON \
	  -DVELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/run_all.py build/bench
	PYTHONPATH=$(CURDIR)/build/bench:$(CURDIR)/python $(PYTHON) bench/soak.py
	$(MAKE) bench-baseline
	$(PYTHON) bench/against_baseline.py --baseline build/baseline --current build/bench

# A kept build of an earlier commit, for the figures that compare against it: the sources of
# BENCH_BASELINE unpacked beside the build, rebuilt only when the commit changes.
BENCH_BASELINE ?= 568c9ce
bench-baseline:
	@if [ "$$(cat build/baseline-src/.commit 2>/dev/null)" != "$(BENCH_BASELINE)" ]; then \
	  rm -rf build/baseline-src build/baseline && mkdir -p build/baseline-src && \
	  git archive $(BENCH_BASELINE) | tar -x -C build/baseline-src && \
	  echo $(BENCH_BASELINE) > build/baseline-src/.commit; fi
	cmake -S build/baseline-src -B build/baseline -DCMAKE_BUILD_TYPE=Release \
	  -DVELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build build/baseline -j $(JOBS)

# libFuzzer targets of the file readers, with AddressSanitizer and UndefinedBehaviorSanitizer.
# Any crash, leak, sanitizer report or input running past -timeout fails the run. fuzz-test is
# bounded for CI; `make fuzz FUZZ_TIME=600` runs each target longer.
FUZZ_CXX ?= clang++-14
FUZZ_FLAGS = -std=c++17 -O1 -g -ffp-contract=off -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I. -isystem /usr/include/eigen3
FUZZ_TARGETS = params track
FUZZ_TIME ?= 45
# A hang is any input still running after this long. Inputs take well under a second; a shared
# machine has stalled one for 10 s, so the limit leaves room for that and still catches a hang.
FUZZ_UNIT_TIMEOUT ?= 60
fuzz-build: $(FUZZ_TARGETS:%=build/fuzz/%_fuzzer)

build/fuzz/%_fuzzer: tests/fuzz/%_fuzzer.cpp tests/fuzz/fuzz_file.h $(wildcard simulator/*.cpp simulator/*.h)
	mkdir -p build/fuzz
	$(FUZZ_CXX) $(FUZZ_FLAGS) $< simulator/*.cpp -o $@

# The records' restore path converts Python objects, so Atheris fuzzes it through the extension
# (tests/fuzz/*_fuzz.py): first the installed one, with Atheris's coverage of the Python side
# steering the inputs, then every input found replayed once through the sanitized extension of
# py-asan-test (Atheris's coverage does not work with that build's preloaded runtime).
FUZZ_PY_TARGETS = setstate

fuzz-test: fuzz-build py-asan-build
	for t in $(FUZZ_TARGETS); do \
	  rm -rf build/fuzz/work_$$t && mkdir -p build/fuzz/work_$$t && \
	  build/fuzz/$${t}_fuzzer -max_total_time=$(FUZZ_TIME) -timeout=$(FUZZ_UNIT_TIMEOUT) \
	    -rss_limit_mb=2048 -max_len=32768 -print_final_stats=1 -artifact_prefix=build/fuzz/ \
	    build/fuzz/work_$$t tests/fuzz/corpus/$$t || exit 1; \
	done
	$(PYTHON) $(PIP_INSTALL) .
	for t in $(FUZZ_PY_TARGETS); do \
	  rm -rf build/fuzz/work_$$t && mkdir -p build/fuzz/work_$$t && \
	  PYTHONPATH=$(CURDIR)/python $(PYTHON) tests/fuzz/$${t}_fuzz.py -max_total_time=$(FUZZ_TIME) \
	    -timeout=$(FUZZ_UNIT_TIMEOUT) -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/ build/fuzz/work_$$t tests/fuzz/corpus/$$t && \
	  $(PY_ASAN_ENV) $(PYTHON) tests/fuzz/$${t}_fuzz.py -runs=0 -timeout=$(FUZZ_UNIT_TIMEOUT) \
	    -rss_limit_mb=4096 -artifact_prefix=build/fuzz/ build/fuzz/work_$$t \
	    tests/fuzz/corpus/$$t || exit 1; \
	done

fuzz:
	$(MAKE) fuzz-test FUZZ_TIME=600
