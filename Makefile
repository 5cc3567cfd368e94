# make run   installs missing packages, builds the release host and starts it in the foreground
# make test  installs missing packages, builds with AddressSanitizer and UBSan, runs every test
# make test-fast  the same build, running only the fast lane of pure units
# make bench builds the release host and the benchmarks, and runs every one of them

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
BENCH_HOOKS_DIR := build/release-hooks

.PHONY: run test test-fast bench deps build-release build-bench-hooks build-test clean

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

test: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

test-fast: build-test
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) -L fast

bench: build-release build-bench-hooks
	@scripts/install-deps --bench
	$(RELEASE_DIR)/bench/ipc_roundtrip $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/search_tools
	$(RELEASE_DIR)/bench/terminal_throughput $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/terminal_run
	$(RELEASE_DIR)/bench/byok_relay $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/byok_secret_get $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/quit_exit $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/second_launch $(RELEASE_DIR)/velkor-desktop
	bench/gtk_bridge.py $(RELEASE_DIR)/velkor-desktop $(RELEASE_DIR)/bench/gtk_blank_view $(BENCH_HOOKS_DIR)/velkor-desktop
	/usr/bin/python3 bench/updater.py $(BENCH_HOOKS_DIR)/velkor-desktop
	/usr/bin/python3 bench/fetch.py $(RELEASE_DIR)/velkor-desktop
	/usr/bin/python3 bench/mcp_stdio.py $(RELEASE_DIR)/velkor-desktop $(RELEASE_DIR)/bench/mcp_echo_server
	/usr/bin/python3 bench/mcp_remote.py $(RELEASE_DIR)/velkor-desktop
	/usr/bin/python3 bench/camoufox_bridge.py
	/usr/bin/python3 bench/browser_call.py $(RELEASE_DIR)/velkor-desktop
	/usr/bin/python3 bench/x11_capture.py $(RELEASE_DIR)/velkor-desktop $(RELEASE_DIR)/bench/x11_capture_grabs
	/usr/bin/python3 bench/personal_chrome.py $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/desktop_capabilities $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/zizudi_write
	/usr/bin/python3 bench/x11_windows.py $(RELEASE_DIR)/velkor-desktop
	/usr/bin/python3 bench/x11_input.py $(RELEASE_DIR)/velkor-desktop $(RELEASE_DIR)/bench/x11_input_recorder
	/usr/bin/python3 bench/worker_input.py $(RELEASE_DIR)/velkor-desktop $(RELEASE_DIR)/bench/x11_input_recorder
	/usr/bin/python3 bench/document_artifacts.py $(RELEASE_DIR)/velkor-desktop
	$(RELEASE_DIR)/bench/large_reads $(RELEASE_DIR)/velkor-desktop

clean:
	rm -rf build
