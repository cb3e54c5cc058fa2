# make build | test | run | bench | fuzz     (SAN=address,undefined or SAN=thread for sanitizer builds)
SHELL := /bin/bash
PY := /usr/bin/python3
SAN ?=
BUILD_DIR ?= build$(if $(SAN),-$(subst $(comma),-,$(SAN)))
comma := ,
JOBS ?= $(shell nproc)
export PYTHONPATH := $(CURDIR)$(if $(PYTHONPATH),:$(PYTHONPATH))
export KESTRO_PYTHON ?= $(PY)

# Python test processes side by side (pytest-xdist): the tests mostly wait on workers, child processes
# and servers, so twice the cores. PYTEST_JOBS=0 runs them all in one process.
PYTEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
# ctest processes side by side: the test binaries too spend most of their time waiting on servers,
# locks and child processes (a run uses about a fifth of the CPU its length would allow), so twice the cores.
CTEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))

.PHONY: setup setup-bench configure build module test test-cpp test-python run bench fuzz clean services-start \
        services-stop

setup:
	bash scripts/setup

setup-bench:
	bash scripts/setup bench

# Sources per unity batch (CMakeLists.txt keeps 8 when this is empty).
UNITY_BATCH ?=
UNITY_FLAG := $(if $(UNITY_BATCH),-DKESTRO_UNITY_BATCH=$(UNITY_BATCH))

configure:
	@command -v cmake >/dev/null && command -v ninja >/dev/null || bash scripts/setup
	cmake -S . -B $(BUILD_DIR) -G Ninja -DKESTRO_SANITIZE=$(SAN) $(UNITY_FLAG) >/dev/null

# Everything the tests run: the module, the engine and the test binaries (benchmarks build for make bench).
build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The extension module alone: all make run needs.
module: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target _kestro

# Starts private PostgreSQL and Redis servers, runs every test, and stops them whatever happened.
test: setup build
	bash scripts/with-services $(MAKE) --no-print-directory test-cpp test-python

test-cpp:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(CTEST_JOBS)

# A sanitized module needs its runtime loaded before Python starts.
# Python itself does not load libstdc++, so it is preloaded too: the runtime's handlers must see C++ throws.
SAN_LIB := $(if $(findstring address,$(SAN)),asan,$(if $(findstring thread,$(SAN)),tsan,ubsan))
SAN_ENV := $(if $(SAN),LD_PRELOAD="$$(g++ -print-file-name=lib$(SAN_LIB).so) $$(g++ -print-file-name=libstdc++.so)" ASAN_OPTIONS=detect_leaks=0 TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp)

test-python:
	$(SAN_ENV) $(PY) -m pytest -q -n $(PYTEST_JOBS) tests/python

run: setup module
	$(PY) examples/quickstart.py

# The benchmark library is installed before the build configures, so that CMake finds it.
bench: setup-bench build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash scripts/with-services bash bench/run

# libFuzzer targets (tests/fuzz) with clang 16; run one with e.g.
#   build-fuzz/fuzz_frame_decoder -max_total_time=60 -rss_limit_mb=2048
fuzz:
	bash scripts/setup fuzz
	cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKESTRO_FUZZ=ON >/dev/null
	cmake --build build-fuzz -j $(JOBS)

clean:
	rm -rf build build-* kestro/_kestro*.so kestro/.debug
