# Thin wrappers over CMake and CTest.
MAKEFLAGS += --no-print-directory
JOBS   ?= $(shell nproc)
BUILD  ?= build
BENCH_BUILD ?= build-bench
RELEASE_BUILD ?= build-release
PREFIX ?= /usr/local
ASAN_BUILD  ?= build-asan
FUZZ_SECONDS ?= 60
# A test program that runs this long has stalled: it fails by name instead of holding CI to its limit.
TEST_TIMEOUT ?= 900

.PHONY: test build asan fuzz demo bench install bootstrap clean

bootstrap:
	@tools/bootstrap

$(BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_CHECKED=ON -DONDREL_ASSERTIONS=ON

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

# One Clang build with AddressSanitizer and UndefinedBehaviorSanitizer serves both: `asan` runs the
# whole test suite in it, `fuzz` runs each libFuzzer target of tests/fuzz for FUZZ_SECONDS, JOBS at a time.
$(ASAN_BUILD)/CMakeCache.txt: | bootstrap
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DONDREL_FUZZ=ON -DONDREL_CHECKED=ON -DONDREL_ASSERTIONS=ON

asan: bootstrap $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure --timeout $(TEST_TIMEOUT) -j $(JOBS)

fuzz: bootstrap $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target ondrel_fuzzers
	@FUZZ_JOBS=$(JOBS) tools/run-fuzzers $(ASAN_BUILD) $(FUZZ_SECONDS)

demo: build
	@examples/run-demo $(BUILD)

bench: bootstrap
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF -DONDREL_BENCH=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	@for b in $(BENCH_BUILD)/bench_*; do echo "== $$b"; $$b; done

# The installed library is the optimised one, without bounds checks or assertions.
install: bootstrap
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DONDREL_TESTS=OFF -DONDREL_CHECKED=OFF -DONDREL_ASSERTIONS=OFF
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target ondrel
	cmake --install $(RELEASE_BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD) $(RELEASE_BUILD) $(ASAN_BUILD)
