# make run   installs missing packages, builds the release host and starts it in the foreground
# make test  installs missing packages, builds with AddressSanitizer and UBSan, runs every test
# make test-fast  the same build, running only the fast lane of pure units
# make fuzz  builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60);
#            FUZZ_TARGETS="url ipc_line" runs only those
# make bench builds the release host and the benchmarks, runs every one of them and ends with one table

JOBS ?= $(shell nproc)
# Tests run more at once than there are cores: most of the slow lane waits on servers, displays
# and time-outs, and the entries that keep cores busy claim more than one slot (tests/CMakeLists.txt).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && echo 8 || echo $$((n * 2)))
RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_HOOKS_DIR := build/release-hooks
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: run test test-fast bench fuzz build-fuzz deps build-release build-bench-hooks build-test check-defaults clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# A release host with the test hooks, which serves a bench page from a folder (the GTK bridge).
build-bench-hooks: deps
	cmake -S . -B $(BENCH_HOOKS_DIR) -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_TEST_HOOKS=ON
	cmake --build $(BENCH_HOOKS_DIR) -j $(JOBS) --target velkor-desktop

build-test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DVELKOR_TEST_HOOKS=ON -DVELKOR_BUILD_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-release
	$(RELEASE_DIR)/velkor-desktop

# A packager's plain configuration (every option at its default) must build too: checked cheaply,
# compiling only the files the test-hook switch changes, for syntax.
check-defaults: deps
	scripts/check-defaults-build build/defaults

# Every skip is listed with its reason at the end (a module that skipped some tests still passes).
test: build-test check-defaults
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS); status=$$?; \
	  ../../scripts/skip-report .; exit $$status

test-fast: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) -L fast; status=$$?; \
	  ../../scripts/skip-report .; exit $$status

# Every benchmark in turn (the list is in bench/run-all), then one table of road, host, floor, ratio,
# goal and whether the goal holds; exits non-zero at the end when a benchmark failed.
bench: build-release build-bench-hooks
	@scripts/install-deps --bench
	bench/run-all $(RELEASE_DIR) $(BENCH_HOOKS_DIR)

# Debian's clang with libFuzzer over the whole core library; the other builds stay with g++.
build-fuzz: deps
	@scripts/install-deps --fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON \
	  -DVELKOR_BUILD_TESTS=OFF -DVELKOR_TEST_HOOKS=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz-run $(FUZZ_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf build
