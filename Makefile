# make run   installs missing packages (not the tests' npm packages), builds the release host and starts it in the foreground
# make test  installs missing packages, builds with AddressSanitizer and UBSan, runs every test;
#            beside the tests it builds make run's configuration with warnings as errors and starts
#            that binary once without a display (scripts/smoke-release)
# make test-fast  the same build, running only the fast lane of pure units
# make fuzz  builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 60);
#            FUZZ_TARGETS="url ipc_line" runs only those
# make bench builds the release host and the benchmarks, runs every one of them and ends with one table

JOBS ?= $(shell nproc)
# Tests run more at once than there are cores: most of the slow lane waits on servers, displays
# and time-outs, and the entries that keep cores busy claim more than one slot (tests/CMakeLists.txt).
TEST_JOBS ?= $(shell n=$$(nproc); [ $$n -lt 4 ] && echo 8 || echo $$((n * 2)))
RELEASE_DIR := build/release
# make run's configuration built by make test with warnings as errors, apart from the user's own.
RELEASE_CHECK_DIR := build/release-check
# Sources compiled in unity batches of 16 (docs/building-and-testing.md): most files instantiate and
# generate the same JSON and standard library code, once per batch instead of once per file.
UNITY_OPTIONS := -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
RELEASE_OPTIONS := -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=ON $(UNITY_OPTIONS)
TEST_DIR := build/asan
BENCH_HOOKS_DIR := build/release-hooks
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: run test test-fast bench fuzz build-fuzz deps deps-test build-release build-bench build-bench-hooks build-test \
        check-defaults configure-release-check check-release clean

# make run installs what the host needs; the tests need their npm packages besides (install-deps --tests).
deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --tests

# The users' builds (make run, make bench) leave warnings as warnings: a newer compiler's new
# warning must not stop them. The developers' builds (make test, the fuzz build) make them errors.
# make run builds the host alone (the GTK shell's module comes with it); the configuration has the
# benchmarks, which only make bench builds, so both share one build folder.
build-release: deps
	cmake -S . -B $(RELEASE_DIR) $(RELEASE_OPTIONS)
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velkor-desktop

build-bench: build-release
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# A release host with the test hooks, which serves a bench page from a folder (the GTK bridge).
build-bench-hooks: deps
	cmake -S . -B $(BENCH_HOOKS_DIR) -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_TEST_HOOKS=ON $(UNITY_OPTIONS)
	cmake --build $(BENCH_HOOKS_DIR) -j $(JOBS) --target velkor-desktop

# The sanitizer build is optimised a little (-O1, as the sanitizers' own makers advise): the
# checks stay whole, and the tests that work through mebibytes take a third of the time they take
# unoptimised, on a CI machine of two cores.
build-test: deps-test
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
	  -DVELKOR_SANITIZE=ON -DVELKOR_TEST_HOOKS=ON -DVELKOR_BUILD_BENCH=ON -DVELKOR_WERROR=ON $(UNITY_OPTIONS)
	cmake --build $(TEST_DIR) -j $(JOBS)

configure-release-check: deps
	cmake -S . -B $(RELEASE_CHECK_DIR) $(RELEASE_OPTIONS) -DVELKOR_WERROR=ON

# make run's build with warnings as errors (the optimiser finds warnings the Debug build does not),
# then its binary started once without a display.
check-release: configure-release-check
	cmake --build $(RELEASE_CHECK_DIR) -j $(JOBS)
	scripts/smoke-release $(RELEASE_CHECK_DIR)/velkor-desktop

run: build-release
	$(RELEASE_DIR)/velkor-desktop

# A packager's plain configuration (every option at its default) must build too: checked cheaply,
# compiling only the files the test-hook switch changes, for syntax.
check-defaults: deps
	scripts/check-defaults-build build/defaults

# Every skip is listed with its reason at the end (a module that skipped some tests still passes).
# Then make run's configuration builds with warnings as errors (its log in a file, shown whole when
# the build fails) and its binary is started once. It builds after the tests, not beside them: the
# tests' time-outs catch hangs, and a build taking their cores would trip them. Either failing fails
# make test.
test: build-test check-defaults configure-release-check
	@(cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS)); tests=$$?; \
	  scripts/skip-report $(TEST_DIR); \
	  if cmake --build $(RELEASE_CHECK_DIR) -j $(JOBS) > $(RELEASE_CHECK_DIR)/build.log 2>&1; then \
	    echo "make run's configuration built with warnings as errors in $(RELEASE_CHECK_DIR)"; \
	    scripts/smoke-release $(RELEASE_CHECK_DIR)/velkor-desktop || tests=1; \
	  else \
	    cat $(RELEASE_CHECK_DIR)/build.log; \
	    echo "make run's configuration failed to build in $(RELEASE_CHECK_DIR) (log above)"; tests=1; \
	  fi; \
	  exit $$tests

test-fast: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(TEST_JOBS) -L fast; status=$$?; \
	  ../../scripts/skip-report .; exit $$status

# Every benchmark in turn (the list is in bench/run-all), then one table of road, host, floor, ratio,
# goal and whether the goal holds; exits non-zero at the end when a benchmark failed.
bench: build-bench build-bench-hooks
	@scripts/install-deps --bench
	bench/run-all $(RELEASE_DIR) $(BENCH_HOOKS_DIR)

# Debian's clang with libFuzzer over the whole core library; the other builds stay with g++.
build-fuzz: deps
	@scripts/install-deps --fuzz
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKOR_FUZZ=ON \
	  -DVELKOR_BUILD_TESTS=OFF -DVELKOR_TEST_HOOKS=ON -DVELKOR_WERROR=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz-run $(FUZZ_DIR) $(FUZZ_TARGETS)

clean:
	rm -rf build
