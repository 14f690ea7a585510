# The two commands that matter: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_DIR ?= build-asan
FUZZ_DIR ?= build-fuzz
TSAN_DIR ?= build-tsan
FUZZ_SECONDS ?= 60
PORT ?= 57988

.PHONY: deps build run test unit integration realtime tsan tsan-unit fuzz fuzz-smoke format-check bench clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLORIN_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/vellorin-server --port $(PORT)

# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer.
$(TEST_DIR)/build.ninja:
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLORIN_SANITIZE=ON >/dev/null

test: deps format-check $(TEST_DIR)/build.ninja
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@$(MAKE) --no-print-directory unit integration realtime fuzz-smoke tsan-unit

# The ComfyUI unit tests spawn the fake ComfyUI, which needs the suite's npm ws package.
unit:
	@PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 bash -c 'source bench/lib.sh && npm_ci_if_needed tests/js'
	@cd $(TEST_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS)

# The chat tests drive the server with the realtime suite's npm socket.io-client.
integration:
	@PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 bash -c 'source bench/lib.sh && npm_ci_if_needed tests/js'
	@VELLORIN_BIN=$(CURDIR)/$(TEST_DIR)/vellorin-server node --test --test-concurrency=4 tests/integration/

realtime:
	@VELLORIN_BIN=$(CURDIR)/$(TEST_DIR)/vellorin-server bash tests/js/run.sh

# The unit tests that drive the pool and the loop from several threads, under ThreadSanitizer (the
# ctest label tsan; the list is VELLORIN_TSAN_TESTS in CMakeLists.txt). Only those tests are built.
$(TSAN_DIR)/build.ninja:
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELLORIN_TSAN=ON >/dev/null

tsan: deps tsan-unit

tsan-unit: $(TSAN_DIR)/build.ninja
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan_tests
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest -L tsan --output-on-failure -j $(JOBS)

$(FUZZ_DIR)/build.ninja:
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLORIN_FUZZ=ON -DVELLORIN_TESTS=OFF >/dev/null

# Each fuzzer runs for a bounded time; a finding fails the target.
fuzz: deps $(FUZZ_DIR)/build.ninja
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzzers.sh $(FUZZ_DIR)

fuzz-smoke: $(FUZZ_DIR)/build.ninja
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets
	@FUZZ_SECONDS=10 bash scripts/run-fuzzers.sh $(FUZZ_DIR)

# Reports every file under src/ and tests/ whose layout differs from .clang-format; changes nothing.
format-check:
	@git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' | xargs -0 clang-format --dry-run --Werror

bench: build
	@bash bench/run.sh $(CURDIR)/$(BUILD_DIR)/vellorin-server

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(FUZZ_DIR) $(TSAN_DIR)
