# velora: `make demo` runs the main job, `make test` runs every test suite.
SHELL := /bin/bash
PYTHON ?= python3
# The deployed build targets CPython 3.8; pyenv provides one on our machines.
PY38 ?= $(firstword $(wildcard $(HOME)/.pyenv/versions/3.8*/bin/python) $(shell command -v python3.8))
JOBS ?= 2
CMAKE_COMMON := -DVELORA_BUILD_TESTS=ON -DVELORA_WERROR=ON

.PHONY: deps install demo test lint cpp-test cpp-asan-test py-test py38-test py-asan-test bench

deps:
	bash tools/install_deps.sh $(PYTHON) $(PY38)

install: deps
	$(PYTHON) -m pip install -q --disable-pip-version-check .

demo: install
	$(PYTHON) -m velora_lab drive

test: deps lint cpp-test cpp-asan-test py-test py38-test py-asan-test

CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find simulator python tests bench -name '*.cpp' -o -name '*.h')
PY_DIRS = python tests/python bench examples tools

# Style of our own code: C++ by clang-format, Python by ruff (rules in .clang-format, pyproject.toml).
lint:
	clang-format --dry-run --Werror $(CXX_SOURCES)
	$(PYTHON) -m ruff check $(PY_DIRS)
	$(PYTHON) -m ruff format --check $(PY_DIRS)

cpp-test:
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_COMMON)
	cmake --build build/release -j $(JOBS)
	ctest --test-dir build/release --output-on-failure

cpp-asan-test:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=ON $(CMAKE_COMMON)
	cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure

py-test:
	$(PYTHON) -m pip install -q --disable-pip-version-check .
	cd tests/python && $(PYTHON) -m pytest

py38-test:
	@if [ -z "$(PY38)" ]; then echo "CPython 3.8 not found"; exit 1; fi
	$(PY38) -m pip install -q --disable-pip-version-check .
	cd tests/python && $(PY38) -m pytest

# The extension built with AddressSanitizer, loaded into the ordinary interpreter.
py-asan-test:
	cmake -S . -B build/pyasan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELORA_SANITIZE=ON \
	  -DVELORA_BUILD_PYTHON=ON -DPython_EXECUTABLE=$$(command -v $(PYTHON)) \
	  -Dpybind11_DIR=$$($(PYTHON) -m pybind11 --cmakedir)
	cmake --build build/pyasan -j $(JOBS) --target velora
	cd tests/python && PYTHONPATH=$(CURDIR)/build/pyasan:$(CURDIR)/python \
	  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0 $(PYTHON) -m pytest -p no:cacheprovider

bench:
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/run_all.py build/bench
