# make run   installs missing packages, builds the release host and starts it in the foreground
# make test  installs missing packages, builds with AddressSanitizer and UBSan, runs every test
# make test-fast  the same build, running only the fast lane of pure units
# make bench builds the release host and the benchmarks, and runs every one of them

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan

.PHONY: run test test-fast bench deps build-release build-test clean

deps:
	@scripts/install-deps

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -DCMAKE_BUILD_TYPE=Release -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)

build-test: deps
	cmake -S . -B $(TEST_DIR) -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=ON -DVELKOR_TEST_HOOKS=ON -DVELKOR_BUILD_BENCH=ON
	cmake --build $(TEST_DIR) -j $(JOBS)

run: build-release
	$(RELEASE_DIR)/velkor-desktop

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

test-fast: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) -L fast

bench: build-release
	$(RELEASE_DIR)/bench/ipc_roundtrip $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/search_tools
	$(RELEASE_DIR)/bench/terminal_throughput $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/terminal_run
	$(RELEASE_DIR)/bench/byok_relay $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/byok_secret_get $(RELEASE_DIR)/velkor-desktop

clean:
	rm -rf build
