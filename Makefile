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
# and servers, so twice the cores, and at least eight: on two cores eight side by side ran the suite in
# 14 minutes where four took 25. PYTEST_JOBS=0 runs them all in one process.
PYTEST_JOBS ?= $(shell j=$$(( 2 * $(JOBS) )); echo $$(( j < 8 ? 8 : j )))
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

# ASan stops at its first report and the thread sanitizer fails the exit of a binary that had any; UBSan
# carries on and exits 0, so it is told to stop too, or ctest would show its reports to nobody.
test-cpp:
	cd $(BUILD_DIR) && $(if $(findstring undefined,$(SAN)),UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1) \
	  ctest --output-on-failure -j $(CTEST_JOBS)

# A sanitized module is linked in its build folder and copied into kestro/ for the Python tests, checked
# for its sanitizer's hooks first: a plain module under a preloaded runtime would check nothing. The copy
# is dated 1970, so that the plain build takes it for stale and links its own module over it.
SAN_HOOK := $(if $(findstring address,$(SAN)),__asan_init,$(if $(findstring thread,$(SAN)),__tsan_init,__ubsan_handle_))
define install_san_module
	@m=$$(ls $(BUILD_DIR)/module/_kestro*.so 2>/dev/null | head -1); \
	if [ -z "$$m" ] || ! nm -D --undefined-only "$$m" | grep -q ' $(SAN_HOOK)'; then \
	  echo "no module built with SAN=$(SAN) in $(BUILD_DIR)/module: run make build SAN=$(SAN)" >&2; exit 1; fi; \
	install -m 755 "$$m" kestro/ && touch -d @0 "kestro/$$(basename "$$m")"
endef

# A sanitized module needs its runtime loaded before Python starts.
# Python itself does not load libstdc++, so it is preloaded too: the runtime's handlers must see C++ throws.
# Every report goes to a file under SAN_LOGS (children's output is often captured or dropped by the tests),
# and a run that left any fails. Python's own allocator is off under ASan, so that Python objects our code
# frees early or uses late are caught too. Leak detection is off: the interpreter does not free all it holds
# at exit. For the thread sanitizer, scripts/tsan.supp.
SAN_LIB := $(if $(findstring address,$(SAN)),asan,$(if $(findstring thread,$(SAN)),tsan,ubsan))
SAN_LOGS ?= $(CURDIR)/.san-logs/$(subst $(comma),-,$(SAN))
# Beside ASan, GCC's UBSan writes its reports to stderr whatever its log_path says: a small library of ours,
# preloaded after it, hands it the path.
SAN_UBSAN_LOG := $(if $(and $(findstring address,$(SAN)),$(findstring undefined,$(SAN))),\
  $$(g++ -print-file-name=libubsan.so) $(CURDIR)/$(BUILD_DIR)/libkestro_ubsan_report_path.so)
SAN_ENV := $(if $(SAN),LD_PRELOAD="$$(g++ -print-file-name=lib$(SAN_LIB).so) $$(g++ -print-file-name=libstdc++.so)$(SAN_UBSAN_LOG)" \
  ASAN_OPTIONS=detect_leaks=0:log_path=$(SAN_LOGS)/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0:log_path=$(SAN_LOGS)/ubsan \
  TSAN_OPTIONS=suppressions=$(CURDIR)/scripts/tsan.supp:log_path=$(SAN_LOGS)/tsan \
  $(if $(findstring address,$(SAN)),PYTHONMALLOC=malloc))
# Which tests test-python runs (pytest arguments).
PYTEST_ARGS ?= tests/python

test-python:
ifneq ($(SAN),)
	$(install_san_module)
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	$(SAN_ENV) $(PY) -m pytest -q -n $(PYTEST_JOBS) $(PYTEST_ARGS); rc=$$?; \
	if [ -n "$$(ls -A $(SAN_LOGS))" ]; then echo "sanitizer reports: $$(ls $(SAN_LOGS) | wc -l) files in $(SAN_LOGS)" >&2; rc=1; fi; \
	exit $$rc
else
	$(PY) -m pytest -q -n $(PYTEST_JOBS) $(PYTEST_ARGS)
endif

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
